#pragma once

// The owner's standing (FOREVER) and thread (THIS_THREAD) consents: setting them and
// taking them back. Every change is written to disk as pending before the Manor is
// asked, and settles only on a receipt that matches it exactly; anything unsettled holds
// later choices and sends. A choice the Manor refused cleanly because its route had
// moved, while memory and disk agreed, raises a reconciliation hold through which the
// owner is offered to choose again.
//
// All of it runs in the routing task under the hub session's lock and the routing
// state's lock; the only thing that can move underneath is the routing generation, which
// is compared again after the route check and after the Manor's reply so that an
// overtaken choice is never recorded as acknowledged.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

inline constexpr std::string_view kRevokeReconciliationRequired =
    "CONSENT_HOLD: revoke reconciliation required";
inline constexpr std::string_view kConsentAckMismatch = "CONSENT_ACK_MISMATCH";
inline constexpr std::string_view kRevokeAckMismatch = "REVOKE_ACK_MISMATCH";
inline constexpr std::string_view kOwnerGenerationExhausted = "OWNER_GENERATION_EXHAUSTED";
inline constexpr std::string_view kRevokeThreadNone = "RC_BAD_REVOKE_THREAD_NONE";
inline constexpr std::string_view kRevocationNotDurable = ":REVOCATION_NOT_DURABLE:";
inline constexpr std::string_view kRevocationDenialFallbackUnavailable =
    "REVOCATION_DENIAL_FALLBACK_UNAVAILABLE";

// Taken before a consent choice changes anything: whether a refusal of this choice may
// be turned into a clean state with a retry offer (the stores usable and equal to the
// disk, the choice's generation current, and no hold but a reconciliation hold of it).
bool take_durability_snapshot(const RoutingState& state);

// The Manor route guard for the route of a consent choice of generation g. A route that
// moved while the stores were sound and the snapshot durable raises the reconciliation
// hold. Fails with the guard's detail.
tl::expected<void, std::string> guard_route_for_consent(RoutingState& state, RoutingExchangeLog& log,
                                                        const Json& route, std::uint64_t generation,
                                                        bool snapshot);

// The Manor refused the choice for that route only because its own route had moved:
// nothing journalled, nothing sent, and the stores still equal to the disk.
bool is_clean_route_refusal(const RoutingState& state, const Json& reply, const Json& route);

// The owner requests {scope: "FOREVER", route}: FOREVER granted for the route, or taken
// back. Answer the Manor's reply (whatever its status) or a failure detail.
tl::expected<Json, std::string> set_standing_consent(RoutingState& state, RoutingExchangeLog& log,
                                                     const Json& owner_request);
tl::expected<Json, std::string> revoke_standing_consent(RoutingState& state, RoutingExchangeLog& log,
                                                        const Json& owner_request);

// The owner requests {thread_id, route}: THIS_THREAD granted (narrowing an active FOREVER
// grant of the route first), or taken back (the grant's own stored route is revoked).
tl::expected<Json, std::string> set_thread_consent(RoutingState& state, RoutingExchangeLog& log,
                                                   const Json& owner_request);
tl::expected<Json, std::string> revoke_thread_consent(RoutingState& state, RoutingExchangeLog& log,
                                                      const Json& owner_request);

} // namespace selka
