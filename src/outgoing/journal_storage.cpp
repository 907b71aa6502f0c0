/*
 * Keeps the journal's files in one private folder and replaces their content by compare-and-swap
 * under an exclusive lock. Opening the folder records its identity; the lock then points back to
 * that root, and reads, listings, removals and commits reach the folder through it. Custody checks
 * stand on both sides of the work, so a folder replaced midway ends in an error instead of a
 * result. A commit calls back into the guard, which reads the entry again and may ask the caller's
 * authority, and afterwards compares the written file with the intended bytes.
 */
#include "outgoing/journal_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// The size test comes first and keeps substr in range. A match has 37 characters: the five of the
// prefix and 32 digits.
bool is_journal_temp_name(std::string_view name) {
    return name.size() == kJournalTempPrefix.size() + kOperationIdHexDigits &&
           name.starts_with(kJournalTempPrefix) &&
           is_lower_hex(name.substr(kJournalTempPrefix.size()), kOperationIdHexDigits);
}

// Includes the lock file, which a listing must skip although is_journal_file_name does not accept
// it as an entry.
bool is_fixed_file_name(std::string_view name) {
    return name == kJournalLockName || name == kJournalOwnerName || name == kJournalSessionName;
}

// The folder is still the one opened, and the lock file a plain, single-link, empty
// private file.
JournalResult<void> check_journal_custody(const JournalRoot& root) {
    if (auto same = check_journal_root(root); !same) return same;
    auto fd = open_private_store_file(root.custody, kJournalLockName, false);
    if (!fd) return fail(kJournalLockCustody);
    auto identity = check_private_store_file_custody(fd->get());
    // The lock file carries no data, so any size other than 0 counts as lost custody.
    if (!identity || identity->size != 0) return fail(kJournalLockCustody);
    return {};
}

// closedir also closes the descriptor given to fdopendir, which is why the listing releases its
// own copy once the stream exists.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

} // namespace

// With 37 characters in all, the part before the suffix is exactly the 32 digits tested. No slash
// can pass, so an accepted name stays inside the folder.
bool is_journal_record_name(std::string_view name) {
    return name.size() == kOperationIdHexDigits + kJournalRecordSuffix.size() &&
           name.ends_with(kJournalRecordSuffix) &&
           is_lower_hex(name.substr(0, kOperationIdHexDigits), kOperationIdHexDigits);
}

bool is_journal_file_name(std::string_view name) {
    return name == kJournalOwnerName || name == kJournalSessionName || is_journal_record_name(name);
}

// Digests are compared as text, so a caller's expectation must have this same lower-case form to
// match.
std::string journal_digest(std::span<const std::uint8_t> bytes) {
    return hex_lower(sha256(bytes));
}

JournalResult<JournalRoot> open_journal_root(std::string_view folder) {
    auto custody = open_custody_dir(folder, false, CustodyMode::Private);
    if (!custody) return fail(kPrivateRootCustody);
    auto identity = require_private_directory(*custody);
    if (!identity) return fail(kPrivateRootCustody);
    // The path is kept beside the identity so that check_journal_root can later look at what
    // stands there.
    return JournalRoot{std::move(*custody), std::string(folder), std::move(*identity)};
}

JournalResult<void> check_journal_root(const JournalRoot& root) {
    auto identity = require_private_directory(root.custody);
    if (identity) {
        if (*identity != root.identity) return fail(kPrivateRootReplaced);
        return {};
    }
    // The held folder no longer answers to its path: a private folder there now is
    // another one, which no later operation may take for the journal.
    auto now = open_journal_root(root.path);
    // Both outcomes are failures; this just picks the code. A private folder with another identity
    // means a replacement, while a path that cannot be opened as a private folder gives the
    // general custody code.
    if (now && now->identity != root.identity) return fail(kPrivateRootReplaced);
    return fail(kPrivateRootCustody);
}

// The folder is checked before the lock is sought and again once it is held, since it may change
// during the wait.
JournalResult<JournalLock> acquire_journal_lock(const JournalRoot& root) {
    if (auto same = check_journal_root(root); !same) return tl::make_unexpected(same.error());
    auto held = lock_custody_file(root.custody, kJournalLockName, kJournalLockWait);
    if (!held) return fail(kJournalLockCustody);
    // The lock keeps a plain pointer to the caller's root, which must stay alive and in place as
    // long as the lock is used.
    JournalLock lock{&root, std::move(*held)};
    // On failure the lock goes out of scope here, released before the error is seen.
    if (auto checked = check_journal_custody(root); !checked) return tl::make_unexpected(checked.error());
    return lock;
}

JournalResult<void> check_journal_lock_custody(const JournalLock& lock) {
    return check_journal_custody(*lock.root);
}

JournalResult<std::optional<JournalEntry>> read_journal_entry(const JournalLock& lock,
                                                              std::string_view name) {
    if (!is_journal_file_name(name)) return fail(kJournalNameCustody);
    const JournalRoot& root = *lock.root;
    if (auto checked = check_journal_custody(root); !checked) return tl::make_unexpected(checked.error());
    auto exists = custody_file_exists(root.custody, name);
    if (!exists) return fail(kJournalReadCustody);
    if (!*exists) {
        // Absence is reported after another custody check; otherwise a file missing from a
        // replaced folder would pass for an entry that does not exist.
        if (auto checked = check_journal_custody(root); !checked) return tl::make_unexpected(checked.error());
        return std::optional<JournalEntry>{};
    }
    auto first = open_checked_private_file(root.custody, name);
    if (!first) return fail(kJournalReadCustody);
    auto bytes = read_custody_file(root.custody, name, kJournalFileLimitBytes);
    if (!bytes) {
        // A file that changed or was swapped while read is a custody failure; anything
        // else is the read itself failing.
        const CustodyError& error = bytes.error();
        const bool swapped = error.is(kRefusedIdentity) || error.is(kRefusedFileKind) ||
                             error.is(kRefusedFileAcl) || error.is(kRefusedDirVerify);
        return fail(swapped ? kJournalReadCustody : kJournalReadFailed);
    }
    // The file was there a moment ago, so this is a custody failure and not nullopt, which would
    // tell the caller that the entry is absent.
    if (!*bytes) return fail(kJournalReadCustody);
    auto second = open_checked_private_file(root.custody, name);
    // A different identity from the one before the read means the bytes may not belong to the file
    // now under this name.
    if (!second || *second != *first) return fail(kJournalReadCustody);
    if (auto checked = check_journal_custody(root); !checked) return tl::make_unexpected(checked.error());
    JournalEntry entry{std::move(**bytes), {}};
    entry.digest = journal_digest(entry.bytes);
    return std::optional<JournalEntry>{std::move(entry)};
}

JournalResult<std::vector<std::string>> list_journal_entries(const JournalLock& lock) {
    const JournalRoot& root = *lock.root;
    if (auto checked = check_journal_custody(root); !checked) return tl::make_unexpected(checked.error());
    // A fresh readable descriptor of the held directory: the listing goes by the handle,
    // so a folder swapped under the path is never the one enumerated.
    UniqueFd dir_fd{::openat(root.custody.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir_fd) return fail(kJournalListFailed);
    std::unique_ptr<DIR, DirCloser> dir{::fdopendir(dir_fd.get())};
    if (!dir) return fail(kJournalListFailed);
    (void)dir_fd.release(); // now owned by `dir`

    std::vector<std::string> names;
    std::size_t examined = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; errno tells them apart, so it is
        // cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(kJournalListFailed);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Counts skipped files too, which bounds the work in a folder full of temporary ones: 4096
        // entries pass and the next ends the listing.
        if (++examined > kJournalListingEntryLimit) return fail(kJournalOperationLimit);
        if (!is_valid_utf8(name)) return fail(kJournalNameCustody);
        if (is_fixed_file_name(name) || is_journal_temp_name(name)) continue;
        // One unrecognised name fails the whole listing rather than being passed over.
        if (!is_journal_record_name(name)) return fail(kJournalNameCustody);
        // Tested before adding, so 1024 records can be listed and one more is refused.
        if (names.size() == kJournalRecordLimit) return fail(kJournalOperationLimit);
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    if (auto checked = check_journal_custody(root); !checked) return tl::make_unexpected(checked.error());
    return names;
}

JournalResult<void> remove_journal_entry(const JournalLock& lock, std::string_view name) {
    // Record names alone are accepted, so the owner and session files cannot be removed this way.
    if (!is_journal_record_name(name)) return fail(kJournalNameCustody);
    const JournalRoot& root = *lock.root;
    if (auto checked = check_journal_custody(root); !checked) return checked;
    if (!open_checked_private_file(root.custody, name)) return fail(kJournalReadCustody);
    const std::string target(name);
    if (::unlinkat(root.custody.fd(), target.c_str(), 0) != 0) return fail(kJournalRemoveFailed);
    UniqueFd dir{::openat(root.custody.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // The name is already gone at this point, so kJournalRemoveFailed does not prove that the file
    // still exists.
    if (!dir || ::fsync(dir.get()) != 0) return fail(kJournalRemoveFailed);
    return check_journal_custody(root);
}

JournalResult<void> compare_and_swap_journal_entry(const JournalLock& lock, std::string_view name,
                                                   const JournalExpectation& expectation,
                                                   JournalGuardKind kind, const JournalAuthority& authority) {
    if (auto checked = check_journal_custody(*lock.root); !checked) return checked;
    auto current = read_journal_entry(lock, name);
    if (!current) return tl::make_unexpected(current.error());
    // An expected digest needs an entry with that digest; no expectation needs no entry. A writer
    // still holding digest A after another commit stored B gets kJournalCasConflict.
    const bool matches = expectation ? (*current && (*current)->digest == *expectation) : !*current;
    if (!matches) return fail(kJournalCasConflict);
    switch (kind) {
    case JournalGuardKind::Plain:
        break;
    case JournalGuardKind::OwnerAuthority:
        // An empty callable counts as a refusal, so the default authority argument cannot satisfy
        // this kind. The callable's own error text is dropped.
        if (!authority || !authority()) return fail(kOwnerAuthorityWithdrawn);
        break;
    case JournalGuardKind::LiveAuthority:
        if (!authority || !authority()) return fail(kLiveAuthorityWithdrawn);
        break;
    }
    return {};
}

JournalResult<void> commit_journal_entry(const JournalLock& lock, std::string_view name,
                                         const JournalExpectation& expectation,
                                         std::span<const std::uint8_t> bytes, JournalGuardKind kind,
                                         const JournalAuthority& authority) {
    if (!is_journal_file_name(name)) return fail(kJournalNameCustody);
    // Reads use the same limit, so content too large to be read back is refused before anything is
    // written.
    if (bytes.size() > kJournalFileLimitBytes) return fail(kJournalSizeLimit);
    const JournalRoot& root = *lock.root;

    // The private commit asks the guard before its temporary file and again right before
    // the rename; under the held lock both answers are the same.
    std::optional<std::string> refusal;
    const OwnerGuard guard = [&]() -> tl::expected<void, std::string> {
        auto allowed = compare_and_swap_journal_entry(lock, name, expectation, kind, authority);
        if (allowed) return {};
        refusal = allowed.error();
        return fail(kJournalCommitRefused);
    };
    if (auto committed = commit_private_store_file(root.custody, name, bytes, guard); !committed) {
        // The exact code is answered when the commit failed with the guard's own marker; other
        // errors become kJournalCommitFailed.
        if (refusal && committed.error() == kJournalCommitRefused) return tl::make_unexpected(*refusal);
        return fail(kJournalCommitFailed);
    }
    if (auto checked = check_journal_custody(root); !checked) return checked;
    // From here on the new file is already in place, so an error does not mean that the old
    // content is still there.
    auto back = read_journal_entry(lock, name);
    if (!back) return tl::make_unexpected(back.error());
    if (!*back || !std::ranges::equal((*back)->bytes, bytes)) return fail(kJournalPostverifyFailed);
    return {};
}

} // namespace selka
