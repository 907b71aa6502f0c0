/*
 * Carries out one routing command by choosing the operation its name selects and reshaping the
 * command's input into the request that operation takes. Queries, turn sends and most consent
 * changes are handed on to other modules, while clearing an override, rotating the brain and
 * ending a session are worked out here. Those three first drop the reconcile hold, and they share
 * the session id, overrides and hold flags in RoutingState. Each step that can fail sits in TRY,
 * so a failure returns at once and leaves the later state changes undone.
 */
#include "routing/routing_dispatch.hpp"
#include "platform/json_full.hpp"

#include "manor_client/digests.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/try.hpp"
#include "routing/consent_ops.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/routing_input.hpp"
#include "routing/routing_panel.hpp"
#include "routing/turn_send.hpp"
#include "routing/turn_status.hpp"

namespace selka {
namespace {

// Whether the value is a string holding exactly this text. The value type's own == with
// a literal builds a temporary value first, which g++ 12 misreads as an out-of-bounds
// access when optimising.
bool is_text(const Json& value, std::string_view text) {
    // The type test comes first because a string reference cannot be taken from a null or a
    // number.
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

constexpr std::string_view kRotatePrefix = "rotate";
constexpr std::string_view kSessionPrefix = "session";

// Made entirely on this device, so no exchange log is needed. The generation is claimed before the
// overrides are touched: if the claim fails, both stay as they were.
tl::expected<Json, std::string> clear_override(RoutingState& state) {
    state.reconcile_hold.reset();
    TRY(claim_routing_generation(state));
    state.local_private_override = false;
    state.turn_override.reset();
    return Json{
        {"schema", kOverrideClearedSchema}, {"authority_effect", "NONE"}, {"cloud_bytes_sent", false}};
}

// The small owner requests the consent operations take, a missing input member as null.
Json scope_owner_request(const Json& scope, const Json& input) {
    return Json{{"scope", scope}, {"route", member_or_null(input, "expected_route")}};
}

Json thread_owner_request(const Json& input) {
    return Json{{"thread_id", member_or_null(input, "thread_id")},
                {"route", member_or_null(input, "expected_route")}};
}

// Clearing wins over any choice in the same input, and only the JSON value true asks for it; the
// text "true" does not. A choice that is none of the three named here, a missing one included,
// goes on as the scope of a standing consent and is not rejected at this point.
tl::expected<Json, std::string> consent_set(RoutingExchangeLog& log, const Json& input, RoutingState& state) {
    if (member_or_null(input, "clear_override") == Json(true)) return clear_override(state);
    const Json& choice = member_or_null(input, "choice");
    if (is_text(choice, "ONCE") || is_text(choice, "LOCAL_PRIVATE"))
        return set_turn_override(state, log, scope_owner_request(choice, input));
    if (is_text(choice, "THIS_THREAD")) return set_thread_consent(state, log, thread_owner_request(input));
    return set_standing_consent(state, log, scope_owner_request(choice, input));
}

// Mirrors consent_set: THIS_THREAD is matched by thread id and route, and every other scope is
// passed on unchanged as a standing one.
tl::expected<Json, std::string> consent_revoke(RoutingExchangeLog& log, const Json& input,
                                               RoutingState& state) {
    const Json& scope = member_or_null(input, "scope");
    if (is_text(scope, "THIS_THREAD")) return revoke_thread_consent(state, log, thread_owner_request(input));
    return revoke_standing_consent(state, log, scope_owner_request(scope, input));
}

// Reads the Manor's current state first, then asks for the change against exactly that state: the
// active brain and lease id just seen travel along as the expected ones.
tl::expected<Json, std::string> rotate_brain(RoutingExchangeLog& log, const Json& input,
                                             RoutingState& state) {
    state.reconcile_hold.reset();
    const Json manor_state = TRY(check_manor_route_guard(state, log, nullptr));
    const Json& active_brain = member_or_null(member_or_null(manor_state, "active_route"), "brain");
    // With brain A active and A as the target, the command ends here and no rotation request is
    // built. The members compare as JSON values, so a missing target also equals a missing active
    // brain.
    if (member_or_null(input, "target_brain") == active_brain)
        return tl::make_unexpected(std::string(kTargetAlreadyActive));
    Json request = new_routing_request("RC_ROTATE_BRAIN_V1");
    request["target_brain"] = member_or_null(input, "target_brain");
    request["expected_active_brain"] = active_brain;
    request["expected_lease_id"] = member_or_null(member_or_null(manor_state, "lease"), "lease_id");
    request["rotate_request_id"] = random_prefixed_id(kRotatePrefix);
    return exchange_routing_request(log, std::move(request));
}

tl::expected<Json, std::string> end_session(RoutingExchangeLog& log, const Json& input, RoutingState& state) {
    state.reconcile_hold.reset();
    // The old id must be kept, since the request below names the session being ended, while state
    // already carries the new one.
    std::string ended = std::exchange(state.session_id, random_prefixed_id(kSessionPrefix));
    const std::uint64_t generation = TRY(claim_routing_generation(state));
    state.turn_override.reset();
    state.local_private_override = false;
    // Turns and consent changes wait for the Manor to confirm the end.
    state.store_hold = true;
    Json request = new_routing_request("RC_END_SESSION_V1");
    request["session_generation"] = std::move(ended);
    request["reason"] = member_or_null(input, "reason");
    // A failed exchange returns from here with store_hold still set, so an unconfirmed end keeps
    // routing held.
    Json reply = TRY(exchange_routing_request(log, std::move(request)));
    // The exchange takes time, and a newer generation may have been claimed meanwhile; in that
    // case this older command must not alter the hold.
    TRY(check_generation_current(state, generation));
    // Even a confirmed end does not simply clear the hold: it is worked out again from the stores,
    // so a store fault keeps it. Any status but OK leaves it set.
    if (member_is_text(reply, "status", "OK")) state.store_hold = store_unusable(state);
    return reply;
}

} // namespace

tl::expected<Json, std::string> dispatch_routing_request(std::string_view command, RoutingExchangeLog& log,
                                                         const Json& input, RoutingState& state) {
    if (command == kRoutingStateGet) return query_routing_state(state, log);
    if (command == kTurnStatusGet) {
        // Only a string can lend its text, so a turn_id of another type takes the fallback instead
        // of failing here.
        const Json& turn_id = member_or_null(input, "turn_id");
        return look_up_turn_status(log, state,
                                   turn_id.is_string() ? turn_id.get_ref<const std::string&>() : "");
    }
    if (command == kRoutingConsentSet) return consent_set(log, input, state);
    if (command == kBrainRotate) return rotate_brain(log, input, state);
    if (command == kSessionEnd) return end_session(log, input, state);
    if (command == kRoutingConsentRevoke) return consent_revoke(log, input, state);
    // Whatever matched no test above is treated as a turn send, so a new command needs its own
    // branch before this line.
    return send_turn(state, log, input);
}

} // namespace selka
