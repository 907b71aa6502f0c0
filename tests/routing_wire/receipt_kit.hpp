#pragma once

// Routing exchanges as a sound Manor would produce them: a request and its
// RC_RESPONSE_V1, every receipt correctly linked and sealed. A test breaks exactly one
// thing (a member, a link, an order, a digest), reseals if the break is not about the
// digest, and sees exactly one check fail.
//
//   auto exchange = send_turn_exchange(SendOutcome::Answer);
//   exchange.receipt("ROUTE_DISPATCH_V1")["provider_request_bytes"] = 4096;
//   exchange.reseal();
//   EXPECT_EQ(verify_receipt_chain(exchange.request, exchange.reply).error(),
//             "RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes");

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_full.hpp"

namespace selka::test {

enum class ConsentScope { Once, ThisSession, Forever };

// How a turn send ended, each with the receipts that prove it, in journal order.
enum class SendOutcome {
    Answer,                // consent, authorisation, intent, dispatch, terminal ANSWER: status OK
    AnswerStartingLease,   // ... dispatch, lease start, terminal ANSWER with the lease change: OK
    SessionExhausted,      // ... dispatch, lease end, handoff, terminal SESSION_EXHAUSTED: FAILED_OPEN
    Refused,               // ... dispatch, terminal REFUSED: TERMINAL
    TimeoutBeforeDispatch, // ... intent, terminal TIMEOUT naming no dispatch: FAILED_OPEN
    OutcomeUnknown,        // ... intent, terminal DISPATCH_OUTCOME_UNKNOWN: FAILED_OPEN, bytes unknown
    Held,                  // consent, authorisation, intent, nothing further yet: HELD
    Blocked,               // one ROUTE_SEND_BLOCKED_V1: BLOCKED, no bytes sent
};

inline constexpr SendOutcome kAllSendOutcomes[] = {
    SendOutcome::Answer,
    SendOutcome::AnswerStartingLease,
    SendOutcome::SessionExhausted,
    SendOutcome::Refused,
    SendOutcome::TimeoutBeforeDispatch,
    SendOutcome::OutcomeUnknown,
    SendOutcome::Held,
    SendOutcome::Blocked,
};

// The six requests other than RC_SEND_TURN_V1.
inline constexpr std::string_view kOtherRequestNames[] = {
    "RC_GET_STATE_V1",    "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1",
    "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1",
};

std::string_view outcome_name(SendOutcome outcome);

// The shape of a turn's reply. Wire: what the envelope and chain checks are written
// against (an answer under status OK, a refusal under TERMINAL, a bare `turn_result`).
// Settled: what the client settles a frozen turn on: an ANSWER terminal under status
// TERMINAL, every other terminal class under FAILED_OPEN with its failure, a held turn
// before any dispatch intent with its hold, and a `turn_result` naming the turn's
// `turn_id` and `payload_sha256`.
enum class ReplyForm { Wire, Settled };

struct TurnOptions {
    ConsentScope scope = ConsentScope::Forever;
    ReplyForm form = ReplyForm::Wire;
    std::string payload = "Could you summarise the thread so far?";
    // The first receipt's journal_seq; the others follow one by one.
    std::uint64_t first_journal_seq = 41;
};

struct RoutingExchange {
    Json request;
    Json reply;

    // The nth receipt of this type in the reply; throws std::out_of_range if absent.
    Json& receipt(std::string_view type, std::size_t nth = 0);
    Json& receipts() { return reply["receipts"]; }
    // Recomputes every receipt's receipt_sha256 after a deliberate change.
    void reseal();
};

// A route, the decision context of a scope, and the digest of a text.
Json kit_route();
Json kit_decision_context(ConsentScope scope);

// A complete, valid request of each of the seven names, with fixed ids.
Json valid_request(std::string_view name);
// The same under a fresh head (a new request_id, sent now), as a Manor is sent it.
Json fresh_request(std::string_view name);

// An RC_SEND_TURN_V1 and the reply a sound Manor gives for this outcome.
RoutingExchange send_turn_exchange(SendOutcome outcome, const TurnOptions& options = {});

// Any of the seven requests with a sound reply (a turn send answers as Answer).
RoutingExchange request_exchange(std::string_view request_name);

// Sets receipt_sha256 to the receipt's digest.
Json seal(Json receipt);

} // namespace selka::test
