#pragma once

// Owner-only custody of directories and files. Every store keeps its files through
// these operations: a directory is opened component by component without following
// symbolic links, its owner and access are checked, and every later operation works
// relative to the held directory descriptor after proving that the path still leads
// to the same directory. Nothing here is ever done by path alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file_info.hpp"
#include "platform/unique_fd.hpp"

namespace selka {

// How strict the owner and access check is, and what the custody permits.
enum class CustodyMode : std::uint8_t {
    Private = 0,      // every store: owner is this user, no access for anyone else; writes allowed
    TrustedRead = 1,  // installation-owned resources: owner this user or root; others may read
    OwnerRead = 2,    // access check of an owner-chosen file: owner this user; others may read
    SourceParent = 3, // parent chain of an owner-chosen file: owner this user or root; others may read
};

enum class ErrorCategory {
    not_found,
    permission_denied,
    already_exists,
    would_block,
    not_a_directory,
    is_a_directory,
    invalid_input,
    invalid_data,
    other,
};

ErrorCategory category_of_errno(int error_number) noexcept;

// The error of the whole custody layer: either a refusal with a code text (its text is
// the code) or an operating-system error (its text is the system's wording and number).
class CustodyError {
public:
    static CustodyError refusal(ErrorCategory category, std::string code);
    static CustodyError os(int error_number);
    // An operating-system failure reported under the layer's own "CUSTODY_IO" code.
    static CustodyError io(int error_number);

    ErrorCategory category() const noexcept { return category_; }
    std::optional<int> os_code() const noexcept { return os_code_; }
    // The code text ("CUSTODY_BUSY"), or "<wording> (os error N)".
    std::string text() const;
    bool is(std::string_view code) const noexcept { return !os_code_ && code_ == code; }

private:
    CustodyError(ErrorCategory category, std::string code, std::optional<int> os_code)
        : category_(category), code_(std::move(code)), os_code_(os_code) {}

    ErrorCategory category_;
    std::string code_;
    std::optional<int> os_code_;
};

// Codes of the layer.
inline constexpr std::string_view kCustodyPath = "CUSTODY_PATH";
inline constexpr std::string_view kCustodyIo = "CUSTODY_IO";
inline constexpr std::string_view kCustodyMissing = "CUSTODY_MISSING";
inline constexpr std::string_view kCustodyRefused = "CUSTODY_REFUSED";
inline constexpr std::string_view kPrivateDirectoryRequired = "PRIVATE_DIRECTORY_REQUIRED";
inline constexpr std::string_view kCustodyBusy = "CUSTODY_BUSY";
inline constexpr std::string_view kCustodyExists = "CUSTODY_EXISTS";
inline constexpr std::string_view kRefusedDirVerify = "CUSTODY_REFUSED:dir-verify";
inline constexpr std::string_view kRefusedFileKind = "CUSTODY_REFUSED:file-kind";
inline constexpr std::string_view kRefusedFileAcl = "CUSTODY_REFUSED:file-acl";
inline constexpr std::string_view kRefusedIdentity = "CUSTODY_REFUSED:identity";
inline constexpr std::string_view kStoreTooLarge = "private store exceeds size limit";

template <typename T>
using CustodyResult = tl::expected<T, CustodyError>;

// The held chain of directory descriptors (O_PATH, one per path component below "/").
// Shared by a custody and every lock or selected source made from it.
struct DirChain {
    std::vector<UniqueFd> fds;
};

// Which file names a custody takes. Portable is the rule of every store of this
// program (see check_custody_name). Native is what this system itself can hold beside
// the temporary names of a replace: 1..200 bytes, not "." or "..", no NUL or "/"; it
// is for files the owner named elsewhere and this program only carries over.
enum class CustodyNameRule { Portable, Native };

// An opened custody directory.
struct DirCustody {
    std::string path; // exactly as the caller gave it
    std::shared_ptr<const DirChain> handles;
    CustodyMode mode = CustodyMode::Private;
    CustodyNameRule names = CustodyNameRule::Portable; // of the files named in it

    // The descriptor of the directory itself, for *at() calls.
    int fd() const noexcept { return handles->fds.back().get(); }
};

// What proves a private directory is still the same one.
struct PrivateDirIdentity {
    std::string owner_sid_sha256;    // SHA-256 of this user's identity, lower-case hex
    std::uint64_t file_index = 0;    // inode
    std::uint64_t volume_serial = 0; // device
    friend bool operator==(const PrivateDirIdentity&, const PrivateDirIdentity&) = default;
};

// A held exclusive lock file. Releasing it (destruction) unlocks and gives up the
// chain; the lock file stays on disk and is never written.
struct CustodyLock {
    std::shared_ptr<const DirChain> handles;
    UniqueFd file;
};

// ---- directories -----------------------------------------------------------------

// Syntax rules. A path: absolute, no NUL, no "." or ".." component, no component
// holding ":" or ending in "." or a space, at least one component. A file name:
// 1..200 bytes, not "." or "..", not ending in "." or a space, none of NUL " * / : < > ? \ |.
// Both fail with CUSTODY_PATH.
CustodyResult<void> check_custody_path(std::string_view path);
CustodyResult<void> check_custody_name(std::string_view name,
                                       CustodyNameRule rule = CustodyNameRule::Portable);

// Opens (and in Private mode with `create`, makes 0700 with no ACL) every directory of
// an absolute path, refusing symbolic links and non-directories on the way, then checks
// the final directory's owner and access in `mode` and verifies the custody.
// CUSTODY_PATH (syntax, or create outside Private), CUSTODY_MISSING (absent and not to be
// created), CUSTODY_IO (a component that cannot be opened or is a link or a file:
// category permission_denied for the latter), CUSTODY_REFUSED (owner or access).
CustodyResult<DirCustody> open_custody_dir(std::string_view path, bool create, CustodyMode mode);

// Proves the path still leads to the held directory, and re-checks its owner and access.
// CUSTODY_REFUSED when it was replaced, moved or its access widened.
CustodyResult<void> verify_custody_dir(const DirCustody& custody);

// The owner and access check of one object. Owner: this user (Private, OwnerRead) or
// this user or root (TrustedRead, SourceParent). Access: in Private no group, other or
// named entry may grant anything except to a trusted account; in the other modes they
// may grant read and execute but never write. At most 64 ACL entries.
CustodyResult<void> check_owner_acl(int fd, CustodyMode mode);

// Proves a Private custody is a plain private directory now; its identity, which
// commits compare before and after their work. PRIVATE_DIRECTORY_REQUIRED outside Private.
CustodyResult<PrivateDirIdentity> require_private_directory(const DirCustody& custody);

// This user's identity as bytes (the decimal effective uid) and its SHA-256 in hex.
std::string current_user_sid();
std::string current_user_sid_sha256();

// The local and roaming application data folders: $XDG_DATA_HOME / $XDG_CONFIG_HOME
// when absolute, else $HOME/.local/share / $HOME/.config. CUSTODY_REFUSED when neither
// the variable nor an absolute $HOME gives one.
CustodyResult<std::string> local_app_data_dir();
CustodyResult<std::string> roaming_app_data_dir();

// ---- files in a custody directory ---------------------------------------------------

// True when a plain file (regular, one link) that passes the owner check is there,
// false when nothing has that name; CUSTODY_REFUSED for anything else at the name.
CustodyResult<bool> custody_file_exists(const DirCustody& custody, std::string_view name);

// Takes the exclusive lock file `name` (created 0600 when absent), polling every 10 ms
// until `wait` has passed; a zero wait makes one attempt. Two locks on one file conflict
// within one process as between processes. CUSTODY_BUSY when not obtained.
CustodyResult<CustodyLock> lock_custody_file(const DirCustody& custody, std::string_view name,
                                             std::chrono::nanoseconds wait);

// Reads a plain file whole, at most `bound` bytes (more gives "private store exceeds
// size limit"), and proves it did not change while read (CUSTODY_REFUSED:identity).
// nullopt when absent. CUSTODY_REFUSED:dir-verify, :file-kind, :file-acl as named.
CustodyResult<std::optional<std::vector<std::uint8_t>>>
read_custody_file(const DirCustody& custody, std::string_view name, std::uint64_t bound);

// Atomically replaces (or creates) `name` with `content`: temporary ".<name>.selka-tmp-
// <pid>-<n>" (0600), fsync, rename, fsync of the directory. The target is never torn.
// Temporary files of `name` left by writers that no longer run are removed first.
CustodyResult<void> replace_custody_file(const DirCustody& custody, std::string_view name,
                                         std::span<const std::uint8_t> content);

// Creates `name` exclusively (0600) with `content`, fsync'd. CUSTODY_EXISTS when any
// entry of that name is there.
CustodyResult<void> create_custody_file(const DirCustody& custody, std::string_view name,
                                        std::span<const std::uint8_t> content);

// Removes the directory's leftovers of interrupted writers: every entry whose name
// `abandoned` picks, provided it is a regular file of this user with one link (anything
// else under such a name is left alone). Best effort: a failure removes less, never
// more, and is not reported, since the write that asks for it must not fail for it.
// How many were removed (the directory is not synced).
std::size_t remove_abandoned_temp_files(
    const DirCustody& custody,
    const std::function<bool(std::string_view name, const FileInformation& info)>& abandoned);

// True when `name` is a temporary name of `target` that a replace (".<target>.selka-tmp-
// <pid>-<n>") or a publish (".<target>.selka-publish-<pid>-<ns>-<n>") made, whichever
// process made it.
bool is_writers_temp_name(std::string_view name, std::string_view target);
// The same, made in another process that no longer runs.
bool is_dead_writers_temp_name(std::string_view name, std::string_view target);

// Which temporaries of a file go with it when it is removed: each may hold what the
// file held.
enum class TempFilesOf : std::uint8_t {
    DeadWriters, // those of writers that no longer run (is_dead_writers_temp_name)
    AnyWriter,   // every one (is_writers_temp_name): only for a caller that holds the one
                 // lock every writer of the file takes, so that no writer is under way
};

// Removes the plain file `name` (its name only; a link or anything else there is refused)
// and the temporaries of it that `temps` picks, and syncs the directory, so that the
// removal outlives a crash and no copy of what the file held stays behind. False when
// nothing has that name.
CustodyResult<bool> remove_custody_file(const DirCustody& custody, std::string_view name,
                                        TempFilesOf temps = TempFilesOf::DeadWriters);

// Publishes `name` only if nothing of that name exists: true when this call published
// it, false when something was there first (nothing written). Among concurrent
// publishers exactly one answers true.
CustodyResult<bool> publish_custody_file(const DirCustody& custody, std::string_view name,
                                         std::span<const std::uint8_t> content);

} // namespace selka
