#pragma once

// The family store: "family.json" directly in the family root (the hub client's
// application data directory), beside its lock file ".family.lock". The root is held
// under private custody (0700, files 0600, owned by the effective user); the file is one
// envelope {data: the family state, owner: the owner binding}, compact with its members
// in byte order at every level, at most 4 MiB. A file that is damaged, too large, of
// another kind or bound to another owner is refused and left exactly as it is.
//
// Every family operation runs: lock_family_mutex, open_family_store, load_family_state,
// change, save_family_state, drop the store, release the mutex. The lock order is the hub
// session's mutex, the family mutex, ".family.lock".

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "family/family_checks.hpp"
#include "manor_client/custody.hpp"
#include "platform/json.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

inline constexpr std::string_view kFamilyLockName = ".family.lock";
inline constexpr std::string_view kFamilyFileName = "family.json";
inline constexpr std::size_t kFamilyStoreBound = 4'194'304; // 4 MiB
inline constexpr std::chrono::seconds kFamilyLockWait{30};

inline constexpr FamilyCode kFamilyUnsafeRoot = "FAMILY_UNSAFE_ROOT";
inline constexpr FamilyCode kFamilyLock = "FAMILY_LOCK";
inline constexpr FamilyCode kFamilyRootChanged = "FAMILY_ROOT_CHANGED";
inline constexpr FamilyCode kFamilyUnsafeFile = "FAMILY_UNSAFE_FILE";
inline constexpr FamilyCode kFamilyCorrupt = "FAMILY_CORRUPT";
inline constexpr FamilyCode kFamilyOwnerOrSchema = "FAMILY_OWNER_OR_SCHEMA";
inline constexpr FamilyCode kFamilyGeneration = "FAMILY_GENERATION";
inline constexpr FamilyCode kFamilyWrite = "FAMILY_WRITE";
inline constexpr FamilyCode kFamilyEncode = "FAMILY_ENCODE";

// The open store of one operation: the root held under custody and the held lock.
// Dropping it releases the lock and the directory handles.
struct FamilyStore {
    std::string root;
    DirCustody dir;
    CustodyLock lock;
};

// The process-wide family mutex. It guards no value: it keeps one load-change-save cycle
// of this process at a time. A holder that ended by an exception leaves it poisoned.
using FamilyMutex = PoisonableMutex<std::monostate>;
FamilyMutex& family_mutex();

// The held family mutex, or LOCK when an earlier holder left it poisoned.
FamilyResult<FamilyMutex::Guard> lock_family_mutex(FamilyMutex& mutex = family_mutex());

// Opens the root owner-only (missing directories made 0700) and takes ".family.lock",
// waiting up to `lock_wait`. UNSAFE_ROOT, LOCK, ROOT_CHANGED.
FamilyResult<FamilyStore> open_family_store(std::string_view root,
                                            std::chrono::nanoseconds lock_wait = kFamilyLockWait);

// The stored state, whole (members nobody here names included), or the default state
// when there is no file. ROOT_CHANGED, UNSAFE_FILE, CORRUPT, OWNER_OR_SCHEMA.
FamilyResult<Json> load_family_state(const FamilyStore& store, std::string_view owner_text);

// Raises the generation by one and replaces the file atomically; the answer
// {ok: true, data: the state as written}. GENERATION, ROOT_CHANGED, WRITE, ENCODE,
// LIMIT; on any failure but a root that changed after the replacement, the file is as
// it was.
FamilyResult<Json> save_family_state(const FamilyStore& store, std::string_view owner_text, Json state);

// The other edition's "family.json" checked under the source owner and re-bound to the
// destination owner, its generation unchanged. Reads and writes no file. LIMIT (the
// bytes, or the re-bound file, past 4 MiB), CORRUPT, OWNER_OR_SCHEMA, ENCODE.
FamilyResult<std::string> check_family_store_for_migration(std::string_view bytes,
                                                           std::string_view source_owner_text,
                                                           std::string_view destination_owner_text);

} // namespace selka
