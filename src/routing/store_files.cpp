/*
 * Looks at store names and reads or renames store files without trusting the path to stay the same
 * between steps. The three yes-or-no style examinations look at a name once and hold nothing open.
 * Reading and renaming first open the directory itself, then reach the files relative to that
 * descriptor, so swapping the directory path midway cannot send them elsewhere.
 */
#include "routing/store_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_info.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace selka {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

tl::unexpected<std::string> refuse(std::string reason) {
    return tl::make_unexpected(std::move(reason));
}

// The directory itself, refusing a link at its last component (the path must name the
// directory, not a way to it).
tl::expected<UniqueFd, int> open_store_dir(const std::filesystem::path& dir) {
    // O_PATH gives a descriptor that only anchors later lookups; it can be neither read nor
    // synced, which is why the rename opens "." again for its fsync.
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return tl::make_unexpected(errno);
    return fd;
}

tl::expected<FileInformation, int> lstat_path(const std::filesystem::path& path) {
    return read_name_information(AT_FDCWD, path.native());
}

} // namespace

StoreEntry examine_store_entry(const std::filesystem::path& path) {
    auto info = lstat_path(path);
    if (info) return StoreEntry::Present;
    // Only ENOENT proves absence. Another error, such as EACCES on a parent directory, says
    // nothing about what is at the name.
    return info.error() == ENOENT ? StoreEntry::Absent : StoreEntry::Unexaminable;
}

bool is_plain_directory(const std::filesystem::path& path) {
    auto info = lstat_path(path);
    return info && info->is_directory();
}

bool is_safe_store_path(const std::filesystem::path& path) {
    auto info = lstat_path(path);
    if (!info || info->is_directory() || info->is_symlink()) return false;
    return is_plain_directory(path.parent_path());
}

tl::expected<std::string, std::string> read_store_file(const std::filesystem::path& dir,
                                                       std::string_view name) {
    auto dir_fd = open_store_dir(dir);
    if (!dir_fd) return refuse("store directory: " + os_error_text(dir_fd.error()));
    auto fd = open_path_no_follow(dir_fd->get(), name, O_RDONLY);
    if (!fd) return refuse("store file: " + os_error_text(fd.error()));
    // The attributes come from the open descriptor, not from the name, so the file judged here is
    // the very one read below.
    auto info = read_file_information(fd->get());
    if (!info) return refuse("store file: " + os_error_text(info.error()));
    if (!info->is_regular()) return refuse("not a regular file");
    if (info->owner != ::geteuid()) return refuse("owned by another user");
    if ((info->mode & kWritableByOthers) != 0) return refuse("writable by group or others");
    if (info->size > kStoreFileBound) return refuse("larger than a store file may be");

    // One byte past the bound is read, so a file that grew after the check is refused
    // rather than read without end.
    std::string content(static_cast<std::size_t>(info->size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        // A full buffer means the file may hold more. A 10 byte file gets 11 bytes, reads 10, then
        // sees the end; had it grown, the 11 would fill and the buffer double to 22, up to the
        // bound plus one.
        if (filled == content.size()) {
            if (content.size() > kStoreFileBound) return refuse("larger than a store file may be");
            content.resize(std::min<std::size_t>(content.size() * 2, kStoreFileBound + 1));
        }
        ssize_t got = ::read(fd->get(), content.data() + filled, content.size() - filled);
        // A signal arriving before any byte was read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse("store file: " + os_error_text(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kStoreFileBound) return refuse("larger than a store file may be");
    content.resize(filled);
    return content;
}

bool rename_store_file_no_replace(const std::filesystem::path& dir, std::string_view from,
                                  std::string_view to) {
    auto dir_fd = open_store_dir(dir);
    if (!dir_fd) return false;
    const std::string source(from);
    const std::string target(to);
    if (::renameat2(dir_fd->get(), source.c_str(), dir_fd->get(), target.c_str(), RENAME_NOREPLACE) != 0)
        return false;
    // The rename is only as durable as the directory entry that records it.
    UniqueFd sync(::openat(dir_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync) ::fsync(sync.get());
    return true;
}

} // namespace selka
