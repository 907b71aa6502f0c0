/*
 * Takes turn exchanges from the kit, alters one aspect of them and checks which error the receipt
 * verification reports. A table row passes through run, which builds the exchange, applies the
 * row's change, seals the receipts again where asked and verifies the chain; expect_chain_cases
 * then compares the result with the expected code. Resealing follows the change, so the digests
 * hold and the altered fact itself is what gets reported. The ReceiptDigest tests leave that path
 * and call the digest functions on small hand-made objects. The final test runs routing's own
 * response check against the same kind of exchange.
 */
#include "manor_client/routing_receipts.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "platform/jcs.hpp"
#include "platform/json_full.hpp"
#include "routing_wire/receipt_kit.hpp"

namespace selka {
namespace {

using test::RoutingExchange;
using test::SendOutcome;

// One more than 9007199254740991, the last integer a double can tell from its neighbours. As a
// journal_seq it still satisfies the receipt schema, but the canonical writer refuses it, so it
// tells those two checks apart.
constexpr std::uint64_t kTwoToThe53 = 9'007'199'254'740'992;

// Finds the first receipt of a type by position, for changes that need a place in the array, such
// as swapping and erasing. A missing type throws, so a row built on an unsuitable outcome fails
// loudly instead of running unchanged.
std::size_t index_of(RoutingExchange& exchange, std::string_view type) {
    auto& receipts = exchange.receipts();
    for (std::size_t i = 0; i < receipts.size(); ++i)
        if (receipts[i]["receipt_type"] == type) return i;
    throw std::out_of_range(std::string(type));
}

// Exchanges the places of two receipts in the reply together with their journal_seq,
// so the journal stays in order while what came first changes.
void swap_places(RoutingExchange& exchange, std::string_view first, std::string_view second) {
    auto& receipts = exchange.receipts();
    const std::size_t a = index_of(exchange, first);
    const std::size_t b = index_of(exchange, second);
    // The first swap carries each number along with its receipt, the second puts the numbers back
    // in their places. A grant numbered 41 before an authorisation numbered 42 ends as
    // authorisation 41, then grant 42. With the first swap alone the grant would still have the
    // lower number, and the link between the two would still point backwards in the journal.
    std::swap(receipts[a], receipts[b]);
    std::swap(receipts[a]["journal_seq"], receipts[b]["journal_seq"]);
}

// A copy of a receipt appended under a new id, after everything else.
void append_copy(RoutingExchange& exchange, std::string_view type, std::string_view new_id) {
    auto& receipts = exchange.receipts();
    // Copied in full, because the push_back below may move the elements and leave a reference to
    // the original dangling. The old seal comes along and no longer fits once the id and number
    // change, so a row using this must ask for a reseal.
    Json copy = exchange.receipt(type);
    copy["receipt_id"] = new_id;
    // One past the last number keeps the journal rising, so the extra receipt is the only thing
    // wrong. The array must not be empty, since back() needs an element.
    copy["journal_seq"] = receipts.back()["journal_seq"].get<std::uint64_t>() + 1;
    receipts.push_back(std::move(copy));
}

// Makes a lease start that agrees with the frozen send in turn, route and brain, so that a refusal
// comes from its presence and not from its contents. The journal_seq of 0 is a placeholder that
// append replaces, and the seal is left for reseal to add.
Json lease_start_for(const RoutingExchange& exchange, std::string_view id) {
    const Json& request = exchange.request;
    return {{"receipt_id", id},
            {"receipt_type", "BRAIN_LEASE_START_V1"},
            {"journal_seq", 0},
            {"occurred_at_utc", "2026-03-01T09:30:06Z"},
            {"authority_effect", "NONE"},
            {"turn_id", request["turn_id"]},
            {"route", request["expected_route"]},
            {"lease_id", "lease-9z"},
            {"brain", request["expected_route"]["brain"]},
            {"first_turn_id", request["turn_id"]}};
}

// Puts a receipt made elsewhere at the end and overwrites whatever number it brought with the next
// free one. It has no seal, or a stale one, until run reseals the exchange.
void append(RoutingExchange& exchange, Json receipt) {
    auto& receipts = exchange.receipts();
    receipt["journal_seq"] = receipts.back()["journal_seq"].get<std::uint64_t>() + 1;
    receipts.push_back(std::move(receipt));
}

// One table row. The outcome and scope select the exchange to start from, and change may then edit
// its request, its reply or both; the name goes into the failure message, since all rows of a
// table share one test.
struct ChainCase {
    const char* name;
    SendOutcome outcome;
    test::ConsentScope scope;
    std::function<void(RoutingExchange&)> change;
    bool reseal;          // false when the change is about the digest itself
    std::string expected; // "" for success
};

WireCheck run(const ChainCase& c) {
    auto exchange = test::send_turn_exchange(c.outcome, {.scope = c.scope});
    c.change(exchange);
    // Besides the rows about the digest itself, two kinds of change cannot be resealed at all:
    // reseal throws when the receipts member is gone, and seal throws on a number that canonical
    // text cannot hold.
    if (c.reseal) exchange.reseal();
    return verify_receipt_chain(exchange.request, exchange.reply);
}

void expect_chain_cases(const std::vector<ChainCase>& cases) {
    for (const auto& c : cases) {
        auto result = run(c);
        // A check that passes against expectation is compared as "success", so the failure message
        // says so and error() is read only from a failed result.
        if (c.expected.empty())
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        else
            EXPECT_EQ(result ? std::string("success") : result.error(), c.expected) << c.name;
    }
}

constexpr auto kForever = test::ConsentScope::Forever;
constexpr auto kOnce = test::ConsentScope::Once;
constexpr auto kThisSession = test::ConsentScope::ThisSession;

// The baseline for the refusal tables below: what the kit builds must pass as it stands, otherwise
// a refusal there would say nothing about the row's change.
TEST(ReceiptChain, AcceptsEverySoundReplyKindUnderEveryScope) {
    for (auto outcome : test::kAllSendOutcomes) {
        for (auto scope : {kOnce, kThisSession, kForever}) {
            auto exchange = test::send_turn_exchange(outcome, {.scope = scope});
            auto result = verify_receipt_chain(exchange.request, exchange.reply);
            EXPECT_TRUE(result) << test::outcome_name(outcome) << ": " << (result ? "" : result.error());
        }
    }
}

// Absent and null are different things here. Erasing expected_lease_id is refused, while null is
// how the kit says that no lease was expected. An absent payload is accepted, but one that is
// present must be text that matches payload_sha256. In the same way an empty receipts array passes
// and a missing one does not.
TEST(ReceiptChain, RefusesAFrozenSendThatDoesNotHoldTogether) {
    auto no_change = [](RoutingExchange&) {};
    // Most rows edit only the request, so the receipts made from it disagree with it as well. The
    // expected code still blames the frozen send: with route-gen-5 in the expected route and
    // route-gen-4 in the consent and the receipts, RC_FROZEN_ROUTE_MISMATCH has to win over
    // RC_RECEIPT_FROZEN_MISMATCH.
    expect_chain_cases({
        {"frozen turn id empty", SendOutcome::Answer, kForever, [](auto& e) { e.request["turn_id"] = ""; },
         true, "RC_SCHEMA_MISMATCH:id"},
        {"frozen digest upper-case", SendOutcome::Answer, kForever,
         [](auto& e) { e.request["payload_sha256"] = std::string(64, 'A'); }, true,
         "RC_SCHEMA_MISMATCH:sha256"},
        {"frozen route without generation", SendOutcome::Answer, kForever,
         [](auto& e) { e.request["expected_route"].erase("route_generation"); }, true,
         "RC_SCHEMA_MISMATCH:route"},
        {"frozen context of another version", SendOutcome::Answer, kForever,
         [](auto& e) { e.request["decision_context"]["version"] = 2; }, true,
         "RC_SCHEMA_MISMATCH:decisionContext"},
        {"frozen lease missing", SendOutcome::Answer, kForever,
         [](auto& e) { e.request.erase("expected_lease_id"); }, true, "RC_FROZEN_LEASE_MISSING"},
        {"frozen lease not an id", SendOutcome::Answer, kForever,
         [](auto& e) { e.request["expected_lease_id"] = 7; }, true, "RC_SCHEMA_MISMATCH:id"},
        {"frozen route differs from the consent's in generation only", SendOutcome::Answer, kForever,
         [](auto& e) { e.request["expected_route"]["route_generation"] = "route-gen-5"; }, true,
         "RC_FROZEN_ROUTE_MISMATCH"},
        {"payload changed after its digest was taken", SendOutcome::Answer, kForever,
         [](auto& e) { e.request["payload"] = "Something else"; }, true, "PAYLOAD_DIGEST_MISMATCH"},
        {"payload that is not text", SendOutcome::Answer, kForever, [](auto& e) { e.request["payload"] = 1; },
         true, "PAYLOAD_DIGEST_MISMATCH"},
        {"routing's frozen send carries no payload", SendOutcome::Answer, kForever,
         [](auto& e) { e.request.erase("payload"); }, true, ""},
        {"reply without receipts", SendOutcome::Answer, kForever, [](auto& e) { e.reply.erase("receipts"); },
         false, "RC_RECEIPTS_MISSING"},
        {"reply with empty receipts", SendOutcome::Answer, kForever,
         [](auto& e) { e.reply["receipts"] = Json::array(); }, false, ""},
        {"untouched", SendOutcome::Answer, kForever, no_change, false, ""},
    });
}

TEST(ReceiptChain, RefusesReceiptsThatAreUnsealedOutOfOrderOrForeign) {
    // The consent rows depend on scope. A ONCE grant is bound to its turn, so another turn_id is
    // refused, while the same edit to a FOREVER grant passes. The row with journal_seq at 2^53
    // must not reseal, because sealing would throw before the chain is verified.
    expect_chain_cases({
        {"receipt with an extra member", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["note"] = "x"; }, true, "RC_SCHEMA_MISMATCH:receipt"},
        {"digest over the text with receipt_sha256 included", SendOutcome::Answer, kForever,
         [](auto& e) {
             // The receipt already carries its proper seal, so the text hashed here includes that
             // member, while a correct digest leaves it out. A reseal would overwrite this digest
             // with the right one, hence the false below.
             Json& r = e.receipt("ROUTE_DISPATCH_INTENT_V1");
             r["receipt_sha256"] = wire_sha256_hex(*write_jcs(r));
         },
         false, "RC_RECEIPT_HASH_MISMATCH"},
        {"digest left from before a change", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["occurred_at_utc"] = "2026-03-01T09:30:06Z"; },
         false, "RC_RECEIPT_HASH_MISMATCH"},
        {"journal_seq at 2^53 passes the schema, not the digest", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_TURN_TERMINAL_V1")["journal_seq"] = kTwoToThe53; }, false,
         "RC_JCS_UNSUPPORTED_NUMBER"},
        {"negative journal_seq is already no receipt", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["journal_seq"] = -1; }, true,
         "RC_SCHEMA_MISMATCH:receipt"},
        {"two receipts with the same journal_seq", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_SEND_AUTHORIZED_V1")["journal_seq"] = 41; }, true,
         "RC_RECEIPT_ORDER"},
        {"two receipts with the same id", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_INTENT_V1")["receipt_id"] = "rcpt-authorized"; }, true,
         "RC_DUPLICATE_RECEIPT_ID"},
        {"send receipt about another turn", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["turn_id"] = "turn-other"; }, true,
         "RC_RECEIPT_FROZEN_MISMATCH"},
        {"send receipt under another scope", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_TURN_TERMINAL_V1")["scope_used"] = "ONCE"; }, true,
         "RC_RECEIPT_FROZEN_MISMATCH"},
        {"send receipt over another payload", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_SEND_AUTHORIZED_V1")["payload_sha256"] = std::string(64, 'e'); },
         true, "RC_RECEIPT_FROZEN_MISMATCH"},
        {"grant of another consent record", SendOutcome::Answer, kForever,
         [](auto& e) {
             // Only the grant changes. The decision context in the request keeps its own record
             // digest, so the two no longer name the same consent record.
             e.receipt("ROUTE_CONSENT_GRANTED_V1")["consent_record_sha256"] = std::string(64, 'e');
         },
         true, "RC_RECEIPT_CONSENT_MISMATCH"},
        {"unlinked grant of another consent record", SendOutcome::Blocked, kForever,
         [](auto& e) {
             // A blocked exchange has no grant of its own, so one is borrowed from an answered
             // exchange and copied before that temporary is destroyed. No receipt in the blocked
             // reply refers to it, which shows that a grant is held to the frozen consent even
             // when nothing links to it.
             Json grant = test::send_turn_exchange(SendOutcome::Answer).receipt("ROUTE_CONSENT_GRANTED_V1");
             grant["consent_record_sha256"] = std::string(64, 'e');
             append(e, grant);
         },
         true, "RC_RECEIPT_CONSENT_MISMATCH"},
        {"once grant for another turn", SendOutcome::Answer, kOnce,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["turn_id"] = "turn-other"; }, true,
         "RC_RECEIPT_CONSENT_MISMATCH"},
        {"forever grant naming another turn", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_CONSENT_GRANTED_V1")["turn_id"] = "turn-other"; }, true, ""},
    });
}

// A link can fail in three ways, each with its own code: the id is not in the reply, it belongs to
// a receipt of the wrong type, or it belongs to a receipt recorded later. The part after the colon
// is the member that holds the link.
TEST(ReceiptChain, RefusesLinksThatAreMissingMistypedOrLate) {
    // Rows with a second authorisation or terminal give the copy its own id and a higher number,
    // so only the count is wrong. The mismatch rows set a dispatch of 4096 bytes against an intent
    // of 2048, or attempt-2 against attempt-1. TimeoutBeforeDispatch has no dispatch receipt, so
    // there the terminal's attempt can only be compared with the intent.
    expect_chain_cases({
        {"authorisation naming no receipt", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_SEND_AUTHORIZED_V1")["consent_receipt_id"] = "rcpt-nowhere"; }, true,
         "RC_RECEIPT_LINK_MISSING:consent_receipt_id"},
        {"intent naming the grant as its authorisation", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_INTENT_V1")["authorization_receipt_id"] = "rcpt-consent"; },
         true, "RC_RECEIPT_LINK_TYPE:authorization_receipt_id"},
        {"grant recorded after the authorisation that names it", SendOutcome::Answer, kForever,
         [](auto& e) { swap_places(e, "ROUTE_CONSENT_GRANTED_V1", "ROUTE_SEND_AUTHORIZED_V1"); }, true,
         "RC_RECEIPT_LINK_ORDER:consent_receipt_id"},
        {"dispatch naming the authorisation as its intent", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["dispatch_intent_receipt_id"] = "rcpt-authorized"; },
         true, "RC_RECEIPT_LINK_TYPE:dispatch_intent_receipt_id"},
        {"terminal naming no dispatch", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_TURN_TERMINAL_V1")["dispatch_receipt_id"] = "rcpt-nowhere"; }, true,
         "RC_RECEIPT_LINK_MISSING:dispatch_receipt_id"},
        {"second authorisation, both sound", SendOutcome::Answer, kForever,
         [](auto& e) { append_copy(e, "ROUTE_SEND_AUTHORIZED_V1", "rcpt-authorized-2"); }, true,
         "RC_MULTIPLE_SEND_RECEIPTS"},
        {"second terminal", SendOutcome::Refused, kForever,
         [](auto& e) { append_copy(e, "ROUTE_TURN_TERMINAL_V1", "rcpt-terminal-2"); }, true,
         "RC_MULTIPLE_SEND_RECEIPTS"},
        {"dispatch of another request size", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["provider_request_bytes"] = 4096; }, true,
         "RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes"},
        {"dispatch of another attempt", SendOutcome::Answer, kForever,
         [](auto& e) { e.receipt("ROUTE_DISPATCH_V1")["dispatch_attempt_id"] = "attempt-2"; }, true,
         "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
        {"terminal of another attempt than its intent", SendOutcome::TimeoutBeforeDispatch, kForever,
         [](auto& e) { e.receipt("ROUTE_TURN_TERMINAL_V1")["dispatch_attempt_id"] = "attempt-2"; }, true,
         "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
    });
}

// Gives a terminal the shape the kit uses for a timeout before dispatch. The response digest and
// observed model are cleared together with the dispatch link, since without a dispatch there is
// nothing they could come from. The intent link, attempt and lease members stay as they were.
Json timeout_terminal(Json terminal) {
    terminal["terminal_class"] = "TIMEOUT";
    terminal["reply_committed"] = false;
    terminal["dispatch_receipt_id"] = nullptr;
    terminal["provider_response_sha256"] = nullptr;
    terminal["provider_observed_model_id"] = nullptr;
    return terminal;
}

TEST(ReceiptChain, HoldsTerminalsToTheirDispatch) {
    expect_chain_cases({
        {"timeout naming no dispatch while one is in the reply", SendOutcome::Answer, kForever,
         [](auto& e) {
             // The dispatch receipt stays in the reply, so the terminal now denies a dispatch that
             // the journal records. The terminal is passed by value, so the function edits a copy
             // before the result replaces the original.
             e.receipt("ROUTE_TURN_TERMINAL_V1") = timeout_terminal(e.receipt("ROUTE_TURN_TERMINAL_V1"));
         },
         true, "RC_DISPATCH_LINK_CONFLICT"},
        {"timeout naming no dispatch with none in the reply", SendOutcome::TimeoutBeforeDispatch, kForever,
         [](auto&) {}, true, ""},
        // The schema already demands a dispatch for a refusal; the chain's own check
        // stands behind it.
        {"refusal naming no dispatch", SendOutcome::Refused, kForever,
         [](auto& e) { e.receipt("ROUTE_TURN_TERMINAL_V1")["dispatch_receipt_id"] = nullptr; }, true,
         "RC_SCHEMA_MISMATCH:receipt"},
    });
}

// A lease may change only when the terminal links to the change and the rest agrees. A start needs
// a null expected lease, the route's brain and this turn as its first; an end needs the lease that
// was expected and the exhaustion reason. A handoff is optional after an end, but there may be
// only one, recorded later than the end and leading from the route's brain to a different one.
TEST(ReceiptChain, AcceptsLeaseChangesOnlyWithTheirEvidence) {
    expect_chain_cases({
        {"refusal beside a lease change", SendOutcome::Refused, kForever,
         [](auto& e) { append(e, lease_start_for(e, "rcpt-lease-x")); }, true,
         "RC_TEMPORARY_FAILURE_LEASE_CHANGE"},
        {"answer that changed no lease beside a lease change", SendOutcome::Answer, kForever,
         [](auto& e) { append(e, lease_start_for(e, "rcpt-lease-x")); }, true, "RC_UNLINKED_LEASE_CHANGE"},
        {"lease start for another brain", SendOutcome::AnswerStartingLease, kForever,
         [](auto& e) { e.receipt("BRAIN_LEASE_START_V1")["brain"] = "QIM"; }, true,
         "RC_LEASE_EVIDENCE_MISMATCH"},
        {"lease start recorded before the dispatch", SendOutcome::AnswerStartingLease, kForever,
         [](auto& e) { swap_places(e, "ROUTE_DISPATCH_V1", "BRAIN_LEASE_START_V1"); }, true,
         "RC_LEASE_EVIDENCE_MISMATCH"},
        {"two lease starts", SendOutcome::AnswerStartingLease, kForever,
         [](auto& e) { append(e, lease_start_for(e, "rcpt-lease-x")); }, true, "RC_LEASE_EVIDENCE_MISMATCH"},
        {"lease start while a lease was expected", SendOutcome::AnswerStartingLease, kForever,
         [](auto& e) { e.request["expected_lease_id"] = "lease-2b"; }, true, "RC_LEASE_START_MISMATCH"},
        {"lease start first for another turn", SendOutcome::AnswerStartingLease, kForever,
         [](auto& e) { e.receipt("BRAIN_LEASE_START_V1")["first_turn_id"] = "turn-other"; }, true,
         "RC_LEASE_START_MISMATCH"},
        {"answer starting a lease beside a handoff", SendOutcome::AnswerStartingLease, kForever,
         [](auto& e) {
             // The borrowed handoff comes from the same kit request and append renumbers it, so
             // what is wrong is that it stands beside a lease start.
             append(e, test::send_turn_exchange(SendOutcome::SessionExhausted).receipt("BRAIN_HANDOFF_V1"));
         },
         true, "RC_LEASE_START_MISMATCH"},
        {"answer naming a lease end as its start", SendOutcome::SessionExhausted, kForever,
         [](auto& e) {
             // The exhausted terminal already names a dispatch, an observed model and a lease
             // change, so these three edits are enough to give it the shape of an answer. Its link
             // still leads to the lease end, where an answer may only name a start.
             Json& terminal = e.receipt("ROUTE_TURN_TERMINAL_V1");
             terminal["terminal_class"] = "ANSWER";
             terminal["reply_committed"] = true;
             terminal["provider_response_sha256"] = std::string(64, 'c');
         },
         true, "RC_RECEIPT_LINK_TYPE:lease_change_receipt_id"},
        {"exhaustion while no lease was expected", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { e.request["expected_lease_id"] = nullptr; }, true, "RC_LEASE_END_MISMATCH"},
        {"exhaustion ending another lease", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { e.receipt("BRAIN_LEASE_END_V1")["lease_id"] = "lease-other"; }, true,
         "RC_LEASE_END_MISMATCH"},
        {"exhaustion ending a lease for another reason", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { e.receipt("BRAIN_LEASE_END_V1")["reason"] = "OWNER_REQUESTED"; }, true,
         "RC_LEASE_END_MISMATCH"},
        {"exhaustion with two handoffs", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { append_copy(e, "BRAIN_HANDOFF_V1", "rcpt-handoff-2"); }, true,
         "RC_MULTIPLE_HANDOFF_RECEIPTS"},
        {"handoff to the same brain", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { e.receipt("BRAIN_HANDOFF_V1")["to_brain"] = "SONNET_5_5"; }, true,
         "RC_EXHAUSTION_HANDOFF_MISMATCH"},
        {"handoff from another brain", SendOutcome::SessionExhausted, kForever,
         [](auto& e) {
             // Both members have to change. The kit hands off from SONNET_5_5 to QIM, so changing
             // from_brain alone would give QIM to QIM and fail as a handoff to the same brain. QIM
             // to SONNET_5_5 is wrong only because the turn ran on SONNET_5_5.
             e.receipt("BRAIN_HANDOFF_V1")["from_brain"] = "QIM";
             e.receipt("BRAIN_HANDOFF_V1")["to_brain"] = "SONNET_5_5";
         },
         true, "RC_EXHAUSTION_HANDOFF_MISMATCH"},
        {"handoff recorded before the lease end", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { swap_places(e, "BRAIN_LEASE_END_V1", "BRAIN_HANDOFF_V1"); }, true,
         "RC_EXHAUSTION_HANDOFF_MISMATCH"},
        {"exhaustion without a handoff", SendOutcome::SessionExhausted, kForever,
         [](auto& e) { e.receipts().erase(index_of(e, "BRAIN_HANDOFF_V1")); }, true, ""},
    });
}

// The digest itself, on receipts the chain never sees.

TEST(ReceiptDigest, IsTakenOverTheUtf16OrderedText) {
    // These two names sort differently by encoding. In UTF-16 the emoji begins with the surrogate
    // D83D, which is below FF21, so it comes first; in UTF-8 it begins with F0, which is above EF,
    // so it comes last.
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600
    const std::string fullwidth = "\xEF\xBC\xA1"; // U+FF21
    Json receipt = {{emoji, 1}, {fullwidth, 2}};
    const std::string canonical = "{\"" + emoji + "\":1,\"" + fullwidth + "\":2}";
    EXPECT_EQ(receipt_jcs_sha256(receipt), wire_sha256_hex(canonical));

    receipt["receipt_sha256"] = json_sha256_hex(Json{{emoji, 1}, {fullwidth, 2}}); // byte order: FF21 first
    EXPECT_EQ(verify_receipt_hash(receipt).error(), "RC_RECEIPT_HASH_MISMATCH");
    // Storing the seal in the receipt does not alter what is hashed, because the digest leaves out
    // receipt_sha256; the same canonical text therefore still matches.
    receipt["receipt_sha256"] = wire_sha256_hex(canonical);
    EXPECT_TRUE(verify_receipt_hash(receipt));
}

TEST(ReceiptDigest, WritesTheLargestSafeIntegerInFull) {
    // 2^53 - 1 must appear digit for digit, without an exponent or rounding. The next integer is
    // refused although a double can hold it exactly, and so are fractions.
    EXPECT_EQ(receipt_jcs_sha256(Json{{"journal_seq", 9007199254740991ULL}}),
              wire_sha256_hex("{\"journal_seq\":9007199254740991}"));
    EXPECT_EQ(receipt_jcs_sha256(Json{{"journal_seq", kTwoToThe53}}).error(), "RC_JCS_UNSUPPORTED_NUMBER");
    EXPECT_EQ(receipt_jcs_sha256(Json{{"ratio", 0.5}}).error(), "RC_JCS_UNSUPPORTED_NUMBER");
}

TEST(ReceiptDigest, RefusesWhatCannotBeWritten) {
    // Starts as one empty array and gains a layer on each pass, giving kReceiptJcsMaxDepth nested
    // arrays. With the enclosing object counted as level 0, the innermost sits exactly on the
    // limit, and one more layer goes over it.
    Json deep = Json::array();
    for (std::size_t i = 1; i < kReceiptJcsMaxDepth; ++i)
        deep = Json::array({deep});
    EXPECT_TRUE(receipt_jcs_sha256(Json{{"nested", deep}})); // the innermost array is 64 levels down
    EXPECT_EQ(receipt_jcs_sha256(Json{{"nested", Json::array({deep})}}).error(), "RC_JCS_DEPTH");
    EXPECT_EQ(receipt_jcs_sha256(Json::array()).error(), "RC_RECEIPT_OBJECT_REQUIRED");
    EXPECT_EQ(receipt_jcs_sha256(Json("receipt")).error(), "RC_RECEIPT_OBJECT_REQUIRED");
    // A lone C3 opens a two-byte UTF-8 sequence that is not completed, so the name has no valid
    // canonical form.
    EXPECT_EQ(receipt_jcs_sha256(Json{{"name", std::string("\xC3")}}).error(), "RC_JCS_STRING");
    // A seal of the wrong type is reported as a mismatch like any other wrong seal, so callers
    // have no separate type error to handle.
    EXPECT_EQ(verify_receipt_hash(Json{{"receipt_sha256", 1}}).error(), "RC_RECEIPT_HASH_MISMATCH");
}

TEST(ReceiptDigest, LeavesOutOnlyTheTopLevelSeal) {
    // The outer seal disappears from the text while the one inside "a" stays. Dropping the member
    // at every depth would leave nested content out of the digest.
    const Json inner_seal = {{"a", {{"receipt_sha256", "x"}}}, {"receipt_sha256", "ignored"}};
    EXPECT_EQ(receipt_jcs_sha256(inner_seal), wire_sha256_hex(R"({"a":{"receipt_sha256":"x"}})"));
}

TEST(ReceiptChain, IsTheCheckRoutingRunsWhenItSettlesATurn) {
    auto exchange = test::send_turn_exchange(SendOutcome::SessionExhausted);
    // What routing keeps in its ledger: the frozen facts, without the payload.
    Json frozen = Json::object();
    for (auto name : {"turn_id", "payload_sha256", "expected_route", "decision_context", "expected_lease_id"})
        frozen[name] = exchange.request[name];
    EXPECT_TRUE(verify_response_receipts(frozen, exchange.reply));
    // The receipt is resealed after this edit, so its digest is right and only the reason is
    // wrong. Getting the chain's own lease code back shows that routing's check reaches the chain
    // rules and does not stop at the digests.
    exchange.receipt("BRAIN_LEASE_END_V1")["reason"] = "LEASE_7D_EXPIRED";
    exchange.reseal();
    EXPECT_EQ(verify_response_receipts(frozen, exchange.reply).error(), "RC_LEASE_END_MISMATCH");
}

} // namespace
} // namespace selka
