#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/unique_fd.hpp"

namespace selka {

// What fstat tells about an open file, in the terms the stores compare.
struct FileInformation {
    std::uint64_t device = 0; // the volume
    std::uint64_t inode = 0;  // the file index on that volume
    std::uint32_t mode = 0;   // type and permission bits
    std::uint64_t links = 0;  // 0 once the last name is gone
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0; // last write, nanoseconds since the epoch

    bool is_regular() const noexcept;
    bool is_directory() const noexcept;
    bool is_symlink() const noexcept;
    // A regular file with exactly one name: nothing else can reach its content.
    bool is_plain_file() const noexcept { return is_regular() && links == 1; }
    bool same_file(const FileInformation& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};

// fstat of a descriptor (O_PATH descriptors included); the errno on failure.
tl::expected<FileInformation, int> read_file_information(int fd);

// lstat of a name relative to a directory descriptor, never following a final link.
tl::expected<FileInformation, int> read_name_information(int dir_fd, std::string_view name);

// Opens `name` relative to `dir_fd` without following a symbolic link at the name
// (a link gives ELOOP, or with O_PATH the link itself) and without blocking on a
// FIFO or device; close-on-exec and no controlling terminal are always added. The
// errno on failure; interrupted opens are retried.
tl::expected<UniqueFd, int> open_path_no_follow(int dir_fd, std::string_view name, int flags,
                                                unsigned mode = 0);

// Calls `visit` with the name of every entry of the directory open at `dir_fd` (an O_PATH
// descriptor serves: the listing reopens it) except "." and "..", in the order the file
// system gives them, until `visit` answers false. The errno when the directory cannot be
// opened or read.
tl::expected<void, int> for_each_directory_name(int dir_fd,
                                                const std::function<bool(std::string_view name)>& visit);

// The accounts an installation-owned object may belong to: this process's effective
// user, and root.
bool is_trusted_owner(std::uint32_t uid) noexcept;

// Whether the file at `path` may be run (or handed to an interpreter) on the owner's
// behalf: a regular file (links followed) that only a trusted owner (see above) can
// change, so nobody else can put code into it.
enum class CodeFileVerdict {
    Missing,   // nothing there, or not a regular file
    Untrusted, // another owner, or writable by group or others
    Trusted,
};
CodeFileVerdict judge_code_file(const std::string& path);

// The whole content of the regular file at `path` (links followed) when it holds at most
// `bound` bytes; nothing otherwise, and nothing when it cannot be opened or read. One
// open serves both the check and the read, so the file checked is the file read; the
// open does not block on a FIFO or device, and the read stops one byte past the bound,
// so a file that grows after the check is refused rather than read without end.
std::optional<std::string> read_regular_file_up_to(const std::string& path, std::size_t bound);

// /proc/self/fd/N: lets path-only calls (getxattr) reach what an O_PATH descriptor holds.
std::string fd_proc_path(int fd);

} // namespace selka
