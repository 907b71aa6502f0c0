#include "onboarding/migration_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "manor_client/digests.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/file_info.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuarantineMarker = ".premig-";

constexpr std::array<std::string_view, 5> kMigrationLockNames = {
    ".device.lock", ".drafts.lock", ".forever.lock", ".authority.lock", ".channel-migration.lock"};

tl::unexpected<std::string> code(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

bool is_not_found(const CustodyError& error) {
    return error.category() == ErrorCategory::not_found;
}

constexpr MigrationPathKind kAbsent{MigrationPathState::Absent, false};
constexpr MigrationPathKind kUnsafe{MigrationPathState::Unsafe, false};

MigrationPathKind absent_or_unsafe(const CustodyError& error) {
    return is_not_found(error) ? kAbsent : kUnsafe;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The migration names files in its custodies by what this system can hold, since the
// other edition's files carry names the owner chose.
DirCustody holding_native_names(DirCustody dir) {
    dir.names = CustodyNameRule::Native;
    return dir;
}

// A path's parent opened in Private custody, and its last component as custody takes
// it. A missing parent is nullopt, so readers can answer "missing".
struct HeldFile {
    DirCustody dir;
    std::string name;
};

MigrationResult<std::optional<HeldFile>> hold_file_for_read(std::string_view path) {
    auto parent = migration_parent(path);
    if (!parent) return code(kMigrationPathCode);
    auto dir = open_custody_dir(*parent, false, CustodyMode::Private);
    if (!dir) {
        if (is_not_found(dir.error())) return std::nullopt;
        return code(kMigrationUnsafe);
    }
    auto name = migration_file_name(path);
    if (!name || !is_valid_utf8(*name)) return code(kMigrationPathCode);
    return HeldFile{holding_native_names(std::move(*dir)), std::move(*name)};
}

MigrationResult<HeldFile> hold_file_for_write(std::string_view path) {
    auto parent = migration_parent(path);
    if (!parent) return code(kMigrationPathCode);
    auto dir = open_custody_dir(*parent, true, CustodyMode::Private);
    if (!dir) return code(kMigrationUnsafe);
    auto name = migration_file_name(path);
    if (!name || !is_valid_utf8(*name)) return code(kMigrationPathCode);
    return HeldFile{holding_native_names(std::move(*dir)), std::move(*name)};
}

// A subdirectory the copy meets: an allowed one may stand in the source only while it
// is empty; anything in it, or any other subdirectory, is data the plain copy cannot
// bring over.
MigrationResult<void> admit_source_subdirectory(std::string_view path, std::string_view name,
                                                std::span<const std::string_view> allowed_empty_dirs) {
    if (!contains(allowed_empty_dirs, name)) return code(kMigrationTypedImportRequired);
    if (TRY(migration_dir_nonempty(path))) return code(kMigrationTypedImportRequired);
    return {};
}

struct CopyPlaces {
    const DirCustody& source;
    const DirCustody& dest;
    std::string_view dest_path;
    std::vector<std::string>& quarantined;
    const MigrationCopyHooks& hooks;
};

void tell(const MigrationStepObserver& observe, std::string_view kind, std::string_view name) {
    if (!observe) return;
    std::string step(kind);
    step.push_back(':');
    step.append(name);
    observe(step);
}

// One plain source file brought over; true when it was written, false when the
// destination already held the same bytes.
MigrationResult<bool> copy_one_file(const CopyPlaces& places, std::string_view name, std::uint64_t size) {
    // Judged on the attributes already read: an oversized file is refused unread.
    if (size > kMigrationFileLimit) return code(kMigrationUnsafe);
    auto read = read_custody_file(places.source, name, kMigrationFileLimit);
    if (!read) return code(kMigrationUnsafe);
    if (!*read) return code(kMigrationSourceChanged);
    const MigrationBytes& bytes = **read;

    auto exists = custody_file_exists(places.dest, name);
    if (!exists) return code(kMigrationUnsafe);
    if (*exists) {
        const std::string dest_file = migration_join(places.dest_path, name);
        auto current = read_migration_file(dest_file);
        if (current && *current && same_bytes(**current, bytes)) return false;
        auto saved = quarantine_migration_collision(places.dest_path, dest_file, name, places.quarantined,
                                                    name, places.hooks);
        if (!saved && saved.error() == kMigrationForensicCollision) {
            // Someone else's bytes under the copy's name: this file is held as it is, and
            // the rest of the copy goes on.
            if (places.hooks.held)
                places.hooks.held(name, quarantine_copy_name_of(dest_file).value_or(""), saved.error());
            return false;
        }
        if (!saved) return tl::make_unexpected(std::move(saved).error());
    }
    if (!replace_custody_file(places.dest, name, bytes)) return code(kMigrationSaveFailed);
    if (!verify_custody_dir(places.source)) return code(kMigrationSourceChanged);
    if (!verify_custody_dir(places.dest)) return code(kMigrationUnsafe);
    tell(places.hooks.observe, "copied", name);
    return true;
}

} // namespace

bool migration_name_is_holdable(std::string_view name) {
    return is_valid_utf8(name) && check_custody_name(name, CustodyNameRule::Native).has_value();
}

std::string quarantine_copy_name(std::string_view file_name, std::span<const std::uint8_t> bytes) {
    std::string start = utf8_lossy(file_name);
    const std::string tail = std::string(kQuarantineMarker) + wire_sha256_hex(bytes);
    const std::size_t room = kQuarantineCopyNameBytes - tail.size();
    if (start.size() > room) {
        std::size_t cut = room;
        // Back to the first byte of a character, so the cut start stays UTF-8.
        while (cut > 0 && (static_cast<unsigned char>(start[cut]) & 0xC0) == 0x80)
            --cut;
        start.resize(cut);
    }
    return start + tail;
}

std::optional<std::string> migration_parent(std::string_view path) {
    const fs::path whole(path);
    if (!whole.has_relative_path() || !whole.has_parent_path()) return std::nullopt;
    return whole.parent_path().string();
}

std::optional<std::string> migration_file_name(std::string_view path) {
    std::string name = fs::path(path).filename().string();
    if (name.empty()) return std::nullopt;
    return name;
}

std::string migration_join(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(name);
    return joined;
}

bool same_migration_path(std::string_view a, std::string_view b) {
    // fs::path compares root and every element in turn, so "/a//b" and "/a/b" are one
    // path while "/a/b" and "/a/b/" (a trailing empty element) are not.
    return fs::path(a).compare(fs::path(b)) == 0;
}

MigrationResult<void>
for_each_migration_entry(const DirCustody& dir,
                         const std::function<MigrationResult<bool>(std::string_view)>& visit) {
    MigrationResult<void> outcome;
    auto listed = for_each_directory_name(dir.fd(), [&](std::string_view name) {
        auto more = visit(name);
        if (!more) outcome = tl::make_unexpected(std::move(more).error());
        return more && *more;
    });
    if (!listed) return code(kMigrationReadFailed);
    return outcome;
}

MigrationResult<DirCustody> open_migration_dir(std::string_view path) {
    auto dir = open_custody_dir(path, true, CustodyMode::Private);
    if (!dir) return code(kMigrationUnsafe);
    return std::move(*dir);
}

MigrationResult<std::optional<MigrationBytes>> read_migration_file(std::string_view path,
                                                                   std::uint64_t limit) {
    auto held = TRY(hold_file_for_read(path));
    if (!held) return std::nullopt;
    auto bytes = read_custody_file(held->dir, held->name, limit);
    if (!bytes) return code(kMigrationReadFailed);
    return std::move(*bytes);
}

MigrationResult<MigrationBytes> read_required_migration_file(std::string_view path) {
    auto bytes = TRY(read_migration_file(path));
    if (!bytes) return code(kMigrationReadFailed);
    return std::move(*bytes);
}

MigrationResult<void> write_migration_file(std::string_view path, std::span<const std::uint8_t> bytes) {
    HeldFile held = TRY(hold_file_for_write(path));
    if (!replace_custody_file(held.dir, held.name, bytes)) return code(kMigrationSaveFailed);
    return {};
}

MigrationResult<void> create_migration_file(std::string_view path, std::span<const std::uint8_t> bytes) {
    HeldFile held = TRY(hold_file_for_write(path));
    if (!create_custody_file(held.dir, held.name, bytes)) return code(kMigrationSaveFailed);
    return {};
}

MigrationResult<void> copy_migration_file(std::string_view source, std::string_view target) {
    MigrationBytes bytes = TRY(read_required_migration_file(source));
    return create_migration_file(target, bytes);
}

bool migration_file_matches(std::string_view path, std::span<const std::uint8_t> bytes) {
    auto current = read_migration_file(path);
    return current && *current && same_bytes(**current, bytes);
}

MigrationPathKind inspect_migration_path(std::string_view path) {
    auto parent = migration_parent(path);
    auto name = migration_file_name(path);
    if (!parent || !name) return kUnsafe;
    // The parent is held only to read the entry's own attributes without following a
    // link at it; it need not be private (the data folders beside ours seldom are), but
    // no link may lead to it and nobody else may write it.
    auto holder = open_custody_dir(*parent, false, CustodyMode::TrustedRead);
    if (!holder) return absent_or_unsafe(holder.error());
    auto info = read_name_information(holder->fd(), *name);
    if (!info) return info.error() == ENOENT ? kAbsent : kUnsafe;
    if (info->is_symlink()) return kUnsafe;

    if (info->is_directory()) {
        // Opening verifies the custody as its last step.
        auto dir = open_custody_dir(path, false, CustodyMode::Private);
        if (!dir) return absent_or_unsafe(dir.error());
        return {MigrationPathState::Present, true};
    }

    if (!is_valid_utf8(*name)) return kUnsafe;
    auto dir = open_custody_dir(*parent, false, CustodyMode::Private);
    if (!dir) return absent_or_unsafe(dir.error());
    auto exists = custody_file_exists(holding_native_names(std::move(*dir)), *name);
    if (!exists) return absent_or_unsafe(exists.error());
    if (!*exists) return kAbsent;
    return {MigrationPathState::Present, false};
}

MigrationPathKind classify_migration_path(std::string_view path) {
    return inspect_migration_path(path);
}

MigrationResult<bool> migration_dir_nonempty(std::string_view path) {
    auto dir = open_custody_dir(path, false, CustodyMode::Private);
    if (!dir) {
        if (is_not_found(dir.error())) return false;
        return code(kMigrationUnsafe);
    }
    bool found = false;
    const auto visit = [&found](std::string_view) -> MigrationResult<bool> {
        found = true;
        return false; // the first entry answers
    };
    TRY(for_each_migration_entry(*dir, visit));
    if (!verify_custody_dir(*dir)) return code(kMigrationSourceChanged);
    return found;
}

bool is_migration_lock_name(std::string_view name) {
    return contains(kMigrationLockNames, name);
}

MigrationResult<std::uint64_t> copy_migration_entry(std::string_view source_dir, std::string_view dest_dir,
                                                    std::span<const std::string_view> skip_names,
                                                    std::vector<std::string>& quarantined,
                                                    std::span<const std::string_view> allowed_empty_dirs,
                                                    const MigrationCopyHooks& hooks) {
    auto opened_source = open_custody_dir(source_dir, false, CustodyMode::Private);
    if (!opened_source) return code(kMigrationUnsafe);
    auto opened_dest = open_custody_dir(dest_dir, true, CustodyMode::Private);
    if (!opened_dest) return code(kMigrationUnsafe);
    const DirCustody source = holding_native_names(std::move(*opened_source));
    const DirCustody dest = holding_native_names(std::move(*opened_dest));

    const CopyPlaces places{source, dest, dest_dir, quarantined, hooks};
    std::uint64_t written = 0;
    const auto visit = [&](std::string_view name) -> MigrationResult<bool> {
        if (contains(skip_names, name) || is_migration_lock_name(name)) return true;
        auto info = read_name_information(source.fd(), name);
        if (!info) return code(kMigrationReadFailed);
        // A link is never followed out of the source, and never reported either.
        if (info->is_symlink()) return true;
        if (info->is_directory()) {
            TRY(admit_source_subdirectory(migration_join(source_dir, name), name, allowed_empty_dirs));
            return true;
        }
        // One odd name must not hold back every other file: it is passed over and told.
        if (!migration_name_is_holdable(name)) {
            if (hooks.skipped) hooks.skipped(name);
            return true;
        }
        if (TRY(copy_one_file(places, name, info->size))) ++written;
        return true;
    };
    TRY(for_each_migration_entry(source, visit));
    return written;
}

MigrationResult<void> quarantine_migration_collision(std::string_view dest_dir, std::string_view dest_file,
                                                     std::string_view file_name,
                                                     std::vector<std::string>& quarantined,
                                                     std::string_view relative_name,
                                                     const MigrationCopyHooks& hooks) {
    auto current = TRY(read_migration_file(dest_file));
    if (!current) return code(kMigrationReadFailed);
    // Named by the content it keeps, so a second run that meets the same file again
    // finds its copy already there instead of piling up copies.
    const std::string copy_name = quarantine_copy_name(file_name, *current);
    const std::string copy_path = migration_join(dest_dir, copy_name);
    auto saved = TRY(read_migration_file(copy_path));
    if (saved && !same_bytes(*saved, *current)) {
        // The name holds the digest of these bytes: a copy holding only their start was
        // cut short while written, and is finished now; anything else is not ours to
        // replace.
        const bool cut_short =
            saved->size() < current->size() && std::equal(saved->begin(), saved->end(), current->begin());
        if (!cut_short) return code(kMigrationForensicCollision);
        saved.reset();
    }
    if (!saved) {
        // Written whole under a temporary name and renamed: a copy under its final name
        // is complete, and a writer killed half-way leaves only a temporary file, which
        // the next write of the copy removes.
        TRY(write_migration_file(copy_path, *current));
        tell(hooks.observe, "quarantined", copy_name);
    }
    std::string listed = utf8_lossy(relative_name);
    if (std::find(quarantined.begin(), quarantined.end(), listed) != quarantined.end()) return {};
    quarantined.push_back(std::move(listed));
    if (hooks.record_quarantined) return hooks.record_quarantined();
    return {};
}

MigrationResult<void> quarantine_store_collision(std::string_view store_file,
                                                 std::vector<std::string>& quarantined,
                                                 std::string_view relative_name,
                                                 const MigrationCopyHooks& hooks) {
    auto dir = migration_parent(store_file);
    auto name = migration_file_name(store_file);
    if (!dir || !name) return code(kMigrationPathCode);
    return quarantine_migration_collision(*dir, store_file, *name, quarantined, relative_name, hooks);
}

std::optional<std::string> quarantine_copy_name_of(std::string_view file) {
    auto name = migration_file_name(file);
    auto current = read_migration_file(file);
    if (!name || !current || !*current) return std::nullopt;
    return quarantine_copy_name(*name, **current);
}

MigrationResult<std::optional<SecureBytes>> read_source_device_store(std::string_view path) {
    // The by-path sealed read (load_private_store's own steps), kept in its custody form
    // so that a missing store can be told from a refused one by kind, not by wording.
    auto payload = read_private_store(path);
    if (!payload) {
        if (is_not_found(payload.error())) return std::nullopt;
        return code(kMigrationReadFailed);
    }
    return std::optional<SecureBytes>(std::move(*payload));
}

MigrationResult<std::string> other_edition_records_dir(std::string_view records_dir) {
    auto edition_dir = migration_parent(records_dir);
    if (!edition_dir) return code(kMigrationPathCode);
    auto local_root = migration_parent(*edition_dir);
    if (!local_root) return code(kMigrationPathCode);
    return migration_join(migration_join(*local_root, kTamberAppIdentifier), kRecordsDirName);
}

} // namespace selka
