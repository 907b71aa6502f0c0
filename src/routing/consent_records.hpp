#pragma once

// The consent record every consent is made of: a `decisionContext` naming the scope,
// its source, the route and where the consent is kept, with an id of its own and a
// digest over the routing owner binding and the record, so that a record copied to
// another pairing, or changed after it was made, is never believed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "routing/routing_records.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

inline constexpr std::string_view kScopeOnce = "ONCE";
inline constexpr std::string_view kScopeThisSession = "THIS_SESSION";
inline constexpr std::string_view kScopeForever = "FOREVER";
inline constexpr std::string_view kScopeNone = "NONE";
inline constexpr std::string_view kConsentHold = "CONSENT_HOLD";

// A new record for the route under the scope ("ONCE" or "FOREVER"), carrying the owner
// store generation when asked, wrapped in a PENDING proof.
Proof build_consent_proof(const RoutingState& state, const Json& route, std::string_view scope,
                          bool with_owner_generation, std::uint64_t owner_generation);

// "CONSENT_HOLD" while the stores are held or an owner choice is on its way, "FOREVER"
// when an active standing grant covers the route, else "NONE".
std::string current_standing_scope(const RoutingState& state, const Json& route);

// "thread-" and the digest of [binding, thread id]: a thread consent's session
// generation, tying it to one thread of one pairing.
std::string derive_thread_binding(const std::string& binding, const std::string& thread_id);

// A new THIS_SESSION record for the thread and route, wrapped in a PENDING proof.
Proof build_thread_consent_proof(const std::string& binding, const Json& route, const std::string& thread_id);

// The grant names a thread, carries a sound THIS_SESSION record of this binding for
// exactly that thread, and a valid status.
bool check_thread_grant(const std::string& binding, const ThreadGrant& grant);

// The consent record of the first ACTIVE grant of the thread for the route.
std::optional<JsonBox> thread_grant_context(const std::vector<ThreadGrant>& grants,
                                            std::string_view thread_id, const Json& route);

} // namespace selka
