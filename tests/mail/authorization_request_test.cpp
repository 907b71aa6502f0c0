// The account rules, the registration, and the consent page's address: what is built,
// and what the open check refuses before anything reaches a browser.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mail/authorization_request.hpp"
#include "mail/gmail_address.hpp"
#include "mail/google_provider.hpp"
#include "mail/google_registration.hpp"
#include "platform/json_full.hpp"
#include "platform/url.hpp"

namespace selka {
namespace {

// Most tests here work on fixed inputs: this id goes into the registration JSON, the account id
// and the consent address. The address from built_url() is then the starting point for the open
// checks, which either spoil one part of it or hand it to an opener lambda that stands in for the
// browser.
constexpr std::string_view kClientId = "1234567890-standin.apps.googleusercontent.com";
constexpr std::string_view kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// This is the base64url SHA-256 of the verifier above, so the two change together. The exact
// address expected further down spells the challenge out again, and the "short challenge" case
// edits its first characters.
constexpr std::string_view kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(GmailAddress, NormalizesOrRefusesByTheAddressRules) {
    struct Case {
        const char* name;
        std::string input;
        // Empty means the input must be refused with kEnterValidGmailAddress; otherwise it holds
        // the trimmed, lower-case form.
        std::optional<std::string> expected;
    };
    // Limits are tested from both sides where possible: a local part of 64 passes and 65 fails.
    // The last row is 64 + 1 + 186 + 4 = 255 bytes, with the local part kept at its permitted 64
    // so that its length is not what fails.
    const std::vector<Case> cases{
        {"upper case and spaces", "  Owner.Name@Example.COM \t", "owner.name@example.com"},
        {"unicode white space trimmed", "\u00a0owner@example.com\u3000", "owner@example.com"},
        {"symbols of the local part", "a.b!#$%&'*+-/=?^_`{|}~@example.com",
         "a.b!#$%&'*+-/=?^_`{|}~@example.com"},
        {"local part of 64", std::string(64, 'a') + "@example.com", std::string(64, 'a') + "@example.com"},
        {"local part of 65", std::string(65, 'a') + "@example.com", std::nullopt},
        {"domain without a dot", "owner@localhost", std::nullopt},
        {"domain with ..", "owner@example..com", std::nullopt},
        {"domain starting with .", "owner@.example.com", std::nullopt},
        {"domain ending with .", "owner@example.com.", std::nullopt},
        {"space in local part", "own er@example.com", std::nullopt},
        {"non-ASCII letter", "ownér@example.com", std::nullopt},
        {"two at signs", "owner@home@example.com", std::nullopt},
        {"no at sign", "owner.example.com", std::nullopt},
        {"empty local part", "@example.com", std::nullopt},
        {"underscore in domain", "owner@ex_ample.com", std::nullopt},
        {"over 254 bytes", std::string(64, 'a') + "@" + std::string(186, 'b') + ".com", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = normalize_gmail_address(c.input);
        if (c.expected) {
            // Fatal on purpose: the next line dereferences the result, which is undefined when it
            // holds an error. The refusal branch guards error() in the same way.
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), kEnterValidGmailAddress) << c.name;
        }
    }
}

TEST(GmailAddress, AccountIdAndFingerprintAreHexDigests) {
    // The published SHA-256 vector for "abc" anchors the digest, because the expectations below
    // call sha256_hex themselves and would not notice if it were wrong.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    GoogleClientRegistration registration{std::string(kClientId), std::nullopt};
    const std::string id = derive_account_id(registration, "owner@example.com");
    // Six characters of "gmail-" plus 64 hex digits make 70.
    EXPECT_EQ(id.size(), 70u);
    // The client id is part of the digested text, so the same mailbox under another client gets
    // another account id. A change to the prefix, the "|" or the order gives existing mailboxes
    // new ids.
    EXPECT_EQ(id, "gmail-" + sha256_hex(std::string(kClientId) + "|owner@example.com"));
    EXPECT_EQ(client_fingerprint(registration), sha256_hex(kClientId));
}

TEST(GoogleRegistration, AcceptsDesktopRegistrationsOnly) {
    struct Case {
        const char* name;
        std::string json;
        bool accepted;
    };
    const std::string id = std::string(kClientId);
    const std::vector<Case> cases{
        {"id alone", R"({"installed":{"client_id":")" + id + R"("}})", true},
        {"id and secret", R"({"installed":{"client_id":")" + id + R"(","client_secret":"s.e-c_r"}})", true},
        {"both endpoints",
         R"({"installed":{"client_id":")" + id +
             R"(","auth_uri":"https://accounts.google.com/o/oauth2/auth","token_uri":"https://oauth2.googleapis.com/token"}})",
         true},
        {"extra member", R"({"installed":{"client_id":")" + id + R"(","other":1},"more":2})", true},
        {"web registration", R"({"installed":{"client_id":")" + id + R"("},"web":{}})", false},
        {"null secret", R"({"installed":{"client_id":")" + id + R"(","client_secret":null}})", false},
        {"empty secret", R"({"installed":{"client_id":")" + id + R"(","client_secret":""}})", false},
        {"secret with a control", R"({"installed":{"client_id":")" + id + R"(","client_secret":"a\u0085"}})",
         false},
        {"other suffix", R"({"installed":{"client_id":"1234567890-standin.apps.example.com"}})", false},
        {"four bytes before the suffix", R"({"installed":{"client_id":"1234.apps.googleusercontent.com"}})",
         false},
        {"dot before the suffix", R"({"installed":{"client_id":"12345.x.apps.googleusercontent.com"}})",
         false},
        {"wrong token endpoint",
         R"({"installed":{"client_id":")" + id + R"(","token_uri":"https://example.com/token"}})", false},
        {"no installed", R"({"client_id":")" + id + R"("})", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_google_client_registration(Json::parse(c.json));
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), kRegistrationNeedsDesktopApp) << c.name;
        }
    }
    // The table checks acceptance alone; this parse checks that the id and the secret come through
    // unchanged.
    auto parsed = parse_google_client_registration(
        Json::parse(R"({"installed":{"client_id":")" + id + R"(","client_secret":"s3cret"}})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->client_id, id);
    EXPECT_EQ(parsed->client_secret, std::optional<std::string>("s3cret"));
}

TEST(AuthorizationRequest, RandomTokensAre43Base64UrlCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto token = new_random_token();
        ASSERT_TRUE(token);
        // Unpadded base64url carries 6 bits a character, so 32 bytes (256 bits) take 43. That is
        // also the shortest verifier the builder accepts, as 42 is refused below.
        EXPECT_EQ(token->size(), 43u);
        EXPECT_EQ(
            token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        seen.insert(*token);
    }
    // The set drops duplicates, so a repeated token would leave fewer than eight.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(AuthorizationRequest, ChallengeIsTheRfc7636Vector) {
    EXPECT_EQ(pkce_challenge(kRfcVerifier), kRfcChallenge);
}

// value() throws if the builder refuses, so a broken builder stops the calling test at once. The
// cases below search for "8123" in the result, so the default port must stay in step with them.
std::string built_url(std::uint16_t port = 8123) {
    return build_authorization_url(kClientId, port, "state-token", kRfcVerifier, "owner@example.com").value();
}

TEST(AuthorizationRequest, BuildsTheExactConsentAddress) {
    // The whole text is compared, which fixes the order of the keys as well as their encoding:
    // spaces become "+", and "/" and "@" become %2F and %40. The challenge appears in the address,
    // never the verifier.
    EXPECT_EQ(
        built_url(),
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=1234567890-standin.apps.googleusercontent.com"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8123%2F&response_type=code"
        "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly+"
        "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send"
        "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
        "&state=state-token&access_type=offline&prompt=consent+select_account&login_hint=owner%40example."
        "com");
    // The builder and the open check must agree; tightening one alone would block the
    // application's own address.
    EXPECT_TRUE(is_openable_authorization_url(built_url()));
}

TEST(AuthorizationRequest, RefusesToBuildFromBadInputs) {
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string state;
        std::string verifier;
    };
    // Each row breaks one input and keeps the others valid. The verifier with "+" is 42 + 1 = 43
    // characters, long enough, so the character itself is what gets refused.
    const std::vector<Case> cases{
        {"port 0", 0, "s", std::string(kRfcVerifier)},
        {"empty state", 8123, "", std::string(kRfcVerifier)},
        {"state of 129", 8123, std::string(129, 's'), std::string(kRfcVerifier)},
        {"verifier of 42", 8123, "s", std::string(42, 'v')},
        {"verifier of 129", 8123, "s", std::string(129, 'v')},
        {"verifier with +", 8123, "s", std::string(42, 'v') + "+"},
    };
    for (const auto& c : cases) {
        auto url = build_authorization_url(kClientId, c.port, c.state, c.verifier, "owner@example.com");
        ASSERT_FALSE(url) << c.name;
        EXPECT_EQ(url.error(), kSetupCouldNotBePrepared) << c.name;
    }
    // The accepted edge of the same limits: the lowest port, a state and a verifier of 128
    // characters, and "~", which RFC 7636 allows in a verifier.
    EXPECT_TRUE(build_authorization_url(kClientId, 1, std::string(128, 's'), std::string(128, '~'), "a@b.c"));
}

// Changes the first occurrence only. If the text is not found, the expectation fails and replace()
// throws out_of_range, so a case cannot go on with an unedited address after the builder's output
// changes.
std::string replaced(std::string url, std::string_view from, std::string_view to) {
    const auto at = url.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return url.replace(at, from.size(), to);
}

TEST(AuthorizationRequest, OpenCheckRefusesWhatTheApplicationWouldNotBuild) {
    const std::string url = built_url();
    // The "&" counts as one byte, so the padded address has size + 1 + (limit - size) = limit + 1
    // bytes. The subtraction is unsigned and needs the built address to be no longer than the
    // limit.
    const std::string padding = "&" + std::string(kAuthorizationUrlMaxBytes - url.size(), 'x');
    struct Case {
        const char* name;
        std::string url;
    };
    // Each row starts from an address that passes. The built one has ten keys, hence "an eleventh
    // key". %3Fa%3Db decodes to "?a=b" inside redirect_uri and does not split the outer query. %0A
    // is a control byte only after decoding, while \x7f stands raw in the text; a letter from a to
    // f right after \x7f would be read as part of the escape.
    const std::vector<Case> cases{
        {"8,193 bytes", url + padding},
        {"a second state", url + "&state=again"},
        {"an eleventh key", url + "&nonce=n"},
        {"localhost redirect", replaced(url, "127.0.0.1", "localhost")},
        {"redirect without a port", replaced(url, "%3A8123", "")},
        {"redirect with port 0", replaced(url, "%3A8123", "%3A0")},
        {"redirect with a query", replaced(url, "8123%2F", "8123%2F%3Fa%3Db")},
        {"another port", replaced(url, "accounts.google.com/", "accounts.google.com:8443/")},
        {"a fragment", url + "#frag"},
        {"http", replaced(url, "https://", "http://")},
        {"another host", replaced(url, "accounts.google.com", "accounts.example.com")},
        {"another path", replaced(url, "/o/oauth2/v2/auth", "/o/oauth2/auth")},
        {"user name", replaced(url, "https://", "https://me@")},
        {"a control byte", replaced(url, "state-token", "state%0Atoken")},
        {"raw control", replaced(url, "state-token", "state\x7ftoken")},
        {"plain challenge", replaced(url, "S256", "plain")},
        {"short challenge", replaced(url, "E9Melhoa2", "E9Melhoa")},
        {"one scope", replaced(url, "+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send", "")},
        {"other prompt", replaced(url, "consent+select_account", "consent")},
        {"bad login hint", replaced(url, "owner%40example.com", "owner")},
        {"bad client id", replaced(url, "apps.googleusercontent.com", "apps.example.com")},
    };
    ASSERT_EQ(url.size() + padding.size(), kAuthorizationUrlMaxBytes + 1);
    int opened = 0;
    // Reports success, so an address wrongly let through makes the call succeed and fails the
    // assertion in the loop.
    BrowserOpener counting = [&opened](const std::string&) -> tl::expected<void, std::string> {
        ++opened;
        return {};
    };
    for (const auto& c : cases) {
        auto result = open_authorization_in_browser(c.url, counting);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), kSetupCouldNotBeOpened) << c.name;
    }
    // Shows that the refusals came before the opener was called.
    EXPECT_EQ(opened, 0);
}

TEST(AuthorizationRequest, OpenerRunsOnItsOwnThreadAndItsFailureIsOneSentence) {
    const std::string url = built_url();
    // Written by the lambda through a reference and read right after the call, which relies on the
    // opener having finished by the time the call returns.
    std::thread::id opener_thread;
    auto opened =
        open_authorization_in_browser(url, [&](const std::string& handed) -> tl::expected<void, std::string> {
            opener_thread = std::this_thread::get_id();
            EXPECT_EQ(handed, url);
            return {};
        });
    EXPECT_TRUE(opened);
    EXPECT_NE(opener_thread, std::this_thread::get_id());
    // The opener's own text, "no handler", must not reach the caller; the fixed sentence replaces
    // it.
    auto failed =
        open_authorization_in_browser(url, [](const std::string&) -> tl::expected<void, std::string> {
            return tl::make_unexpected("no handler");
        });
    EXPECT_EQ(failed.error(), kSetupCouldNotBeOpened);
    // An exception that leaves a std::thread's function ends the process, so it has to be caught
    // on the opener's thread and turned into the same error.
    auto thrown = open_authorization_in_browser(
        url, [](const std::string&) -> tl::expected<void, std::string> { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrown.error(), kSetupCouldNotBeOpened);
}

TEST(FormEncoding, EncodesAndReadsPairs) {
    // Form encoding differs from plain percent-encoding: a space becomes "+", "*" stays as it is
    // and "~" becomes %7E.
    EXPECT_EQ(form_urlencode("a b*-._~:/+@"), "a+b*-._%7E%3A%2F%2B%40");
    // The empty piece between "&&" is dropped, "c" without "=" gets an empty value, and "x+y%2Bz"
    // reads as "x y+z" because "+" turns into a space before %2B is decoded. The repeated "a" is
    // kept in its place, so callers can see duplicates.
    const auto pairs = parse_form_pairs("a=1&&b=x+y%2Bz&c&a=2");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a", "1"}, {"b", "x y+z"}, {"c", ""}, {"a", "2"}};
    EXPECT_EQ(pairs, expected);
}

} // namespace
} // namespace selka
