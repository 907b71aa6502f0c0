#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "manor_client/custody.hpp"
#include "platform/file_info.hpp"
#include "platform/posix_acl.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLockPoll = 10ms;
constexpr auto kPendingDeleteWait = 1s;
constexpr auto kRenameRetryWait = 1500ms;
constexpr auto kRenameFirstBackoff = 10ms;
constexpr auto kRenameMaxBackoff = 160ms;
constexpr mode_t kPrivateFileMode = 0600;

// One process-wide counter keeps temporary names of concurrent calls apart.
std::atomic<std::uint64_t> temp_counter{0};

CustodyError refused(std::string_view code = kCustodyRefused) {
    return CustodyError::refusal(ErrorCategory::permission_denied, std::string(code));
}

CustodyResult<void> require_write_mode(const DirCustody& custody) {
    if (custody.mode != CustodyMode::Private) return tl::make_unexpected(refused());
    return {};
}

CustodyResult<FileInformation> information_of(int fd) {
    auto info = read_file_information(fd);
    if (!info) return tl::make_unexpected(CustodyError::os(info.error()));
    return *info;
}

// Waits out a name whose file is being deleted (no links left), reopening it every
// 10 ms for up to a second. Returns the descriptor and information then seen.
CustodyResult<std::pair<UniqueFd, FileInformation>> wait_pending_delete(const DirCustody& custody,
                                                                        std::string_view name, int flags) {
    auto deadline = Clock::now() + kPendingDeleteWait;
    for (;;) {
        std::this_thread::sleep_for(kLockPoll);
        auto fd = open_path_no_follow(custody.fd(), name, flags);
        if (!fd) return tl::make_unexpected(CustodyError::os(fd.error()));
        FileInformation info = TRY(information_of(fd->get()));
        if (info.links != 0 || Clock::now() >= deadline) return std::pair{std::move(*fd), info};
    }
}

CustodyResult<void> write_all(int fd, std::span<const std::uint8_t> content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(CustodyError::io(errno));
        }
        if (written == 0) return tl::make_unexpected(CustodyError::io(EIO));
        content = content.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Reads from the current position to the end, at most `limit` bytes.
CustodyResult<std::vector<std::uint8_t>> read_at_most(int fd, std::uint64_t limit) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    while (bytes.size() < limit) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
        ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(CustodyError::io(errno));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// A new file of ours: exclusive, 0600 set explicitly and any inherited ACL dropped, so
// that a default ACL on the directory cannot widen it.
CustodyResult<UniqueFd> create_private_file(const DirCustody& custody, std::string_view name, int access) {
    auto fd = open_path_no_follow(custody.fd(), name, access | O_CREAT | O_EXCL, kPrivateFileMode);
    if (!fd) return tl::make_unexpected(CustodyError::io(fd.error()));
    if (::fchmod(fd->get(), kPrivateFileMode) != 0) return tl::make_unexpected(CustodyError::io(errno));
    if (auto removed = remove_acls(fd->get()); !removed)
        return tl::make_unexpected(CustodyError::io(removed.error()));
    return std::move(*fd);
}

CustodyResult<void> sync_fd(int fd) {
    if (::fsync(fd) != 0) return tl::make_unexpected(CustodyError::io(errno));
    return {};
}

// The held chain is O_PATH, which cannot be fsync'd; a read-only reopen of "." can.
CustodyResult<void> sync_directory(const DirCustody& custody) {
    auto dir = open_path_no_follow(custody.fd(), ".", O_RDONLY | O_DIRECTORY);
    if (!dir) return tl::make_unexpected(CustodyError::io(dir.error()));
    return sync_fd(dir->get());
}

// Removes a file this call created unless the call keeps it: a temporary file that was
// renamed into place, or a created file that was written whole.
class TempFileGuard {
public:
    TempFileGuard(const DirCustody& custody, std::string name) : custody_(custody), name_(std::move(name)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!kept_) ::unlinkat(custody_.fd(), name_.c_str(), 0);
    }
    void keep() { kept_ = true; }

private:
    const DirCustody& custody_;
    std::string name_;
    bool kept_ = false;
};

bool same_content_identity(const FileInformation& a, const FileInformation& b) {
    return a.same_file(b) && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

CustodyResult<bool> name_exists(const DirCustody& custody, std::string_view name) {
    auto info = read_name_information(custody.fd(), name);
    if (info) return true;
    if (info.error() == ENOENT) return false;
    return tl::make_unexpected(CustodyError::io(info.error()));
}

// Reads a run of decimal digits off the front of `text`; nothing when there is none or
// the number does not fit.
template <typename Number>
std::optional<Number> take_decimal(std::string_view& text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "-<digits>" repeated `count` times, and nothing after.
bool only_numbers_follow(std::string_view text, int count) {
    for (int i = 0; i < count; ++i) {
        if (!text.starts_with('-')) return false;
        text.remove_prefix(1);
        if (!take_decimal<std::uint64_t>(text)) return false;
    }
    return text.empty();
}

// Whether the process is gone. A process of another user still counts as running, and
// our own process may be writing this very moment on another thread.
bool process_is_gone(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process id in a temporary name of `target` that a replace or a publish made.
std::optional<pid_t> temp_writer_pid(std::string_view name, std::string_view target) {
    struct Form {
        std::string_view marker;
        int numbers_after_pid;
    };
    constexpr Form kForms[] = {{".selka-tmp-", 1}, {".selka-publish-", 2}};
    if (!name.starts_with('.')) return std::nullopt;
    name.remove_prefix(1);
    if (!name.starts_with(target)) return std::nullopt;
    name.remove_prefix(target.size());
    for (const Form& form : kForms) {
        if (!name.starts_with(form.marker)) continue;
        std::string_view rest = name.substr(form.marker.size());
        auto pid = take_decimal<pid_t>(rest);
        if (pid && only_numbers_follow(rest, form.numbers_after_pid)) return pid;
        return std::nullopt;
    }
    return std::nullopt;
}

// What one attempt to take the lock found.
enum class LockAttempt { Taken, Busy };

} // namespace

std::size_t remove_abandoned_temp_files(
    const DirCustody& custody,
    const std::function<bool(std::string_view name, const FileInformation& info)>& abandoned) {
    std::size_t removed = 0;
    // Best effort: a directory that cannot be listed leaves its leftovers for next time.
    (void)for_each_directory_name(custody.fd(), [&](std::string_view name) {
        if (!name.starts_with('.')) return true;
        auto info = read_name_information(custody.fd(), name);
        if (!info || !info->is_plain_file() || info->owner != ::geteuid()) return true;
        if (!abandoned(name, *info)) return true;
        std::string doomed(name);
        if (::unlinkat(custody.fd(), doomed.c_str(), 0) == 0) ++removed;
        return true;
    });
    return removed;
}

bool is_writers_temp_name(std::string_view name, std::string_view target) {
    return temp_writer_pid(name, target).has_value();
}

bool is_dead_writers_temp_name(std::string_view name, std::string_view target) {
    auto pid = temp_writer_pid(name, target);
    return pid && process_is_gone(*pid);
}

CustodyResult<bool> custody_file_exists(const DirCustody& custody, std::string_view name) {
    TRY(verify_custody_dir(custody));
    TRY(check_custody_name(name, custody.names));
    auto fd = open_path_no_follow(custody.fd(), name, O_PATH);
    if (!fd) {
        if (fd.error() == ENOENT) return false;
        return tl::make_unexpected(CustodyError::io(fd.error()));
    }
    FileInformation info = TRY(information_of(fd->get()));
    if (info.links == 0) {
        auto waited = TRY(wait_pending_delete(custody, name, O_PATH));
        *fd = std::move(waited.first);
        info = waited.second;
    }
    if (!info.is_plain_file()) return tl::make_unexpected(refused());
    TRY(check_owner_acl(fd->get(), custody.mode));
    return true;
}

CustodyResult<CustodyLock> lock_custody_file(const DirCustody& custody, std::string_view name,
                                             std::chrono::nanoseconds wait) {
    TRY(require_write_mode(custody));
    TRY(verify_custody_dir(custody));
    TRY(check_custody_name(name, custody.names));
    auto deadline = Clock::now() + wait;
    for (;;) {
        // Reopened on every attempt: a lock on a file whose name was replaced in the
        // meantime would exclude nobody, so the lock only counts while the name still
        // maps to the locked file.
        auto fd = create_private_file(custody, name, O_RDWR);
        if (!fd && fd.error().category() == ErrorCategory::already_exists) {
            auto existing = open_path_no_follow(custody.fd(), name, O_RDWR);
            // A link or a directory at the name is no lock file of ours.
            bool wrong_kind = !existing && (existing.error() == ELOOP || existing.error() == EISDIR);
            fd = existing ? CustodyResult<UniqueFd>(std::move(*existing))
                          : tl::make_unexpected(wrong_kind ? refused() : CustodyError::io(existing.error()));
        }
        if (!fd) return tl::make_unexpected(fd.error());
        FileInformation info = TRY(information_of(fd->get()));
        if (!info.is_plain_file()) return tl::make_unexpected(refused());
        TRY(check_owner_acl(fd->get(), CustodyMode::Private));

        LockAttempt attempt = LockAttempt::Busy;
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
            auto named = read_name_information(custody.fd(), name);
            if (named && named->same_file(info)) attempt = LockAttempt::Taken;
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            return tl::make_unexpected(
                CustodyError::refusal(ErrorCategory::would_block, std::string(kCustodyBusy)));
        }
        if (attempt == LockAttempt::Taken) return CustodyLock{custody.handles, std::move(*fd)};

        auto now = Clock::now();
        if (now >= deadline)
            return tl::make_unexpected(
                CustodyError::refusal(ErrorCategory::would_block, std::string(kCustodyBusy)));
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kLockPoll));
    }
}

CustodyResult<std::optional<std::vector<std::uint8_t>>>
read_custody_file(const DirCustody& custody, std::string_view name, std::uint64_t bound) {
    if (!verify_custody_dir(custody)) return tl::make_unexpected(refused(kRefusedDirVerify));
    TRY(check_custody_name(name, custody.names));
    // Non-blocking, and the kind is checked on the open descriptor before any read, so
    // a FIFO or device planted at the name cannot hold the reader.
    auto fd = open_path_no_follow(custody.fd(), name, O_RDONLY);
    if (!fd) {
        if (fd.error() == ENOENT) return std::nullopt;
        if (fd.error() == ELOOP) return tl::make_unexpected(refused(kRefusedFileKind));
        return tl::make_unexpected(CustodyError::io(fd.error()));
    }
    FileInformation before = TRY(information_of(fd->get()));
    bool waited = false;
    if (before.links == 0) {
        fd->reset();
        auto again = TRY(wait_pending_delete(custody, name, O_RDONLY));
        *fd = std::move(again.first);
        before = again.second;
        waited = true;
    }
    if (!before.is_plain_file())
        return tl::make_unexpected(refused(waited ? kCustodyRefused : kRefusedFileKind));
    if (auto acl = check_owner_acl(fd->get(), custody.mode); !acl) {
        if (waited) return tl::make_unexpected(acl.error());
        return tl::make_unexpected(refused(kRefusedFileAcl));
    }
    auto bytes = TRY(read_at_most(fd->get(), bound + 1));
    FileInformation after = TRY(information_of(fd->get()));
    if (bytes.size() > bound)
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::invalid_data, std::string(kStoreTooLarge)));
    if (!same_content_identity(before, after))
        return tl::make_unexpected(refused(waited ? kCustodyRefused : kRefusedIdentity));
    return bytes;
}

CustodyResult<void> replace_custody_file(const DirCustody& custody, std::string_view name,
                                         std::span<const std::uint8_t> content) {
    TRY(require_write_mode(custody));
    // The target check verifies the directory and the name first: one walk, not two.
    TRY(custody_file_exists(custody, name));
    // Every killed writer leaves its temporary file; without this they would pile up
    // for as long as the store lives.
    remove_abandoned_temp_files(custody, [name](std::string_view entry, const FileInformation&) {
        return is_dead_writers_temp_name(entry, name);
    });

    std::string temp = fmt::format(".{}.selka-tmp-{}-{}", name, ::getpid(), temp_counter.fetch_add(1));
    UniqueFd fd = TRY(create_private_file(custody, temp, O_WRONLY));
    TempFileGuard guard(custody, temp);
    TRY(write_all(fd.get(), content));
    TRY(sync_fd(fd.get()));
    fd.reset();

    auto deadline = Clock::now() + kRenameRetryWait;
    auto backoff = std::chrono::duration_cast<Clock::duration>(kRenameFirstBackoff);
    std::string target(name);
    for (;;) {
        TRY(custody_file_exists(custody, name)); // the directory verified again, then the target
        if (::renameat(custody.fd(), temp.c_str(), custody.fd(), target.c_str()) == 0) {
            guard.keep(); // the file is the target now
            return sync_directory(custody);
        }
        int failure = errno;
        auto now = Clock::now();
        if (failure != EBUSY || now >= deadline) return tl::make_unexpected(CustodyError::io(failure));
        std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - now));
        backoff = std::min<Clock::duration>(backoff * 2, kRenameMaxBackoff);
    }
}

CustodyResult<void> create_custody_file(const DirCustody& custody, std::string_view name,
                                        std::span<const std::uint8_t> content) {
    TRY(require_write_mode(custody));
    TRY(verify_custody_dir(custody));
    TRY(check_custody_name(name, custody.names));
    auto fd = create_private_file(custody, name, O_WRONLY);
    if (!fd) {
        if (fd.error().category() == ErrorCategory::already_exists)
            return tl::make_unexpected(
                CustodyError::refusal(ErrorCategory::already_exists, std::string(kCustodyExists)));
        return tl::make_unexpected(fd.error());
    }
    // A half-written file must not stand under a name that says it was created.
    TempFileGuard guard(custody, std::string(name));
    TRY(write_all(fd->get(), content));
    TRY(sync_fd(fd->get()));
    guard.keep();
    return sync_directory(custody);
}

CustodyResult<bool> publish_custody_file(const DirCustody& custody, std::string_view name,
                                         std::span<const std::uint8_t> content) {
    TRY(require_write_mode(custody));
    TRY(verify_custody_dir(custody));
    TRY(check_custody_name(name, custody.names));
    if (TRY(name_exists(custody, name))) return false;
    remove_abandoned_temp_files(custody, [name](std::string_view entry, const FileInformation&) {
        return is_dead_writers_temp_name(entry, name);
    });

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return tl::make_unexpected(refused());
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::string temp =
        fmt::format(".{}.selka-publish-{}-{}-{}", name, ::getpid(), nanos, temp_counter.fetch_add(1));
    TRY(check_custody_name(temp));

    UniqueFd fd = TRY(create_private_file(custody, temp, O_RDWR));
    TempFileGuard guard(custody, temp);
    TRY(write_all(fd.get(), content));
    TRY(sync_fd(fd.get()));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return tl::make_unexpected(CustodyError::io(errno));
    auto back = TRY(read_at_most(fd.get(), content.size() + 1));
    if (!std::equal(back.begin(), back.end(), content.begin(), content.end()))
        return tl::make_unexpected(refused());

    FileInformation record = TRY(information_of(fd.get()));
    if (!record.is_plain_file()) return tl::make_unexpected(refused());
    TRY(check_owner_acl(fd.get(), CustodyMode::Private));
    TRY(verify_custody_dir(custody));
    FileInformation again = TRY(information_of(fd.get()));
    if (!same_content_identity(record, again) || again.links != 1) return tl::make_unexpected(refused());

    std::string target(name);
    if (::renameat2(custody.fd(), temp.c_str(), custody.fd(), target.c_str(), RENAME_NOREPLACE) != 0) {
        int failure = errno;
        if (failure == EEXIST || TRY(name_exists(custody, name))) return false; // another writer was first
        return tl::make_unexpected(CustodyError::io(failure));
    }
    guard.keep(); // the file is the target now and stays, whatever follows
    TRY(sync_directory(custody));
    TRY(verify_custody_dir(custody));
    FileInformation published = TRY(information_of(fd.get()));
    if (!same_content_identity(record, published) || published.links != 1)
        return tl::make_unexpected(refused());
    TRY(check_owner_acl(fd.get(), CustodyMode::Private));
    return true;
}

CustodyResult<bool> remove_custody_file(const DirCustody& custody, std::string_view name, TempFilesOf temps) {
    const bool present = TRY(custody_file_exists(custody, name));
    TRY(verify_custody_dir(custody));
    // A writer killed between its temporary's write and the rename leaves a whole copy of
    // what it wrote: removing only the file would leave that copy on disk.
    std::size_t removed =
        remove_abandoned_temp_files(custody, [&](std::string_view entry, const FileInformation&) {
            return temps == TempFilesOf::AnyWriter ? is_writers_temp_name(entry, name)
                                                   : is_dead_writers_temp_name(entry, name);
        });
    bool unlinked = false;
    if (present) {
        std::string target(name);
        if (::unlinkat(custody.fd(), target.c_str(), 0) == 0) {
            unlinked = true;
        } else if (errno != ENOENT) {
            return tl::make_unexpected(CustodyError::io(errno));
        }
    }
    if (unlinked || removed > 0) TRY(sync_directory(custody));
    return unlinked;
}

} // namespace selka
