/*
 * Builds sealed consent records, and later checks or searches them. Both builders fill the members
 * through new_record and pass the result to sealed_proof, which adds the digest and starts the
 * proof as PENDING; the consent operations then move the status while the record stays as sealed.
 * Checking a thread grant derives the thread's binding again and compares it with the record.
 */
#include "routing/consent_records.hpp"
#include "platform/json_full.hpp"

#include "manor_client/digests.hpp"
#include "routing/receipt_lookups.hpp"

namespace selka {
namespace {

constexpr std::string_view kConsentIdPrefix = "consent";
constexpr std::string_view kThreadBindingPrefix = "thread-";
constexpr int kConsentRecordVersion = 1;

std::string_view source_of(std::string_view scope) {
    if (scope == kScopeOnce) return "TURN_OVERRIDE";
    if (scope == kScopeForever) return "OWNER_STORE";
    // Every other scope lands here, an unknown one included.
    return "SESSION_STATE";
}

// The record of the seven members, sealed with its digest over the binding.
Proof sealed_proof(const std::string& binding, Json record) {
    // The right side is evaluated first, so the digest covers the record before this member
    // exists; one taken afterwards would differ.
    record["consent_record_sha256"] =
        json_sha256_hex(Json::object({{"binding", binding}, {"record", record}}));
    return Proof{JsonBox(std::move(record)), std::string(kStatusPending)};
}

Json new_record(const Json& route, std::string_view scope, Json session_generation, Json owner_generation) {
    return Json::object({{"version", kConsentRecordVersion},
                         {"scope", scope},
                         {"source", source_of(scope)},
                         {"route", route},
                         {"session_generation", std::move(session_generation)},
                         {"consent_record_id", random_prefixed_id(kConsentIdPrefix)},
                         {"owner_store_generation", std::move(owner_generation)}});
}

} // namespace

Proof build_consent_proof(const RoutingState& state, const Json& route, std::string_view scope,
                          bool with_owner_generation, std::uint64_t owner_generation) {
    // Null, not 0, marks a record without an owner generation, so the member is present either
    // way.
    Json generation = with_owner_generation ? Json(owner_generation) : Json(nullptr);
    return sealed_proof(state.binding, new_record(route, scope, nullptr, std::move(generation)));
}

std::string current_standing_scope(const RoutingState& state, const Json& route) {
    // Holds are judged before grants: with the applied generation at 4 and the counter at 5, even
    // an ACTIVE grant yields CONSENT_HOLD.
    if (state.store_hold || store_unusable(state) ||
        state.applied_generation != state.generation_counter->load())
        return std::string(kConsentHold);
    if (find_active_owner_grant(state.owner.grants, route) != nullptr) return std::string(kScopeForever);
    return std::string(kScopeNone);
}

std::string derive_thread_binding(const std::string& binding, const std::string& thread_id) {
    // Hashing an array keeps the two parts distinct: "ab" with "c" and "a" with "bc" would join to
    // the same text, but they are different arrays.
    return std::string(kThreadBindingPrefix) + json_sha256_hex(Json::array({binding, thread_id}));
}

Proof build_thread_consent_proof(const std::string& binding, const Json& route,
                                 const std::string& thread_id) {
    return sealed_proof(
        binding, new_record(route, kScopeThisSession, derive_thread_binding(binding, thread_id), nullptr));
}

bool check_thread_grant(const std::string& binding, const ThreadGrant& grant) {
    if (!is_routing_id(grant.thread_id)) return false;
    const Json& context = grant.proof.context.get();
    if (!check_consent_proof(context, binding)) return false;
    if (!member_is_text(context, "scope", kScopeThisSession)) return false;
    // The thread id is kept beside the record, outside its digest, so the value is derived afresh;
    // a record moved to another thread's grant fails here.
    if (!member_equals(context, "session_generation", derive_thread_binding(binding, grant.thread_id)))
        return false;
    return is_valid_consent_status(grant.proof.status);
}

std::optional<JsonBox> thread_grant_context(const std::vector<ThreadGrant>& grants,
                                            std::string_view thread_id, const Json& route) {
    for (const ThreadGrant& grant : grants) {
        if (grant.thread_id != thread_id || grant.proof.status != kStatusActive) continue;
        if (member_equals(grant.proof.context.get(), "route", route)) return grant.proof.context;
    }
    return std::nullopt;
}

} // namespace selka
