/*
 * Replaces a file in a private directory as one guarded step: the payload goes into a randomly
 * named temporary file, which is then renamed over the target. commit_private_store_file records
 * the identity of the directory, the target and the temporary file in CommitFacts, and
 * replace_file_guarded compares against those facts before each rename and after the one that
 * succeeds. A check that does not hold ends the commit at once with an error, while a busy target
 * is tried again until a deadline.
 */
#include "manor_client/private_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/file_info.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxPrivateStoreNameBytes = 180;
constexpr std::size_t kTempRandomBytes = 16;
// A commit keeps its temporary file only through its replace window and the checks
// around it, seconds at most; one older than this was left by a writer that died. The
// name carries no process id to ask about, so age is the only sign.
constexpr auto kAbandonedTempAge = std::chrono::minutes(10);
constexpr std::string_view kTempPrefix = ".tmp-";

// Matches the 5-byte prefix followed by 32 lower-case hex digits, the form of 16 random bytes. A
// file exactly ten minutes old, or one with a modification time in the future, is kept.
bool is_abandoned_commit_temp(std::string_view name, const FileInformation& info) {
    if (!name.starts_with(kTempPrefix) ||
        !is_lower_hex(name.substr(kTempPrefix.size()), 2 * kTempRandomBytes))
        return false;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto age = now - std::chrono::nanoseconds(info.mtime_ns);
    return age > kAbandonedTempAge;
}

tl::unexpected<std::string> custody_failure() {
    return tl::make_unexpected(std::string(kCommitCustody));
}

// Everything fixed before the replace loop and compared against at every check.
struct CommitFacts {
    // The root, payload, guard and seam are borrowed, so the facts must not outlive the commit
    // call that built them.
    const DirCustody& root;
    PrivateDirIdentity root_identity;
    CommitTargetState target_state;
    std::string target;
    std::string temp;
    // Kept open until the commit ends, so the file's inode cannot be freed and its number reused
    // for another file while identities are compared.
    UniqueFd temp_fd;
    PrivateFileIdentity temp_identity;
    std::span<const std::uint8_t> payload;
    const OwnerGuard& guard;
    const PrivateReplaceSeam& seam;
};

// A missing target is a valid answer, the default state, so a target that appears later differs
// from what was first seen just as a replaced one does.
tl::expected<CommitTargetState, std::string> check_private_store_target(const DirCustody& root,
                                                                        std::string_view name) {
    auto exists = custody_file_exists(root, name);
    if (!exists) return custody_failure();
    if (!*exists) return CommitTargetState{};
    auto identity = open_checked_private_file(root, name);
    if (!identity) return tl::make_unexpected(identity.error());
    return CommitTargetState{*identity};
}

bool same_root(const DirCustody& root, const PrivateDirIdentity& expected) {
    auto now = require_private_directory(root);
    return now && *now == expected;
}

// The four-iterator equal compares lengths too, so a file holding just the start of the payload
// does not match.
bool holds_payload(const DirCustody& root, std::string_view name, std::span<const std::uint8_t> payload) {
    auto bytes = read_custody_file(root, name, kPrivateStorePayloadLimit);
    return bytes && *bytes && std::equal((*bytes)->begin(), (*bytes)->end(), payload.begin(), payload.end());
}

bool target_as_first_seen(const CommitFacts& facts) {
    auto state = check_private_store_target(facts.root, facts.target);
    return state && *state == facts.target_state;
}

// The name could come to lead to another file while the open handle still shows the old one, so
// the precheck asks both by name and by handle.
bool temp_by_name_unchanged(const CommitFacts& facts) {
    auto identity = open_checked_private_file(facts.root, facts.temp);
    return identity && *identity == facts.temp_identity;
}

bool temp_handle_unchanged(const CommitFacts& facts) {
    auto identity = check_private_store_file_custody(facts.temp_fd.get());
    return identity && *identity == facts.temp_identity;
}

CommitResult precheck_private_store_replace(const CommitFacts& facts) {
    if (!same_root(facts.root, facts.root_identity) || !temp_handle_unchanged(facts) ||
        !temp_by_name_unchanged(facts) || !target_as_first_seen(facts) ||
        !holds_payload(facts.root, facts.temp, facts.payload))
        return custody_failure();
    // A refusal from the guard goes back in its own words, not as the custody error, and the
    // rename is not tried.
    if (auto allowed = facts.guard(); !allowed) return allowed;
    // The guard may have taken time; everything it could have let change is shown again.
    if (!target_as_first_seen(facts) || !temp_by_name_unchanged(facts) || !temp_handle_unchanged(facts) ||
        !holds_payload(facts.root, facts.temp, facts.payload))
        return custody_failure();
    return {};
}

// Returns errno as a value, 0 for success, so the retry decision does not depend on errno
// surviving later calls.
int rename_in_directory(int dir_fd, const std::string& from, const std::string& to) {
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

// Runs after the rename, so a failure here does not mean the old content is still in place.
CommitResult postcheck_private_store_replace(const CommitFacts& facts) {
    // The handle opened under the temporary name still refers to the same file, which now bears
    // the target's name.
    if (::fsync(facts.temp_fd.get()) != 0) return custody_failure();
    // The rename itself must reach the disk too before the commit counts.
    auto dir = open_path_no_follow(facts.root.fd(), ".", O_RDONLY | O_DIRECTORY);
    if (!dir || ::fsync(dir->get()) != 0) return custody_failure();
    if (!same_root(facts.root, facts.root_identity) || !temp_handle_unchanged(facts))
        return custody_failure();
    auto target = open_checked_private_file(facts.root, facts.target);
    // A rename keeps inode, size and modification time, so the target must now show the identity
    // taken from the temporary file.
    if (!target || *target != facts.temp_identity || !holds_payload(facts.root, facts.target, facts.payload))
        return custody_failure();
    return {};
}

// Only a busy target is worth another attempt: any other failure of the rename would
// fail the same way again.
bool rename_failure_is_retried(int error_number) {
    return error_number == EBUSY;
}

CommitResult replace_file_guarded(const CommitFacts& facts) {
    const PrivateReplaceSeam& seam = facts.seam;
    const auto deadline = seam.now() + kPrivateReplaceDeadline;
    Clock::duration pause = kPrivateReplaceFirstPause;
    for (;;) {
        // Run again for each attempt, owner guard included, because things may have changed during
        // the pause.
        if (auto pre = precheck_private_store_replace(facts); !pre) return pre;
        const int failure = seam.rename(facts.root.fd(), facts.temp, facts.target);
        if (failure == 0) return postcheck_private_store_replace(facts);
        const auto now = seam.now();
        if (!rename_failure_is_retried(failure) || now >= deadline)
            return tl::make_unexpected(std::string(kGuardedReplaceFailed));
        // Were the first pause 10 ms and the longest 50 ms, the waits would be 10, 20, 40, 50 and
        // 50. A wait is cut to the time left, so one more attempt follows at about the deadline.
        seam.pause(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, kPrivateReplaceLongestPause);
    }
}

} // namespace

const PrivateReplaceSeam& system_replace_seam() {
    static const PrivateReplaceSeam seam{rename_in_directory, [] { return Clock::now(); },
                                         [](Clock::duration pause) { std::this_thread::sleep_for(pause); }};
    return seam;
}

// Judges the open file, not its name, so a rename in between cannot swap what is measured. A file
// of exactly the payload limit passes; one byte more fails.
tl::expected<PrivateFileIdentity, std::string> check_private_store_file_custody(int fd) {
    auto info = read_file_information(fd);
    if (!info || !info->is_plain_file() || info->size > kPrivateStorePayloadLimit) return custody_failure();
    return PrivateFileIdentity{info->inode, info->size, info->mtime_ns, info->device};
}

tl::expected<UniqueFd, std::string> open_private_store_file(const DirCustody& root, std::string_view name,
                                                            bool write) {
    if (!check_private_store_name(name) || !verify_custody_dir(root)) return custody_failure();
    auto exists = custody_file_exists(root, name);
    if (!exists || !*exists) return custody_failure();
    auto fd = open_path_no_follow(root.fd(), name, write ? O_RDWR : O_RDONLY);
    // The directory is verified again after the open, to show that it still passes once the file
    // has been reached through it.
    if (!fd || !check_private_store_file_custody(fd->get()) || !verify_custody_dir(root))
        return custody_failure();
    return std::move(*fd);
}

tl::expected<PrivateFileIdentity, std::string> open_checked_private_file(const DirCustody& root,
                                                                         std::string_view name) {
    auto fd = open_private_store_file(root, name, false);
    if (!fd) return tl::make_unexpected(fd.error());
    return check_private_store_file_custody(fd->get());
}

CommitResult check_private_store_name(std::string_view name) {
    // The slash in this set keeps the name to a single entry of the directory. The length limit
    // counts bytes: 180 pass, 181 do not.
    constexpr std::string_view kReserved = "\"*/:<>?\\|";
    if (name.empty() || name.size() > kMaxPrivateStoreNameBytes || name.ends_with('.') ||
        name.ends_with(' ') || has_control_char(name) ||
        name.find_first_of(kReserved) != std::string_view::npos || name == "." || name == "..")
        return custody_failure();
    return {};
}

CommitResult commit_private_store_file(const DirCustody& root, std::string_view name,
                                       std::span<const std::uint8_t> payload, const OwnerGuard& owner_guard,
                                       const PrivateReplaceSeam& seam) {
    if (!check_private_store_name(name) || payload.size() > kPrivateStorePayloadLimit)
        return custody_failure();
    auto root_identity = require_private_directory(root);
    if (!root_identity) return custody_failure();

    // A second custody of the same path, held to the end, pins the chain that the
    // path leads to now; it must be the very directory first proven.
    auto second = open_custody_dir(root.path, false, CustodyMode::Private);
    if (!second) return custody_failure();
    auto second_identity = require_private_directory(*second);
    if (!second_identity || *second_identity != *root_identity) return custody_failure();

    if (auto allowed = owner_guard(); !allowed) return allowed;
    // Taken after the guard and before the temporary file is made: this is the state that later
    // checks hold the target to.
    auto target_state = check_private_store_target(root, name);
    if (!target_state) return tl::make_unexpected(target_state.error());

    std::array<std::uint8_t, kTempRandomBytes> random{};
    // A failed random source stops the commit before it has removed old files or created a new
    // one.
    try {
        fill_random(random);
    } catch (const std::exception&) {
        return custody_failure();
    }
    // The caller holds the store's lock, so no live commit of this store is under way.
    remove_abandoned_temp_files(root, is_abandoned_commit_temp);
    std::string temp = std::string(kTempPrefix) + hex_lower(random);
    if (!create_custody_file(root, temp, payload)) return custody_failure();
    auto temp_fd = open_private_store_file(root, temp, true);
    if (!temp_fd) return custody_failure();
    auto temp_identity = check_private_store_file_custody(temp_fd->get());
    if (!temp_identity) return custody_failure();

    CommitFacts facts{
        root,    *root_identity, *target_state, std::string(name), temp, std::move(*temp_fd), *temp_identity,
        payload, owner_guard,    seam};
    CommitResult result = replace_file_guarded(facts);

    // Remove the temporary file only while it provably still is the one we made; after a
    // successful rename its name is gone and nothing is removed.
    if (same_root(root, *root_identity) && temp_by_name_unchanged(facts))
        ::unlinkat(root.fd(), temp.c_str(), 0);
    return result;
}

} // namespace selka
