/*
 * Decides from directory listings whether the migration may run and whether data already sits
 * here. Each scan opens its directory once, hands the entries to a visitor that returns false to
 * stop, and keeps that handle until it has an answer. One entry can settle a positive answer, but
 * a negative one rests on the full listing, so the held directory is verified again before it is
 * given. Failures travel up through TRY as text codes, while a reason to hold the migration is an
 * ordinary result.
 */
#include "onboarding/migration_preflight.hpp"

#include <algorithm>
#include <array>

#include "platform/file_info.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// One table serves two scans, so a name added here changes both: the source scan lets such an
// entry pass, and the existing-data check, which takes only the bound stores out of the table,
// stops counting it as data. The stated size must match the list, since a shorter list would leave
// empty names at the end.
constexpr std::array<std::string_view, 23> kKnownNames = {
    "device.json",
    "gmail",
    "google",
    "skyweave",
    kRecordsDirName,
    "CacheStorage",
    "localstorage",
    "storage",
    "WebKitCache",
    "hsts-storage.sqlite",
    "mediakeys",
    "state.lock",
    "migrated-from-tamber.json",
    "migrated-from-tamber.done",
    ".family.lock",
    ".onboarding.lock",
    ".profile.lock",
    ".channel-migration-v1.lock",
    "family.json",
    "onboarding-v1",
    "local-profile-v1",
    "core",
    "webkitgtk",
};

// The last slot is filled after the copy, which gives 23 + 1 = 24 entries. The repeated name
// changes no lookup, because contains only asks whether a name occurs.
constexpr std::array<std::string_view, kKnownNames.size() + 1> kSourceSkipNames = [] {
    std::array<std::string_view, kKnownNames.size() + 1> names{};
    std::copy(kKnownNames.begin(), kKnownNames.end(), names.begin());
    names.back() = kRecordsDirName;
    return names;
}();

// The bound stores, which the existing-data check counts as this edition's own data.
constexpr std::array<std::string_view, 3> kBoundStoreNames = {"local-profile-v1", "onboarding-v1",
                                                              "family.json"};

// A data directory holding any of these has stores of its own: a first run leaves it be.
constexpr std::array<std::string_view, 5> kFirstRunStoreNames = {"family.json", "onboarding-v1",
                                                                 "local-profile-v1", "core", "drafts.json"};

// The two known folders that are looked into, with the only entries each may hold.
struct KnownFolder {
    std::string_view name;
    std::array<std::string_view, 2> allowed;
};
// Each folder name must also stand in kKnownNames: entry_needs_typed_import looks here only after
// a name has matched the known names, and would otherwise treat the folder as an unknown one.
constexpr std::array<KnownFolder, 2> kKnownFolders = {{
    {"onboarding-v1", {"preferences.json", ".onboarding.lock"}},
    {"local-profile-v1", {"profile.json", ".profile.lock"}},
}};

constexpr std::string_view kPostwellDraftStore = "postwell-drafts-v1.json";
constexpr std::array<std::string_view, 1> kStateKnownNames = {kStateLogsName};

tl::unexpected<std::string> code(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Opens a directory to scan: nullopt when it is missing, kMigrationUnsafe otherwise.
MigrationResult<std::optional<DirCustody>> open_scanned_dir(std::string_view path) {
    auto dir = open_custody_dir(path, false, CustodyMode::Private);
    if (dir) return std::optional<DirCustody>(std::move(*dir));
    // Both callers read nullopt as a directory that holds nothing, so no other failure may end up
    // as nullopt.
    if (dir.error().category() == ErrorCategory::not_found) return std::nullopt;
    return code(kMigrationUnsafe);
}

// Whether a known store folder holds anything besides its two allowed files.
MigrationResult<bool> known_folder_has_foreign_entries(std::string_view path, const KnownFolder& folder) {
    // Unlike open_scanned_dir, a missing folder is an error here, because its name has just been
    // listed in the parent directory.
    auto dir = open_custody_dir(path, false, CustodyMode::Private);
    if (!dir) return code(kMigrationUnsafe);
    bool foreign = false;
    const auto visit = [&](std::string_view name) -> MigrationResult<bool> {
        if (!contains(folder.allowed, name)) {
            foreign = true;
            return false;
        }
        if (!is_valid_utf8(name)) return code(kMigrationPathCode);
        auto exists = custody_file_exists(*dir, name);
        if (!exists) return code(kMigrationUnsafe);
        // An allowed name is not enough: when custody_file_exists does not confirm the file, the
        // entry counts as foreign too.
        foreign = !*exists;
        return !foreign;
    };
    TRY(for_each_migration_entry(*dir, visit));
    // This comes before the verification because one foreign entry settles the answer, whatever
    // else the folder holds.
    if (foreign) return true;
    if (!verify_custody_dir(*dir)) return code(kMigrationSourceChanged);
    return false;
}

// Returns nullptr for a name without content rules. The pointer goes into a static table, so it
// stays valid after the call.
const KnownFolder* known_folder_named(std::string_view name) {
    auto found = std::find_if(kKnownFolders.begin(), kKnownFolders.end(),
                              [name](const KnownFolder& folder) { return folder.name == name; });
    return found == kKnownFolders.end() ? nullptr : &*found;
}

// One entry of the preflight scan: whether it needs the typed import.
MigrationResult<bool> entry_needs_typed_import(const DirCustody& held, std::string_view dir,
                                               std::string_view name,
                                               std::span<const std::string_view> known_names,
                                               std::span<const std::string_view> allowed_empty_dirs) {
    const std::string path = migration_join(dir, name);
    // A known name without a KnownFolder entry is settled by its name alone. With "core" the
    // result is false at once, while "onboarding-v1" is opened and its entries are checked.
    if (contains(known_names, name)) {
        const KnownFolder* folder = known_folder_named(name);
        if (folder == nullptr) return false;
        return known_folder_has_foreign_entries(path, *folder);
    }
    if (is_migration_lock_name(name)) return false;
    // What the copy passes over is no reason to hold the migration: a link, which is
    // never followed, and a file whose name cannot be held here, which the copy lists.
    // No folder the migration knows has a name outside the stores' own rule, so such a
    // folder needs the typed import like any other unknown one.
    auto info = read_name_information(held.fd(), name);
    if (!info) return code(kMigrationReadFailed);
    if (info->is_symlink()) return false;
    if (info->is_directory() && !check_custody_name(name)) return true;
    if (!info->is_directory() && !migration_name_is_holdable(name)) return false;
    const MigrationPathKind kind = classify_migration_path(path);
    // The entry was listed a moment ago, so one that is absent by now is refused just like an
    // unsafe one.
    if (kind.state != MigrationPathState::Present) return code(kMigrationUnsafe);
    if (kind.is_directory) {
        // In the state directory an empty "logs-old" needs the import, and "route-receipts" needs
        // it only when it holds something. The data directory scan passes no allowed names, so
        // there even an empty unknown folder needs it.
        if (!contains(allowed_empty_dirs, name)) return true;
        return migration_dir_nonempty(path);
    }
    // Unknown plain files can be copied as they are, except for this one store.
    return name == kPostwellDraftStore;
}

} // namespace

std::span<const std::string_view> migration_known_names() {
    return kKnownNames;
}

std::span<const std::string_view> migration_source_skip_names() {
    return kSourceSkipNames;
}

// The result holds views of the same text as `names`, so that text must outlive it. Given
// kKnownNames, it keeps 20 of the 23 names.
std::vector<std::string_view> migration_entry_names(std::span<const std::string_view> names) {
    std::vector<std::string_view> kept;
    for (std::string_view name : names)
        if (!contains(kBoundStoreNames, name)) kept.push_back(name);
    return kept;
}

MigrationResult<std::optional<std::string>> preflight_migration_source(std::string_view data_dir,
                                                                       const TwinLocal& home) {
    auto parent = migration_parent(data_dir);
    if (!parent) return code(kMigrationPathCode);
    // The other edition's data directory is looked for as a sibling of this one, under the same
    // parent.
    const std::string source = migration_join(*parent, kTamberAppIdentifier);
    const MigrationPathKind kind = inspect_migration_path(source);
    if (kind.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
    // Without a source directory there is nothing to hold back, so the layout and the state
    // directory are not looked at.
    if (kind.state == MigrationPathState::Absent) return std::nullopt;

    auto state_parent = migration_parent(home.state_dir);
    if (!state_parent) return code(kMigrationPathCode);
    const std::string source_state = migration_join(*state_parent, kTamberChannelWord);

    // The records archive is copied by its own job, which binds the two records
    // directories by their places beside the data directories; any other layout needs
    // that binding made natively first.
    const std::string archive_reason(kArchiveRootRequiresNativeBinding);
    // Both layout checks run before the scans, so a layout reason is reported even when the typed
    // import would be needed as well.
    if (!same_migration_path(home.records_dir, migration_join(data_dir, kRecordsDirName)))
        return archive_reason;
    const std::string other_records = TRY(other_edition_records_dir(home.records_dir));
    if (!same_migration_path(other_records, migration_join(source, kRecordsDirName))) return archive_reason;

    const std::string typed_reason(kTypedStoreImportRequired);
    if (TRY(source_needs_typed_import(source, kSourceSkipNames, {}))) return typed_reason;
    if (TRY(source_needs_typed_import(source_state, kStateKnownNames, kStateAllowedEmptyDirs)))
        return typed_reason;
    return std::nullopt;
}

MigrationResult<bool> source_needs_typed_import(std::string_view dir,
                                                std::span<const std::string_view> known_names,
                                                std::span<const std::string_view> allowed_empty_dirs) {
    auto held = TRY(open_scanned_dir(dir));
    if (!held) return false;
    bool needed = false;
    const auto visit = [&](std::string_view name) -> MigrationResult<bool> {
        // TRY leaves only the visitor here. The error reaches the caller through the TRY around
        // for_each_migration_entry below.
        needed = TRY(entry_needs_typed_import(*held, dir, name, known_names, allowed_empty_dirs));
        return !needed;
    };
    TRY(for_each_migration_entry(*held, visit));
    if (needed) return true;
    if (!verify_custody_dir(*held)) return code(kMigrationSourceChanged);
    return false;
}

MigrationResult<bool> has_existing_edition_data(std::string_view data_dir, const TwinLocal& home,
                                                std::optional<std::string_view> ignored_path) {
    // With the three bound stores taken out of the ignored names, a lone "family.json" in the data
    // directory already counts as existing data.
    const std::vector<std::string_view> entry_names = migration_entry_names(kKnownNames);
    if (TRY(dir_has_other_entries(data_dir, entry_names, ignored_path))) return true;
    if (TRY(dir_has_other_entries(home.state_dir, kStateKnownNames, ignored_path))) return true;
    // The records directory gets a scan of its own with no ignored names, because the data
    // directory scan passes over the entry called kRecordsDirName.
    return dir_has_other_entries(home.records_dir, {}, ignored_path);
}

MigrationResult<bool> dir_has_other_entries(std::string_view dir,
                                            std::span<const std::string_view> ignored_names,
                                            std::optional<std::string_view> ignored_path) {
    auto held = TRY(open_scanned_dir(dir));
    if (!held) return false;
    bool found = false;
    const auto visit = [&](std::string_view name) -> MigrationResult<bool> {
        // This test comes before any look at the entry, so an ignored folder is never descended
        // into, whatever it holds.
        if (contains(ignored_names, name) || is_migration_lock_name(name)) return true;
        const std::string path = migration_join(dir, name);
        if (ignored_path && same_migration_path(path, *ignored_path)) return true;
        auto info = read_name_information(held->fd(), name);
        if (!info) return code(kMigrationReadFailed);
        // Files and links of any kind are data; directories count only by what they hold.
        if (!info->is_directory()) {
            found = true;
            return false;
        }
        // The same ignored names and path go down with the recursion. A tree "a/b" with nothing in
        // it gives false, while "a/b/x.txt" gives true and stops the scan at every level.
        found = TRY(dir_has_other_entries(path, ignored_names, ignored_path));
        return !found;
    };
    TRY(for_each_migration_entry(*held, visit));
    if (found) return true;
    if (!verify_custody_dir(*held)) return code(kMigrationUnsafe);
    return false;
}

// Looks at the names themselves and not at what lies below them, so an empty "core" folder already
// makes the answer false, although has_existing_edition_data ignores that name.
MigrationResult<bool> edition_stores_absent(std::string_view data_dir) {
    bool all_absent = true;
    for (std::string_view name : kFirstRunStoreNames) {
        const MigrationPathKind kind = classify_migration_path(migration_join(data_dir, name));
        if (kind.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
        // The loop goes on after a store is found, so that an unsafe entry later in the table is
        // still reported. With "family.json" present and "core" unsafe, the result is
        // kMigrationUnsafe and not false.
        if (kind.state == MigrationPathState::Present) all_absent = false;
    }
    return all_absent;
}

} // namespace selka
