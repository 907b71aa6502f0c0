#pragma once

// Looking things up in the Manor's receipts and in the consent stores' grants, all by one
// rule: walk the list in order and take the first entry that matches; a type or a word
// matches only as a JSON text equal byte for byte; other members compare as JSON values
// (objects whatever their member order, numbers by value and kind), a missing member
// counting as null on either side. Nothing here changes anything.

#include <functional>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "routing/routing_records.hpp"

namespace selka {

inline constexpr std::string_view kConsentGrantedReceipt = "ROUTE_CONSENT_GRANTED_V1";
inline constexpr std::string_view kConsentRevokedReceipt = "ROUTE_CONSENT_REVOKED_V1";
inline constexpr std::string_view kSendAuthorizedReceipt = "ROUTE_SEND_AUTHORIZED_V1";
inline constexpr std::string_view kDispatchIntentReceipt = "ROUTE_DISPATCH_INTENT_V1";
inline constexpr std::string_view kDispatchReceipt = "ROUTE_DISPATCH_V1";
inline constexpr std::string_view kSendBlockedReceipt = "ROUTE_SEND_BLOCKED_V1";
inline constexpr std::string_view kTurnTerminalReceipt = "ROUTE_TURN_TERMINAL_V1";

// The rule's two comparisons.
bool member_is_text(const Json& object, std::string_view key, std::string_view text);
bool member_equals(const Json& object, std::string_view key, const Json& value);

// The first receipt of the type (in reply order) that also passes `also`; null when none.
// A list that is not an array holds nothing.
const Json* find_receipt(const Json& receipts, std::string_view type,
                         const std::function<bool(const Json&)>& also = {});
// Every receipt of the type, in reply order.
std::vector<const Json*> receipts_of_type(const Json& receipts, std::string_view type);

// The Manor acknowledged a new consent record: a granted receipt of the scope ("FOREVER",
// or "THIS_SESSION" for a thread consent) for the route and that record's id and digest.
bool consent_grant_acknowledged(const Json& receipts, std::string_view scope, const Json& route,
                                const Json& record);
// The Manor acknowledged a revocation: a revoked receipt of the scope for the route and
// the record's id (a revocation is matched without the digest).
bool consent_revocation_acknowledged(const Json& receipts, std::string_view revoked_scope, const Json& route,
                                     const Json& record);

// The first owner grant that is ACTIVE for the route.
const Proof* find_active_owner_grant(const std::vector<Proof>& grants, const Json& route);
// Some owner or thread grant waits for the Manor (PENDING or REVOKE_PENDING).
bool has_unsettled_grant(const std::vector<Proof>& owner_grants,
                         const std::vector<ThreadGrant>& thread_grants);

} // namespace selka
