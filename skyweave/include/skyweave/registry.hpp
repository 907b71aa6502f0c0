#pragma once

// The registry root and the catalogue. The registry keeps what it knows of the owner's
// modules in one owner-only directory: `registry.lock`, which serialises registry work
// across threads and processes; the receipt journal with its head and identity
// (receipts.hpp); `modules/<id>`, one private state directory per module; and
// `leases/<id>.owner`, one lease file per module, locked by whichever application
// instance drives the module. The shipped catalogue directory is only read: its
// `registry.json` names the modules that may be installed.
//
// Lock order: the module host's mutex, then `registry.lock` (waited for), then a lease
// (tried once).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody.hpp"
#include "skyweave/errors.hpp"
#include "skyweave/module_service.hpp"
#include "skyweave/receipts.hpp"

namespace selka::skyweave {

inline constexpr std::string_view kStatePathInvalid = "STATE_PATH_INVALID";
inline constexpr std::string_view kJournalBusy = "JOURNAL_BUSY";
inline constexpr std::string_view kModuleLeaseMigrationRequired = "MODULE_LEASE_MIGRATION_REQUIRED";
inline constexpr std::string_view kCatalogueInvalid = "CATALOGUE_INVALID";
inline constexpr std::string_view kCatalogueDuplicateId = "CATALOGUE_DUPLICATE_ID";
inline constexpr std::string_view kCatalogueChanged = "CATALOGUE_CHANGED";
inline constexpr std::string_view kModuleOwnedElsewhere = "MODULE_OWNED_ELSEWHERE";
inline constexpr std::string_view kModuleOwnershipInvalid = "MODULE_OWNERSHIP_INVALID";
inline constexpr std::string_view kModuleRecoveryRequired = "MODULE_RECOVERY_REQUIRED";

inline constexpr std::string_view kCatalogueSchema = "SELKA_MODULE_CATALOGUE_V1";
inline constexpr std::string_view kCatalogueFileName = "registry.json";
inline constexpr std::string_view kRegistryLockName = "registry.lock";
inline constexpr std::string_view kModulesDirName = "modules";
inline constexpr std::string_view kLeasesDirName = "leases";
inline constexpr std::string_view kLeaseSuffix = ".owner";

// How long registry work waits for another holder of `registry.lock`.
inline constexpr std::chrono::nanoseconds kRegistryLockWait = std::chrono::seconds{5};
// `modules` is listed whole on every load; more entries than this block the registry.
inline constexpr std::size_t kMaxModulesDirEntries = 4096;

struct CatalogueRow {
    std::string module_id;
    std::string module_version;
    std::string module_sha256; // the seal the module's manifest must carry
};

struct Catalogue {
    std::string schema;
    std::vector<CatalogueRow> modules; // in file order
};

// The guard of registry work: the root's custody and the lock on `registry.lock`.
// Dropping it unlocks.
struct RegistryLock {
    DirCustody root;
    CustodyLock lock;
};

// A held module lease: the exclusive lock on `<root>/leases/<id>.owner`. Dropping it
// releases the lease; the file itself stays (a lease is its lock, not its content).
struct Lease {
    std::string path;
    DirCustody dir; // `<root>/leases`
    CustodyLock lock;
};

// The open registry, one per process, changed only under the module host's mutex.
// Dropping it stops every service it started.
struct ModuleRegistry {
    std::string catalogue_dir;
    std::string root;
    std::string catalogue_sha256; // of `registry.json` as read at open
    // How long each operation on this registry waits for `registry.lock`: the wait given
    // at open (the real one unless a test shortened it).
    std::chrono::nanoseconds lock_wait = kRegistryLockWait;
    std::map<std::string, CatalogueRow> catalogue;
    std::map<std::string, Lease> held_leases; // the modules this registry has started
    // What this registry runs (module_runtime.hpp): a started module is in exactly one of
    // the two and then holds its lease. Declared after the leases, so dropping the
    // registry stops every service before any lease is released.
    std::map<std::string, ServiceRecord> running_services;
    std::map<std::string, std::uint64_t> running_ui_only; // module id -> instance
};

// Opens (creating when missing) the registry root over the catalogue: checks the
// catalogue directory, makes the root, `modules` and `leases`, reads the catalogue and
// loads the journal (creating it on a fresh root), under the registry lock, which is
// released again on every path. `lock_wait` is the registry lock's wait; only tests
// shorten it.
RegistryResult<ModuleRegistry> open_module_registry(std::string_view catalogue_dir, std::string_view root,
                                                    std::chrono::nanoseconds lock_wait = kRegistryLockWait);

// The catalogue rows of `registry.json`'s bytes by module id: JSON_INVALID,
// CATALOGUE_INVALID (shape, schema, a row breaking the id, version or digest rule),
// CATALOGUE_DUPLICATE_ID.
RegistryResult<std::map<std::string, CatalogueRow>> read_catalogue(std::string_view bytes);

// The start of every registry operation, the caller holding the registry lock: the
// root and the catalogue still as at open, then the journal.
RegistryResult<ReceiptJournal> load_registry(const ModuleRegistry& registry);

// `registry.json` still has the digest taken at open; CATALOGUE_CHANGED otherwise.
RegistryResult<void> check_catalogue(const ModuleRegistry& registry);

// Opens the directory in private custody, creating what is missing, and verifies it
// again. STATE_PATH_INVALID.
RegistryResult<DirCustody> ensure_registry_dir(std::string_view path);

// The root reopened in private custody and verified; `code` otherwise.
RegistryResult<void> verify_registry_root(std::string_view root, std::string_view code);

// Takes `registry.lock` in the root, waiting up to `wait` for another holder (in this
// process or another): JOURNAL_BUSY when it is still held then, JOURNAL_INVALID when the
// root or the lock file is refused.
RegistryResult<RegistryLock> lock_registry(std::string_view root,
                                           std::chrono::nanoseconds wait = kRegistryLockWait);

// Lease files once lay directly in `modules`: a name ending in ".owner" (any letter
// case) there must be a private directory (the state directory of a module whose id
// ends so). MODULE_LEASE_MIGRATION_REQUIRED otherwise, for a listing failure and for
// more than kMaxModulesDirEntries entries. Nothing is moved or deleted.
RegistryResult<void> check_legacy_leases(std::string_view modules_dir);

// Takes the module's lease without waiting: MODULE_OWNED_ELSEWHERE when anyone holds it,
// this process included (a nested acquisition), MODULE_UNKNOWN for a bad id,
// MODULE_OWNERSHIP_INVALID when the lease file or its directory is refused. A lease in
// held_leases is taken out and returned when it still verifies, else put back.
RegistryResult<Lease> acquire_module_lease(ModuleRegistry& registry, std::string_view module_id);

// The lease is the one of `<root>/leases/<id>.owner`, its directory still the private
// one it was opened in, and the name still leads to the locked file.
// MODULE_OWNERSHIP_INVALID otherwise.
RegistryResult<void> verify_lease(std::string_view root, std::string_view module_id, const Lease& lease);

// The module's lease is held by this registry and still valid; MODULE_RECOVERY_REQUIRED
// when it holds none.
RegistryResult<void> find_module_lease(const ModuleRegistry& registry, std::string_view module_id);

// The current receipt of an installed module: its catalogue row must exist
// (MODULE_UNKNOWN) and its latest receipt must be unremoved and of the row's version and
// seal (MODULE_NOT_INSTALLED).
RegistryResult<Receipt> find_installed_module(const std::map<std::string, CatalogueRow>& catalogue,
                                              const ReceiptJournal& journal, std::string_view module_id);

} // namespace selka::skyweave
