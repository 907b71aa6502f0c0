#pragma once

// What the edition migration must know before it touches anything: whether the other
// edition's data can be brought over by the plain file copy or needs the typed store
// import first (the preflight), whether this edition already has stores of its own, and
// whether it holds any data of its own at all. Nothing here writes or changes a file.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edition/twin_home.hpp"
#include "onboarding/migration_files.hpp"

namespace selka {

// The reasons that put the migration on hold.
inline constexpr std::string_view kArchiveRootRequiresNativeBinding =
    "WINDOWS_ARCHIVE_ROOT_REQUIRES_NATIVE_BINDING";
inline constexpr std::string_view kTypedStoreImportRequired = "TYPED_STORE_IMPORT_REQUIRED";

// The state directory's known entry, and the subdirectories it may hold while empty.
inline constexpr std::string_view kStateLogsName = "logs";
inline constexpr std::array<std::string_view, 2> kStateAllowedEmptyDirs = {"route-receipts", "experiments"};

// The names of a data directory that the migration knows, in table order. Besides the
// other edition's layout it holds "webkitgtk", where this edition's webview keeps its
// stores inside the data directory: without it every data directory that ever opened a
// window would look like data only the typed import can bring over.
std::span<const std::string_view> migration_known_names();

// The known names plus the records directory's name once more: what the preflight's
// scan of the other edition's data directory and the plain copy of its files pass over.
std::span<const std::string_view> migration_source_skip_names();

// `names` without the three stores ("local-profile-v1", "onboarding-v1", "family.json"),
// order kept: what the existing-data check ignores in the data directory.
std::vector<std::string_view> migration_entry_names(std::span<const std::string_view> names);

// A reason to hold the migration, nullopt when the plain copy may run, or a code.
// Of `home` it uses the state directory and the records directory.
MigrationResult<std::optional<std::string>> preflight_migration_source(std::string_view data_dir,
                                                                       const TwinLocal& home);

// Whether `dir` holds anything the plain copy cannot bring over: an unknown or non-empty
// subdirectory, the mail draft store, or a known store folder with foreign entries.
// False when `dir` is missing.
MigrationResult<bool> source_needs_typed_import(std::string_view dir,
                                                std::span<const std::string_view> known_names,
                                                std::span<const std::string_view> allowed_empty_dirs);

// Whether this edition holds data of its own in its data, state or records directory.
MigrationResult<bool> has_existing_edition_data(std::string_view data_dir, const TwinLocal& home,
                                                std::optional<std::string_view> ignored_path);

// Whether anything but ignored names (at every depth), the ignored path, lock files and
// empty directories lies below `dir`; a link anywhere counts. False when `dir` is missing.
MigrationResult<bool> dir_has_other_entries(std::string_view dir,
                                            std::span<const std::string_view> ignored_names,
                                            std::optional<std::string_view> ignored_path);

// True when none of the first-run store names exists in the data directory.
MigrationResult<bool> edition_stores_absent(std::string_view data_dir);

} // namespace selka
