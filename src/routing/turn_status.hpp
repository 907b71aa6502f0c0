#pragma once

// What became of a frozen turn, asked of the Manor without ever sending the turn again,
// and the shape check every routing reply passes before the exchange accepts it.
// Nothing here writes the ledger: a failed status query can be repeated at will.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_records.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

inline constexpr std::string_view kUnknownNativeTurn = "UNKNOWN_NATIVE_TURN";
inline constexpr std::string_view kTurnStatusAmbiguous = "TURN_STATUS_AMBIGUOUS:";

// The reply answers the request by the routing protocol, a held reply says why, and
// every route receipt names a well-formed route and, where it must, a turn.
tl::expected<void, std::string> check_routing_reply(const Json& request, const Json& reply);

// RC_TURN_STATUS_V1 for the frozen turn: a fresh request head, its turn id and digest.
Json build_turn_status_request(const Frozen& turn);

// Exchanges the status request and checks the answer against the turn: the accepted
// reply, an exchange's failure text unchanged, or "TURN_STATUS_AMBIGUOUS:" + the check's.
tl::expected<Json, std::string> query_turn_status(RoutingExchangeLog& log, Frozen turn);

// The status of the first frozen turn (in client message id order) with this turn id;
// "UNKNOWN_NATIVE_TURN", without any traffic, when the ledger has none.
tl::expected<Json, std::string> look_up_turn_status(RoutingExchangeLog& log, const RoutingState& state,
                                                    std::string_view turn_id);

} // namespace selka
