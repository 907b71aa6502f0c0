#include "routing/consent_ops.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "routing/consent_records.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/routing_panel.hpp"
#include "routing/store_files.hpp"

namespace selka {
namespace {

constexpr std::string_view kStatusOk = "OK";
// The raised form of a reconciliation hold: a choice of that generation was refused
// because the Manor's route had moved.
constexpr std::uint8_t kReconcileRaised = 0;

bool reply_is_ok(const Json& reply) {
    return member_is_text(reply, "status", kStatusOk);
}

bool has_route(const Proof& proof, const Json& route) {
    return member_equals(proof.context.get(), "route", route);
}

const Json& receipts_of(const Json& reply) {
    return member_or_null(reply, "receipts");
}

bool revocation_pending(const RoutingState& state) {
    auto revoke_pending = [](const Proof& proof) { return proof.status == kStatusRevokePending; };
    return std::any_of(state.owner.grants.begin(), state.owner.grants.end(), revoke_pending) ||
           std::any_of(state.threads.grants.begin(), state.threads.grants.end(),
                       [&](const ThreadGrant& grant) { return revoke_pending(grant.proof); });
}

// The stores are re-read before a set: a file changed or damaged behind the program's
// back holds routing from here on.
void recheck_owner_store(RoutingState& state) {
    if (state.owner_store_ok && !read_owner_file(state)) {
        state.store_hold = true;
        state.owner_store_ok = false;
    }
}

void recheck_thread_store(RoutingState& state) {
    if (state.thread_store_ok && !read_thread_file(state)) {
        state.thread_store_ok = false;
        state.store_hold = true;
    }
}

// A revocation waiting for the Manor holds every later set until a repeated revocation
// is acknowledged; so do stores that cannot be trusted.
tl::expected<void, std::string> require_reconciled(const RoutingState& state, bool need_thread_store) {
    if (revocation_pending(state) || !state.turn_store_ok || !is_plain_directory(state.store_dir) ||
        !state.owner_store_ok || (need_thread_store && !state.thread_store_ok))
        return tl::make_unexpected(std::string(kRevokeReconciliationRequired));
    return {};
}

// The choice is being applied: turns and further consent changes wait for its outcome,
// and no next-send override survives it.
void hold_for_choice(RoutingState& state) {
    state.turn_override.reset();
    state.local_private_override = false;
    state.store_hold = true;
}

// RC_SET_CONSENT_V1 for the record, sent; the reply is kept only while the choice is
// still the owner's latest.
tl::expected<Json, std::string> ask_consent_set(RoutingState& state, RoutingExchangeLog& log,
                                                const Json& record, std::uint64_t generation) {
    Json request = new_routing_request("RC_SET_CONSENT_V1");
    for (std::string_view key : {"scope", "route", "session_generation", "owner_store_generation",
                                 "consent_record_id", "consent_record_sha256"})
        request[std::string(key)] = member_or_null(record, key);
    Json reply = TRY(exchange_routing_request(log, std::move(request)));
    TRY(check_generation_current(state, generation));
    return reply;
}

// The Manor now routes where the grant says, and its receipt names exactly this record.
tl::expected<void, std::string> check_grant_acknowledged(const Json& reply, std::string_view scope,
                                                         const Json& route, const Json& record) {
    const Json& active_route = member_or_null(member_or_null(reply, "manor_state"), "active_route");
    if (!json_equal(active_route, route) ||
        !consent_grant_acknowledged(receipts_of(reply), scope, route, record))
        return tl::make_unexpected(std::string(kConsentAckMismatch));
    return {};
}

// A refused set: a clean route refusal over a durable snapshot turns the pending record
// into a revoked one (on disk) and raises the reconciliation hold, so that the owner can
// be offered the choice again; any other refusal leaves the record pending.
tl::expected<Json, std::string> settle_refused_set(RoutingState& state, Json reply, const Json& route,
                                                   const Json& record, std::uint64_t generation,
                                                   bool snapshot, std::vector<Proof*> proofs,
                                                   tl::expected<void, std::string> (*save)(RoutingState&)) {
    if (!snapshot || !is_clean_route_refusal(state, reply, route)) return reply;
    for (Proof* proof : proofs) {
        if (proof->status == kStatusPending && json_equal(proof->context.get(), record))
            proof->status = kStatusRevoked;
    }
    TRY(save(state));
    if (!store_unusable(state)) state.reconcile_hold = ReconcileHold{generation, kReconcileRaised};
    return reply;
}

// The thread a thread consent request names; the input check has made it an id.
std::string owner_thread_id(const Json& owner_request) {
    const std::string* thread_id = string_member(owner_request, "thread_id");
    return thread_id != nullptr ? *thread_id : std::string();
}

std::vector<Proof*> owner_proofs(RoutingState& state) {
    std::vector<Proof*> proofs;
    for (Proof& grant : state.owner.grants)
        proofs.push_back(&grant);
    return proofs;
}

std::vector<Proof*> thread_proofs(RoutingState& state, std::string_view thread_id) {
    std::vector<Proof*> proofs;
    for (ThreadGrant& grant : state.threads.grants)
        if (grant.thread_id == thread_id) proofs.push_back(&grant.proof);
    return proofs;
}

// RC_REVOKE_CONSENT_V1 for the record, sent and judged: the reply when it is not "OK"
// (nothing settles), a failure when the acknowledgement does not name this record or the
// revocation never reached the disk, else the reply of an acknowledged revocation.
struct RevocationAnswer {
    Json reply;
    bool acknowledged = false;
};

tl::expected<RevocationAnswer, std::string> ask_revocation(RoutingState& state, RoutingExchangeLog& log,
                                                           const Json& route, std::string_view scope,
                                                           const Json& record, std::uint64_t generation,
                                                           const std::optional<std::string>& not_durable) {
    Json request = new_routing_request("RC_REVOKE_CONSENT_V1");
    request["route"] = route;
    request["revoked_scope"] = scope;
    request["consent_record_id"] = member_or_null(record, "consent_record_id");
    request["consent_record_sha256"] = member_or_null(record, "consent_record_sha256");
    Json reply = TRY(exchange_routing_request(log, std::move(request)));
    TRY(check_generation_current(state, generation));
    if (!reply_is_ok(reply)) return RevocationAnswer{std::move(reply), false};
    if (!consent_revocation_acknowledged(receipts_of(reply), scope, route, record))
        return tl::make_unexpected(std::string(kRevokeAckMismatch));
    if (not_durable) return tl::make_unexpected(*not_durable);
    return RevocationAnswer{std::move(reply), true};
}

// The note a revocation carries when the disk did not take it: once the Manor has
// revoked, no local record denies the route in the store's place, so the command must
// fail loudly, never pretend.
std::optional<std::string> not_durable_note(const tl::expected<void, std::string>& saved) {
    if (saved) return std::nullopt;
    return std::string(saved.error())
        .append(kRevocationNotDurable)
        .append(kRevocationDenialFallbackUnavailable);
}

} // namespace

bool take_durability_snapshot(const RoutingState& state) {
    if (state.store_hold &&
        (!state.reconcile_hold || state.reconcile_hold->generation != state.applied_generation))
        return false;
    const std::uint64_t choice = state.pending_generation.value_or(state.applied_generation);
    if (choice != state.generation_counter->load()) return false;
    if (store_unusable(state)) return false;
    return stores_match_disk(state);
}

tl::expected<void, std::string> guard_route_for_consent(RoutingState& state, RoutingExchangeLog& log,
                                                        const Json& route, std::uint64_t generation,
                                                        bool snapshot) {
    auto guarded = check_manor_route_guard(state, log, &route);
    if (guarded) return {};
    std::string detail = std::move(guarded).error();
    if (detail == kRouteStale && snapshot && generation == state.generation_counter->load() &&
        !store_unusable(state) && stores_match_disk(state)) {
        state.store_hold = true;
        state.reconcile_hold = ReconcileHold{generation, kReconcileRaised};
    }
    return tl::make_unexpected(std::move(detail));
}

bool is_clean_route_refusal(const RoutingState& state, const Json& reply, const Json& route) {
    const Json& failure = member_or_null(reply, "failure");
    const Json& receipts = receipts_of(reply);
    const Json& active_route = member_or_null(member_or_null(reply, "manor_state"), "active_route");
    return member_is_text(reply, "status", "BLOCKED") && member_is_text(failure, "code", kRouteStale) &&
           member_or_null(failure, "cloud_bytes_sent") == Json(false) && receipts.is_array() &&
           receipts.empty() && member_or_null(reply, "turn_result").is_null() &&
           !json_equal(active_route, route) && stores_match_disk(state);
}

tl::expected<Json, std::string> set_standing_consent(RoutingState& state, RoutingExchangeLog& log,
                                                     const Json& owner_request) {
    const bool snapshot = take_durability_snapshot(state);
    state.reconcile_hold.reset();
    recheck_owner_store(state);
    TRY(require_reconciled(state, false));
    const std::uint64_t generation = TRY(claim_routing_generation(state));
    state.store_hold = true;
    state.turn_override.reset();
    const Json route = member_or_null(owner_request, "route");

    TRY(guard_route_for_consent(state, log, route, generation, snapshot));
    TRY(check_generation_current(state, generation));
    hold_for_choice(state);

    if (state.owner.generation == std::numeric_limits<std::uint64_t>::max())
        return tl::make_unexpected(std::string(kOwnerGenerationExhausted));
    state.owner.generation += 1;
    Proof grant = build_consent_proof(state, route, kScopeForever, true, state.owner.generation);
    const Json record = grant.context.get();
    std::erase_if(state.owner.grants, [&](const Proof& proof) { return has_route(proof, route); });
    state.owner.grants.push_back(grant);
    TRY(save_owner_file(state));

    Json reply = TRY(ask_consent_set(state, log, record, generation));
    if (!reply_is_ok(reply))
        return settle_refused_set(state, std::move(reply), route, record, generation, snapshot,
                                  owner_proofs(state), save_owner_file);

    TRY(check_grant_acknowledged(reply, kScopeForever, route, record));
    grant.status = kStatusActive;
    std::erase_if(state.owner.grants, [&](const Proof& proof) { return has_route(proof, route); });
    state.owner.grants.push_back(std::move(grant));
    TRY(save_owner_file(state));
    state.store_hold = store_unusable(state);
    return reply;
}

tl::expected<Json, std::string> revoke_standing_consent(RoutingState& state, RoutingExchangeLog& log,
                                                        const Json& owner_request) {
    state.reconcile_hold.reset();
    const Json route = member_or_null(owner_request, "route");
    const std::uint64_t generation = TRY(claim_routing_generation(state));
    hold_for_choice(state);

    // A route without a grant is still revoked at the Manor, under a record of the
    // present owner generation: the owner's word is that nothing may go there.
    auto found = std::find_if(state.owner.grants.begin(), state.owner.grants.end(),
                              [&](const Proof& proof) { return has_route(proof, route); });
    Proof revoked = found != state.owner.grants.end()
                        ? *found
                        : build_consent_proof(state, route, kScopeForever, true, state.owner.generation);
    revoked.status = kStatusRevokePending;
    std::erase_if(state.owner.grants, [&](const Proof& proof) { return has_route(proof, route); });
    state.owner.grants.push_back(revoked);
    // The revocation is sent even when the disk refuses it: the Manor must stop routing.
    const std::optional<std::string> not_durable = not_durable_note(save_owner_file(state));

    RevocationAnswer answer =
        TRY(ask_revocation(state, log, route, kScopeForever, revoked.context.get(), generation, not_durable));
    if (!answer.acknowledged) return std::move(answer.reply);
    for (Proof& proof : state.owner.grants)
        if (has_route(proof, route)) proof.status = kStatusRevoked;
    TRY(save_owner_file(state));
    state.store_hold = store_unusable(state);
    return std::move(answer.reply);
}

tl::expected<Json, std::string> set_thread_consent(RoutingState& state, RoutingExchangeLog& log,
                                                   const Json& owner_request) {
    const bool snapshot = take_durability_snapshot(state);
    state.reconcile_hold.reset();
    const std::string thread_id = owner_thread_id(owner_request);
    recheck_owner_store(state);
    recheck_thread_store(state);
    TRY(require_reconciled(state, true));
    const std::uint64_t generation = TRY(claim_routing_generation(state));
    state.store_hold = true;
    state.turn_override.reset();
    const Json route = member_or_null(owner_request, "route");

    // Narrowing: the standing grant of the route goes first, in this same choice.
    if (find_active_owner_grant(state.owner.grants, route) != nullptr) {
        state.pending_generation = generation;
        Json revoked = TRY(revoke_standing_consent(
            state, log, Json::object({{"route", route}, {"scope", std::string(kScopeForever)}})));
        if (!reply_is_ok(revoked)) return revoked;
    }
    TRY(guard_route_for_consent(state, log, route, generation, snapshot));
    TRY(check_generation_current(state, generation));
    hold_for_choice(state);

    Proof grant = build_thread_consent_proof(state.binding, route, thread_id);
    const Json record = grant.context.get();
    std::erase_if(state.threads.grants, [&](const ThreadGrant& held) { return held.thread_id == thread_id; });
    state.threads.grants.push_back(ThreadGrant{thread_id, grant});
    TRY(save_thread_file(state));

    Json reply = TRY(ask_consent_set(state, log, record, generation));
    if (!reply_is_ok(reply))
        return settle_refused_set(state, std::move(reply), route, record, generation, snapshot,
                                  thread_proofs(state, thread_id), save_thread_file);

    TRY(check_grant_acknowledged(reply, kScopeThisSession, route, record));
    grant.status = kStatusActive;
    for (Proof* proof : thread_proofs(state, thread_id))
        *proof = grant;
    TRY(save_thread_file(state));
    state.store_hold = store_unusable(state);
    return reply;
}

tl::expected<Json, std::string> revoke_thread_consent(RoutingState& state, RoutingExchangeLog& log,
                                                      const Json& owner_request) {
    state.reconcile_hold.reset();
    const std::string thread_id = owner_thread_id(owner_request);
    const std::uint64_t generation = TRY(claim_routing_generation(state));
    hold_for_choice(state);

    std::vector<Proof*> proofs = thread_proofs(state, thread_id);
    if (proofs.empty()) {
        state.store_hold = store_unusable(state);
        return tl::make_unexpected(std::string(kRevokeThreadNone));
    }
    // The grant's own stored route is revoked, whatever route the page named.
    Proof revoked = *proofs.front();
    revoked.status = kStatusRevokePending;
    for (Proof* proof : proofs)
        *proof = revoked;
    const std::optional<std::string> not_durable = not_durable_note(save_thread_file(state));

    const Json route = member_or_null(revoked.context.get(), "route");
    RevocationAnswer answer = TRY(
        ask_revocation(state, log, route, kScopeThisSession, revoked.context.get(), generation, not_durable));
    if (!answer.acknowledged) return std::move(answer.reply);
    for (Proof* proof : thread_proofs(state, thread_id))
        proof->status = kStatusRevoked;
    TRY(save_thread_file(state));
    state.store_hold = store_unusable(state);
    return std::move(answer.reply);
}

} // namespace selka
