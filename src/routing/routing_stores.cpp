/*
 * Builds the in-memory routing state from the three store files, checks what it reads before
 * keeping it, and writes the consent files back. A load may first swap files between pairings by
 * renaming, then parses each file strictly and validates it against the state's binding. A fault
 * is not returned to the caller: it clears that store's own flag and raises the shared store_hold,
 * which the save and retry functions consult later. Saves serialize the whole record from memory
 * and pass through one guarded write. Nothing here locks the mutex that make_routing_stores puts
 * around the state, so a caller needs exclusive use of the state it passes in.
 */
#include "routing/routing_stores.hpp"

#include <filesystem>
#include <functional>
#include <utility>

#include "manor_client/digests.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "routing/consent_records.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/turn_ledger.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionIdPrefix = "session";
// A file of another pairing waits beside the store as "<name>.binding-<its binding>".
constexpr std::string_view kAsideInfix = ".binding-";
constexpr std::size_t kBindingHexDigits = 64;
constexpr std::size_t kSha256HexDigits = 64;
// Counted in characters by is_routing_id, not in bytes.
constexpr std::size_t kLongestRoutingId = 256;

// The unexpected value converts to an expected of any value type, so readers with different
// results share this one helper.
tl::unexpected<std::string> refuse(std::string reason) {
    return tl::make_unexpected(std::move(reason));
}

fs::path store_path(const std::string& dir, std::string_view name) {
    return fs::path(dir) / std::string(name);
}

// For the turn ledger this gives "routing_turns_v1.json.binding-" followed by the binding. The
// binding goes in unchecked, so settle_pairing tests the form of a foreign one first.
std::string aside_name(std::string_view name, const std::string& binding) {
    return std::string(name).append(kAsideInfix).append(binding);
}

// The parsed file; nothing when it is absent; a reason when it is a fault: a name that
// cannot be examined, is no safe store path, cannot be read under the store file rules,
// or does not hold exactly one JSON text (a repeated member included).
tl::expected<std::optional<Json>, std::string> read_store_json(const std::string& dir,
                                                               std::string_view name) {
    const fs::path path = store_path(dir, name);
    // Absence is settled before anything is opened, because callers treat a missing file as an
    // empty store but any failed read as a fault.
    switch (examine_store_entry(path)) {
    case StoreEntry::Absent:
        return std::optional<Json>();
    case StoreEntry::Unexaminable:
        return refuse("the name cannot be examined");
    case StoreEntry::Present:
        break;
    }
    if (!is_safe_store_path(path)) return refuse("not a safe store path");
    std::string text = TRY(read_store_file(dir, name));
    auto value = read_json(text);
    if (!value) return refuse(value.error().message);
    return std::optional<Json>(std::move(*value));
}

// The member pointer picks which store's flag goes down; the other two stores keep theirs, while
// the hold is shared by all three.
void fault(RoutingState& state, bool RoutingState::*store_ok) {
    state.store_hold = true;
    state.*store_ok = false;
}

// A proof with a correct digest but another scope is still refused, so a one-time or session
// consent cannot become a standing one by being placed in this file.
bool check_owner_grant(const Proof& grant, const std::string& binding) {
    const Json& context = grant.context.get();
    return check_consent_proof(context, binding) && member_is_text(context, "scope", kScopeForever) &&
           is_valid_consent_status(grant.status);
}

// All or nothing: one bad grant refuses the whole file, unlike the turn ledger, which keeps its
// sound leading entries.
RecordRead<OwnerFile> owner_file_for(const Json& value, const std::string& binding) {
    OwnerFile file = TRY(deserialize_owner_file(value));
    if (file.schema != kOwnerConsentSchema) return refuse("schema");
    if (file.binding != binding) return refuse("binding of another pairing");
    for (const Proof& grant : file.grants)
        if (!check_owner_grant(grant, binding)) return refuse("grant");
    return file;
}

// Nothing inside when the file belongs to another pairing: the thread store then stays
// empty without a hold.
RecordRead<std::optional<ThreadFile>> thread_file_for(const Json& value, const std::string& binding) {
    ThreadFile file = TRY(deserialize_thread_file(value));
    // The schema is tested before the binding, so an unknown schema is a fault even in another
    // pairing's file. The grants of such a file are not examined, since their digests belong to a
    // different binding.
    if (file.schema != kThreadConsentSchema) return refuse("schema");
    if (file.binding != binding) return std::optional<ThreadFile>();
    for (const ThreadGrant& grant : file.grants)
        if (!check_thread_grant(binding, grant)) return refuse("grant");
    return std::optional<ThreadFile>(std::move(file));
}

// Checks the file's header members; the entries are left to ledger_of, which can keep part of
// them.
RecordRead<TurnFile> turn_file_for(const Json& value, const std::string& binding) {
    TurnFile file = TRY(deserialize_turn_file(value));
    if (file.binding != binding) return refuse("binding of another pairing");
    if (file.schema != kRoutingTurnsSchema) return refuse("schema");
    return file;
}

bool is_lease_id(const std::optional<JsonBox>& lease) {
    // A missing member and a JSON null both pass here; the difference between them is kept in the
    // record itself.
    if (!lease || lease->is_null()) return true;
    const Json& value = lease->get();
    return value.is_string() && is_routing_id(value.get_ref<const std::string&>());
}

// The turn id is derived again from the binding and the message id and must equal the stored one,
// so an entry copied from another pairing or given a different message id fails.
bool frozen_turn_sound(const Frozen& turn, const std::string& binding) {
    return is_routing_id(turn.client_message_id) && is_routing_id(turn.thread_id) &&
           turn.turn_id == derive_turn_id(binding, turn.client_message_id) &&
           is_lower_hex(turn.payload_sha256, kSha256HexDigits) &&
           check_consent_proof(turn.context.get(), binding) && is_lease_id(turn.expected_lease_id);
}

// A closed attempt carries no digest or derived id, so its form is all that can be tested.
bool closed_attempt_sound(const ClosedOnceAttempt& attempt) {
    return is_routing_id(attempt.client_message_id) && is_routing_id(attempt.thread_id) &&
           is_lower_hex(attempt.payload_sha256, kSha256HexDigits);
}

// What a turn file gives, in file order up to its first fault: a bad closed attempt
// drops the attempts after it (the frozen turns are still read); a bad frozen turn
// drops the rest of the file. `whole` tells whether nothing was dropped.
struct Ledger {
    std::map<std::string, Frozen> turns;
    std::map<std::string, ClosedOnceAttempt> closed_once_attempts;
    bool whole = true;
};

// Closed attempts go first because a frozen turn whose message id is already closed counts as a
// fault. With closed attempts [A, bad, C] and turns [T1, one under id A, T3], the result keeps A
// and T1, drops the rest and sets whole to false. A repeated id within either list is a fault too.
Ledger ledger_of(TurnFile file, const std::string& binding) {
    Ledger ledger;
    for (ClosedOnceAttempt& attempt : file.closed_once_attempts) {
        if (!closed_attempt_sound(attempt) ||
            ledger.closed_once_attempts.contains(attempt.client_message_id)) {
            ledger.whole = false;
            break;
        }
        // The key is copied out first because the record that holds it is moved in the next
        // statement.
        std::string key = attempt.client_message_id;
        ledger.closed_once_attempts.emplace(std::move(key), std::move(attempt));
    }
    for (Frozen& turn : file.turns) {
        const std::string& key = turn.client_message_id;
        if (!frozen_turn_sound(turn, binding) || ledger.closed_once_attempts.contains(key) ||
            ledger.turns.contains(key)) {
            ledger.whole = false;
            break;
        }
        // key refers into turn, which is about to be moved, so the map gets its own copy.
        std::string owned_key = key;
        ledger.turns.emplace(std::move(owned_key), std::move(turn));
    }
    return ledger;
}

// The binding a well-formed store file names, sound under that binding; nothing for a
// file that is damaged (such a file is never moved).
using BindingOfStore = std::function<std::optional<std::string>(const Json&)>;

std::optional<std::string> owner_file_binding(const Json& value) {
    auto file = deserialize_owner_file(value);
    // Passing the file's own binding makes the binding comparison hold trivially; what remains
    // tested is the schema and each grant's digest under that binding.
    if (!file || !owner_file_for(value, file->binding)) return std::nullopt;
    return file->binding;
}

std::optional<std::string> thread_file_binding(const Json& value) {
    auto file = deserialize_thread_file(value);
    if (!file) return std::nullopt;
    auto sound = thread_file_for(value, file->binding);
    if (!sound || !*sound) return std::nullopt;
    return file->binding;
}

std::optional<std::string> turn_file_binding(const Json& value) {
    auto file = deserialize_turn_file(value);
    if (!file || file->schema != kRoutingTurnsSchema) return std::nullopt;
    // Copied before the file is moved into ledger_of, which needs it and which leaves the record
    // emptied.
    std::string binding = file->binding;
    // A ledger with even one dropped entry stays where it is, so its damage is reported by the
    // load instead of being filed away.
    if (!ledger_of(std::move(*file), binding).whole) return std::nullopt;
    return binding;
}

// A new pairing replaces the routing state, and pairing back must find its consents and
// ledger again (a frozen turn must never become new). So a sound file of another
// pairing is set aside under its binding, and this pairing's aside copy is brought back
// when the name is free. Renames never replace: a taken name leaves the file where it
// is, to be held by the load. A kill between the two renames is mended by the next load.
void settle_pairing(const std::string& dir, std::string_view name, const std::string& binding,
                    const BindingOfStore& binding_of) {
    auto current = read_store_json(dir, name);
    if (current && *current) {
        // Example: the store name holds pairing A's file while B is loading. A's file moves to the
        // name ending in A's binding, and the second half of this function then brings B's copy,
        // if there is one, to the free name.
        auto theirs = binding_of(**current);
        // The binding becomes part of a file name, so only the digest's own form is used.
        if (theirs && *theirs != binding && is_lower_hex(*theirs, kBindingHexDigits))
            rename_store_file_no_replace(fs::path(dir), name, aside_name(name, *theirs));
    }
    // Looks at the disk again instead of relying on the rename above, which may have been skipped
    // or refused. A name that cannot be examined also ends here, since it is not known to be free.
    if (examine_store_entry(store_path(dir, name)) != StoreEntry::Absent) return;
    const std::string aside = aside_name(name, binding);
    if (is_safe_store_path(store_path(dir, aside))) rename_store_file_no_replace(fs::path(dir), aside, name);
}

void load_owner_file(RoutingState& state, bool may_rename) {
    if (may_rename) settle_pairing(state.store_dir, kOwnerFileName, state.binding, owner_file_binding);
    auto value = read_store_json(state.store_dir, kOwnerFileName);
    if (!value) return fault(state, &RoutingState::owner_store_ok);
    // An absent file is no fault: the empty record prepared by load_routing_stores stays in place.
    if (!*value) return;
    auto owner = owner_file_for(**value, state.binding);
    if (!owner) return fault(state, &RoutingState::owner_store_ok);
    state.owner = std::move(*owner);
    // This raises the hold but leaves owner_store_ok true, so the grants stay in memory and
    // save_owner_file can still write the record once they change.
    if (has_unsettled_grant(state.owner.grants, {})) state.store_hold = true;
}

void load_thread_file(RoutingState& state, bool may_rename) {
    if (may_rename) settle_pairing(state.store_dir, kThreadFileName, state.binding, thread_file_binding);
    auto value = read_store_json(state.store_dir, kThreadFileName);
    if (!value) return fault(state, &RoutingState::thread_store_ok);
    if (!*value) return;
    auto threads = thread_file_for(**value, state.binding);
    if (!threads) return fault(state, &RoutingState::thread_store_ok);
    if (!*threads) return;
    state.threads = std::move(**threads);
    if (has_unsettled_grant({}, state.threads.grants)) state.store_hold = true;
}

void load_turn_file(RoutingState& state, bool may_rename) {
    if (may_rename) settle_pairing(state.store_dir, kTurnFileName, state.binding, turn_file_binding);
    auto value = read_store_json(state.store_dir, kTurnFileName);
    if (!value) return fault(state, &RoutingState::turn_store_ok);
    if (!*value) return;
    auto file = turn_file_for(**value, state.binding);
    if (!file) return fault(state, &RoutingState::turn_store_ok);
    Ledger ledger = ledger_of(std::move(*file), state.binding);
    // The sound entries are kept even when the ledger is not whole, so message ids already frozen
    // or closed remain known while the store is held.
    state.turns = std::move(ledger.turns);
    state.closed_once_attempts = std::move(ledger.closed_once_attempts);
    // Called after the maps are filled; it marks the store as faulty without clearing them.
    if (!ledger.whole) fault(state, &RoutingState::turn_store_ok);
}

} // namespace

bool is_routing_id(std::string_view text) {
    // An empty text is refused, as is one for which no count can be given. Because characters are
    // counted, 256 two-byte letters (512 bytes) still pass.
    auto characters = utf8_scalar_count(text);
    return characters && *characters >= 1 && *characters <= kLongestRoutingId;
}

bool is_valid_consent_status(std::string_view status) {
    // The match is exact, so "active" in lower case is refused.
    return status == kStatusActive || status == kStatusPending || status == kStatusRevoked ||
           status == kStatusRevokePending;
}

RoutingState load_routing_stores(std::string store_dir, std::string binding, bool stores_enabled,
                                 StoreLoad mode) {
    RoutingState state;
    state.store_dir = std::move(store_dir);
    state.binding = std::move(binding);
    state.stores_enabled = stores_enabled;
    // The binding is read from the state because the parameter was moved from above. These empty
    // records already carry the right schema and binding, so a first save writes a complete file.
    state.owner = OwnerFile{std::string(kOwnerConsentSchema), state.binding, 0, {}};
    state.threads = ThreadFile{std::string(kThreadConsentSchema), state.binding, {}};
    state.session_id = random_prefixed_id(kSessionIdPrefix);

    // When the directory is not a plain one, no file in it is read or renamed and all three stores
    // start out held.
    const bool plain = is_plain_directory(state.store_dir);
    state.owner_store_ok = state.thread_store_ok = state.turn_store_ok = plain;
    state.store_hold = !plain;
    if (plain) {
        // Both conditions are needed: a disabled start or a scratch load reads the files exactly
        // where they lie.
        const bool may_rename = stores_enabled && mode == StoreLoad::Full;
        load_owner_file(state, may_rename);
        load_thread_file(state, may_rename);
        load_turn_file(state, may_rename);
    }
    // The contents read above stay in the state, but with all three flags down save_owner_file and
    // save_thread_file refuse and store_unusable answers true.
    if (!stores_enabled) {
        state.store_hold = true;
        state.owner_store_ok = state.thread_store_ok = state.turn_store_ok = false;
    }
    return state;
}

void reload_routing_stores(RoutingState& state, const std::string& binding) {
    if (binding == state.binding) return;
    // The handle is kept because the RoutingStores object shares this counter. The fresh state
    // comes with a counter of its own, and leaving that in place would cut the two apart.
    SharedCounter counter = state.generation_counter;
    // Moves on before the files are read, so from here the old state's applied_generation no
    // longer equals the counter. Going from 4 to 5, the fresh state ends with 5 as its applied
    // generation.
    counter->fetch_add(1);
    RoutingState fresh = load_routing_stores(state.store_dir, binding, state.stores_enabled);
    fresh.generation_counter = std::move(counter);
    fresh.applied_generation = fresh.generation_counter->load();
    // Replaces everything, not just the records: the session id is new, and overrides, the current
    // thread and any reconcile hold go back to their defaults.
    state = std::move(fresh);
}

RoutingStores make_routing_stores(RoutingState state) {
    // Taken before the state is moved into the mutex, after which its members could no longer be
    // read here.
    SharedCounter generation = state.generation_counter;
    return RoutingStores{std::make_shared<PoisonableMutex<RoutingState>>(std::move(state)),
                         std::move(generation)};
}

bool read_owner_file(const RoutingState& state) {
    if (!is_plain_directory(state.store_dir)) return false;
    auto value = read_store_json(state.store_dir, kOwnerFileName);
    if (!value) return false;
    // A missing file agrees with memory only while there is no grant to lose; with grants in
    // memory it means the file has vanished.
    if (!*value) return state.owner.grants.empty();
    return owner_file_for(**value, state.binding).has_value();
}

bool read_thread_file(const RoutingState& state) {
    if (!is_plain_directory(state.store_dir)) return false;
    auto value = read_store_json(state.store_dir, kThreadFileName);
    if (!value) return false;
    if (!*value) return state.threads.grants.empty();
    auto threads = thread_file_for(**value, state.binding);
    // Another pairing's file gives an expected holding an empty optional. Loading accepts that
    // quietly, but here it answers false, since the file is not valid for this binding.
    return threads && threads->has_value();
}

tl::expected<void, std::string> save_store_value(RoutingState& state, bool store_ok, std::string_view name,
                                                 const Json& value, std::string_view hold) {
    const fs::path path = store_path(state.store_dir, name);
    // The directory and the name are examined at each save, because the disk may have changed
    // since the load. An absent name passes, which lets the first save create the file.
    const bool writable = store_ok && is_plain_directory(state.store_dir) &&
                          (examine_store_entry(path) != StoreEntry::Present || is_safe_store_path(path));
    if (!writable) {
        state.store_hold = true;
        return refuse(std::string(hold));
    }
    auto written = write_json_file_atomic(path, value);
    if (!written) {
        // The store's own flag stays up after a failed write, so a later save may try again. The
        // change in memory is not undone here, and a successful save does not lower the hold.
        state.store_hold = true;
        return refuse(std::string(hold) + ":" + written.error().display());
    }
    return {};
}

tl::expected<void, std::string> save_owner_file(RoutingState& state) {
    return save_store_value(state, state.owner_store_ok, kOwnerFileName, serialize_owner_file(state.owner),
                            kConsentStoreHold);
}

tl::expected<void, std::string> save_thread_file(RoutingState& state) {
    return save_store_value(state, state.thread_store_ok, kThreadFileName,
                            serialize_thread_file(state.threads), kConsentStoreHold);
}

// An unreadable file never matches, whatever absent_answer says; that answer applies solely to a
// file that is not there.
bool store_file_matches(const std::string& store_dir, std::string_view name, const Json& expected,
                        bool absent_answer) {
    auto value = read_store_json(store_dir, name);
    if (!value) return false;
    if (!*value) return absent_answer;
    return json_equal(**value, expected);
}

bool stores_match_disk(const RoutingState& state) {
    if (!is_plain_directory(state.store_dir)) return false;
    if (!store_file_matches(state.store_dir, kOwnerFileName, serialize_owner_file(state.owner),
                            state.owner.grants.empty()))
        return false;
    if (!store_file_matches(state.store_dir, kThreadFileName, serialize_thread_file(state.threads),
                            state.threads.grants.empty()))
        return false;
    // The ledger file may be missing only when both maps are empty, because closed attempts are
    // stored in it as well.
    return store_file_matches(state.store_dir, kTurnFileName, turn_file_value(state),
                              state.turns.empty() && state.closed_once_attempts.empty());
}

bool check_consent_proof(const Json& context, const std::string& binding) {
    if (!validate_against_schema("decisionContext", context)) return false;
    const std::string* scope = string_member(context, "scope");
    if (scope == nullptr) return false;
    const Json& session_generation = member_or_null(context, "session_generation");
    const Json& owner_generation = member_or_null(context, "owner_store_generation");
    // Each scope fixes which generation members may be set: a session consent needs a session id
    // and no owner generation, a standing one an owner generation and no session, and a one-time
    // one neither. A value that does not belong to the scope refuses the proof.
    if (*scope == kScopeThisSession) {
        if (!session_generation.is_string() ||
            !is_routing_id(session_generation.get_ref<const std::string&>()))
            return false;
        if (!owner_generation.is_null()) return false;
    } else if (*scope == kScopeForever) {
        if (!non_negative_integer(owner_generation) || !session_generation.is_null()) return false;
    } else if (*scope == kScopeOnce) {
        if (!session_generation.is_null() || !owner_generation.is_null()) return false;
    } else {
        // Any scope other than the three above is refused here.
        return false;
    }

    if (!context.is_object()) return false;
    const Json* claimed = find_member(context, "consent_record_sha256");
    if (claimed == nullptr || !claimed->is_string()) return false;
    // The digest cannot cover itself, so it is removed from a copy and the caller's record stays
    // whole. The hash takes in the binding beside the record, so the same consent gives a
    // different digest under another pairing.
    Json record = context;
    record.erase("consent_record_sha256");
    return claimed->get_ref<const std::string&>() ==
           json_sha256_hex(Json::object({{"binding", binding}, {"record", std::move(record)}}));
}

// Does not look at store_hold: a hold left by a failed write can still be retried, while a faulty
// file, a changed directory or an unsettled grant cannot.
bool store_unusable(const RoutingState& state) {
    return !state.owner_store_ok || !state.turn_store_ok || !is_plain_directory(state.store_dir) ||
           !state.thread_store_ok || has_unsettled_grant(state.owner.grants, state.threads.grants);
}

bool consent_retry_available(const RoutingState& state, const Json& manor_state) {
    if (!state.store_hold) return false;
    if (store_unusable(state)) return false;
    // The counter has moved on without this state catching up, so a retry would act on an outdated
    // generation.
    if (state.generation_counter->load() != state.applied_generation) return false;
    const Json& verified = member_or_null(manor_state, "model_id_verified");
    if (!verified.is_boolean() || !verified.get<bool>()) return false;
    if (!member_is_text(manor_state, "guard_state", "LIVE")) return false;
    const Json& lease = member_or_null(manor_state, "lease");
    if (member_is_text(lease, "state", "HOLD") || member_is_text(lease, "state", "STOPPED")) return false;
    // Left to the end because it reads and parses all three files. It confirms that memory and
    // disk agree, which may not be so after a failed save.
    return stores_match_disk(state);
}

} // namespace selka
