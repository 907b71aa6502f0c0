#pragma once

// Believing the Manor's answer about a frozen turn: the answer is accepted only when its
// receipts prove one consistent outcome for exactly that turn (its id, payload, route,
// consent and lease). None of these checks sends anything or changes anything; a turn
// whose answer is refused is settled by asking for its status, never by sending again.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_records.hpp"

namespace selka {

inline constexpr std::string_view kTurnOutcomeAmbiguous = "TURN_OUTCOME_AMBIGUOUS:";

// The facts of the frozen turn that the Manor's receipts are verified against:
// {turn_id, payload_sha256, expected_route, decision_context[, expected_lease_id]}.
// A turn whose lease is unknown carries no `expected_lease_id`.
Json frozen_turn_binding(const Frozen& turn);

// Nothing when the reply to a send or a status query proves one outcome for the turn,
// else the text of the first check that fails.
tl::expected<void, std::string> check_turn_reply(const Frozen& turn, const Json& reply);

// "TURN_OUTCOME_AMBIGUOUS:" + the error; the pair form adds "; " + the status query's.
std::string turn_outcome_ambiguous_error(std::string_view error);
std::string turn_outcome_ambiguous_pair_error(std::string_view send_error, std::string_view status_error);

} // namespace selka
