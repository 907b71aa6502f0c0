#pragma once

// The owner's choice for the next send alone (Once for the reviewed route, or keep the
// next drafts on this computer), the Manor route guard and the owner-choice generation
// fence every consent change passes, and what the routing panel is shown: the Manor's
// routing state, kept in step with its lease, and the consent summary of every reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

inline constexpr std::string_view kNewerOwnerChoice = "CONSENT_HOLD: newer owner choice is in effect";
inline constexpr std::string_view kManorRoutingHold = "MANOR_ROUTING_HOLD";
inline constexpr std::string_view kRouteStale = "ROUTE_STALE";
inline constexpr std::string_view kOnceArmedSchema = "VIREO_ONCE_ARMED_V1";
inline constexpr std::string_view kLocalPrivateSchema = "VIREO_LOCAL_PRIVATE_V1";
inline constexpr std::string_view kOverrideClearedSchema = "VIREO_OVERRIDE_CLEARED_V1";
inline constexpr std::string_view kPanelStateSchema = "ROUTING_PANEL_STATE_V1";

// The generation the owner's choice runs under: the one the command bridge took (still
// current), or, without one, a fresh advance of the counter. Recorded as applied.
tl::expected<std::uint64_t, std::string> claim_routing_generation(RoutingState& state);
// "CONSENT_HOLD: newer owner choice is in effect" once the counter has moved past g.
tl::expected<void, std::string> check_generation_current(const RoutingState& state, std::uint64_t generation);

// The route differs, as a JSON value, from the Manor state's active route (null when absent).
bool route_differs_from_active(const Json& manor_state, const Json& route);

// Asks the Manor for its routing state and holds unless it is answered "OK", verified,
// LIVE and leased; an expected route other than the active one drops the armed Once
// and is stale. Answers the Manor state.
tl::expected<Json, std::string> check_manor_route_guard(RoutingState& state, RoutingExchangeLog& log,
                                                        const Json* expected_route);

// Arms Once ({scope: "ONCE", route}) or Local / private ({scope: "LOCAL_PRIVATE"});
// answers the armed record.
tl::expected<Json, std::string> set_turn_override(RoutingState& state, RoutingExchangeLog& log,
                                                  const Json& owner_request);

// The consent summary of every reply; may refresh `last_manor_state` and drop an
// unconfirmed reconciliation hold.
Json build_consent_view(RoutingState& state, const Json* manor_state, bool manor_answered);

// The panel state ("ROUTING_PANEL_STATE_V1") after one state exchange; a held or
// stopped lease starts a new session, a stopped one revokes the active thread consents.
tl::expected<Json, std::string> query_routing_state(RoutingState& state, RoutingExchangeLog& log);

// {client_message_id, payload_sha256, thread_id, turn_id} of every frozen turn, in
// client message id order.
Json collect_turn_bindings(const RoutingState& state);
// The binding of the first frozen turn matching either given id.
std::optional<JsonBox> find_turn_binding(const RoutingState& state,
                                         std::optional<std::string_view> client_message_id,
                                         std::optional<std::string_view> turn_id);

} // namespace selka
