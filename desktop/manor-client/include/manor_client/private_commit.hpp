#pragma once

// The proving commit of one private store file: beyond the plain atomic replace, it
// shows the private root is the same directory before, during and after; asks the
// caller's owner guard again right before each rename; shows the target is still in
// the state first seen; and shows by identity and content that the temporary file and,
// after the rename, the target are exactly what was written. The caller holds the
// store's lock file around its whole read-modify-commit.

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

// 1..180 bytes, one plain component, no trailing "." or space, no control character
// (C0, DEL, C1) and none of " * / : < > ? \ |.
CommitResult check_private_store_name(std::string_view name);

// Writes `payload` (at most 64 MiB) as `name` in the Private custody `root`.
CommitResult commit_private_store_file(const DirCustody& root, std::string_view name,
                                       std::span<const std::uint8_t> payload, const OwnerGuard& owner_guard);

} // namespace selka
