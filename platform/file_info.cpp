/*
 * Reads file metadata, opens and lists directories, and reads bounded files through Linux system
 * calls. Every stat result that leaves as a FileInformation goes through one converter. Failures
 * come back as the errno value, an empty optional or a verdict, not as exceptions of their own.
 */
#include "platform/file_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace selka {
namespace {

FileInformation from_stat(const struct stat& st) {
    FileInformation info;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.mode = st.st_mode;
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.size = static_cast<std::uint64_t>(st.st_size);
    // The cast comes before the multiplication, so the product is 64-bit: 2 s and 5 ns give
    // 2'000'000'005.
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return info;
}

} // namespace

bool FileInformation::is_regular() const noexcept {
    return S_ISREG(mode);
}
bool FileInformation::is_directory() const noexcept {
    return S_ISDIR(mode);
}
bool FileInformation::is_symlink() const noexcept {
    return S_ISLNK(mode);
}

tl::expected<FileInformation, int> read_file_information(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::make_unexpected(errno);
    return from_stat(st);
}

tl::expected<FileInformation, int> read_name_information(int dir_fd, std::string_view name) {
    // A string_view need not end in a NUL, which the system call requires.
    std::string owned(name);
    struct stat st {};
    if (::fstatat(dir_fd, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(errno);
    return from_stat(st);
}

tl::expected<UniqueFd, int> open_path_no_follow(int dir_fd, std::string_view name, int flags, unsigned mode) {
    std::string owned(name);
    int all_flags = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // An O_PATH open does not open the FIFO or device itself, so it has nothing to wait for and
    // goes without the flag.
    if ((flags & O_PATH) == 0) all_flags |= O_NONBLOCK;
    for (;;) {
        int fd = ::openat(dir_fd, owned.c_str(), all_flags, static_cast<mode_t>(mode));
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return tl::make_unexpected(errno);
    }
}

tl::expected<void, int> for_each_directory_name(int dir_fd,
                                                const std::function<bool(std::string_view name)>& visit) {
    // Opening "." anew gives the listing its own read position, so the caller's descriptor does
    // not move.
    auto listing = open_path_no_follow(dir_fd, ".", O_RDONLY | O_DIRECTORY);
    if (!listing) return tl::make_unexpected(listing.error());
    struct DirCloser {
        void operator()(DIR* open) const { ::closedir(open); }
    };
    // fdopendir takes the descriptor over only on success, so `listing` must keep it until the
    // check below has passed.
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(listing->get()));
    if (!stream) return tl::make_unexpected(errno);
    (void)listing->release(); // the stream closes it now
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, and
        // `visit` may have changed it, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) return tl::make_unexpected(errno);
            return {};
        }
        // The view points into the stream's entry, so `visit` must copy a name it wants to keep.
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!visit(name)) return {};
    }
}

bool is_trusted_owner(std::uint32_t uid) noexcept {
    return uid == ::geteuid() || uid == 0;
}

CodeFileVerdict judge_code_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return CodeFileVerdict::Missing;
    // Mode 0755 passes; 0775 has the group write bit and is Untrusted even when root owns the
    // file.
    if (!is_trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return CodeFileVerdict::Untrusted;
    return CodeFileVerdict::Trusted;
}

std::string fd_proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::optional<std::string> read_regular_file_up_to(const std::string& path, std::size_t bound) {
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    } while (!fd && errno == EINTR);
    if (!fd) return std::nullopt;
    auto info = read_file_information(fd.get());
    if (!info || !info->is_regular() || info->size > bound) return std::nullopt;

    // The spare byte reveals growth: with a bound of 10, an eleventh byte makes `filled` 11 and
    // the file is refused, while a 10-byte file ends at a zero read.
    std::string content(bound + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > bound) return std::nullopt;
    content.resize(filled);
    return content;
}

} // namespace selka
