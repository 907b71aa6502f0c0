#include "routing/turn_send.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "manor_client/digests.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "routing/consent_records.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/routing_panel.hpp"
#include "routing/turn_checks.hpp"
#include "routing/turn_ledger.hpp"
#include "routing/turn_status.hpp"

namespace selka {
namespace {

tl::unexpected<std::string> fail(std::string_view detail) {
    return tl::make_unexpected(std::string(detail));
}

std::string text_of(const Json& input, std::string_view key) {
    const std::string* text = string_member(input, key);
    return text != nullptr ? *text : std::string();
}

Json local_private_record() {
    return Json{{"schema", kLocalPrivateRecordSchema},
                {"authority_effect", "NONE"},
                {"cloud_bytes_sent", false},
                {"draft_retained", true}};
}

// The message id was used before: the same turn again is only a question about its
// status; anything else under that id is refused. Nothing here asks for a route, takes
// a consent or changes the ledger.
std::optional<tl::expected<Json, std::string>>
earlier_attempt(const RoutingState& state, RoutingExchangeLog& log, const ClosedOnceAttempt& attempt) {
    if (const Frozen* frozen = find_frozen_turn(state, attempt.client_message_id)) {
        if (frozen->payload_sha256 != attempt.payload_sha256 || frozen->thread_id != attempt.thread_id)
            return fail(kTurnIdReuseMismatch);
        auto status = query_turn_status(log, *frozen);
        if (!status) return fail(turn_outcome_ambiguous_error(status.error()));
        return status;
    }
    if (const ClosedOnceAttempt* closed = find_closed_once_attempt(state, attempt.client_message_id)) {
        if (closed->payload_sha256 != attempt.payload_sha256 || closed->thread_id != attempt.thread_id)
            return fail(kTurnIdReuseMismatch);
        return fail(kOnceAttemptClosed);
    }
    return std::nullopt;
}

// A hold found before the route guard may leave the owner's way back (the reconcile
// hold) in place, but only when nothing of this send moved the consent state: no Once
// was spent, the generation is the one the hold was raised under, and the last Manor
// state still lets the choice be retried.
void restore_reconcile_hold(RoutingState& state, const std::optional<ReconcileHold>& taken, bool once_spent) {
    if (!taken || once_spent || taken->generation != state.applied_generation || !state.last_manor_state)
        return;
    if (consent_retry_available(state, state.last_manor_state->get())) state.reconcile_hold = taken;
}

bool send_held(const RoutingState& state) {
    return state.store_hold || store_unusable(state) ||
           state.applied_generation != state.generation_counter->load();
}

// The one consent that covers the turn's route: an armed Once first, then a standing
// grant, then the thread's grant.
tl::expected<Json, std::string> consent_record_for(const RoutingState& state,
                                                   const std::optional<JsonBox>& once,
                                                   const std::string& thread_id, const Json& active_route) {
    if (once) {
        if (!json_equal(once->get(), active_route)) return fail(kOnceInvalidatedRouteChanged);
        return build_consent_proof(state, active_route, kScopeOnce, false, 0).context.get();
    }
    if (current_standing_scope(state, active_route) == kScopeForever) {
        if (const Proof* grant = find_active_owner_grant(state.owner.grants, active_route))
            return grant->context.get();
    }
    if (auto context = thread_grant_context(state.threads.grants, thread_id, active_route))
        return context->get();
    return fail(kConsentRequired);
}

Json send_turn_request(const Frozen& turn, const std::string& payload, const Json& active_route) {
    Json request = new_routing_request("RC_SEND_TURN_V1");
    request["turn_id"] = turn.turn_id;
    request["client_message_id"] = turn.client_message_id;
    request["thread_id"] = turn.thread_id;
    request["payload"] = payload;
    request["payload_sha256"] = turn.payload_sha256;
    request["expected_route"] = active_route;
    request["expected_lease_id"] = turn.expected_lease_id ? turn.expected_lease_id->get() : Json(nullptr);
    request["decision_context"] = turn.context.get();
    return request;
}

// The frozen turn has left (or may have): its outcome is the Manor's proven answer,
// from the send's reply or else from a status question, never from a second send.
tl::expected<Json, std::string> settle_sent_turn(RoutingExchangeLog& log, const Frozen& turn, Json request) {
    auto reply = exchange_routing_request(log, std::move(request));
    if (!reply) {
        auto status = query_turn_status(log, turn);
        if (!status) return fail(turn_outcome_ambiguous_pair_error(reply.error(), status.error()));
        return status;
    }
    if (check_turn_reply(turn, *reply)) return reply;
    auto status = query_turn_status(log, turn);
    if (!status) return fail(turn_outcome_ambiguous_error(status.error()));
    return status;
}

} // namespace

tl::expected<Json, std::string> send_turn(RoutingState& state, RoutingExchangeLog& log, const Json& input,
                                          const std::function<void()>& after_frozen) {
    const std::optional<ReconcileHold> taken_hold = std::exchange(state.reconcile_hold, std::nullopt);
    // Kept here: nothing is looked up, sent or written, and the choice stays armed for
    // the drafts after this one.
    if (state.local_private_override) return local_private_record();
    // Whatever becomes of this send, an armed Once is spent by it.
    const std::optional<JsonBox> once = std::exchange(state.turn_override, std::nullopt);

    const std::string payload = text_of(input, "payload");
    ClosedOnceAttempt attempt{text_of(input, "client_message_id"), text_of(input, "thread_id"),
                              wire_sha256_hex(payload)};
    if (auto earlier = earlier_attempt(state, log, attempt)) return std::move(*earlier);

    // The Once is gone for good the moment it is used: closed on disk before anything
    // else can fail, so a crash cannot hand it out a second time.
    if (once) {
        close_once_attempt(state, attempt);
        TRY(save_turn_file(state));
    }

    if (send_held(state)) {
        restore_reconcile_hold(state, taken_hold, once.has_value());
        return fail(kConsentHold);
    }

    const Json manor_state = TRY(check_manor_route_guard(state, log, nullptr));
    const Json active_route = member_or_null(manor_state, "active_route");
    const Json context = TRY(consent_record_for(state, once, attempt.thread_id, active_route));

    Frozen turn;
    turn.client_message_id = attempt.client_message_id;
    turn.turn_id = derive_turn_id(state.binding, attempt.client_message_id);
    turn.thread_id = attempt.thread_id;
    turn.payload_sha256 = attempt.payload_sha256;
    turn.context = JsonBox(context);
    // Read once, so the ledger and the request can never name different leases.
    turn.expected_lease_id = JsonBox(member_or_null(member_or_null(manor_state, "lease"), "lease_id"));
    Json request = send_turn_request(turn, payload, active_route);
    TRY(validate_routing_request(request));

    // An owner choice accepted while the route was being checked wins: nothing frozen.
    const std::uint64_t generation = state.applied_generation;
    TRY(check_generation_current(state, generation));
    record_frozen_turn(state, turn);
    TRY(save_turn_file(state));
    if (after_frozen) after_frozen();
    // Frozen and on disk but not sent: later sends of it only ask for its status.
    TRY(check_generation_current(state, generation));

    return settle_sent_turn(log, turn, std::move(request));
}

} // namespace selka
