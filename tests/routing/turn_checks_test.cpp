// Believing the Manor's answer about a frozen turn: every way a sound Manor ends a turn,
// and each of those answers with exactly one thing broken, through the turn reply check;
// the shape check every routing reply passes; the texts of an unsettled outcome.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "routing/turn_checks.hpp"
#include "routing/turn_status.hpp"
#include "routing_wire/receipt_kit.hpp"

namespace selka {
namespace {

using test::ConsentScope;
using test::ReplyForm;
using test::RoutingExchange;
using test::SendOutcome;

// The turn the kit's send request was frozen as.
Frozen frozen_of(const Json& send) {
    // Each value is taken from the request itself, so an untouched exchange and its frozen turn
    // agree field by field. A test that wants them to disagree changes one side afterwards.
    Frozen turn;
    turn.client_message_id = send["client_message_id"].get<std::string>();
    turn.turn_id = send["turn_id"].get<std::string>();
    turn.thread_id = send["thread_id"].get<std::string>();
    turn.payload_sha256 = send["payload_sha256"].get<std::string>();
    turn.context = JsonBox(send["decision_context"]);
    // The lease is filled in whatever the request holds, so a turn built here counts as having a
    // known lease. A test that needs an unknown one empties the box with reset().
    turn.expected_lease_id = JsonBox(send["expected_lease_id"]);
    return turn;
}

// Builds a request and reply in the settled form, whose turn result names the turn. Without a
// second argument the consent is a standing one, and cases about a one-time grant must pass
// ConsentScope::Once themselves.
RoutingExchange settled(SendOutcome outcome, ConsentScope scope = ConsentScope::Forever) {
    return test::send_turn_exchange(outcome, {.scope = scope, .form = ReplyForm::Settled});
}

// Folds the two results of check_turn_reply into one string, so a table row needs a single
// expected text and a failed comparison prints the refusal that was actually given.
std::string verdict(const Frozen& turn, const Json& reply) {
    auto checked = check_turn_reply(turn, reply);
    return checked ? std::string("accepted") : checked.error();
}

// Removes every receipt of the type; the others keep their order and seals.
void drop_receipts(RoutingExchange& exchange, std::string_view type) {
    // The type is compared before the receipt is moved, and the moved-from leftovers vanish when
    // the whole array is replaced below. The kept receipts are not edited, so no reseal is needed.
    // A type that does not occur leaves the list as it was.
    Json kept = Json::array();
    for (auto& receipt : exchange.receipts())
        if (receipt["receipt_type"] != type) kept.push_back(std::move(receipt));
    exchange.receipts() = std::move(kept);
}

// A sealed ROUTE_SEND_BLOCKED_V1 for the kit's turn and route, journalled after the rest.
Json blocked_receipt(const RoutingExchange& exchange, std::string_view reason) {
    const Json& request = exchange.request;
    // The seal is made over the finished fields, with turn and route copied from the request, so
    // the receipt is sound by itself. A case that appends it therefore fails on the contradiction
    // with the other receipts and not on a bad hash or a foreign turn.
    return test::seal({{"receipt_id", "rcpt-blocked-late"},
                       {"receipt_type", "ROUTE_SEND_BLOCKED_V1"},
                       {"journal_seq", 90},
                       {"occurred_at_utc", "2026-03-01T09:30:09Z"},
                       {"authority_effect", "NONE"},
                       {"turn_id", request["turn_id"]},
                       {"route", request["expected_route"]},
                       {"reason", reason},
                       {"cloud_bytes_sent", false}});
}

// Runs unspoiled exchanges through the turn check, which gives the broken cases further down their
// baseline: a refusal there comes from the spoiling and not from the kit's own exchange.
TEST(TurnReplyCheck, EveryKitOutcomeHasItsVerdict) {
    struct Case {
        SendOutcome outcome;
        ReplyForm form;
        ConsentScope scope;
        std::string expected;
    };
    const Case cases[] = {
        {SendOutcome::Answer, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        {SendOutcome::Answer, ReplyForm::Settled, ConsentScope::Once, "accepted"},
        {SendOutcome::Answer, ReplyForm::Settled, ConsentScope::ThisSession, "accepted"},
        {SendOutcome::AnswerStartingLease, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        {SendOutcome::SessionExhausted, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        {SendOutcome::Refused, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        {SendOutcome::TimeoutBeforeDispatch, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        {SendOutcome::OutcomeUnknown, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        {SendOutcome::Held, ReplyForm::Settled, ConsentScope::Once, "accepted"},
        {SendOutcome::Blocked, ReplyForm::Settled, ConsentScope::Forever, "accepted"},
        // The wire forms name no turn in their result, so no answer of theirs settles one.
        {SendOutcome::Answer, ReplyForm::Wire, ConsentScope::Forever, "TURN_BINDING_MISMATCH"},
        {SendOutcome::Refused, ReplyForm::Wire, ConsentScope::Forever, "TURN_BINDING_MISMATCH"},
        {SendOutcome::Held, ReplyForm::Wire, ConsentScope::Forever, "TURN_BINDING_MISMATCH"},
    };
    for (const auto& c : cases) {
        // The frozen turn is later derived from this same exchange, so the form of the reply is
        // what separates an accepted row from a TURN_BINDING_MISMATCH one, as the two Refused rows
        // with equal scope show.
        const auto exchange = test::send_turn_exchange(c.outcome, {.scope = c.scope, .form = c.form});
        const std::string name = std::string(test::outcome_name(c.outcome)) +
                                 (c.form == ReplyForm::Settled ? " settled" : " wire") + " scope " +
                                 exchange.request["decision_context"]["scope"].get<std::string>();
        EXPECT_EQ(verdict(frozen_of(exchange.request), exchange.reply), c.expected) << name;
    }
}

// Each row starts from a sound settled exchange, spoils it and expects one exact text. The texts
// also pin which check speaks first when a breakage could offend several, so reordering checks in
// the turn check can fail rows here.
TEST(TurnReplyCheck, RefusesEachBrokenAnswerWithItsText) {
    struct Case {
        const char* name;
        // The frozen turn is passed along with the exchange because some rows change what was
        // frozen, not what was answered.
        SendOutcome outcome;
        // Breaks one thing of the sound exchange or of the frozen turn.
        std::function<void(RoutingExchange&, Frozen&)> spoil;
        std::string expected;
    };
    const Case cases[] = {
        {"the turn's lease is unknown", SendOutcome::Answer,
         [](RoutingExchange&, Frozen& turn) { turn.expected_lease_id.reset(); },
         "TURN_LEASE_PRECONDITION_UNKNOWN"},
        {"a receipt changed after its seal", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) { e.receipt("ROUTE_TURN_TERMINAL_V1")["provider_code"] = "x"; },
         "RC_RECEIPT_HASH_MISMATCH"},
        {"a dispatch under another scope", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) {
             // The grant was made with the default standing scope, so ONCE disagrees with the
             // frozen decision context. Resealing matters: without it the edit would stop at
             // RC_RECEIPT_HASH_MISMATCH, as in the row above, and the comparison with the frozen
             // turn would go untested.
             e.receipt("ROUTE_DISPATCH_V1")["scope_used"] = "ONCE";
             e.reseal();
         },
         "RC_RECEIPT_FROZEN_MISMATCH"},
        {"no turn result", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) { e.reply["turn_result"] = nullptr; }, "TURN_BINDING_MISMATCH"},
        {"a turn result about another turn", SendOutcome::Refused,
         [](RoutingExchange& e, Frozen&) { e.reply["turn_result"]["turn_id"] = "turn-other"; },
         "TURN_BINDING_MISMATCH"},
        {"a turn result about other bytes", SendOutcome::Blocked,
         [](RoutingExchange& e, Frozen&) { e.reply["turn_result"]["payload_sha256"] = std::string(64, '0'); },
         "TURN_BINDING_MISMATCH"},
        {"an intent with no dispatch or terminal", SendOutcome::OutcomeUnknown,
         [](RoutingExchange& e, Frozen&) { drop_receipts(e, "ROUTE_TURN_TERMINAL_V1"); },
         "TURN_DISPATCH_OUTCOME_UNKNOWN"},
        {"a standing grant naming another turn", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) {
             // The exchange has the default Forever scope, and such a grant may name a different
             // turn from the one it now covers. The row after this makes the same edit under Once
             // and is refused.
             e.receipt("ROUTE_CONSENT_GRANTED_V1")["turn_id"] = "turn-other";
             e.reseal();
         },
         "accepted"},
        // The chain check already ties a one-time grant to its turn.
        {"a one-time grant naming another turn", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen& turn) {
             // The loop has already built both arguments with the standing scope, so both are
             // replaced. Keeping the old frozen turn would leave its decision context at odds with
             // the new receipts, and the row could fail for that reason instead of the grant's
             // turn.
             e = settled(SendOutcome::Answer, ConsentScope::Once);
             turn = frozen_of(e.request);
             e.receipt("ROUTE_CONSENT_GRANTED_V1")["turn_id"] = "turn-other";
             e.reseal();
         },
         "RC_RECEIPT_CONSENT_MISMATCH"},
        {"a blocked receipt of another turn", SendOutcome::Blocked,
         [](RoutingExchange& e, Frozen&) {
             e.receipt("ROUTE_SEND_BLOCKED_V1")["turn_id"] = "turn-other";
             e.reseal();
         },
         "TURN_RECEIPT_BINDING_MISMATCH"},
        {"an authorization of a second, earlier grant", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) {
             // The copy gets its own id, a lower sequence and the front place, then a fresh seal
             // because its content changed. The original grant stays untouched behind it, so the
             // list holds two grants that differ only in identity and position.
             Json first = e.receipt("ROUTE_CONSENT_GRANTED_V1");
             first["receipt_id"] = "rcpt-consent-earlier";
             first["journal_seq"] = 40;
             e.receipts().insert(e.receipts().begin(), test::seal(std::move(first)));
         },
         "DISPATCH_AUTHORIZATION_MISSING"},
        {"accepted without any receipt", SendOutcome::Blocked,
         [](RoutingExchange& e, Frozen&) {
             // Removing the receipts alone gives BLOCKED_RECEIPT_MISSING, as a later row shows.
             // With status OK and no failure the reply claims acceptance instead, so the evidence
             // asked for is that of a dispatch, beginning with consent.
             e.receipts() = Json::array();
             e.reply["status"] = "OK";
             e.reply.erase("failure");
         },
         "DISPATCH_CONSENT_MISSING"},
        {"a refusal that claims no bytes left", SendOutcome::Refused,
         [](RoutingExchange& e, Frozen&) { e.reply["failure"]["cloud_bytes_sent"] = false; },
         "DISPATCH_OUTCOME_CONFLICT"},
        {"an unknown outcome under a timeout's failure", SendOutcome::OutcomeUnknown,
         [](RoutingExchange& e, Frozen&) {
             // Code and byte flag change together so that the failure agrees with itself as a
             // timeout. What remains wrong is its disagreement with the terminal receipt, which
             // still records the unknown outcome.
             e.reply["failure"]["code"] = "PROVIDER_TIMEOUT";
             e.reply["failure"]["cloud_bytes_sent"] = false;
         },
         "TERMINAL_FAILURE_CODE_CONFLICT"},
        {"blocked without its receipt", SendOutcome::Blocked,
         [](RoutingExchange& e, Frozen&) { e.receipts() = Json::array(); }, "BLOCKED_RECEIPT_MISSING"},
        {"a rotation beside a provider failure", SendOutcome::SessionExhausted,
         [](RoutingExchange& e, Frozen&) { e.reply["failure"]["code"] = "PROVIDER_5XX"; },
         "PROVIDER_FAILURE_ROTATION_CONFLICT"},
        {"a rotation beside a guard refusal", SendOutcome::SessionExhausted,
         [](RoutingExchange& e, Frozen&) { e.receipts().push_back(blocked_receipt(e, "GUARD_REFUSED")); },
         "REFUSAL_ROTATION_CONFLICT"},
        // The receipt schema and the chain check already demand an exhausted terminal's
        // lease end.
        {"an exhausted terminal without its lease end", SendOutcome::SessionExhausted,
         [](RoutingExchange& e, Frozen&) {
             // The terminal stays and still carries its link to the lease end, so the refusal
             // names the field whose target is gone.
             drop_receipts(e, "BRAIN_LEASE_END_V1");
             drop_receipts(e, "BRAIN_HANDOFF_V1");
         },
         "RC_RECEIPT_LINK_MISSING:lease_change_receipt_id"},
        {"an exhausted lease end without its terminal", SendOutcome::SessionExhausted,
         [](RoutingExchange& e, Frozen&) { drop_receipts(e, "ROUTE_TURN_TERMINAL_V1"); },
         "EXHAUSTION_TERMINAL_MISSING"},
        {"a hand-off alone for an exhausted session", SendOutcome::SessionExhausted,
         [](RoutingExchange& e, Frozen&) {
             // Only the hand-off is left to speak for the exhaustion. With the lease end still
             // present, as in the row above, the text is EXHAUSTION_TERMINAL_MISSING instead.
             drop_receipts(e, "ROUTE_TURN_TERMINAL_V1");
             drop_receipts(e, "BRAIN_LEASE_END_V1");
         },
         "EXHAUSTION_EVIDENCE_MISSING"},
        {"an answer beside a block of the same turn", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) { e.receipts().push_back(blocked_receipt(e, "CONSENT_REQUIRED")); },
         "ACCEPTANCE_BLOCKED_CONFLICT"},
        {"an answer without its terminal", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) { drop_receipts(e, "ROUTE_TURN_TERMINAL_V1"); },
         "TERMINAL_RECEIPT_MISSING"},
        {"a refusal under status TERMINAL", SendOutcome::Refused,
         [](RoutingExchange& e, Frozen&) { e.reply["status"] = "TERMINAL"; }, "TERMINAL_STATUS_CONFLICT"},
        // The receipt schema already holds an answer to a committed reply.
        {"an answer not committed", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) {
             // The receipt is resealed so that its hash holds and the schema is what refuses it.
             e.receipt("ROUTE_TURN_TERMINAL_V1")["reply_committed"] = false;
             e.reseal();
         },
         "RC_SCHEMA_MISMATCH:receipt"},
        {"an answer under status OK", SendOutcome::Answer,
         [](RoutingExchange& e, Frozen&) { e.reply["status"] = "OK"; }, "ANSWER_OUTCOME_CONFLICT"},
    };
    for (const auto& c : cases) {
        // A fresh exchange per row keeps one row's damage out of the next. The turn is frozen
        // before spoil runs, so edits to the exchange do not reach it unless the row changes the
        // turn itself.
        auto exchange = settled(c.outcome);
        Frozen turn = frozen_of(exchange.request);
        c.spoil(exchange, turn);
        EXPECT_EQ(verdict(turn, exchange.reply), c.expected) << c.name;
    }
}

TEST(TurnReplyCheck, BindsTheTurnAsFrozen) {
    const auto exchange = settled(SendOutcome::Answer);
    Frozen turn = frozen_of(exchange.request);
    // The binding is kept as a value of its own, so emptying the lease afterwards does not alter
    // what the next two expectations read.
    const Json binding = frozen_turn_binding(turn);
    EXPECT_EQ(binding["expected_route"], exchange.request["expected_route"]);
    EXPECT_EQ(binding["expected_lease_id"], exchange.request["expected_lease_id"]);
    // An unknown lease must leave the key out altogether. Writing null would turn "not known" into
    // a statement about the lease.
    turn.expected_lease_id.reset();
    EXPECT_FALSE(frozen_turn_binding(turn).contains("expected_lease_id")) << "an unknown lease stays unknown";
}

TEST(TurnOutcomeTexts, NameWhatCouldNotBeSettled) {
    EXPECT_EQ(turn_outcome_ambiguous_error("MANOR_OFFLINE: down"),
              "TURN_OUTCOME_AMBIGUOUS:MANOR_OFFLINE: down");
    // The second text already has its own prefix and keeps it. Only one TURN_OUTCOME_AMBIGUOUS
    // prefix is put in front, and "; " separates the two reasons.
    EXPECT_EQ(turn_outcome_ambiguous_pair_error("RC_RECEIPT_ORDER",
                                                "TURN_STATUS_AMBIGUOUS:ANSWER_OUTCOME_CONFLICT"),
              "TURN_OUTCOME_AMBIGUOUS:RC_RECEIPT_ORDER; TURN_STATUS_AMBIGUOUS:ANSWER_OUTCOME_CONFLICT");
}

// This check receives the request and the reply but no frozen turn, so it can be run over the
// other request kinds as well as over every send outcome.
TEST(RoutingReplyCheck, AcceptsSoundRepliesAndRefusesUnexplainedHolds) {
    struct Case {
        std::string name;
        // Held by value, so each row keeps the exchange as it was when pushed.
        RoutingExchange exchange;
        std::string expected;
    };
    std::vector<Case> cases;
    for (auto name : test::kOtherRequestNames)
        cases.push_back({std::string(name), test::request_exchange(name), "accepted"});
    for (auto outcome : test::kAllSendOutcomes)
        cases.push_back(
            {"settled " + std::string(test::outcome_name(outcome)), settled(outcome), "accepted"});

    // One exchange is edited step by step and copied into a row after each step. A null failure
    // and an absent one are refused alike, and restoring a filled failure makes the same HELD
    // reply acceptable, so the status itself is not what is refused.
    auto held = test::request_exchange("RC_GET_STATE_V1");
    held.reply["status"] = "HELD";
    held.reply["failure"] = nullptr;
    cases.push_back({"held with a null failure", held, "RC_FAILURE_MISSING"});
    held.reply.erase("failure");
    cases.push_back({"held without a failure", held, "RC_FAILURE_MISSING"});
    held.reply["failure"] = {{"code", "MANOR_HOLD"}, {"cloud_bytes_sent", false}};
    cases.push_back({"held with its failure", held, "accepted"});
    auto other_request = test::request_exchange("RC_SET_CONSENT_V1");
    // Only the reply's id changes, to "req-" followed by 48 letters f, 52 characters in all. The
    // request keeps its own id, so the two no longer match.
    other_request.reply["request_id"] = "req-" + std::string(48, 'f');
    cases.push_back({"a reply to another request", other_request, "RC_ACK_REQUEST_MISMATCH"});

    for (const auto& c : cases) {
        auto checked = check_routing_reply(c.exchange.request, c.exchange.reply);
        EXPECT_EQ(checked ? std::string("accepted") : checked.error(), c.expected) << c.name;
    }
}

} // namespace
} // namespace selka
