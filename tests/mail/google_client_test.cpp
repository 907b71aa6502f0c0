// The token endpoint and the profile call against the HTTPS stand-in provider: each row
// shapes the stand-in, makes one call, and reads what the stand-in received.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail/authorization_request.hpp"
#include "mail/gmail_address.hpp"
#include "mail/google_client.hpp"
#include "mail/google_provider.hpp"
#include "platform/json_full.hpp"
#include "platform/url.hpp"
#include "provider_peer.hpp"

namespace selka {
namespace {

using test::PeerTls;
using test::ProviderPeer;

constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kAddress = "owner@example.com";
// Bound to the code by mint_code and repeated by exchange_code. Its percent-encoded form is
// written out in the exact-form test below, so a change here needs one there too.
constexpr std::string_view kRedirect = "http://127.0.0.1:8123/";
constexpr std::string_view kTokenPath = "/token";
constexpr std::string_view kProfilePath = "/gmail/v1/users/me/profile";

std::string mint_code(const ProviderPeer& peer) {
    return peer
        .control("POST", "code",
                 Json{{"client_id", std::string(test::kStandinClientId)},
                      {"redirect_uri", std::string(kRedirect)},
                      {"code_verifier", std::string(kVerifier)},
                      {"address", std::string(kAddress)}})["code"]
        .get<std::string>();
}

// Tokens for the stand-in's account, taken through the real code exchange.
TokenResponse connected_tokens(const ProviderPeer& peer) {
    // Uses the default limits, so a row with short timeouts applies them only to the call under
    // test and not to this connect.
    GoogleClient client(peer.transport());
    // value() throws if the exchange failed, so a broken connect ends the test here instead of
    // passing empty tokens on.
    return client.exchange_code(ProviderPeer::registration(), mint_code(peer), kVerifier, kRedirect).value();
}

// Selects the client method in run_call and, in the table test, how many requests and which form
// fields are expected.
enum class Call { Exchange, Refresh, Profile };

// Brings the three calls to one shape so that a single set of checks fits every row. A refresh
// fails with a structured error, of which only the text is kept here; its grant_refused flag has a
// test of its own.
struct Outcome {
    std::string error;                 // empty: the call succeeded
    std::optional<bool> refresh_token; // for token calls: whether one came back
    std::string address;               // for the profile
};

// Connects first where the call needs saved tokens, then shapes the stand-in, then
// makes the one call of the row.
Outcome run_call(const ProviderPeer& peer, Call call, const std::function<void(const ProviderPeer&)>& shape,
                 const GoogleRequestLimits& limits) {
    GoogleClient client(peer.transport(), limits);
    const auto registration = ProviderPeer::registration();
    std::optional<TokenResponse> saved;
    // Must come before shape: a fault or altered token answer set up earlier would hit this
    // connect instead of the call under test. It also adds one request to the token path, which
    // the expected counts allow for.
    if (call != Call::Exchange) saved = connected_tokens(peer);
    shape(peer);
    Outcome outcome;
    if (call == Call::Profile) {
        // saved is filled for every call but Exchange, so it can be dereferenced here and in the
        // refresh below.
        auto address = client.fetch_profile(saved->access_token);
        if (address)
            outcome.address = *address;
        else
            outcome.error = address.error();
        return outcome;
    }
    if (call == Call::Exchange) {
        // The code is minted after shaping, which is harmless because minting goes through the
        // control channel and not through the token endpoint.
        auto tokens = client.exchange_code(registration, mint_code(peer), kVerifier, kRedirect);
        if (tokens)
            outcome.refresh_token = tokens->refresh_token.has_value();
        else
            outcome.error = tokens.error();
        return outcome;
    }
    // The star applies to the refresh_token optional, not to saved. It holds a value because an
    // exchange answer without a refresh token is refused, and connected_tokens would then have
    // thrown.
    auto tokens = client.refresh_access_token(registration, *saved->refresh_token);
    if (tokens)
        outcome.refresh_token = tokens->refresh_token.has_value();
    else
        outcome.error = tokens.error().text;
    return outcome;
}

// One line of the table. Rows are filled by position, so the order of the members matters; the
// defaulted ones at the end let failing token rows stop after the error.
struct Row {
    const char* name;
    Call call;
    // Run by run_call after any connect and just before the call under test.
    std::function<void(const ProviderPeer&)> shape;
    // Empty means that the call must succeed.
    std::string error;
    // Compared only for token calls that should succeed: true if the answer must carry a refresh
    // token, false if it must not.
    std::optional<bool> refresh_token = std::nullopt;
    std::string address = "";
    GoogleRequestLimits limits = {};
};

void shape_token(const ProviderPeer& peer, const Json& shape) {
    (void)peer.control("POST", "token", shape);
}

// The lambda holds its own copy of members, since the row runs it long after this function has
// returned.
std::function<void(const ProviderPeer&)> token_set(Json members) {
    return [members](const ProviderPeer& peer) { shape_token(peer, Json{{"set", members}}); };
}

// Adds the profile path, so a row lists only what goes wrong. The completed fault is copied into
// the lambda for the same lifetime reason as in token_set.
std::function<void(const ProviderPeer&)> profile_fault(Json fault) {
    fault["path"] = std::string(kProfilePath);
    return [fault](const ProviderPeer& peer) { peer.fault(fault); };
}

// The double space is deliberate: scope text is split on runs of spaces. With " openid" appended,
// the same text is refused for its third scope.
const std::string kTwoScopes =
    std::string(google::kGmailReadScope) + "  " + std::string(google::kGmailSendScope);

TEST(GoogleClient, TokenAndProfileCallsAgainstTheStandin) {
    ProviderPeer peer;
    const std::string unusable(kGoogleTokenUnusable);
    const std::string connection(kGoogleAccessCheckConnection);
    const std::string reconnect(kGoogleAccessReconnect);
    const auto none = [](const ProviderPeer&) {};
    // Limits are tested in pairs on either side of the edge: expires_in 1 and 86400 pass while 0
    // and 86401 fail, and an access token of 8,192 bytes passes while 8,193 fails. In the profile
    // rows the point of failure picks the message: a stall before the status, 5,000 ms against a
    // one-second read limit, reads as a connection problem, while a stall inside a 200 body reads
    // as unreadable data.
    const std::vector<Row> rows{
        {"code exchange", Call::Exchange, none, "", true},
        {"exchange without a refresh token", Call::Exchange,
         [](const ProviderPeer& p) {
             // Fatal for an exchange only. The next row shows that a refresh normally brings no
             // refresh token and still succeeds.
             shape_token(p, Json{{"remove", {"refresh_token"}}});
         },
         unusable},
        {"refresh without a refresh token", Call::Refresh, none, "", false},
        {"refresh with rotation", Call::Refresh,
         [](const ProviderPeer& p) {
             // With rotation the refresh answer does carry a new refresh token, so this row
             // expects true where the plain refresh expects false.
             shape_token(p, Json{{"rotate", true}});
         },
         "", true},
        {"refresh without scope", Call::Refresh,
         [](const ProviderPeer& p) {
             // A refresh may leave the scope out; the same removal makes an exchange fail in the
             // next row.
             shape_token(p, Json{{"remove", {"scope"}}});
         },
         "", false},
        {"exchange without scope", Call::Exchange,
         [](const ProviderPeer& p) {
             shape_token(p, Json{{"remove", {"scope"}}});
         },
         unusable},
        {"bearer in mixed case", Call::Exchange, token_set({{"token_type", "BeArEr"}}), "", true},
        {"another token type", Call::Exchange, token_set({{"token_type", "mac"}}), unusable},
        {"expires_in 0", Call::Exchange, token_set({{"expires_in", 0}}), unusable},
        {"expires_in 1", Call::Exchange, token_set({{"expires_in", 1}}), "", true},
        {"expires_in 86400", Call::Exchange, token_set({{"expires_in", 86400}}), "", true},
        {"expires_in 86401", Call::Exchange, token_set({{"expires_in", 86401}}), unusable},
        {"expires_in -1", Call::Exchange, token_set({{"expires_in", -1}}), unusable},
        {"expires_in 3599.5", Call::Exchange, token_set({{"expires_in", 3599.5}}), unusable},
        {"expires_in as a string", Call::Exchange, token_set({{"expires_in", "3599"}}), unusable},
        {"scopes with two spaces", Call::Exchange, token_set({{"scope", kTwoScopes}}), "", true},
        {"a third scope", Call::Exchange, token_set({{"scope", kTwoScopes + " openid"}}), unusable},
        {"access token with a space", Call::Exchange, token_set({{"access_token", "ya29 x"}}), unusable},
        {"access token of 8,193 bytes", Call::Exchange, token_set({{"access_token", std::string(8193, 'a')}}),
         unusable},
        {"access token of 8,192 bytes", Call::Refresh, token_set({{"access_token", std::string(8192, 'a')}}),
         "", false},
        {"token body of 32,768 bytes", Call::Exchange,
         [](const ProviderPeer& p) {
             // Exactly at the bound, so the padded body must still be read and parsed as usual.
             shape_token(p, Json{{"pad_to", 32768}});
         },
         "", true},
        {"token body of 32,769 bytes", Call::Exchange,
         [](const ProviderPeer& p) {
             // One byte more gives the too-large message, not the one for an unusable token
             // answer.
             shape_token(p, Json{{"pad_to", 32769}});
         },
         std::string(kGoogleDataTooLarge)},
        {"token endpoint 400", Call::Exchange,
         [](const ProviderPeer& p) {
             p.fault(Json{{"path", "/token"}, {"status", 400}, {"body", Json{{"error", "invalid_grant"}}}});
         },
         connection},
        {"token endpoint 500", Call::Refresh,
         [](const ProviderPeer& p) {
             // A count of one is enough, because the connect is already done and only the refresh
             // follows.
             p.fault(Json{{"path", "/token"}, {"status", 500}, {"count", 1}});
         },
         connection},
        {"profile", Call::Profile, none, "", std::nullopt, std::string(kAddress)},
        {"profile address normalized", Call::Profile,
         [](const ProviderPeer& p) {
             (void)p.control("POST", "profile", Json{{"set", {{"emailAddress", " Owner@Example.COM"}}}});
         },
         "", std::nullopt, std::string(kAddress)},
        {"profile address invalid", Call::Profile,
         [](const ProviderPeer& p) {
             (void)p.control("POST", "profile", Json{{"set", {{"emailAddress", "owner"}}}});
         },
         std::string(kEnterValidGmailAddress)},
        {"profile without emailAddress", Call::Profile,
         [](const ProviderPeer& p) {
             (void)p.control("POST", "profile", Json{{"remove", {"emailAddress"}}});
         },
         std::string(kGoogleAccountUnidentified)},
        {"profile emailAddress a number", Call::Profile,
         [](const ProviderPeer& p) {
             (void)p.control("POST", "profile", Json{{"set", {{"emailAddress", 7}}}});
         },
         std::string(kGoogleAccountUnidentified)},
        {"profile 401", Call::Profile, profile_fault({{"status", 401}}), connection},
        {"profile 429", Call::Profile, profile_fault({{"status", 429}}), connection},
        {"profile 204", Call::Profile, profile_fault({{"status", 204}}), reconnect},
        {"profile 302", Call::Profile,
         profile_fault({{"status", 302}, {"headers", {{"Location", "https://example.com/"}}}}), reconnect},
        {"profile not JSON", Call::Profile, profile_fault({{"status", 200}, {"body", "not json"}}),
         std::string(kGoogleResponseUnsupported)},
        {"profile array", Call::Profile, profile_fault({{"status", 200}, {"body", Json::array()}}),
         std::string(kGoogleAccountUnidentified)},
        {"profile dropped", Call::Profile, profile_fault({{"drop", true}}), connection},
        {"profile truncated 200 body", Call::Profile,
         profile_fault({{"kind", "truncated"}, {"status", 200}, {"body", "{\"emailAddress\":"}}),
         std::string(kGoogleDataUnreadable)},
        {"profile stalls mid-body", Call::Profile,
         profile_fault({{"kind", "truncated"}, {"status", 200}, {"body", "{\"email"}, {"stall", true}}),
         std::string(kGoogleDataUnreadable), std::nullopt, "",
         GoogleRequestLimits{.connect = std::chrono::milliseconds(5000),
                             .read_write = std::chrono::seconds(1),
                             .whole = std::chrono::milliseconds(15000)}},
        {"profile stalls before the status", Call::Profile, profile_fault({{"delay_ms", 5000}}), connection,
         std::nullopt, "",
         GoogleRequestLimits{.connect = std::chrono::milliseconds(5000),
                             .read_write = std::chrono::seconds(1),
                             .whole = std::chrono::milliseconds(15000)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the previous row's shaping and recorded requests. Without it the exact counts
        // below would grow from row to row.
        peer.reset();
        const Outcome outcome = run_call(peer, row.call, row.shape, row.limits);
        EXPECT_EQ(outcome.error, row.error);
        // In all other cases run_call leaves the optional empty, so there is nothing to compare.
        if (row.error.empty() && row.call != Call::Profile) {
            EXPECT_EQ(outcome.refresh_token, row.refresh_token);
        }
        // Checked for every row: token calls and failed profile calls must leave the address
        // empty.
        EXPECT_EQ(outcome.address, row.address);

        // The stand-in saw exactly the calls made: one more token request for a refresh
        // or a profile (the connect that gave the tokens), one profile request.
        const std::size_t token_requests = row.call == Call::Exchange ? 1 : row.call == Call::Refresh ? 2 : 1;
        const auto tokens = peer.requests(kTokenPath);
        // Has to be an ASSERT, since back() on an empty vector is undefined.
        ASSERT_EQ(tokens.size(), token_requests);
        // For a refresh this is the refresh itself. For a profile row it is the exchange made by
        // the connect, which is why such rows fall into the else branch of the field check below.
        const auto& last = tokens.back();
        EXPECT_EQ(last["method"], "POST");
        EXPECT_EQ(last["headers"]["host"], google::kTokenHost);
        EXPECT_EQ(last["headers"]["content-type"], "application/x-www-form-urlencoded");
        const auto pairs = parse_form_pairs(last["body"].get<std::string>());
        std::vector<std::string> names;
        for (const auto& pair : pairs)
            names.push_back(pair.first);
        // Comparing vectors fixes the order of the fields as well as their names. The secret comes
        // last in both forms.
        if (row.call == Call::Refresh)
            EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "refresh_token",
                                                       "client_secret"}));
        else
            EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "code", "code_verifier",
                                                       "redirect_uri", "client_secret"}));
        const auto profiles = peer.requests(kProfilePath);
        ASSERT_EQ(profiles.size(), row.call == Call::Profile ? 1u : 0u);
        if (!profiles.empty()) {
            EXPECT_EQ(profiles[0]["headers"]["host"], google::kGmailApiHost);
            EXPECT_TRUE(
                profiles[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer ya29."));
        }
    }
}

// A refresh the token endpoint refuses (400, as for a revoked or expired grant, or 401)
// is told from one that failed on the way or at a provider in trouble; the page's
// sentence is the same for all.
TEST(GoogleClient, ARefreshTellsARefusedGrantFromAFailureOnTheWay) {
    ProviderPeer peer;
    struct Case {
        const char* name;
        std::function<void(const ProviderPeer&)> shape;
        bool refused;
    };
    // Builds a shape for one failing token request. The path and count are added here, and the
    // fault is captured by value so that it outlives this call.
    const auto token_fault = [](Json fault) {
        fault["path"] = std::string(kTokenPath);
        fault["count"] = 1;
        return [fault](const ProviderPeer& p) { p.fault(fault); };
    };
    const Case cases[] = {
        {"grant revoked",
         [](const ProviderPeer& p) {
             (void)p.control("POST", "revoke", Json{{"address", std::string(kAddress)}});
         },
         true},
        {"401", token_fault({{"status", 401}, {"body", Json{{"error", "invalid_client"}}}}), true},
        {"500", token_fault({{"status", 500}}), false},
        {"429", token_fault({{"status", 429}}), false},
        {"dropped", token_fault({{"drop", true}}), false},
        {"unusable answer", token_fault({{"status", 200}, {"body", Json::object()}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reset();
        // Connecting has to sit between reset and shape. Shaped first, the single fault would be
        // used up by this exchange, and the refresh would then succeed.
        const TokenResponse saved = connected_tokens(peer);
        c.shape(peer);
        auto tokens = GoogleClient(peer.transport())
                          .refresh_access_token(ProviderPeer::registration(), *saved.refresh_token);
        // Stops the test if the refresh succeeded, as there would be no error to read below.
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().grant_refused, c.refused);
        // The condition covers the whole "or" expression. For "500", refused is false but the name
        // differs, so the connection text is expected; for "401", refused alone decides it; only
        // "unusable answer" makes both sides false and expects the unusable-token text.
        EXPECT_EQ(tokens.error().text, c.refused || std::string_view(c.name) != "unusable answer"
                                           ? kGoogleAccessCheckConnection
                                           : kGoogleTokenUnusable);
    }
}

TEST(GoogleClient, ExchangeSendsTheExactFormAndAWrongVerifierIsRefused) {
    ProviderPeer peer;
    GoogleClient client(peer.transport());
    const std::string code = mint_code(peer);
    // As long as kVerifier, 43 characters, so the refusal comes from the mismatch and not from the
    // length.
    auto refused = client.exchange_code(ProviderPeer::registration(), code, std::string(43, 'A'), kRedirect);
    EXPECT_EQ(refused.error(), kGoogleAccessCheckConnection);
    const auto sent = peer.requests(kTokenPath);
    ASSERT_EQ(sent.size(), 1u);
    // Compares the raw body, which pins field order and escaping: in the redirect ":" becomes %3A
    // and "/" becomes %2F. The code differs on each run, so it is encoded here instead of being
    // written out.
    EXPECT_EQ(sent[0]["body"],
              "grant_type=authorization_code&client_id=1234567890-standin.apps.googleusercontent.com"
              "&code=" +
                  form_urlencode(code) + "&code_verifier=" + std::string(43, 'A') +
                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8123%2F&client_secret=GOCSPX-standin-secret");
    // The code was spent by the refused exchange.
    EXPECT_EQ(client.exchange_code(ProviderPeer::registration(), code, kVerifier, kRedirect).error(),
              kGoogleAccessCheckConnection);
    // Without a secret in the registration none is sent, and this client has one.
    GoogleClientRegistration secretless(std::string(test::kStandinClientId), std::nullopt);
    // Needs a newly minted code; the earlier one is spent, and reusing it would fail whether or
    // not a secret was sent.
    EXPECT_EQ(client.exchange_code(secretless, mint_code(peer), kVerifier, kRedirect).error(),
              kGoogleAccessCheckConnection);
    // An exchange normally sends six fields, so five means that client_secret was left out
    // altogether and not sent empty. back() picks this last exchange out of the three made in this
    // test.
    EXPECT_EQ(parse_form_pairs(peer.requests(kTokenPath).back()["body"].get<std::string>()).size(), 5u);
}

TEST(GoogleClient, ProviderThatIsNotTheProviderIsNeverTrusted) {
    // Three peers that must fail before any request is exchanged: a certificate from another
    // authority, one for another name, and no TLS at all. The mode is fixed at construction, so
    // each needs its own ProviderPeer.
    for (PeerTls tls : {PeerTls::OtherCa, PeerTls::OtherName, PeerTls::Plain}) {
        SCOPED_TRACE(static_cast<int>(tls));
        ProviderPeer peer(tls);
        GoogleClient client(peer.transport());
        // A made-up token will do, since no peer here gets far enough to look at it.
        auto tokens = client.refresh_access_token(ProviderPeer::registration(), "1//refresh");
        EXPECT_EQ(tokens.error().text, kGoogleAccessCheckConnection);
        // A failed connection says nothing about the grant, so it must not be reported as refused.
        EXPECT_FALSE(tokens.error().grant_refused);
        // The form holds the refresh token and the client secret, so the peer must not have
        // received any of it.
        EXPECT_TRUE(peer.requests(kTokenPath).empty());
    }
}

TEST(GoogleClient, RoutedTransportReachesNoSocketForAnUnroutedHost) {
    ProviderPeer peer;
    // Each URL misses the route in a different way: another host, a bare loopback address, the
    // right host over http, and the right host on another port. Matching the host name alone is
    // therefore not enough.
    for (const char* url :
         {"https://example.com/token", "https://127.0.0.1/token", "http://oauth2.googleapis.com/token",
          "https://oauth2.googleapis.com:8443/token"}) {
        HttpRequest request = google_request("GET", url, kTokenAnswerBound, {});
        auto answer = peer.transport()->send(request);
        ASSERT_FALSE(answer) << url;
        // The message separates a refusal by the routing from an ordinary network failure, which
        // would also give an error.
        EXPECT_NE(answer.error().message.find("not routed"), std::string::npos) << url;
    }
    // Asks for the whole request log rather than that of one path, so a request to any path would
    // show up.
    EXPECT_TRUE(peer.control("GET", "requests")["requests"].empty());
}

// Feeds hand-made outcomes to read_google_json_response with no network, to pin the order of its
// checks: whether there was a reply, then the status, then the state and size of the body, and
// last the JSON.
TEST(GoogleClient, ReadsAnswersStepByStep) {
    struct Case {
        const char* name;
        tl::expected<HttpResponse, HttpFailure> outcome;
        std::string error;
    };
    // Builds a reply whose flags are set independently of the body, so each check can be triggered
    // alone.
    auto reply = [](long status, std::string body, bool broken = false, bool over = false) {
        HttpResponse response;
        response.status = status;
        response.body = std::move(body);
        response.body_broken = broken;
        response.body_over_bound = over;
        return tl::expected<HttpResponse, HttpFailure>(std::move(response));
    };
    std::vector<Case> cases;
    cases.push_back({"no reply", tl::make_unexpected(HttpFailure{"timed out"}),
                     std::string(kGoogleAccessCheckConnection)});
    // The status wins over the body: a broken 500 gives the connection message, not the
    // unreadable-data one.
    cases.push_back(
        {"500 with a broken body", reply(500, "", true), std::string(kGoogleAccessCheckConnection)});
    cases.push_back({"301", reply(301, ""), std::string(kGoogleAccessReconnect)});
    cases.push_back({"200 broken", reply(200, "", true), std::string(kGoogleDataUnreadable)});
    cases.push_back({"200 over", reply(200, "", false, true), std::string(kGoogleDataTooLarge)});
    // Here the over-bound flag is off and the body is 17 bytes against a bound of 16, so the
    // reader must measure the size itself. The case before it has an empty body and only the flag
    // set.
    cases.push_back(
        {"200 one byte over", reply(200, std::string(17, ' ')), std::string(kGoogleDataTooLarge)});
    cases.push_back({"200 not JSON", reply(200, "{"), std::string(kGoogleResponseUnsupported)});
    // Trailing white space after the value is accepted.
    cases.push_back({"200 JSON", reply(200, "{} "), ""});
    // Not const, because the outcome is moved into the reader; each case can be read only once.
    for (auto& c : cases) {
        auto value = read_google_json_response(std::move(c.outcome), 16);
        // Success becomes an empty string, so good and bad cases share one comparison.
        EXPECT_EQ(value ? std::string() : value.error(), c.error) << c.name;
    }
}

TEST(GoogleClient, ScopeTextNeedsExactlyTheTwoMailScopes) {
    const std::string read(google::kGmailReadScope);
    const std::string send(google::kGmailSendScope);
    struct Case {
        std::string scope;
        bool both;
    };
    // Order and extra spaces do not matter, but the set must match exactly: the read scope given
    // twice does not stand in for the send scope, and a third scope spoils the pair. Only a space
    // separates, so the text joined by a tab counts as one unknown scope.
    const std::vector<Case> cases{
        {read + " " + send, true},
        {send + " " + read, true},
        {"  " + read + "   " + send + " ", true},
        {read, false},
        {read + " " + read, false},
        {read + " " + send + " openid", false},
        {read + "\t" + send, false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_both_gmail_scopes(c.scope), c.both) << c.scope;
}

} // namespace
} // namespace selka
