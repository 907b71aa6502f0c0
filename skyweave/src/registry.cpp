/*
 * Opens a module registry directory, ties it to one exact catalogue and hands out the per-module
 * leases. Opening ensures the directories, takes the registry lock, parses the catalogue and
 * records its SHA-256, then loads the receipt journal. Every later load_registry hashes the
 * catalogue again and compares it with that digest, so an opened registry stops working once its
 * catalogue changes. A lease is a locked file in the leases directory, and it is verified against
 * root, module id and file identity whenever it is taken or looked up.
 */
#include "skyweave/registry.hpp"

#include <fcntl.h>

#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/module_files.hpp"
#include "skyweave/record_reader.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

// A lease is tried once: a module driven by another holder is refused at once.
constexpr std::chrono::nanoseconds kLeaseWait{0};

std::string catalogue_path(std::string_view catalogue_dir) {
    return join_path(catalogue_dir, kCatalogueFileName);
}

// Only the shape is settled here: three text fields and no others. Whether the id, version and
// digest are well formed is decided in read_catalogue.
RegistryResult<CatalogueRow> read_catalogue_row(const Json& value) {
    RecordReader reader(value, kCatalogueInvalid);
    CatalogueRow row;
    row.module_id = TRY(reader.text("module_id"));
    row.module_version = TRY(reader.text("module_version"));
    row.module_sha256 = TRY(reader.text("module_sha256"));
    TRY(reader.finish());
    return row;
}

RegistryResult<Catalogue> read_catalogue_record(const Json& value) {
    RecordReader reader(value, kCatalogueInvalid);
    Catalogue catalogue;
    catalogue.schema = TRY(reader.text("schema"));
    const Json* modules = TRY(reader.value("modules"));
    // Both known fields have been asked for by now, so any third key at the top level refuses the
    // catalogue before its rows are read.
    TRY(reader.finish());
    if (!modules->is_array()) return registry_failure(kCatalogueInvalid);
    for (const Json& row : *modules)
        catalogue.modules.push_back(TRY(read_catalogue_row(row)));
    return catalogue;
}

// The path's components without empty ones, so that "a//b/" and "a/b" compare equal.
std::vector<std::string_view> path_components(std::string_view path) {
    // The components are views into `path`, so the text passed in must outlive the returned
    // vector.
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= path.size();) {
        // The min turns "no more slashes" into the end of the text. For "a//b", start 0 gives "a",
        // start 2 gives an empty run that is skipped, start 3 gives "b" with end 4, and start 5
        // ends the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// A name in `modules` that a lease file once had: it must be a private directory now.
bool is_private_directory_entry(const DirCustody& modules, std::string_view name) {
    auto info = read_name_information(modules.fd(), name);
    if (!info || !info->is_directory()) return false; // a link is never a directory here
    auto entry = open_custody_dir(join_path(modules.path, name), false, CustodyMode::Private);
    return entry && verify_custody_dir(*entry);
}

// A lease file that was deleted and created again under the same name fails the last test: the
// held lock belongs to the old file, and another holder could lock the new one.
RegistryResult<void> check_lease_file(const Lease& lease, std::string_view name) {
    if (!verify_custody_dir(lease.dir)) return registry_failure(kModuleOwnershipInvalid);
    auto exists = custody_file_exists(lease.dir, name);
    if (!exists || !*exists) return registry_failure(kModuleOwnershipInvalid);
    // The lock excludes others only while the name still leads to the locked file.
    auto locked = read_file_information(lease.lock.file.get());
    auto named = read_name_information(lease.dir.fd(), name);
    if (!locked || !named || !named->same_file(*locked)) return registry_failure(kModuleOwnershipInvalid);
    return {};
}

// The registry steps of an open that run under the lock.
RegistryResult<ModuleRegistry> open_locked(std::string_view catalogue_dir, std::string_view root,
                                           std::chrono::nanoseconds lock_wait) {
    // Old lease files are looked for before the leases directory is ensured, so a root that still
    // needs migration is refused without gaining that directory.
    TRY(check_legacy_leases(join_path(root, kModulesDirName)));
    TRY(ensure_registry_dir(join_path(root, kLeasesDirName)));
    const std::string bytes = TRY(read_bounded_file(catalogue_path(catalogue_dir)));
    ModuleRegistry registry;
    registry.catalogue_dir = std::string(catalogue_dir);
    registry.root = std::string(root);
    registry.lock_wait = lock_wait;
    registry.catalogue = TRY(read_catalogue(bytes));
    // The digest is taken from the same bytes that were parsed, so rows and digest describe one
    // read. load_registry reads the file a second time, and a change between the two reads ends
    // the open with kCatalogueChanged.
    registry.catalogue_sha256 = sha256_hex(bytes);
    TRY(load_registry(registry)); // on a fresh root this creates the journal's files
    return registry;
}

} // namespace

// The schema is compared before any row is judged, and the first bad row refuses the whole
// catalogue, so callers get either all rows or none.
RegistryResult<std::map<std::string, CatalogueRow>> read_catalogue(std::string_view bytes) {
    const Json value = TRY(parse_json_value(bytes));
    const Catalogue catalogue = TRY(read_catalogue_record(value));
    if (catalogue.schema != kCatalogueSchema) return registry_failure(kCatalogueInvalid);
    std::map<std::string, CatalogueRow> rows;
    for (const CatalogueRow& row : catalogue.modules) {
        if (!is_valid_module_id(row.module_id) || !is_valid_module_version(row.module_version) ||
            !is_digest_text(row.module_sha256))
            return registry_failure(kCatalogueInvalid);
        // emplace reports false when the id is already there. A repeated id is refused even if
        // both rows are identical, instead of the first one quietly winning.
        if (!rows.emplace(row.module_id, row).second) return registry_failure(kCatalogueDuplicateId);
    }
    return rows;
}

RegistryResult<ModuleRegistry> open_module_registry(std::string_view catalogue_dir, std::string_view root,
                                                    std::chrono::nanoseconds lock_wait) {
    TRY(check_module_source_path(catalogue_dir));
    // The root and the modules directory are ensured before the lock, because lock_registry and
    // check_legacy_leases open them with the flag false, where ensure_registry_dir passes true.
    TRY(ensure_registry_dir(root));
    TRY(ensure_registry_dir(join_path(root, kModulesDirName)));
    // Held until the end of this call, whichever way it ends.
    const RegistryLock lock = TRY(lock_registry(root, lock_wait));
    return open_locked(catalogue_dir, root, lock_wait);
}

// The registry lock must already be held: open_module_registry and module_status_views both take
// it before they get here.
RegistryResult<ReceiptJournal> load_registry(const ModuleRegistry& registry) {
    TRY(check_legacy_leases(join_path(registry.root, kModulesDirName)));
    TRY(check_catalogue(registry));
    // An identity vouches for a journal; one standing alone means the journal was lost.
    const bool has_identity =
        read_name_information(AT_FDCWD, join_path(registry.root, kIdentityFileName)).has_value();
    const bool has_journal =
        read_name_information(AT_FDCWD, join_path(registry.root, kJournalFileName)).has_value();
    // With neither file the root is fresh and loading goes on. A journal without an identity is
    // also passed on, for load_receipt_journal to judge.
    if (has_identity && !has_journal) return registry_failure(kJournalInvalid);
    return load_receipt_journal(registry.root, registry.catalogue_sha256);
}

RegistryResult<void> check_catalogue(const ModuleRegistry& registry) {
    const std::string bytes = TRY(read_bounded_file(catalogue_path(registry.catalogue_dir)));
    // The comparison covers raw bytes, so even a change of whitespace in the catalogue counts as a
    // change.
    if (sha256_hex(bytes) != registry.catalogue_sha256) return registry_failure(kCatalogueChanged);
    return {};
}

RegistryResult<DirCustody> ensure_registry_dir(std::string_view path) {
    auto custody = open_custody_dir(path, true, CustodyMode::Private);
    if (!custody || !verify_custody_dir(*custody)) return registry_failure(kStatePathInvalid);
    return std::move(*custody);
}

// Checks a root with the flag false, where ensure_registry_dir passes true, and reports failure
// under the code the caller chose.
RegistryResult<void> verify_registry_root(std::string_view root, std::string_view code) {
    auto custody = open_custody_dir(root, false, CustodyMode::Private);
    if (!custody || !verify_custody_dir(*custody)) return registry_failure(code);
    return {};
}

RegistryResult<RegistryLock> lock_registry(std::string_view root, std::chrono::nanoseconds wait) {
    auto custody = open_custody_dir(root, false, CustodyMode::Private);
    if (!custody) return registry_failure(kJournalInvalid);
    auto lock = lock_custody_file(*custody, kRegistryLockName, wait);
    // A lock held by someone else gets its own code, so a caller can tell a wait that ran out from
    // a journal it cannot use.
    if (!lock) return registry_failure(lock.error().is(kCustodyBusy) ? kJournalBusy : kJournalInvalid);
    return RegistryLock{std::move(*custody), std::move(*lock)};
}

// Everything that prevents a full look at the directory, from a failed listing to a name that is
// not UTF-8, gives the same answer as finding an old lease file.
RegistryResult<void> check_legacy_leases(std::string_view modules_dir) {
    auto modules = open_custody_dir(modules_dir, false, CustodyMode::Private);
    if (!modules) return registry_failure(kModuleLeaseMigrationRequired);
    auto names = list_directory(*modules, kMaxModulesDirEntries);
    if (!names) return registry_failure(kModuleLeaseMigrationRequired);
    for (const std::string& name : *names) {
        if (!is_valid_utf8(name)) return registry_failure(kModuleLeaseMigrationRequired);
        // The name is lowered first, so a suffix written in capitals is still noticed.
        if (!ascii_lower(name).ends_with(kLeaseSuffix)) continue;
        if (!is_private_directory_entry(*modules, name))
            return registry_failure(kModuleLeaseMigrationRequired);
    }
    // Verified after the listing, so names read from a directory that no longer passes do not
    // count.
    if (!verify_custody_dir(*modules)) return registry_failure(kModuleLeaseMigrationRequired);
    return {};
}

RegistryResult<Lease> acquire_module_lease(ModuleRegistry& registry, std::string_view module_id) {
    TRY(check_legacy_leases(join_path(registry.root, kModulesDirName)));
    // The id becomes part of a file name below. A valid id has no slash and starts with a letter,
    // so that name cannot lead out of the leases directory.
    if (!is_valid_module_id(module_id)) return registry_failure(kModuleUnknown);
    // extract takes the lease out of the registry, and on success it belongs to the caller. Until
    // it is put back into held_leases, find_module_lease answers kModuleRecoveryRequired for this
    // module.
    if (auto held = registry.held_leases.extract(std::string(module_id)); !held.empty()) {
        if (auto verified = verify_lease(registry.root, module_id, held.mapped()); !verified) {
            // The lease goes back before the error is returned; otherwise dropping the extracted
            // node would release the lock merely because a check failed.
            registry.held_leases.insert(std::move(held));
            return tl::make_unexpected(verified.error());
        }
        return std::move(held.mapped());
    }
    auto leases = open_custody_dir(join_path(registry.root, kLeasesDirName), false, CustodyMode::Private);
    if (!leases) return registry_failure(kModuleOwnershipInvalid);
    const std::string name = std::string(module_id) + std::string(kLeaseSuffix);
    auto lock = lock_custody_file(*leases, name, kLeaseWait);
    if (!lock)
        return registry_failure(lock.error().is(kCustodyBusy) ? kModuleOwnedElsewhere
                                                              : kModuleOwnershipInvalid);
    // Braced initialisers are evaluated left to right, so leases->path is read before *leases is
    // moved from. Keep the path first.
    Lease lease{join_path(leases->path, name), std::move(*leases), std::move(*lock)};
    TRY(verify_lease(registry.root, module_id, lease)); // a failure drops the lease, releasing it
    return lease;
}

// The expected path is rebuilt from root and module id, so a lease taken for another module or
// another root does not pass, even if its own file is still locked.
RegistryResult<void> verify_lease(std::string_view root, std::string_view module_id, const Lease& lease) {
    const std::string name = std::string(module_id) + std::string(kLeaseSuffix);
    const std::string expected = join_path(join_path(root, kLeasesDirName), name);
    if (path_components(lease.path) != path_components(expected))
        return registry_failure(kModuleOwnershipInvalid);
    return check_lease_file(lease, name);
}

// Looks only at leases this registry already holds and never tries to take one.
RegistryResult<void> find_module_lease(const ModuleRegistry& registry, std::string_view module_id) {
    const auto held = registry.held_leases.find(std::string(module_id));
    if (held == registry.held_leases.end()) return registry_failure(kModuleRecoveryRequired);
    return verify_lease(registry.root, module_id, held->second);
}

} // namespace selka::skyweave
