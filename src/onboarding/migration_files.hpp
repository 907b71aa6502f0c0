#pragma once

// The edition migration's own file vocabulary. Every operation goes through the
// owner-only custody layer: directories are held component by component, files are
// read whole under a limit and written by atomic replacement or exclusive creation, and
// no symbolic link is ever followed. Failures leave as the migration's codes below; the
// custody layer's texts stay inside. Nothing here deletes or moves a file: a differing
// destination file is saved aside before it is overwritten.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"
#include "platform/secure_bytes.hpp"

namespace selka {

// The other edition: its application identifier (the name of its data directory beside
// ours) and its channel word (the name of its state directory beside ours).
inline constexpr std::string_view kTamberAppIdentifier = "org.ormin.selka.tamber";
inline constexpr std::string_view kTamberChannelWord = "tamber";
inline constexpr std::string_view kRecordsDirName = "local-records-v1";

// Every whole-file read of the migration, unless the caller passes its own limit.
inline constexpr std::uint64_t kMigrationFileLimit = 268'435'456;

inline constexpr std::string_view kMigrationPathCode = "TWIN_MIGRATION_PATH";
inline constexpr std::string_view kMigrationUnsafe = "TWIN_MIGRATION_UNSAFE";
inline constexpr std::string_view kMigrationReadFailed = "TWIN_MIGRATION_READ_FAILED";
inline constexpr std::string_view kMigrationSaveFailed = "TWIN_MIGRATION_SAVE_FAILED";
inline constexpr std::string_view kMigrationSourceChanged = "TWIN_MIGRATION_SOURCE_CHANGED";
inline constexpr std::string_view kMigrationTypedImportRequired =
    "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED";
inline constexpr std::string_view kMigrationForensicCollision = "TWIN_MIGRATION_FORENSIC_COLLISION";

// A value, or one of the codes above.
template <typename T>
using MigrationResult = tl::expected<T, std::string>;

using MigrationBytes = std::vector<std::uint8_t>;

// Told the name of each step the migration has just made durable (a file written, a
// copy saved aside, a receipt saved), so a caller can stop the process exactly between
// two steps. An empty one is never called.
using MigrationStepObserver = std::function<void(std::string_view step)>;

// What the copies of the migration tell their caller besides their result.
struct MigrationCopyHooks {
    // Hears "quarantined:<copy name>" after each copy saved aside and "copied:<name>"
    // after each file written.
    MigrationStepObserver observe;
    // Called once a new name has joined the quarantine list, before the file it names is
    // overwritten, so the list is durable before the owner's bytes leave their place; its
    // failure stops the copy with the file untouched.
    std::function<MigrationResult<void>()> record_quarantined;
    // Hears the name of a source file that cannot be held here under its own name (not
    // UTF-8, or beyond what migration_name_is_holdable takes); that file is passed over.
    std::function<void(std::string_view name)> skipped;
    // Hears a destination file that must stay as it is for now: the name its copy would
    // have is taken by other bytes (kMigrationForensicCollision, the reason), so it
    // cannot be saved aside and is not ours to replace. Told its name and that copy's
    // name; the copy goes on with the other files and leaves this one untouched.
    std::function<void(std::string_view name, std::string_view copy_name, std::string_view reason)> held;
};

// Whether a file of the other edition can be brought here under its own name: valid
// UTF-8 that this system can hold beside the temporary names of an atomic replace (at
// most 200 bytes, not "." or "..", no "/" or NUL). Other platforms' reserved characters
// and trailing dots or blanks are held as they are.
bool migration_name_is_holdable(std::string_view name);

// The longest name a copy saved aside may have.
inline constexpr std::size_t kQuarantineCopyNameBytes = 200;

// The name of the copy that keeps a file's bytes: the file's name (invalid UTF-8
// replaced), ".premig-", then the bytes' SHA-256 in hex. When that would pass
// kQuarantineCopyNameBytes the file's name is cut to the longest start that fits,
// between two characters: the digest still names the content.
std::string quarantine_copy_name(std::string_view file_name, std::span<const std::uint8_t> bytes);

// What a path is, seen without following a link at it.
enum class MigrationPathState {
    Present, // a private directory, or a plain owner-only file in a private directory
    Absent,  // nothing there (or a parent missing)
    Unsafe,  // a link, a foreign or widened object, anything custody refuses: kMigrationUnsafe
};

struct MigrationPathKind {
    MigrationPathState state = MigrationPathState::Absent;
    bool is_directory = false; // meaningful only when Present
};

// The directory, created owner-only when missing, held in Private custody.
MigrationResult<DirCustody> open_migration_dir(std::string_view path);

// The whole file, or nullopt when it or its directory is missing. An over-limit file is
// a read failure, never a truncation.
MigrationResult<std::optional<MigrationBytes>> read_migration_file(std::string_view path,
                                                                   std::uint64_t limit = kMigrationFileLimit);
// The same, a missing file being kMigrationReadFailed.
MigrationResult<MigrationBytes> read_required_migration_file(std::string_view path);

// Atomic replacement (or creation); the parent is created owner-only when missing.
MigrationResult<void> write_migration_file(std::string_view path, std::span<const std::uint8_t> bytes);
// Exclusive creation: an existing entry of that name is kMigrationSaveFailed.
MigrationResult<void> create_migration_file(std::string_view path, std::span<const std::uint8_t> bytes);
// Copies a file to a new name (exclusive creation); a missing source is kMigrationReadFailed.
MigrationResult<void> copy_migration_file(std::string_view source, std::string_view target);

// True only when the file can be read and holds exactly `bytes`.
bool migration_file_matches(std::string_view path, std::span<const std::uint8_t> bytes);

// Present, Absent or Unsafe, judged without following a link at the path. Both names
// give the same answer from one check.
MigrationPathKind inspect_migration_path(std::string_view path);
MigrationPathKind classify_migration_path(std::string_view path);

// Whether the directory holds any entry; false when it is missing.
MigrationResult<bool> migration_dir_nonempty(std::string_view path);

// The lock files of either edition, which are never copied.
bool is_migration_lock_name(std::string_view name);

// Copies every plain file of `source_dir` (one level, listing order) into `dest_dir`,
// skipping `skip_names`, lock files and symbolic links, and passing over (told to
// `hooks.skipped`) a file whose name cannot be held here. A subdirectory stops the copy
// with kMigrationTypedImportRequired unless it is named in `allowed_empty_dirs` and
// empty. A destination file with the same bytes is left alone and not counted; one with
// other bytes is first saved aside (its relative name added to `quarantined`), or, when
// its copy's name is taken by other bytes, left as it is and told to `hooks.held`. The
// number of files written; files written before a failure stay written.
MigrationResult<std::uint64_t> copy_migration_entry(std::string_view source_dir, std::string_view dest_dir,
                                                    std::span<const std::string_view> skip_names,
                                                    std::vector<std::string>& quarantined,
                                                    std::span<const std::string_view> allowed_empty_dirs,
                                                    const MigrationCopyHooks& hooks = {});

// Saves the current bytes of `dest_file` as quarantine_copy_name in `dest_dir`, written
// whole under a temporary name first, so a copy under its final name is always
// complete. Nothing is written when that copy already holds the same bytes; a copy that
// holds only their start (cut short by an older writer) is written again whole; one that
// holds anything else is kMigrationForensicCollision. Then adds `relative_name` to
// `quarantined` unless it is listed already (and calls `hooks.record_quarantined`). The
// file itself stays in place for the caller to overwrite.
MigrationResult<void> quarantine_migration_collision(std::string_view dest_dir, std::string_view dest_file,
                                                     std::string_view file_name,
                                                     std::vector<std::string>& quarantined,
                                                     std::string_view relative_name,
                                                     const MigrationCopyHooks& hooks = {});
// The same for a bound store file, whose directory and name come from its own path
// (kMigrationPathCode when it has no parent or name).
MigrationResult<void> quarantine_store_collision(std::string_view store_file,
                                                 std::vector<std::string>& quarantined,
                                                 std::string_view relative_name,
                                                 const MigrationCopyHooks& hooks = {});

// The name the copy of the file's current bytes has beside it (quarantine_copy_name);
// nothing when the file cannot be read.
std::optional<std::string> quarantine_copy_name_of(std::string_view file);

// The unsealed other edition's device store, or nullopt when it is missing. Any other
// failure is kMigrationReadFailed. The bytes hold the device secret: they stay wiped.
MigrationResult<std::optional<SecureBytes>> read_source_device_store(std::string_view path);

// The other edition's records directory beside ours: the grandparent of `records_dir`
// joined with the other edition's identifier and "local-records-v1".
MigrationResult<std::string> other_edition_records_dir(std::string_view records_dir);

// Walks the held directory's entries in listing order ("." and ".." left out) through a
// descriptor opened from the held one, never by path; `visit` answers whether to go on.
// A listing or entry failure is kMigrationReadFailed; a failure of `visit` is returned.
MigrationResult<void>
for_each_migration_entry(const DirCustody& dir,
                         const std::function<MigrationResult<bool>(std::string_view)>& visit);

// Path parts as the migration uses them: the parent (nullopt for a root or a bare name),
// the last component (nullopt when empty), a name joined to a directory, and equality
// component by component (never as text).
std::optional<std::string> migration_parent(std::string_view path);
std::optional<std::string> migration_file_name(std::string_view path);
std::string migration_join(std::string_view dir, std::string_view name);
bool same_migration_path(std::string_view a, std::string_view b);

} // namespace selka
