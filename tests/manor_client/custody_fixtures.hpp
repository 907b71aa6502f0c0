#pragma once

// Small fixtures for the custody tests: files and directories with a chosen owner,
// mode, link count or ACL; a child process that runs as an unprivileged account (the
// tests run as root, which passes every permission check); and a watchdog that frees
// an operation that would block on a FIFO so the test fails instead of hanging.

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "manor_client/custody.hpp"
#include "platform/posix_acl.hpp"
#include "platform/unique_fd.hpp"
#include "support/files.hpp"

namespace selka::test {

namespace fs = std::filesystem;

// The unprivileged account of the tests ("nobody" on Debian).
inline constexpr std::uint32_t kNobody = 65534;

[[noreturn]] inline void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A pid that ran and is gone: a child that exits at once, reaped.
inline pid_t gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Creates or truncates a file with exactly `mode` (the umask does not apply).
inline void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail_errno("open " + path.string());
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) fail_errno("write " + path.string());
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0) fail_errno("fchmod " + path.string());
}

inline void make_dir(const fs::path& path, mode_t mode = 0700) {
    if (::mkdir(path.c_str(), 0700) != 0) fail_errno("mkdir " + path.string());
    if (::chmod(path.c_str(), mode) != 0) fail_errno("chmod " + path.string());
}

inline void set_mode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) fail_errno("chmod " + path.string());
}

inline void set_owner(const fs::path& path, std::uint32_t uid) {
    if (::lchown(path.c_str(), uid, uid) != 0) fail_errno("lchown " + path.string());
}

inline void make_symlink(const fs::path& target, const fs::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) fail_errno("symlink " + link.string());
}

inline void make_hard_link(const fs::path& existing, const fs::path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) fail_errno("link " + link.string());
}

inline void make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) fail_errno("mkfifo " + path.string());
}

inline void rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("rename " + from.string());
}

inline struct stat lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail_errno("lstat " + path.string());
    return st;
}

inline mode_t permissions_of(const fs::path& path) {
    return lstat_of(path).st_mode & 07777;
}

// The names in a directory, "." and ".." left out.
inline std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// An access ACL giving the owner `owner_perm` and one named user `perm`, with the mask
// equal to `perm` so the named entry's grant is also its effective right.
inline std::vector<AclEntry> acl_with_named_user(std::uint32_t uid, std::uint16_t perm,
                                                 std::uint16_t owner_perm = AclEntry::kRead |
                                                                            AclEntry::kWrite) {
    return {
        {AclEntry::Tag::UserObj, owner_perm, AclEntry::kNoId},
        {AclEntry::Tag::User, perm, uid},
        {AclEntry::Tag::GroupObj, 0, AclEntry::kNoId},
        {AclEntry::Tag::Mask, perm, AclEntry::kNoId},
        {AclEntry::Tag::Other, 0, AclEntry::kNoId},
    };
}

inline std::vector<AclEntry> acl_with_named_group(std::uint32_t gid, std::uint16_t perm,
                                                  std::uint16_t owner_perm = AclEntry::kRead |
                                                                             AclEntry::kWrite) {
    return {
        {AclEntry::Tag::UserObj, owner_perm, AclEntry::kNoId},
        {AclEntry::Tag::GroupObj, 0, AclEntry::kNoId},
        {AclEntry::Tag::Group, perm, gid},
        {AclEntry::Tag::Mask, perm, AclEntry::kNoId},
        {AclEntry::Tag::Other, 0, AclEntry::kNoId},
    };
}

inline constexpr const char* kAccessAclXattr = "system.posix_acl_access";
inline constexpr const char* kDefaultAclXattr = "system.posix_acl_default";

// Sets an ACL extended attribute the way the kernel stores it; 0 or the errno
// (ENOTSUP when the file system keeps no ACLs: the caller skips the case).
inline int plant_acl(const fs::path& path, const std::vector<AclEntry>& entries,
                     const char* xattr = kAccessAclXattr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno;
    const auto encoded = encode_access_acl(entries);
    if (::fsetxattr(fd.get(), xattr, encoded.data(), encoded.size(), 0) != 0) return errno;
    return 0;
}

// Whether the named ACL attribute is present on `path` (without following a link).
inline bool has_acl_xattr(const fs::path& path, const char* xattr) {
    ssize_t n = ::lgetxattr(path.c_str(), xattr, nullptr, 0);
    if (n >= 0) return true;
    if (errno == ENODATA || errno == ENOTSUP) return false;
    fail_errno(std::string("lgetxattr ") + xattr + " " + path.string());
}

// "ok" or the error's text, for comparing outcomes in tables.
template <typename T>
std::string outcome_of(const CustodyResult<T>& result) {
    if (!result) return result.error().text();
    if constexpr (std::is_same_v<T, bool>) {
        return *result ? "true" : "false";
    } else {
        return "ok";
    }
}

inline DirCustody must_open(const fs::path& path, bool create, CustodyMode mode) {
    auto custody = open_custody_dir(path.string(), create, mode);
    if (!custody)
        throw std::runtime_error("open_custody_dir " + path.string() + ": " + custody.error().text());
    return std::move(*custody);
}

// Runs `body` in a forked child that has dropped to uid and gid 65534 with no
// supplementary groups, so root's free pass is gone. The body answers "" when all
// its checks held, else what failed; the child reports it through a pipe and its exit
// code. Returns "" when the child succeeded, else the failure text.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_errno("pipe2");
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) fail_errno("fork");
    if (pid == 0) {
        read_end.reset();
        std::string message;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            message = "could not drop to uid 65534";
        } else {
            // A login session of an ordinary user is dumpable; changing uid cleared the
            // flag, which would make /proc/self/fd unusable in a way no real user sees.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            try {
                message = body();
            } catch (const std::exception& e) {
                message = std::string("exception: ") + e.what();
            } catch (...) {
                message = "unknown exception";
            }
        }
        std::size_t done = 0;
        while (done < message.size()) {
            ssize_t n = ::write(write_end.get(), message.data() + done, message.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(message.empty() ? 0 : 1);
    }
    write_end.reset();
    std::string message;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return message + " [child ended by signal " + std::to_string(WTERMSIG(status)) + "]";
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && message.empty()))
        return "child exited with status " + std::to_string(WEXITSTATUS(status));
    return message;
}

// Runs `operation` while a watchdog waits for it. If it has not returned by the
// deadline, the watchdog opens the FIFO at `fifo` read-write and closes it again, which
// wakes an open blocked on either end and ends a blocked read, until the operation
// returns. Answers whether the watchdog had to step in, i.e. whether the operation
// blocked on the FIFO.
inline bool blocked_on_fifo(const fs::path& fifo, const std::function<void()>& operation) {
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    bool rescued = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!finished_changed.wait_until(lock, deadline, [&] { return finished; })) {
            rescued = true;
            int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        }
    });
    // Stops the watchdog however the operation ends, exceptions included.
    struct Finish {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& finished;
        std::thread& watchdog;
        ~Finish() {
            {
                std::lock_guard lock(mutex);
                finished = true;
            }
            changed.notify_all();
            watchdog.join();
        }
    };
    {
        Finish finish{mutex, finished_changed, finished, watchdog};
        operation();
    }
    return rescued;
}

// Enough of a file to tell whether anyone wrote it: a rewrite with the same bytes still
// changes the inode (atomic replace) or the modification time.
struct FileSnapshot {
    std::string bytes;
    ino_t inode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

inline FileSnapshot snapshot(const fs::path& file) {
    struct stat st = lstat_of(file);
    return {read_file(file), st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

} // namespace selka::test
