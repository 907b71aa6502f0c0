#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/conn_state.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/signed_requests.hpp"
#include "manor_fixtures.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using test::header_of;
using test::kEmptyBodyDigest;
using test::kHelloPath;
using test::kStatusPath;
using test::outcome_text;
using test::target_of;

// The challenge is the last part of the target, so whatever follows this prefix is the challenge
// itself.
constexpr std::string_view kHelloTargetPrefix = "/desktop/v1/hello?challenge=";
constexpr std::string_view kInsecure =
    "REFUSED: ROUTE_CLOSED_INSECURE_TRANSPORT: remote Manor requires HTTPS";
constexpr std::string_view kInvalidUrl = "REFUSED: ROUTE_CLOSED_INVALID_MANOR_URL";
constexpr std::string_view kCutMark = "\xE2\x80\xA6"; // U+2026, where Manor text in an error was cut

// The span points into the given text and owns nothing, so the text has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Rounded down to whole seconds. A timestamp taken between two calls and rounded the same way lies
// between their results, both ends included.
std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Used before std::stoll, which would also accept leading blanks or a sign and would throw on a
// text without digits. The empty text is not decimal.
bool is_decimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks with the public half of the client's own key. Text that is not base64 counts as not
// signed, so the caller sees a plain failed expectation.
bool signed_by_device(const ManorClient& client, std::string_view message, std::string_view sig_b64) {
    auto sig = base64_decode(sig_b64);
    if (!sig) return false;
    return ed25519_verify(client.signing_key().public_key(), bytes_of(message), *sig);
}

std::string b64_of_zeros(std::size_t bytes) {
    return base64_encode(std::vector<std::uint8_t>(bytes, 0));
}

// A y coordinate that is below the field prime but names no point of the curve: for
// y = 2, (y² − 1) / (d·y² + 1) has no square root modulo 2^255 − 19.
std::string b64_of_non_point() {
    // Ed25519 stores y with its lowest byte first, so a 2 in key[0] means y = 2. The top bit of
    // key[31], which holds the sign of x, stays 0.
    std::vector<std::uint8_t> key(32, 0);
    key[0] = 2;
    return base64_encode(key);
}

// 2^255 − 19 + 1, which reduces to the valid y = 1 but is not a canonical encoding.
std::string b64_of_y_past_prime() {
    // The field prime 2^255 − 19 reads ed, thirty bytes of ff, 7f with the lowest byte first.
    // Adding 1 turns the first byte into ee and leaves the others as they are.
    std::vector<std::uint8_t> key(32, 0xff);
    key[0] = 0xee;
    key[31] = 0x7f;
    return base64_encode(key);
}

Json json_of(std::string_view text) {
    auto parsed = read_json(text);
    // Throws instead of returning an error: the text is part of the test, so a mistake in it
    // should end the test with its own message.
    if (!parsed) throw std::runtime_error("bad JSON in a test: " + parsed.error().message);
    return std::move(*parsed);
}

// ---- the hello challenge --------------------------------------------------------------

class ManorHelloTest : public test::StandinManorTest {};

TEST_F(ManorHelloTest, ProvesTheManorsKeyWithAFreshChallengeAndPinsNothing) {
    const nlohmann::json identity = manor().identity();
    // The whole store as text, so the comparison at the end catches a change to whichever member
    // it writes out.
    const std::string before = serialize_store(store());

    // The address with a trailing slash must lead to the same target; the prefix check below would
    // fail on a doubled slash.
    for (const std::string& url : {base_url(), base_url() + "/"}) {
        auto hello = verify_manor_hello(client(), url);
        ASSERT_TRUE(hello.has_value()) << url << ": " << hello.error().display();
        EXPECT_EQ(hello->manor_id, identity.at("manor_id")) << url;
        EXPECT_EQ(hello->key_text, identity.at("manor_pubkey")) << url;
        // Computed by the stand-in on its own: the owner compares the two.
        EXPECT_EQ(hello->fingerprint, identity.at("fingerprint")) << url;
    }

    ASSERT_EQ(recorder().count(), 2u);
    std::vector<std::string> challenges;
    for (const auto& request : recorder().requests()) {
        const std::string target = target_of(request, base_url());
        ASSERT_TRUE(target.starts_with(kHelloTargetPrefix)) << request.url;
        const std::string challenge = target.substr(kHelloTargetPrefix.size());
        // 48 hex digits stand for 24 bytes.
        EXPECT_TRUE(is_lower_hex(challenge, 48)) << challenge;
        EXPECT_EQ(request.method, "GET");
        EXPECT_FALSE(request.has_body);
        // The hello carries no device headers, so it also works for a device that is not paired
        // yet.
        for (const char* name : {"X-Ormin-Device", "X-Ormin-Ts", "X-Ormin-Sig"})
            EXPECT_FALSE(header_of(request, name).has_value()) << name;
        challenges.push_back(challenge);
    }
    // A reused challenge would accept a signature the Manor had made for an earlier hello, and so
    // prove nothing about the one answering now.
    EXPECT_NE(challenges[0], challenges[1]);
    EXPECT_EQ(serialize_store(store()), before);
}

TEST_F(ManorHelloTest, RefusesAHelloWithoutProof) {
    const std::string hello_path(kHelloPath);
    auto members = [&](nlohmann::json set, nlohmann::json omit = nlohmann::json::array()) {
        // An empty pair of braces passed as `set` makes a null JSON value, not an empty object, so
        // cases that only leave members out need this replacement.
        if (set.is_null()) set = nlohmann::json::object();
        return nlohmann::json{{"kind", "reply_members"}, {"path", hello_path}, {"set", set}, {"omit", omit}};
    };
    struct Case {
        const char* name;
        nlohmann::json fault;
        std::string expected; // the whole display text, or its prefix when `prefix_only`
        bool prefix_only = false;
    };
    // Malformed members give PROTOCOL, while a well-formed signature that does not verify gives
    // FAKE_MANOR: 63 zero bytes are a bad sig, 64 zero bytes a failed proof. Cases with two
    // defects fix what is reported first: manor_id when all three members are absent, and the
    // signature's length before the key's place on the curve.
    const Case cases[] = {
        {"signed over another challenge",
         {{"kind", "hello_wrong_challenge"}},
         "FAKE_MANOR: Manor did not sign the challenge"},
        {"key text with stray bits",
         {{"kind", "hello_noncanonical_key"}, {"form", "stray_bits"}},
         "PROTOCOL: bad manor key"},
        {"key text without padding",
         {{"kind", "hello_noncanonical_key"}, {"form", "no_padding"}},
         "PROTOCOL: bad manor key"},
        {"signature text with stray bits",
         {{"kind", "hello_noncanonical_sig"}, {"form", "stray_bits"}},
         "PROTOCOL: bad sig"},
        {"signature text without padding",
         {{"kind", "hello_noncanonical_sig"}, {"form", "no_padding"}},
         "PROTOCOL: bad sig"},
        {"no manor_id", members({}, {"manor_id"}), "PROTOCOL: no manor_id"},
        {"manor_id not a string", members({{"manor_id", 7}}), "PROTOCOL: no manor_id"},
        {"no manor_pubkey", members({}, {"manor_pubkey"}), "PROTOCOL: no manor_pubkey"},
        {"manor_pubkey null", members({{"manor_pubkey", nullptr}}), "PROTOCOL: no manor_pubkey"},
        {"no sig", members({}, {"sig"}), "PROTOCOL: no sig"},
        {"none of the three", members({{"other", "x"}}, {"sig", "manor_pubkey", "manor_id"}),
         "PROTOCOL: no manor_id"},
        {"key of 31 bytes", members({{"manor_pubkey", b64_of_zeros(31)}}), "PROTOCOL: bad manor key"},
        {"key of 33 bytes", members({{"manor_pubkey", b64_of_zeros(33)}}), "PROTOCOL: bad manor key"},
        {"key that is no curve point", members({{"manor_pubkey", b64_of_non_point()}}),
         "PROTOCOL: bad manor key"},
        {"key whose y is past the field prime", members({{"manor_pubkey", b64_of_y_past_prime()}}),
         "PROTOCOL: bad manor key"},
        {"no curve point and a short signature",
         members({{"manor_pubkey", b64_of_non_point()}, {"sig", b64_of_zeros(63)}}), "PROTOCOL: bad sig"},
        {"signature of 63 bytes", members({{"sig", b64_of_zeros(63)}}), "PROTOCOL: bad sig"},
        {"signature of zeros", members({{"sig", b64_of_zeros(64)}}),
         "FAKE_MANOR: Manor did not sign the challenge"},
        {"reply that is not JSON", {{"kind", "not_json"}, {"path", hello_path}}, "PROTOCOL: ", true},
        {"reply that is a JSON array",
         {{"path", hello_path}, {"status", 200}, {"body", {"manor_id"}}},
         "PROTOCOL: no manor_id"},
        // The authentication rule belongs to signed requests only.
        {"401 REVOKED on the hello",
         {{"kind", "unauthorized"}, {"path", hello_path}, {"code", "REVOKED"}},
         R"(REFUSED: 401 {"error":"REVOKED"})"},
        {"403 on the hello",
         {{"kind", "http_error"}, {"path", hello_path}, {"status", 403}, {"body", "nope"}},
         "REFUSED: 403 nope"},
    };
    for (const auto& c : cases) {
        // Empties the request log left by the previous case; the count of one answered hello below
        // relies on it.
        manor().post("reset");
        manor().fault(c.fault);
        auto hello = verify_manor_hello(client(), base_url());
        const std::string got = outcome_text(hello);
        if (c.prefix_only)
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
        auto answered = manor().requests(kHelloPath);
        ASSERT_EQ(answered.size(), 1u) << c.name;
        // Shows that the planted reply was the one served, so the error is due to this case's
        // defect and not to something else.
        EXPECT_TRUE(answered[0].at("faulted").get<bool>()) << c.name << ": the fault did not apply";
    }
    // Even the 401 with REVOKED must not mark the record, since a hello reply carries no verdict
    // on a signed request.
    EXPECT_TRUE(store().revoked == false && store().manor_id == std::nullopt);
}

// A full pin is an id and a key, and both must match. The hello's own signature is checked as
// well: the impostor here signs correctly with its own key, and is refused because that key is not
// the pinned one.
TEST_F(ManorHelloTest, HoldsAPinnedRecordToThePinnedIdAndKey) {
    const nlohmann::json identity = manor().identity();
    const auto text = [&](const char* name) { return identity.at(name).get<std::string>(); };
    const std::string id = text("manor_id"), key = text("manor_pubkey"), other_key = text("other_pubkey");
    const std::string fingerprint = text("fingerprint"), other_fingerprint = text("other_fingerprint");
    const nlohmann::json other_key_same_id = {{"kind", "hello_other_key"}, {"manor_id", id}};
    const nlohmann::json other_key_other_id = {{"kind", "hello_other_key"}, {"manor_id", "manor-impostor"}};
    // The pinned fingerprint comes first and the presented one second. When only the id differs,
    // the same fingerprint appears on both sides, as in the case of the pinned key under another
    // id.
    auto presents = [](const std::string& pinned, const std::string& presented) {
        return "FAKE_MANOR: pinned " + pinned + " but this Manor presents " + presented;
    };
    struct Case {
        std::string name;
        std::optional<std::string> pinned_id, pinned_key;
        nlohmann::json fault; // null: the Manor answers as itself
        std::string expected;
        std::string expected_fingerprint{}; // on success
    };
    const std::vector<Case> cases = {
        {"the pinned Manor", id, key, nullptr, "success", fingerprint},
        {"another key under the pinned id", id, key, other_key_same_id,
         presents(fingerprint, other_fingerprint)},
        {"another key and another id", id, key, other_key_other_id, presents(fingerprint, other_fingerprint)},
        {"the pinned key under another id", "manor-0000000000000000", key, nullptr,
         presents(fingerprint, fingerprint)},
        {"pinned to another key", id, other_key, nullptr, presents(other_fingerprint, fingerprint)},
        // Without both halves of a pin, any Manor that proves its own key is accepted.
        {"only an id pinned", id, std::nullopt, other_key_other_id, "success", other_fingerprint},
        {"only a key pinned", std::nullopt, key, other_key_other_id, "success", other_fingerprint},
    };
    for (const auto& c : cases) {
        manor().post("reset");
        if (!c.fault.is_null()) manor().fault(c.fault);
        // Both halves are written in every round, including the empty ones, so that a pin from the
        // previous case cannot linger.
        store().manor_id = c.pinned_id;
        store().manor_pubkey_b64 = c.pinned_key;
        auto hello = verify_manor_hello(client(), base_url());
        EXPECT_EQ(outcome_text(hello), c.expected) << c.name;
        if (hello) {
            // The fingerprint belongs to the key that was presented. With only a key pinned, the
            // result still shows the other Manor's fingerprint, not that of the pinned key.
            EXPECT_EQ(hello->fingerprint, c.expected_fingerprint) << c.name;
        }
    }
}

TEST_F(ManorHelloTest, ReportsAManorThatDoesNotAnswerAsOffline) {
    // Two ways of not answering: here the process is up but drops the request, further down
    // nothing listens any more. Stopping the process comes last because no later step could reach
    // it.
    manor().fault({{"path", kHelloPath}, {"drop", true}});
    auto dropped = verify_manor_hello(client(), base_url());
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), ManorError::Kind::ManorOffline) << dropped.error().display();
    // The wording is left open, but the error must carry some text.
    EXPECT_FALSE(dropped.error().text().empty());

    manor().process().stop();
    auto gone = verify_manor_hello(client(), base_url());
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), ManorError::Kind::ManorOffline) << gone.error().display();
    EXPECT_FALSE(gone.error().text().empty());
}

// ---- device-signed requests -----------------------------------------------------------

class SignedRequestTest : public test::StandinManorTest {
protected:
    void SetUp() override {
        StandinManorTest::SetUp();
        if (HasFatalFailure()) return;
        // Pairing sends requests of its own. Tests that count from zero, such as the one for local
        // refusals, need them gone from the recorder and the log.
        pair_device_and_start_clean();
    }
};

TEST_F(SignedRequestTest, SignsMethodPathWithQueryTimeAndTheEmptyBodyDigest) {
    const nlohmann::json identity = manor().identity();
    struct Case {
        const char* name;
        const char* path;
        const char* reply_member; // what the Manor's reply to this path carries
        nlohmann::json reply_value;
    };
    // The second path has a query because the query is part of what gets signed; with the first
    // path alone, leaving it out would go unnoticed.
    const Case cases[] = {
        {"status", "/manor/status", "manor_id", identity.at("manor_id")},
        {"thread with a query", "/selka/thread?since=0", "thread_id", identity.at("journal_thread_id")},
    };
    for (const auto& c : cases) {
        manor().post("reset");
        recorder().clear();
        // Taken on both sides of the call, so the signed time can be checked as a range instead of
        // one exact second.
        const std::int64_t before = seconds_now();
        auto reply = send_signed_request(client(), "GET", c.path, std::nullopt);
        const std::int64_t after = seconds_now();
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
        // The reply is the project's own JSON type, so it goes through text to be compared with
        // the fixture's nlohmann value.
        EXPECT_EQ(nlohmann::json::parse(write_sorted_compact(*reply)).at(c.reply_member), c.reply_value)
            << c.name;

        // A fresh hello first, every time, then the request itself.
        ASSERT_EQ(recorder().count(), 2u) << c.name;
        EXPECT_TRUE(target_of(recorder().requests()[0], base_url()).starts_with(kHelloTargetPrefix))
            << c.name;
        const HttpRequest& sent = recorder().requests()[1];
        // Callers pass the path without this prefix, but the signature covers the full target as
        // it is sent.
        const std::string target = std::string("/desktop/v1") + c.path;
        EXPECT_EQ(sent.method, "GET") << c.name;
        EXPECT_EQ(sent.url, base_url() + target) << c.name;
        EXPECT_FALSE(sent.has_body) << c.name;
        // The exact count also shows that a request without a body has no Content-Type.
        ASSERT_EQ(sent.headers.size(), 3u) << c.name;
        EXPECT_EQ(sent.headers[0],
                  (std::pair<std::string, std::string>{"X-Ormin-Device", store().device_id}));
        EXPECT_EQ(sent.headers[1].first, "X-Ormin-Ts") << c.name;
        EXPECT_EQ(sent.headers[2].first, "X-Ormin-Sig") << c.name;
        const std::string& ts = sent.headers[1].second;
        const std::string& sig = sent.headers[2].second;
        ASSERT_TRUE(is_decimal(ts)) << c.name << ": " << ts;
        EXPECT_GE(std::stoll(ts), before) << c.name;
        EXPECT_LE(std::stoll(ts), after) << c.name;
        // A signature has 64 bytes, and base64 turns them into 22 groups of 4 characters, padding
        // included: 88.
        EXPECT_EQ(sig.size(), 88u) << c.name;
        // Method, target, time and body digest are joined by "|". A request without a body still
        // signs a digest, that of the empty text, so the message has four parts in either case.
        const std::string message = "GET|" + target + "|" + ts + "|" + std::string(kEmptyBodyDigest);
        EXPECT_TRUE(signed_by_device(client(), message, sig)) << c.name << ": " << message;

        // The stand-in rebuilt the message from what arrived and accepted the signature.
        auto answered = manor().requests(target.substr(0, target.find('?')));
        ASSERT_EQ(answered.size(), 1u) << c.name;
        // The entry was looked up by the path without its query, yet its target keeps the query.
        // For a target without "?", find gives npos and substr returns the whole text.
        EXPECT_EQ(answered[0].at("target"), target) << c.name;
        EXPECT_EQ(answered[0].at("status"), 200) << c.name;
        EXPECT_FALSE(answered[0].at("faulted").get<bool>()) << c.name;
        EXPECT_EQ(answered[0].at("body_base64"), "") << c.name;
    }
}

TEST_F(SignedRequestTest, PostSignsTheDigestOfTheExactBodyBytesSent) {
    manor().fault(
        {{"path", kStatusPath}, {"method", "POST"}, {"status", 200}, {"body", {{"accepted", true}}}});
    const Json body = json_of(R"({"z":null,"m":"Zo\u00eb","a":[1,{"\u00e9":"x\/\u0001\"","b":1.5}]})");
    // Sorted by the members' bytes at every depth, compact, "/" and non-ASCII as they are.
    const std::string wire = R"({"a":[1,{"b":1.5,"é":"x/\u0001\""}],"m":"Zoë","z":null})";

    auto reply = send_signed_request(client(), "POST", "/manor/status", body);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_TRUE(json_equal(*reply, json_of(R"({"accepted":true})"))) << write_sorted_compact(*reply);

    ASSERT_EQ(recorder().count(), 2u);
    const HttpRequest& sent = recorder().requests()[1];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_TRUE(sent.has_body);
    EXPECT_EQ(sent.body, wire);
    // One header more than a request without a body has; the three device headers keep their
    // places before it.
    ASSERT_EQ(sent.headers.size(), 4u);
    EXPECT_EQ(sent.headers[3], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    const std::string& ts = sent.headers[1].second;
    // The digest is taken from the expected wire text. Signing another spelling of the same JSON,
    // for instance with the members unsorted, would fail here even though both texts mean the
    // same.
    const std::string message = "POST|/desktop/v1/manor/status|" + ts + "|" + hex_lower(sha256(wire));
    EXPECT_TRUE(signed_by_device(client(), message, sent.headers[2].second)) << message;

    auto answered = manor().requests(kStatusPath);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at("method"), "POST");
    // Compared as base64 of the bytes that arrived, so a change made between signing and sending
    // would show as well.
    EXPECT_EQ(answered[0].at("body_base64"), base64_encode(wire));
    EXPECT_EQ(answered[0].at("headers").at("content-type"), "application/json");
}

TEST_F(SignedRequestTest, ReadsTheReplyAsJsonOfAnyType) {
    struct Case {
        const char* name;
        nlohmann::json fault_body; // "body" (text) or "body_base64"
        const char* expected;      // the reply as JSON text; nullptr: a protocol error
    };
    // A reply must hold exactly one JSON text, of whatever type. Blanks around it are fine; a
    // second text after it, an empty body or broken UTF-8 is a protocol error. The reply `null` is
    // a success whose value is null, not an absent reply.
    const Case cases[] = {
        {"an array", {{"body", R"([1,"two"])"}}, R"([1,"two"])"},
        {"a string", {{"body", R"("text")"}}, R"("text")"},
        {"a number", {{"body", "7"}}, "7"},
        {"null", {{"body", "null"}}, "null"},
        {"an object with blanks", {{"body", " { \"a\" : 1 } "}}, R"({"a":1})"},
        {"an HTML page", {{"body", "<html>no</html>"}}, nullptr},
        {"an empty body", {{"body", ""}}, nullptr},
        {"two JSON texts", {{"body", "{} {}"}}, nullptr},
        {"invalid UTF-8 in a string",
         {{"body_base64", base64_encode(std::string_view("\"\xff\""))}},
         nullptr},
    };
    for (const auto& c : cases) {
        nlohmann::json fault = {
            {"path", kStatusPath}, {"status", 200}, {"headers", {{"Content-Type", "application/json"}}}};
        // Adds the case's "body" or "body_base64" to the shared members; the second form exists
        // because raw bytes such as 0xff cannot stand in a JSON string.
        fault.update(c.fault_body);
        manor().fault(fault);
        auto reply = send_signed_request(client(), "GET", "/manor/status", std::nullopt);
        if (c.expected == nullptr) {
            ASSERT_FALSE(reply.has_value()) << c.name;
            EXPECT_EQ(reply.error().kind(), ManorError::Kind::Protocol)
                << c.name << ": " << reply.error().display();
        } else {
            ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
            // Compares values and not spelling, so the blanks in the object case make no
            // difference.
            EXPECT_TRUE(json_equal(*reply, json_of(c.expected)))
                << c.name << ": " << write_sorted_compact(*reply);
        }
    }
}

TEST_F(SignedRequestTest, RevokedVerdictMarksTheRecordAndLaterCallsSendNothing) {
    // The stand-in's own verdict: it verifies the signature, then finds the device revoked.
    manor().post("devices/revoke");
    auto first = get_brain_status(client());
    EXPECT_EQ(outcome_text(first), "REVOKED");
    auto answered = manor().requests(kStatusPath);
    ASSERT_EQ(answered.size(), 1u);
    // The request did arrive and was answered with 401, so this REVOKED is the Manor's verdict and
    // not a local refusal.
    EXPECT_EQ(answered[0].at("status"), 401);

    EXPECT_TRUE(store().revoked);
    // Revocation also takes away the credential, so the record cannot sign again even if the flag
    // alone were lost.
    EXPECT_TRUE(store().credential.is_null());
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Revoked);
    const Store saved = saved_store();
    EXPECT_TRUE(saved.revoked);
    EXPECT_TRUE(saved.credential.is_null());
    // Memory and file must agree completely: a record changed in memory only would come back as
    // paired after a restart.
    EXPECT_EQ(serialize_store(saved), serialize_store(store()));

    // Both ends are counted, and the hello counts too, so the later calls must stop before their
    // first request.
    const std::size_t sent = recorder().count();
    const std::size_t logged = manor().requests().size();
    EXPECT_EQ(outcome_text(get_brain_status(client())), "REVOKED");
    EXPECT_EQ(outcome_text(send_signed_request(client(), "POST", "/manor/status", Json::object())),
              "REVOKED");
    EXPECT_EQ(recorder().count(), sent);
    EXPECT_EQ(manor().requests().size(), logged);
}

TEST_F(SignedRequestTest, MapsEachAuthenticationFailureToItsError) {
    // Puts the value into the "error" member of a 401 reply; raw_401 below sets the whole body
    // instead, for replies without that member.
    auto code = [](nlohmann::json value) {
        return nlohmann::json{{"kind", "unauthorized"}, {"code", value}};
    };
    auto raw_401 = [](nlohmann::json body) {
        return nlohmann::json{{"kind", "http_error"}, {"status", 401}, {"body", body}};
    };
    struct Case {
        const char* name;
        nlohmann::json fault;
        const char* expected;
    };
    // Codes are compared exactly, so another case or a trailing blank makes a code unknown. An
    // unknown string, even the empty one, is passed on as REFUSED with its text; when there is no
    // string to pass on, UNKNOWN_AUTH_ERROR takes its place. "REVOKED " with a blank matters most,
    // since taking it for REVOKED would discard the credential.
    const Case cases[] = {
        {"BAD_SCOPE", code("BAD_SCOPE"), "REPAIR_REQUIRED: BAD_SCOPE"},
        {"UNKNOWN_DEVICE", code("UNKNOWN_DEVICE"), "REPAIR_REQUIRED: UNKNOWN_DEVICE"},
        {"REPAIR_REQUIRED", code("REPAIR_REQUIRED"), "REPAIR_REQUIRED: REPAIR_REQUIRED"},
        {"CREDENTIAL_EXPIRED", code("CREDENTIAL_EXPIRED"), "REPAIR_REQUIRED: CREDENTIAL_EXPIRED"},
        {"CREDENTIAL_INVALID", code("CREDENTIAL_INVALID"), "REPAIR_REQUIRED: CREDENTIAL_INVALID"},
        {"a code in lower case", code("credential_expired"), "REFUSED: credential_expired"},
        {"revoked in lower case", code("revoked"), "REFUSED: revoked"},
        {"REVOKED with a blank", code("REVOKED "), "REFUSED: REVOKED "},
        {"an unknown code", code("SLOW_DOWN"), "REFUSED: SLOW_DOWN"},
        {"the empty code", code(""), "REFUSED: "},
        {"a number", code(7), "REFUSED: UNKNOWN_AUTH_ERROR"},
        {"null", code(nullptr), "REFUSED: UNKNOWN_AUTH_ERROR"},
        {"an object", code({{"code", "REVOKED"}}), "REFUSED: UNKNOWN_AUTH_ERROR"},
        {"a body that is not JSON",
         {{"kind", "unauthorized"}, {"body", "Unauthorized"}},
         "REFUSED: UNKNOWN_AUTH_ERROR"},
        {"an empty body", {{"kind", "unauthorized"}, {"body", ""}}, "REFUSED: UNKNOWN_AUTH_ERROR"},
        {"no error member", raw_401({{"reason", "REVOKED"}}), "REFUSED: UNKNOWN_AUTH_ERROR"},
        {"an array", raw_401({"REVOKED"}), "REFUSED: UNKNOWN_AUTH_ERROR"},
    };
    // Record and file are kept separately, so a needless save with other bytes is caught even when
    // the record in memory did not change.
    const std::string before = serialize_store(store());
    const std::string file_before = device_file_bytes();
    for (const auto& c : cases) {
        manor().fault(c.fault);
        // Clears the requests of the previous case, so the count of two below belongs to this
        // call.
        recorder().clear();
        EXPECT_EQ(outcome_text(get_brain_status(client())), c.expected) << c.name;
        EXPECT_EQ(recorder().count(), 2u) << c.name << ": the hello goes first, untouched";
        EXPECT_EQ(serialize_store(store()), before) << c.name;
        EXPECT_EQ(device_file_bytes(), file_before) << c.name << ": only REVOKED saves";
    }
}

TEST_F(SignedRequestTest, PassesOnTheManorsOwnRefusals) {
    // The stand-in's clock runs an hour ahead: the signing time is outside its window.
    manor().post("clock", {{"offset_seconds", 3600}});
    EXPECT_EQ(outcome_text(get_brain_status(client())), "REPAIR_REQUIRED: CREDENTIAL_EXPIRED");
    manor().post("clock", {{"offset_seconds", 0}});
    // The same credential works again once the clocks agree, so REPAIR_REQUIRED must leave the
    // record as it was; clearing it would turn a wrong clock into a lost pairing.
    EXPECT_EQ(outcome_text(get_brain_status(client())), "success");
    // The Manor forgets every device but keeps its identity, so the hello still passes.
    manor().post("wipe");
    EXPECT_EQ(outcome_text(get_brain_status(client())), "REPAIR_REQUIRED: UNKNOWN_DEVICE");
    EXPECT_FALSE(store().credential.is_null());
    EXPECT_FALSE(store().revoked);
    // The connection state is worked out from the stored record, which still holds a credential,
    // so it stays Connected although the Manor no longer knows the device.
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Connected);
}

TEST_F(SignedRequestTest, MapsOtherErrorStatusesToRefusedWithTheBodyText) {
    auto error = [](int status, nlohmann::json body) {
        return nlohmann::json{{"kind", "http_error"}, {"status", status}, {"body", body}};
    };
    struct Case {
        const char* name;
        nlohmann::json fault;
        std::string expected;
    };
    // The text is the status, a blank and the body as it came, so an empty body leaves the blank
    // at the end, and a JSON body is quoted rather than interpreted. The byte 0xff is not valid
    // UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
    const Case cases[] = {
        {"403 nope", error(403, "nope"), "REFUSED: 403 nope"},
        {"500 with an empty body", error(500, ""), "REFUSED: 500 "},
        {"404 with JSON", error(404, {{"error", "NOT_HERE"}}), R"(REFUSED: 404 {"error":"NOT_HERE"})"},
        {"503 with non-ASCII text", error(503, "über"), "REFUSED: 503 über"},
        {"400 with invalid UTF-8",
         {{"path", kStatusPath},
          {"status", 400},
          {"body_base64", base64_encode(std::string_view("nope\xff!"))}},
         "REFUSED: 400 nope\xEF\xBF\xBD!"},
    };
    for (const auto& c : cases) {
        manor().fault(c.fault);
        EXPECT_EQ(outcome_text(get_brain_status(client())), c.expected) << c.name;
    }
    // None of these statuses, not even 403, may cost the device its credential.
    EXPECT_FALSE(store().credential.is_null());
}

TEST_F(SignedRequestTest, ErrorBodyTextIsBoundedAndDroppedPast10MiB) {
    // Plain ASCII, so the cut falls between two characters whatever the bound is.
    const std::string kept_part(kManorTextInErrorBound, 'e');
    // The mark is added on top of the bound, which makes a cut text three bytes longer than the
    // longest uncut one.
    const std::string cut_text = kept_part + std::string(kCutMark);
    struct Case {
        const char* name;
        std::size_t body_bytes;
        std::string expected_text;
    };
    // Two limits apply in turn. Up to 10 MiB the body is read as text and then cut to the smaller
    // bound; one byte past 10 MiB the text is dropped altogether, leaving just the status.
    const Case cases[] = {
        {"exactly the bound of Manor text", kManorTextInErrorBound, kept_part},
        {"one byte more", kManorTextInErrorBound + 1, cut_text},
        {"exactly 10 MiB", kErrorBodyTextBound, cut_text},
        {"past 10 MiB", kErrorBodyTextBound + 1, ""},
    };
    for (const auto& c : cases) {
        manor().fault({{"kind", "http_error"}, {"status", 502}, {"body", std::string(c.body_bytes, 'e')}});
        auto status = get_brain_status(client());
        ASSERT_FALSE(status.has_value()) << c.name;
        // Compared as a whole, reported by size: a diff of 10 MiB helps nobody.
        const std::string got = status.error().display();
        const std::string expected = "REFUSED: 502 " + c.expected_text;
        EXPECT_TRUE(got == expected) << c.name << ": " << got.size() << " bytes, expected "
                                     << expected.size();
    }
}

// Whatever Manor text an error quotes (a refusal code, the reader's complaint about a
// reply that is not JSON) is held to the same bound.
TEST_F(SignedRequestTest, ManorTextQuotedInAnErrorIsBounded) {
    // Three times the bound, so the code is certain to be cut.
    const std::string long_code(3 * kManorTextInErrorBound, 'X');
    struct Case {
        const char* name;
        nlohmann::json fault;
        ManorError::Kind kind;
        std::string expected_text; // empty: the reader's own wording, within the bound
    };
    const Case cases[] = {
        {"a long refusal code",
         {{"kind", "unauthorized"}, {"code", long_code}},
         ManorError::Kind::Refused,
         long_code.substr(0, kManorTextInErrorBound) + std::string(kCutMark)},
        {"an unterminated string of 1 MiB",
         {{"kind", "not_json"}, {"path", kStatusPath}, {"body", "\"" + std::string(1024 * 1024, 'q')}},
         ManorError::Kind::Protocol,
         ""},
    };
    for (const auto& c : cases) {
        manor().fault(c.fault);
        auto status = get_brain_status(client());
        ASSERT_FALSE(status.has_value()) << c.name;
        const std::string& text = status.error().text();
        EXPECT_EQ(status.error().kind(), c.kind) << c.name << ": " << status.error().display();
        // The mark comes on top of the bound, so the limit here is the sum of the two.
        EXPECT_LE(text.size(), kManorTextInErrorBound + kCutMark.size()) << c.name;
        EXPECT_TRUE(text.ends_with(kCutMark)) << c.name << ": " << text.substr(0, 80);
        // The refusal code is known in full and can be compared exactly. For the JSON error only
        // length and mark are fixed, so the reader may change its wording.
        if (!c.expected_text.empty()) {
            EXPECT_EQ(text, c.expected_text) << c.name;
        }
    }
    // The planted faults served one reply apiece, and the long texts left the record usable.
    EXPECT_EQ(outcome_text(get_brain_status(client())), "success");
}

TEST_F(SignedRequestTest, ReplyPastTheBoundIsAProtocolError) {
    struct Case {
        const char* name;
        std::string url_part;
        nlohmann::json fault; // null: none
        std::string expected; // whole text; "PROTOCOL: " alone means any protocol error
    };
    // The same oversized body has two outcomes. On a success status the reply cannot be used,
    // which is a protocol error; on an error status the status still decides, and the refusal
    // appears without body text.
    const std::vector<Case> cases = {
        {"the hello before the request", std::string(kHelloPath), nullptr, "PROTOCOL: "},
        {"the request's reply", std::string(kStatusPath), nullptr, "PROTOCOL: "},
        {"an error reply",
         std::string(kStatusPath),
         {{"kind", "http_error"}, {"status", 403}, {"body", "nope"}},
         "REFUSED: 403 "},
    };
    for (const auto& c : cases) {
        if (!c.fault.is_null()) manor().fault(c.fault);
        recorder().clear();
        recorder().set_rewrite(test::over_bound_when(c.url_part));
        auto status = get_brain_status(client());
        // Taken off right after the call, so the checks and the next case start with unchanged
        // replies.
        recorder().set_rewrite(nullptr);
        ASSERT_FALSE(status.has_value()) << c.name;
        if (c.expected == "PROTOCOL: ")
            EXPECT_EQ(status.error().kind(), ManorError::Kind::Protocol)
                << c.name << ": " << status.error().display();
        else
            EXPECT_EQ(status.error().display(), c.expected) << c.name;
        // Goes over the hello as well as the signed request, since both must carry the same size
        // limit and timeouts. When the hello itself is over the bound, the loop may find just that
        // one request.
        for (const auto& request : recorder().requests()) {
            EXPECT_EQ(request.max_body_bytes, kManorReplyBound) << c.name << ": " << request.url;
            EXPECT_EQ(request.connect_timeout, std::chrono::seconds(3)) << c.name;
            EXPECT_EQ(request.total_timeout, std::chrono::seconds(10)) << c.name;
        }
    }
    EXPECT_FALSE(store().credential.is_null());
}

TEST_F(SignedRequestTest, ReportsAManorThatDoesNotAnswerAsOffline) {
    // The fault names the status path, so the hello is answered and the signed request is the one
    // that gets no reply. After the process is stopped, the hello already fails.
    manor().fault({{"path", kStatusPath}, {"drop", true}});
    auto dropped = get_brain_status(client());
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), ManorError::Kind::ManorOffline) << dropped.error().display();

    manor().process().stop();
    auto gone = get_brain_status(client());
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), ManorError::Kind::ManorOffline) << gone.error().display();
    EXPECT_FALSE(gone.error().text().empty());
    EXPECT_FALSE(store().credential.is_null());
    // Being offline is the outcome of a call and is not written into the record, so the state
    // worked out from the store stays Connected.
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Connected);
}

TEST_F(SignedRequestTest, RefusesLocallyWithoutSendingAnything) {
    const std::string local_host = "http://localhost:" + std::to_string(manor().process().port());
    struct Case {
        std::string name;
        std::function<void(Store&)> change;
        std::string expected;
    };
    // A host name is refused without HTTPS even when it is localhost. An address with a path is
    // refused too, whereas the hello test shows that a lone trailing slash is accepted.
    const std::vector<Case> cases = {
        {"revoked", [](Store& s) { s.revoked = true; }, "REVOKED"},
        {"no credential", [](Store& s) { s.credential = Json(); }, "LOCAL: device not paired"},
        {"no address", [](Store& s) { s.manor_url.reset(); }, "LOCAL: no Manor address"},
        {"address by host name", [&](Store& s) { s.manor_url = local_host; }, std::string(kInsecure)},
        {"address with a path", [&](Store& s) { s.manor_url = base_url() + "/desktop"; },
         std::string(kInvalidUrl)},
    };
    const Store original = store();
    for (const auto& c : cases) {
        // Starts from the paired record again, so each refusal comes from this case's single
        // change.
        store() = original;
        c.change(store());
        EXPECT_EQ(outcome_text(send_signed_request(client(), "GET", "/manor/status", std::nullopt)),
                  c.expected)
            << c.name;
        // The recorder is not cleared between cases, so a request sent by an earlier one would
        // show up here as well.
        EXPECT_EQ(recorder().count(), 0u) << c.name;
    }
    EXPECT_TRUE(manor().requests().empty());
}

// ---- the transport's bound --------------------------------------------------------------

class CurlTransportTest : public test::StandinManorTest {};

TEST_F(CurlTransportTest, ReadsAReplyOnlyUpToTheCallersBound) {
    constexpr std::size_t kBodyBytes = 1000;
    const std::string body(kBodyBytes, 'x');
    struct Case {
        const char* name;
        std::uint64_t bound;
        bool over;
    };
    // With a body of 1000 bytes the bounds are 999, 1000 and 1001. The bound is inclusive, so just
    // the first is exceeded.
    const Case cases[] = {
        {"bound one byte short", kBodyBytes - 1, true},
        {"bound exactly the body", kBodyBytes, false},
        {"bound above the body", kBodyBytes + 1, false},
    };
    // The transport is used directly, without the client, so no hello goes ahead and one fault
    // serves one request.
    auto transport = make_curl_transport();
    for (const auto& c : cases) {
        manor().fault({{"path", kStatusPath}, {"status", 200}, {"body", body}});
        HttpRequest request;
        request.method = "GET";
        request.url = manor().process().url(kStatusPath);
        request.max_body_bytes = c.bound;
        auto outcome = transport->send(request);
        // Going over the bound is not a failed send: the outcome is there with its status, and
        // body_over_bound tells the caller why the body is empty.
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message;
        EXPECT_EQ(outcome->status, 200) << c.name;
        EXPECT_EQ(outcome->body_over_bound, c.over) << c.name;
        // A body over the bound is dropped whole, so a caller cannot mistake its first 999 bytes
        // for a complete reply.
        EXPECT_EQ(outcome->body, c.over ? std::string() : body) << c.name;
    }
}

} // namespace
} // namespace selka
