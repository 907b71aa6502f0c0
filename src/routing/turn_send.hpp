#pragma once

// Sending one conversation turn to the Manor's assistant under exactly one consent, or
// keeping it on this computer. The turn is frozen in the ledger on disk before anything
// leaves; a repeated send, a resend after a crash or an answer that proves nothing
// becomes a question about the turn's status, never a second send. Nothing is written
// once the Manor has answered.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

inline constexpr std::string_view kTurnIdReuseMismatch = "TURN_ID_REUSE_MISMATCH";
inline constexpr std::string_view kOnceAttemptClosed = "ROUTE_STALE:ONCE_ATTEMPT_CLOSED";
inline constexpr std::string_view kOnceInvalidatedRouteChanged = "ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED";
inline constexpr std::string_view kConsentRequired = "CONSENT_REQUIRED";
inline constexpr std::string_view kLocalPrivateRecordSchema = "VIREO_LOCAL_PRIVATE_V1";

// The input {thread_id, client_message_id, payload} as the input check and the
// current-thread guard left it. Answers the Manor's accepted reply (the send's or the
// status query's), the local-private record, or a failure detail.
//
// `after_frozen`, when given, runs once the frozen turn is on disk and before the last
// check of the owner-choice generation: the one instant no Manor exchange surrounds, so
// tests reach it this way.
tl::expected<Json, std::string> send_turn(RoutingState& state, RoutingExchangeLog& log, const Json& input,
                                          const std::function<void()>& after_frozen = {});

} // namespace selka
