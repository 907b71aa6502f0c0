/*
 * Keeps the routing state in step with the Manor's answers and governs what the owner's next send
 * may do. For Once, set_turn_override claims a generation, asks the Manor through
 * check_manor_route_guard, and arms the choice if no newer one has arrived meanwhile.
 * query_routing_state makes the exchange and folds the reply into the shared RoutingState: last
 * known Manor state, reconciliation hold, session id and thread grants. build_consent_view
 * summarises that state without an exchange of its own. Comparing generation_counter with
 * applied_generation tells whether the latest owner choice has been taken up.
 */
#include "routing/routing_panel.hpp"
#include "platform/json_full.hpp"

#include "manor_client/digests.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/try.hpp"
#include "routing/consent_records.hpp"
#include "routing/receipt_lookups.hpp"

namespace selka {
namespace {

constexpr std::string_view kSessionPrefix = "session";
constexpr std::string_view kLeaseHold = "HOLD";
constexpr std::string_view kLeaseStopped = "STOPPED";
constexpr std::string_view kGrantPendingReason = "GRANT_PENDING";
constexpr std::string_view kRevokePendingReason = "REVOKE_PENDING";
// The confirmed form of a reconciliation hold: a state query answered "OK" found the
// consent state ready to be chosen again.
constexpr std::uint8_t kReconcileConfirmed = 1;

// Both states block cloud choices alike; query_routing_state tests STOPPED once more because only
// that state ends thread consents.
bool lease_is_held_or_stopped(const Json& manor_state) {
    const Json& lease = member_or_null(manor_state, "lease");
    return member_is_text(lease, "state", kLeaseHold) || member_is_text(lease, "state", kLeaseStopped);
}

// The Manor's own tests before anything may leave: the model it runs is the one it
// says, its guard is live and its brain lease neither held nor stopped.
bool manor_state_allows_cloud(const Json& manor_state) {
    // The comparison is with a JSON boolean, so a missing member (null), the number 1 or the text
    // "true" does not count as verified.
    return member_or_null(manor_state, "model_id_verified") == Json(true) &&
           member_is_text(manor_state, "guard_state", "LIVE") && !lease_is_held_or_stopped(manor_state);
}

// The counter can move before the choice is applied. With the counter at 8 and applied_generation
// at 7 a choice is still waiting, so the view is held and cloud choices are off until a claim
// records 8.
bool generation_settled(const RoutingState& state) {
    return state.generation_counter->load() == state.applied_generation;
}

bool consent_view_held(const RoutingState& state) {
    return state.store_hold || store_unusable(state) || !generation_settled(state);
}

bool is_unsettled(std::string_view status) {
    return status == kStatusPending || status == kStatusRevokePending;
}

// Expects a status that passed is_unsettled: whatever is not a pending grant is reported as a
// pending revocation.
std::string_view pending_reason(std::string_view status) {
    return status == kStatusPending ? kGrantPendingReason : kRevokePendingReason;
}

// Reports one change at most, the first found, with thread grants before the owner's FOREVER
// grants. Pending grants are reported too, although the view calls the member pending_revocation;
// the reason tells the two apart. The result is null when nothing is waiting.
Json pending_change(const RoutingState& state) {
    for (const ThreadGrant& grant : state.threads.grants) {
        if (!is_unsettled(grant.proof.status)) continue;
        return Json{{"scope", "THIS_THREAD"},
                    {"thread_id", grant.thread_id},
                    {"expected_route", member_or_null(grant.proof.context.get(), "route")},
                    {"reason", pending_reason(grant.proof.status)}};
    }
    for (const Proof& proof : state.owner.grants) {
        if (!is_unsettled(proof.status) || !member_is_text(proof.context.get(), "scope", kScopeForever))
            continue;
        return Json{{"scope", member_or_null(proof.context.get(), "scope")},
                    {"expected_route", member_or_null(proof.context.get(), "route")},
                    {"reason", pending_reason(proof.status)}};
    }
    return nullptr;
}

// An active grant for the current thread that thread_grant_context does not match to the active
// route is shown as ROUTE_CHANGED, so the page can tell it from a thread without consent. A grant
// with another status does not lead to ROUTE_CHANGED.
std::string_view thread_consent(const RoutingState& state, const Json& active_route) {
    if (!state.current_thread_id) return kScopeNone;
    if (thread_grant_context(state.threads.grants, *state.current_thread_id, active_route)) return "ACTIVE";
    for (const ThreadGrant& grant : state.threads.grants) {
        if (grant.thread_id == *state.current_thread_id && grant.proof.status == kStatusActive)
            return "ROUTE_CHANGED";
    }
    return kScopeNone;
}

// Local / private wins if both are set. The caller passes the word for an armed Once because the
// consent view and the panel state spell it differently.
std::string_view shown_override(const RoutingState& state, std::string_view once_word) {
    if (state.local_private_override) return "LOCAL_PRIVATE";
    if (state.turn_override) return once_word;
    return kScopeNone;
}

Json turn_binding(const Frozen& turn) {
    return Json{{"turn_id", turn.turn_id},
                {"payload_sha256", turn.payload_sha256},
                {"client_message_id", turn.client_message_id},
                {"thread_id", turn.thread_id}};
}

// A stopped lease ends every thread consent it was given under.
void revoke_active_thread_grants(RoutingState& state) {
    // Pending grants keep their status, so pending_change can still report them. The file is
    // written once after the loop, and not at all when no grant was active.
    bool changed = false;
    for (ThreadGrant& grant : state.threads.grants) {
        if (grant.proof.status != kStatusActive) continue;
        grant.proof.status = kStatusRevoked;
        changed = true;
    }
    // save_thread_file raises the hold itself when the write fails; the query goes on.
    if (changed) (void)save_thread_file(state);
}

} // namespace

// The pending value is taken out whatever happens next, so a refused claim cannot be repeated with
// it. Pending 5 with the counter at 6 is refused, and applied_generation stays as it was. With
// nothing pending and the counter at 6, fetch_add returns 6, so the claim is 7 and the counter and
// applied_generation both end at 7.
tl::expected<std::uint64_t, std::string> claim_routing_generation(RoutingState& state) {
    std::optional<std::uint64_t> pending = std::exchange(state.pending_generation, std::nullopt);
    std::uint64_t generation = 0;
    if (pending) {
        if (*pending != state.generation_counter->load())
            return tl::make_unexpected(std::string(kNewerOwnerChoice));
        generation = *pending;
    } else {
        generation = state.generation_counter->fetch_add(1) + 1;
    }
    state.applied_generation = generation;
    return generation;
}

// Used after a Manor exchange, since another owner choice may have advanced the counter while the
// reply was awaited.
tl::expected<void, std::string> check_generation_current(const RoutingState& state,
                                                         std::uint64_t generation) {
    if (state.generation_counter->load() != generation)
        return tl::make_unexpected(std::string(kNewerOwnerChoice));
    return {};
}

// Without an active route the comparison is with null, so any actual route counts as different.
bool route_differs_from_active(const Json& manor_state, const Json& route) {
    return route != member_or_null(manor_state, "active_route");
}

tl::expected<Json, std::string> check_manor_route_guard(RoutingState& state, RoutingExchangeLog& log,
                                                        const Json* expected_route) {
    // This is a full state query, so its effects stay even when the guard then refuses: the last
    // known state is replaced, and a held or stopped lease has already dropped the Once and
    // changed the session id.
    Json panel = TRY(query_routing_state(state, log));
    const Json& response = member_or_null(panel, "manor_response");
    Json manor_state = member_or_null(response, "manor_state");
    // Tested before the route, so a held lease with a changed route answers MANOR_ROUTING_HOLD and
    // not ROUTE_STALE.
    if (!member_is_text(response, "status", "OK") || !manor_state_allows_cloud(manor_state))
        return tl::make_unexpected(std::string(kManorRoutingHold));
    // A null pointer skips the comparison, for a caller that has no route to hold the Manor to.
    if (expected_route != nullptr && route_differs_from_active(manor_state, *expected_route)) {
        state.turn_override.reset();
        return tl::make_unexpected(std::string(kRouteStale));
    }
    return manor_state;
}

tl::expected<Json, std::string> set_turn_override(RoutingState& state, RoutingExchangeLog& log,
                                                  const Json& owner_request) {
    // Dropped before anything can fail: a new choice ends the earlier reconciliation even if it is
    // then refused itself.
    state.reconcile_hold.reset();
    if (member_is_text(owner_request, "scope", kScopeOnce)) {
        // Tested before the claim, so a refusal here neither advances the counter nor uses up a
        // pending generation.
        if (store_unusable(state)) return tl::make_unexpected(std::string(kConsentHold));
        const std::uint64_t generation = TRY(claim_routing_generation(state));
        // From here on a failure leaves no Once armed; otherwise the earlier one would live on
        // under a generation it was not given for.
        state.turn_override.reset();
        const Json& route = member_or_null(owner_request, "route");
        TRY(check_manor_route_guard(state, log, &route));
        // The query may have rewritten the thread file, so the stores are tested again. store_hold
        // takes the result either way, raised or cleared.
        state.store_hold = store_unusable(state);
        if (state.store_hold) return tl::make_unexpected(std::string(kConsentHold));
        // Without this last test, a choice made during the exchange would be overridden by this
        // older one.
        TRY(check_generation_current(state, generation));
        state.turn_override = JsonBox(route);
        state.local_private_override = false;
        return Json{{"schema", kOnceArmedSchema}, {"route", route}, {"authority_effect", "NONE"}};
    }
    // Keeping drafts here needs neither a route nor settled stores: it sends nothing.
    TRY(claim_routing_generation(state));
    // Reached for every scope other than ONCE. The two overrides replace each other, so setting
    // one clears the other.
    state.local_private_override = true;
    state.turn_override.reset();
    return Json{{"schema", kLocalPrivateSchema}, {"authority_effect", "NONE"}, {"cloud_bytes_sent", false}};
}

Json build_consent_view(RoutingState& state, const Json* manor_state, bool manor_answered) {
    // A null pointer means the caller has no new state; the last known one is shown instead, or
    // null if there is none yet.
    if (manor_state != nullptr) state.last_manor_state = JsonBox(*manor_state);
    const Json known = state.last_manor_state ? state.last_manor_state->get() : Json(nullptr);
    const Json active_route = member_or_null(known, "active_route");

    bool retry = false;
    // A retry is offered only for a hold that query_routing_state confirmed under the generation
    // still applied. Confirmed at 7, it gives true; once a claim has recorded 8, the same hold
    // gives false. If the Manor did not answer, or a retry is no longer available, the hold is
    // dropped.
    if (state.reconcile_hold) {
        if (manor_answered && consent_retry_available(state, known)) {
            retry = state.reconcile_hold->kind == kReconcileConfirmed &&
                    state.reconcile_hold->generation == state.applied_generation;
        } else {
            state.reconcile_hold.reset();
        }
    }

    const bool held = consent_view_held(state);
    std::string current = std::string(kConsentHold);
    if (!held) {
        // A standing scope takes precedence; the thread's own consent is shown only when there is
        // none.
        current = current_standing_scope(state, active_route);
        if (current == kScopeNone && state.current_thread_id &&
            thread_grant_context(state.threads.grants, *state.current_thread_id, active_route))
            current = "THIS_THREAD";
    }
    // The known state may come from an earlier answer, so an old LIVE is not enough: the Manor
    // must have answered this time.
    const bool cloud = !held && manor_answered && manor_state_allows_cloud(known);
    return Json{{"manor_state", known},
                {"manor_available", manor_answered},
                {"current_consent", current},
                {"next_send_override", shown_override(state, kScopeOnce)},
                {"session_generation", state.session_id},
                {"thread_id", state.current_thread_id ? Json(*state.current_thread_id) : Json(nullptr)},
                {"thread_consent", thread_consent(state, active_route)},
                {"consent_hold", held},
                {"pending_revocation", pending_change(state)},
                {"consent_retry_available", retry},
                {"cloud_choices_enabled", cloud}};
}

tl::expected<Json, std::string> query_routing_state(RoutingState& state, RoutingExchangeLog& log) {
    auto reply = exchange_routing_request(log, new_routing_request("RC_GET_STATE_V1"));
    // A failed exchange leaves the last known state, the session id and an armed Once alone; only
    // the reconciliation hold goes, because nothing confirmed it.
    if (!reply) {
        state.reconcile_hold.reset();
        return tl::make_unexpected(std::move(reply).error());
    }
    // A copy, because the reply is moved into the panel below while this value is still in use.
    const Json manor_state = member_or_null(*reply, "manor_state");
    const bool answered_ok = member_is_text(*reply, "status", "OK");
    if (state.reconcile_hold) {
        if (answered_ok && consent_retry_available(state, manor_state))
            state.reconcile_hold = ReconcileHold{state.applied_generation, kReconcileConfirmed};
        else
            state.reconcile_hold.reset();
    }
    state.last_manor_state = JsonBox(manor_state);
    if (lease_is_held_or_stopped(manor_state)) {
        // An armed Once ends with the lease it was given under.
        state.turn_override.reset();
        // Each query that finds the lease held or stopped draws another id, so the session id does
        // not stay the same for the length of a hold.
        state.session_id = random_prefixed_id(kSessionPrefix);
    }
    if (member_is_text(member_or_null(manor_state, "lease"), "state", kLeaseStopped))
        revoke_active_thread_grants(state);

    // Worked out after the revocation above: if saving the thread file raised store_hold, this
    // same panel already shows cloud choices as off.
    const bool cloud = answered_ok && !state.store_hold && !store_unusable(state) &&
                       generation_settled(state) && manor_state_allows_cloud(manor_state);
    return Json{
        {"cloud_choices_enabled", cloud},
        {"manor_response", std::move(*reply)},
        {"schema", kPanelStateSchema},
        {"session_generation", state.session_id},
        {"standing_consent", current_standing_scope(state, member_or_null(manor_state, "active_route"))},
        {"turn_override", shown_override(state, "ONCE_ARMED")}};
}

Json collect_turn_bindings(const RoutingState& state) {
    Json bindings = Json::array();
    for (const auto& [client_message_id, turn] : state.turns)
        bindings.push_back(turn_binding(turn));
    return bindings;
}

std::optional<JsonBox> find_turn_binding(const RoutingState& state,
                                         std::optional<std::string_view> client_message_id,
                                         std::optional<std::string_view> turn_id) {
    // One matching id is enough, even when both are given. Asked for message c2 and turn t1, the
    // scan returns the turn c1/t1 if it comes first, although c2 also exists. With neither id
    // given nothing matches.
    for (const auto& [key, turn] : state.turns) {
        if ((client_message_id && turn.client_message_id == *client_message_id) ||
            (turn_id && turn.turn_id == *turn_id))
            return JsonBox(turn_binding(turn));
    }
    return std::nullopt;
}

} // namespace selka
