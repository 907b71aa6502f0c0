#pragma once

// The proving commit of one private store file: beyond the plain atomic replace, it
// shows the private root is the same directory before, during and after; asks the
// caller's owner guard again right before each rename; shows the target is still in
// the state first seen; and shows by identity and content that the temporary file and,
// after the rename, the target are exactly what was written. The caller holds the
// store's lock file around its whole read-modify-commit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"

namespace selka {

inline constexpr std::string_view kCommitCustody = "WINDOWS_PRIVATE_COMMIT_CUSTODY";
inline constexpr std::string_view kGuardedReplaceFailed = "GUARDED_REPLACE_FAILED";
inline constexpr std::uint64_t kPrivateStorePayloadLimit = 67'108'864;

// Answers nothing when the owner may still commit, or its own refusal text.
using OwnerGuard = std::function<tl::expected<void, std::string>()>;

// Result: nothing, kCommitCustody, kGuardedReplaceFailed, or the guard's text unchanged.
using CommitResult = tl::expected<void, std::string>;

struct PrivateFileIdentity {
    std::uint64_t file_index = 0;
    std::uint64_t size = 0;
    std::int64_t last_write_time = 0;
    std::uint64_t volume_serial = 0;
    friend bool operator==(const PrivateFileIdentity&, const PrivateFileIdentity&) = default;
};

// Absent (nullopt) or present with the target's identity.
using CommitTargetState = std::optional<PrivateFileIdentity>;

// What the replace loop asks of the world: the rename within the held directory (0, or
// the errno it failed with), the clock, and the pause between attempts. The system's are
// renameat, the steady clock and sleeping; tests give their own to drive the retries.
struct PrivateReplaceSeam {
    std::function<int(int dir_fd, const std::string& from, const std::string& to)> rename;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> pause;
};
const PrivateReplaceSeam& system_replace_seam();

// How long a busy rename is retried, and its first and longest pause.
inline constexpr std::chrono::milliseconds kPrivateReplaceDeadline{1500};
inline constexpr std::chrono::milliseconds kPrivateReplaceFirstPause{10};
inline constexpr std::chrono::milliseconds kPrivateReplaceLongestPause{160};

// 1..180 bytes, one plain component, no trailing "." or space, no control character
// (C0, DEL, C1) and none of " * / : < > ? \ |.
CommitResult check_private_store_name(std::string_view name);

// Writes `payload` (at most 64 MiB) as `name` in the Private custody `root`. A rename
// that fails with EBUSY is tried again after 10, 20, 40, 80, 160, 160 … ms until 1.5 s
// have passed; any other failure of it, or the deadline, is GUARDED_REPLACE_FAILED.
CommitResult commit_private_store_file(const DirCustody& root, std::string_view name,
                                       std::span<const std::uint8_t> payload, const OwnerGuard& owner_guard,
                                       const PrivateReplaceSeam& seam = system_replace_seam());

// The identity of an open file that the commit accepts: a regular file with one link
// of at most 64 MiB; WINDOWS_PRIVATE_COMMIT_CUSTODY otherwise.
tl::expected<PrivateFileIdentity, std::string> check_private_store_file_custody(int fd);

// Opens the existing file `name` of `root` (read-only, or read-write with `write`)
// without following a link and without blocking on a FIFO, after the name rule and a
// verified directory, and checks it as above; the directory is verified again before
// the descriptor is handed over. Every failure, a missing file included, is
// WINDOWS_PRIVATE_COMMIT_CUSTODY.
tl::expected<UniqueFd, std::string> open_private_store_file(const DirCustody& root, std::string_view name,
                                                            bool write);

// The identity of the existing file `name` of `root`, opened read-only and checked as
// above; the descriptor is closed again. WINDOWS_PRIVATE_COMMIT_CUSTODY on any failure.
tl::expected<PrivateFileIdentity, std::string> open_checked_private_file(const DirCustody& root,
                                                                         std::string_view name);

} // namespace selka
