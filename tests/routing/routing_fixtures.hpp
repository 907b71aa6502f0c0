/*
 * Builds the records the routing stores keep in memory and writes store files for tests to load.
 * Most builders take a binding, a hash of device and Manor ids, and a test passes the same one to
 * the records, to the file around them and to the load. Proofs come from the application's own
 * builders and are adjusted afterwards, and turns reach JSON through its serializers. frozen_turn
 * and closed_attempt hash the same payload text, so one client message id gives one digest in
 * both.
 */
#pragma once

// Routing store fixtures: bindings, routes, consent proofs and frozen turns made the way
// the application makes them, and store files planted from them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody_fixtures.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "routing/consent_records.hpp"
#include "routing/routing_records.hpp"
#include "routing/routing_stores.hpp"
#include "routing/turn_ledger.hpp"

namespace selka::test {

namespace fs = std::filesystem;

// Hashing a JSON array keeps the two ids apart: "ab" with "c" and "a" with "bc" give different
// bindings, which plain joining would not. The order counts, device first.
inline std::string binding_of(std::string_view device_id, std::string_view manor_id) {
    return json_sha256_hex(Json::array({device_id, manor_id}));
}

inline const std::string& binding_a() {
    static const std::string binding = binding_of("dev-a", "manor-a");
    return binding;
}

// Shares "dev-a" with binding_a and differs in the Manor, so going from one to the other is the
// same device paired elsewhere.
inline const std::string& binding_b() {
    static const std::string binding = binding_of("dev-a", "manor-b");
    return binding;
}

inline Json route(std::string_view generation = "g1") {
    return Json::object(
        {{"brain", "QIM"}, {"provider", "local"}, {"model_id", "qim-7"}, {"route_generation", generation}});
}

// A state that only names its binding, for the record builders that read it.
inline RoutingState state_for(const std::string& binding) {
    RoutingState state;
    state.binding = binding;
    return state;
}

inline Proof forever_proof(const std::string& binding, std::string_view status = kStatusActive,
                           std::string_view route_generation = "g1", std::uint64_t owner_generation = 1) {
    Proof proof = build_consent_proof(state_for(binding), route(route_generation), kScopeForever, true,
                                      owner_generation);
    // Set after the build because the builder takes no status; this is how a test gets a grant
    // that is not active.
    proof.status = status;
    return proof;
}

inline Proof once_proof(const std::string& binding) {
    return build_consent_proof(state_for(binding), route(), kScopeOnce, false, 0);
}

inline ThreadGrant thread_grant(const std::string& binding, std::string_view thread_id,
                                std::string_view status = kStatusActive) {
    Proof proof = build_thread_consent_proof(binding, route(), std::string(thread_id));
    proof.status = status;
    return ThreadGrant{std::string(thread_id), std::move(proof)};
}

inline Frozen frozen_turn(const std::string& binding, std::string_view client_message_id,
                          std::string_view thread_id = "thread-1") {
    Frozen turn;
    turn.client_message_id = client_message_id;
    // The id depends on binding and client message id alone, so the same pair gives the same turn
    // id even with another thread_id.
    turn.turn_id = derive_turn_id(binding, turn.client_message_id);
    turn.thread_id = thread_id;
    turn.payload_sha256 = wire_sha256_hex("payload of " + std::string(client_message_id));
    // Borrows the context of a Once proof; the proof itself is dropped.
    turn.context = once_proof(binding).context;
    turn.expected_lease_id = JsonBox(Json("lease-1"));
    return turn;
}

inline ClosedOnceAttempt closed_attempt(std::string_view client_message_id,
                                        std::string_view thread_id = "thread-1") {
    return ClosedOnceAttempt{std::string(client_message_id), std::string(thread_id),
                             wire_sha256_hex("payload of " + std::string(client_message_id))};
}

inline OwnerFile owner_file(const std::string& binding, std::vector<Proof> grants,
                            std::uint64_t generation = 1) {
    return OwnerFile{std::string(kOwnerConsentSchema), binding, generation, std::move(grants)};
}

inline ThreadFile thread_file(const std::string& binding, std::vector<ThreadGrant> grants) {
    return ThreadFile{std::string(kThreadConsentSchema), binding, std::move(grants)};
}

// Returns the file as plain JSON, so a test can alter a member before planting it. Turns and
// closed attempts keep the order given.
inline Json turn_file_json(const std::string& binding, const std::vector<Frozen>& turns,
                           const std::vector<ClosedOnceAttempt>& closed = {}) {
    Json turn_values = Json::array();
    for (const Frozen& turn : turns)
        turn_values.push_back(serialize_frozen(turn));
    Json closed_values = Json::array();
    for (const ClosedOnceAttempt& attempt : closed)
        closed_values.push_back(serialize_closed_once_attempt(attempt));
    return Json::object({{"binding", binding},
                         {"closed_once_attempts", std::move(closed_values)},
                         {"schema", kRoutingTurnsSchema},
                         {"turns", std::move(turn_values)}});
}

inline void plant(const fs::path& dir, std::string_view name, const Json& value) {
    write_file(dir / std::string(name), write_sorted_compact(value));
}

// Takes raw text, so it can plant content that is not valid JSON, and a mode other than the
// owner-only 0600.
inline void plant_text(const fs::path& dir, std::string_view name, std::string_view text,
                       mode_t mode = 0600) {
    write_file(dir / std::string(name), text, mode);
}

inline std::string aside_name(std::string_view name, const std::string& binding) {
    return std::string(name) + ".binding-" + binding;
}

} // namespace selka::test
