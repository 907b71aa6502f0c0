/*
 * Starts from sound routing requests and exchanges, breaks one thing in each, and checks which
 * error code the validators report. The table cases build a fresh object through the receipt kit
 * and change it, and reply cases also recompute the receipt digests where the broken member is
 * meant to get past the digest check. The validator's result is then turned into text and compared
 * with the expected code, "success" being the text of a pass. Sound cases are kept beside the
 * broken ones to show where a rule stops. No state is shared between cases.
 */
#include "manor_client/routing_wire.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/rfc3339.hpp"
#include "routing_wire/receipt_kit.hpp"

namespace selka {
namespace {

using test::RoutingExchange;
using test::SendOutcome;

// Shifts only the ASCII letters a to z, so the digits of a hex digest stay and its value and
// length do not change.
std::string upper_case(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Turns a pass into "success" so one string comparison covers passes and failures; error() is read
// only when the check failed.
std::string outcome_text(const WireCheck& check) {
    return check ? std::string("success") : check.error();
}

TEST(NewRoutingRequest, IsACompleteStateRequestWithAFreshId) {
    const Json first = new_routing_request("RC_GET_STATE_V1");
    const Json second = new_routing_request("RC_GET_STATE_V1");
    EXPECT_TRUE(validate_routing_request(first)) << outcome_text(validate_routing_request(first));
    EXPECT_NE(first["request_id"], second["request_id"]);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(first["selka_person_id"], "selka-cairn");

    // 52 characters are the 4 of "req-" and 48 lower-case hex digits. The digit scan starts at
    // index 4 because the prefix itself is not hex. The length is asserted first, so the later
    // checks work on an id of the right size.
    const std::string id = first["request_id"];
    ASSERT_EQ(id.size(), 52u);
    EXPECT_EQ(id.substr(0, 4), "req-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);

    // 20 characters is the length of a form such as 2000-01-01T00:00:00Z: whole seconds, no
    // fraction, and Z instead of a numeric offset.
    const std::string sent_at = first["sent_at_utc"];
    ASSERT_EQ(sent_at.size(), 20u);
    EXPECT_EQ(sent_at.back(), 'Z');
    EXPECT_TRUE(parse_rfc3339(sent_at));
}

TEST(NewRoutingRequest, WritesItsMembersInNameOrder) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The comparisons
    // after it rest on byte order: "schema" before "selka_person_id" (c before e), and that before
    // "sent_at_utc" (l before n).
    const std::string text = write_sorted_compact(new_routing_request("RC_TURN_STATUS_V1"));
    EXPECT_EQ(text.rfind("{\"request_id\":\"req-", 0), 0u) << text;
    EXPECT_LT(text.find("\"schema\""), text.find("\"selka_person_id\""));
    EXPECT_LT(text.find("\"selka_person_id\""), text.find("\"sent_at_utc\""));
}

// The change edits a sound request in place; expected is the whole outcome text, with the member
// or schema name after the colon where the code carries one.
struct RequestCase {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
};

TEST(ValidateRoutingRequest, RefusesWhatMayNotBeSent) {
    auto send = [] { return test::valid_request("RC_SEND_TURN_V1"); };
    // The upper-case digest names the right bytes but is refused as a shape error. The digest of
    // the payload plus a newline is well formed, so it passes the shape check and fails at the
    // comparison with the payload.
    const std::vector<RequestCase> cases = {
        {"reply envelope as a request", [](Json& q) { q["schema"] = "RC_RESPONSE_V1"; },
         "RC_UNKNOWN_REQUEST"},
        {"unknown name", [](Json& q) { q["schema"] = "RC_SEND_TURN_V2"; }, "RC_UNKNOWN_REQUEST"},
        {"schema as a number", [](Json& q) { q["schema"] = 1; }, "RC_UNKNOWN_REQUEST"},
        {"schema missing", [](Json& q) { q.erase("schema"); }, "RC_UNKNOWN_REQUEST"},
        {"extra member", [](Json& q) { q["note"] = "x"; }, "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
        {"digest in upper case",
         [](Json& q) { q["payload_sha256"] = upper_case(wire_sha256_hex(q["payload"].get<std::string>())); },
         "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
        {"digest of the payload and a newline",
         [](Json& q) { q["payload_sha256"] = wire_sha256_hex(q["payload"].get<std::string>() + "\n"); },
         "PAYLOAD_DIGEST_MISMATCH"},
        {"expected route differing in generation only",
         [](Json& q) { q["expected_route"]["route_generation"] = "route-gen-5"; }, "CONSENT_ROUTE_MISMATCH"},
        {"sound send", [](Json&) {}, "success"},
    };
    for (const auto& c : cases) {
        // A new request for each case, so one case's change cannot leak into the next.
        Json request = send();
        c.change(request);
        EXPECT_EQ(outcome_text(validate_routing_request(request)), c.expected) << c.name;
    }
    for (auto name : test::kOtherRequestNames)
        EXPECT_TRUE(validate_routing_request(test::valid_request(name))) << name;
}

// Set reseal when a receipt member was changed and a later check must see it. Leave it false when
// the digest itself is under test or the expected error does not depend on a matching digest.
struct ReplyCase {
    const char* name;
    std::function<RoutingExchange()> make;
    std::function<void(RoutingExchange&)> change;
    bool reseal;
    std::string expected;
};

RoutingExchange answer() {
    return test::send_turn_exchange(SendOutcome::Answer);
}

// The order matters: the change comes first and the reseal after it, otherwise the changed receipt
// would keep the digest of its old content.
void expect_reply_cases(const std::vector<ReplyCase>& cases) {
    for (const auto& c : cases) {
        auto exchange = c.make();
        c.change(exchange);
        if (c.reseal) exchange.reseal();
        EXPECT_EQ(outcome_text(validate_routing_response(exchange.request, exchange.reply)), c.expected)
            << c.name;
    }
}

// The baseline for the refusal tests: six requests and eight send outcomes pass unchanged, so a
// later failure can be put down to the one change made.
TEST(ValidateRoutingResponse, AcceptsTheSoundReplyOfEveryRequest) {
    for (auto name : test::kOtherRequestNames) {
        auto exchange = test::request_exchange(name);
        EXPECT_EQ(outcome_text(validate_routing_response(exchange.request, exchange.reply)), "success")
            << name;
    }
    for (auto outcome : test::kAllSendOutcomes) {
        auto exchange = test::send_turn_exchange(outcome);
        EXPECT_EQ(outcome_text(validate_routing_response(exchange.request, exchange.reply)), "success")
            << test::outcome_name(outcome);
    }
}

TEST(ValidateRoutingResponse, RefusesRepliesThatDoNotAnswerThisRequest) {
    auto state = [] { return test::request_exchange("RC_GET_STATE_V1"); };
    auto held = [] { return test::send_turn_exchange(SendOutcome::Held); };
    auto blocked = [] { return test::send_turn_exchange(SendOutcome::Blocked); };
    auto no_change = [](RoutingExchange&) {};
    expect_reply_cases({
        {"reply that is no envelope", state, [](auto& e) { e.reply["status"] = "DONE"; }, false,
         "RC_SCHEMA_MISMATCH:RC_RESPONSE_V1"},
        {"another request's id", state,
         [](auto& e) { e.reply["request_id"] = "req-" + std::string(48, 'f'); }, false,
         "RC_ACK_REQUEST_MISMATCH"},
        {"held without failure", held, no_change, false, "success"},
        {"failed open with a null failure", held,
         [](auto& e) {
             // Moves the reply from HELD, which passes without a failure, to FAILED_OPEN, which
             // needs one. A null failure counts as missing, just as the erased member does in the
             // blocked case.
             e.reply["status"] = "FAILED_OPEN";
             e.reply["failure"] = nullptr;
         },
         false, "RC_FAILURE_MISSING"},
        {"blocked without failure", blocked, [](auto& e) { e.reply.erase("failure"); }, false,
         "RC_FAILURE_MISSING"},
        {"blocked send that sent bytes", blocked,
         [](auto& e) {
             // A blocked send claims that nothing left the machine, so a failure that reports sent
             // bytes contradicts the status.
             e.reply["failure"] = {{"code", "REPLY_COMMIT_FAILED"}, {"cloud_bytes_sent", true}};
         },
         false, "RC_BLOCKED_DISPATCH_CONFLICT"},
        {"blocked send that cannot say whether bytes left", blocked,
         [](auto& e) {
             // Null stands for "not known", which does not prove that nothing was sent, so it is
             // refused with the same code as true.
             e.reply["failure"] = {{"code", "DISPATCH_OUTCOME_UNKNOWN"}, {"cloud_bytes_sent", nullptr}};
         },
         false, "RC_BLOCKED_DISPATCH_CONFLICT"},
        {"empty receipts", answer, [](auto& e) { e.reply["receipts"] = Json::array(); }, false, "success"},
    });
}

TEST(ValidateRoutingResponse, RefusesReceiptsThatAreUnsealedOutOfOrderOrAboutAnotherTurn) {
    auto state = [] { return test::request_exchange("RC_GET_STATE_V1"); };
    auto set_consent = [] { return test::request_exchange("RC_SET_CONSENT_V1"); };
    auto rotate = [] { return test::request_exchange("RC_ROTATE_BRAIN_V1"); };
    auto status = [] { return test::request_exchange("RC_TURN_STATUS_V1"); };
    // The kit's default scope is Forever, so this maker differs from answer() in the scope of its
    // grant.
    auto once = [] {
        return test::send_turn_exchange(SendOutcome::Answer, {.scope = test::ConsentScope::Once});
    };
    // The same edit is refused for a Once grant and accepted for a Forever one: only the Once
    // grant is tied to the turn being sent.
    auto forever_grant_for_other_turn = [](RoutingExchange& e) {
        e.receipt("ROUTE_CONSENT_GRANTED_V1")["turn_id"] = "turn-other";
    };
    // Digest checks depend on the request: outside a send, a wrong digest on ROUTE_DISPATCH_V1 is
    // caught while one on a grant or a lease receipt passes, but within a send the grant is
    // checked too. The 2^53 case is not resealed and still reports the number, not the digest, so
    // the number is refused first.
    expect_reply_cases({
        {"send receipt with a wrong digest outside a send", status,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["receipt_sha256"] = std::string(64, '0'); }, false,
         "RC_RECEIPT_HASH_MISMATCH"},
        {"grant with a wrong digest outside a send", set_consent,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["receipt_sha256"] = std::string(64, '0'); },
         false, "success"},
        {"lease receipt with a wrong digest outside a send", rotate,
         [](auto& e) { e.receipt("BRAIN_ROTATION_QUEUED_V1")["receipt_sha256"] = std::string(64, '0'); },
         false, "success"},
        {"grant with a wrong digest in a send", answer,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["receipt_sha256"] = std::string(64, '0'); },
         false, "RC_RECEIPT_HASH_MISMATCH"},
        {"send receipt whose journal_seq is 2^53", status,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["journal_seq"] = 9'007'199'254'740'992ULL; }, false,
         "RC_JCS_UNSUPPORTED_NUMBER"},
        {"receipts out of journal order", rotate,
         [](auto& e) { e.receipt("BRAIN_ROTATION_QUEUED_V1")["journal_seq"] = 3; }, false,
         "RC_RECEIPT_ORDER"},
        {"status receipt about another turn", status,
         [](auto& e) { e.receipt("ROUTE_TURN_TERMINAL_V1")["turn_id"] = "turn-other"; }, true,
         "RC_RECEIPT_TURN_MISMATCH"},
        {"state receipts are not compared by turn", state,
         [](auto& e) { e.reply["receipts"] = test::request_exchange("RC_TURN_STATUS_V1").reply["receipts"]; },
         false, "success"},
        {"once grant for another turn", once,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["turn_id"] = "turn-other"; }, true,
         "RC_RECEIPT_TURN_MISMATCH"},
        {"forever grant naming another turn", answer, forever_grant_for_other_turn, true, "success"},
        {"chain fault of a send", answer,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["provider_request_bytes"] = 4096; }, true,
         "RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes"},
    });
}

} // namespace
} // namespace selka
