#pragma once

// The routing stores: the owner's standing consents, the thread consents and the turn
// ledger, kept in three files of the edition's owner-only route-receipts directory, and
// the in-memory routing state built from them. Every file repeats the routing owner
// binding (which device and which Manor pairing it belongs to); every consent carries a
// digest over that binding; every frozen turn a turn id derived from it.
//
// Loading never fails: a fault in a file holds routing (consent changes and sends)
// instead of failing start-up. The state is changed in memory first and then written;
// a failed write leaves the file as it was and raises the hold.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/managed_state.hpp"
#include "platform/json.hpp"
#include "platform/poisonable_mutex.hpp"
#include "routing/routing_records.hpp"
#include "routing/store_files.hpp"

namespace selka {

inline constexpr std::string_view kConsentStoreHold = "CONSENT_STORE_HOLD";
inline constexpr std::string_view kTurnStoreHold = "TURN_STORE_HOLD";

// A consent choice refused because the Manor's route had moved (kind 0), and confirmed
// ready again by a later state query in the same generation (kind 1).
struct ReconcileHold {
    std::uint64_t generation = 0;
    std::uint8_t kind = 0;
};

struct RoutingState {
    std::string store_dir;
    std::string binding; // the routing owner binding, 64 lower-case hex digits
    // The start-up flag: true from the setup step and passed on by every reload. While
    // it is false the stores stay held: the files are read for what they say, but no
    // consent change or send is taken and nothing is written or renamed.
    bool stores_enabled = true;
    OwnerFile owner;
    ThreadFile threads;
    std::map<std::string, Frozen> turns;                           // by client message id
    std::map<std::string, ClosedOnceAttempt> closed_once_attempts; // by client message id
    std::string session_id;
    std::optional<JsonBox> turn_override;
    bool local_private_override = false;
    std::optional<ReconcileHold> reconcile_hold;
    std::optional<std::string> current_thread_id;
    std::optional<std::uint64_t> pending_generation;
    std::optional<JsonBox> last_manor_state;
    SharedCounter generation_counter = new_shared_counter();
    std::uint64_t applied_generation = 0;
    bool store_hold = false;
    bool owner_store_ok = true;
    bool thread_store_ok = true;
    bool turn_store_ok = true;
};

struct RoutingStores {
    static constexpr std::string_view kManagedName = "ormin_selka::RoutingStores";
    std::shared_ptr<PoisonableMutex<RoutingState>> state;
    SharedCounter generation; // a second handle on state->generation_counter
};

// Who may touch the files while loading. A full load (start-up, a reload for a new
// binding) sets the files of another pairing aside as "<name>.binding-<its binding>"
// and brings this pairing's back; a scratch load, which only checks what is on disk,
// renames nothing.
enum class StoreLoad { Full, Scratch };

// Never fails: problems found while loading stay inside the routing state as holds.
RoutingState load_routing_stores(std::string store_dir, std::string binding, bool stores_enabled,
                                 StoreLoad mode = StoreLoad::Full);

// Rebuilds the state for another binding (a new pairing); nothing for the same one. The
// routing generation moves on by one and the state keeps the shared counter.
void reload_routing_stores(RoutingState& state, const std::string& binding);

// Registers the loaded state behind its own mutex with a second handle on its counter.
RoutingStores make_routing_stores(RoutingState state);

// Whether the file on disk is valid for the state's binding, or absent while memory
// holds no grant. They change nothing.
bool read_owner_file(const RoutingState& state);
bool read_thread_file(const RoutingState& state);

// Write the in-memory record over its file. "CONSENT_STORE_HOLD" when the store may not
// be written, "CONSENT_STORE_HOLD:LOCAL: …" when the write failed; both raise the hold.
tl::expected<void, std::string> save_owner_file(RoutingState& state);
tl::expected<void, std::string> save_thread_file(RoutingState& state);

// All three files equal what the state holds (by JSON value, members in any order,
// numbers by kind).
bool stores_match_disk(const RoutingState& state);
bool store_file_matches(const std::string& store_dir, std::string_view name, const Json& expected,
                        bool absent_answer);

// A proof's consent record is well formed for its scope and its digest is the one this
// binding gives.
bool check_consent_proof(const Json& context, const std::string& binding);

// The stores cannot take a consent change now.
bool store_unusable(const RoutingState& state);

// A held consent state could be settled by retrying the choice against this Manor
// routing state.
bool consent_retry_available(const RoutingState& state, const Json& manor_state);

// The one write of every store file: held ("<hold>") unless the store is usable, its
// directory plain and whatever is at the name a safe store path; a failed write gives
// "<hold>:" and the write error's text. Both raise the hold; the file stays as it was.
tl::expected<void, std::string> save_store_value(RoutingState& state, bool store_ok, std::string_view name,
                                                 const Json& value, std::string_view hold);

// The status is one a proof may carry.
bool is_valid_consent_status(std::string_view status);

// Texts of 1 to 256 characters: ids of messages, threads and leases.
bool is_routing_id(std::string_view text);

} // namespace selka
