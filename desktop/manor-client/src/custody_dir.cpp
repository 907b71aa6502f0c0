/*
 * Opens a directory by walking from "/" one component at a time without following links, and
 * judges whether its owner and access rights suit the requested mode. The descriptors of the walk
 * stay open in the returned custody, so callers can work relative to the directory itself instead
 * of its path. Verification walks the path again and compares the directory found with the one
 * held, which reveals a rename or replacement since the opening. Errors carry either a system
 * error number or a fixed code, and the walk relies on that difference to recognise a missing
 * directory.
 */
#include "manor_client/custody.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/crypto.hpp"
#include "platform/file_info.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/posix_acl.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kMaxAclEntries = 64;
// Counted in bytes, not characters, so a name in a multi-byte script reaches the limit sooner.
constexpr std::size_t kMaxCustodyNameBytes = 200;
constexpr mode_t kPrivateDirMode = 0700;

CustodyError refused() {
    return CustodyError::refusal(ErrorCategory::permission_denied, std::string(kCustodyRefused));
}
CustodyError path_refused() {
    return CustodyError::refusal(ErrorCategory::invalid_input, std::string(kCustodyPath));
}

// Splits an absolute path into its normal components, skipping empty ones ("//").
std::vector<std::string_view> components_of(std::string_view path) {
    // The parts are views into `path` and must not outlive its text. "/a//b/" gives "a" and "b":
    // the empty stretches before, between and after them fail the `end > at` test.
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Private and OwnerRead accept this process's effective user alone; otherwise any owner that
// is_trusted_owner accepts will do.
bool owner_allowed(std::uint32_t uid, CustodyMode mode) {
    if (mode == CustodyMode::Private || mode == CustodyMode::OwnerRead) return uid == ::geteuid();
    return is_trusted_owner(uid);
}

// Whether one grant to someone other than the owner is acceptable in `mode`.
bool grant_allowed(std::uint16_t perm, bool trusted_account, CustodyMode mode) {
    if (perm == 0) return true; // grants nothing, like a deny entry
    // Private refuses even read access for an account that is not trusted, while the other modes
    // object only to write. A grant of r-x to others thus fails in Private and passes in
    // OwnerRead.
    if (mode == CustodyMode::Private) return trusted_account;
    return trusted_account || (perm & AclEntry::kWrite) == 0;
}

// Opens one directory of a chain as O_PATH without following a link at its name,
// and refuses anything that is not a plain directory. `refusal` is what a link or a
// non-directory gives: the first walk reports it under CUSTODY_IO, later reopens
// as CUSTODY_REFUSED.
CustodyResult<UniqueFd> open_chain_directory(int parent, std::string_view name, const CustodyError& refusal) {
    // An O_PATH descriptor needs no read permission on the directory itself. Opening a link this
    // way without following it yields the link, not an error, so the type check below is what
    // turns links away.
    auto fd = open_path_no_follow(parent, name, O_PATH);
    if (!fd) return tl::make_unexpected(CustodyError::os(fd.error()));
    auto info = read_file_information(fd->get());
    if (!info) return tl::make_unexpected(CustodyError::os(info.error()));
    if (!info->is_directory()) return tl::make_unexpected(refusal);
    return std::move(*fd);
}

CustodyResult<UniqueFd> open_root() {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return tl::make_unexpected(CustodyError::os(errno));
    return root;
}

// Makes a missing directory owner-only. The mode is set explicitly after creation and
// any ACL dropped, so an inherited default ACL cannot widen it.
CustodyResult<void> make_private_directory(int parent, std::string_view name) {
    // mkdirat needs a terminated string, which a view into the middle of a path is not.
    std::string owned(name);
    if (::mkdirat(parent, owned.c_str(), kPrivateDirMode) != 0) {
        // Success here says only that something has the name. The caller opens it again and checks
        // its type, and the rights of a directory made by someone else are not altered.
        if (errno == EEXIST) return {}; // another process made it first; checked like any other
        return tl::make_unexpected(CustodyError::io(errno));
    }
    // Opened for reading and not as O_PATH, because fchmod fails on an O_PATH descriptor.
    auto fd = open_path_no_follow(parent, name, O_RDONLY | O_DIRECTORY);
    if (!fd) return tl::make_unexpected(CustodyError::io(fd.error()));
    if (::fchmod(fd->get(), kPrivateDirMode) != 0) return tl::make_unexpected(CustodyError::io(errno));
    if (auto removed = remove_acls(fd->get()); !removed)
        return tl::make_unexpected(CustodyError::io(removed.error()));
    return {};
}

// Re-walks the custody's path from "/" to its final directory.
CustodyResult<UniqueFd> reopen_final_directory(std::string_view path) {
    UniqueFd parent = TRY(open_root());
    auto parts = components_of(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto fd = open_chain_directory(parent.get(), parts[i], refused());
        if (!fd) return tl::make_unexpected(fd.error());
        // The next component is opened relative to the old parent first; only then does the
        // assignment close that parent. One descriptor of the walk is thus left at the end, that
        // of the final directory.
        parent = std::move(*fd);
    }
    return parent;
}

} // namespace

// Numbers not listed, such as ELOOP or ENOSPC, become `other`, so callers that branch on the
// category cannot tell them apart.
ErrorCategory category_of_errno(int error_number) noexcept {
    switch (error_number) {
    case ENOENT:
        return ErrorCategory::not_found;
    case EACCES:
    case EPERM:
        return ErrorCategory::permission_denied;
    case EEXIST:
        return ErrorCategory::already_exists;
    case EAGAIN:
        return ErrorCategory::would_block;
    case ENOTDIR:
        return ErrorCategory::not_a_directory;
    case EISDIR:
        return ErrorCategory::is_a_directory;
    case EINVAL:
        return ErrorCategory::invalid_input;
    default:
        return ErrorCategory::other;
    }
}

// A refusal decided by our own rules: it has a code and no system error number.
CustodyError CustodyError::refusal(ErrorCategory category, std::string code) {
    return CustodyError(category, std::move(code), std::nullopt);
}

// Keeps the system error number and leaves the code empty, so text() gives the system's wording
// and os_code() tells the caller that a system call failed.
CustodyError CustodyError::os(int error_number) {
    return CustodyError(category_of_errno(error_number), {}, error_number);
}

// The number survives only as a category. io(ENOENT) is not_found but has no os_code(), so it
// would not pass the test for a missing directory in open_custody_dir.
CustodyError CustodyError::io(int error_number) {
    return CustodyError(category_of_errno(error_number), std::string(kCustodyIo), std::nullopt);
}

std::string CustodyError::text() const {
    return os_code_ ? os_error_text(*os_code_) : code_;
}

CustodyResult<void> check_custody_path(std::string_view path) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
        return tl::make_unexpected(path_refused());
    auto parts = components_of(path);
    // "/" and "//" have no components and are refused, so the root itself cannot be taken as a
    // custody.
    if (parts.empty()) return tl::make_unexpected(path_refused());
    for (std::string_view part : parts) {
        // Linux would accept a colon or a trailing dot or space in a name. They are refused here
        // all the same, so "/data/a:b" and "/data/logs." fail before any directory is opened.
        if (part == "." || part == ".." || part.find(':') != std::string_view::npos || part.ends_with('.') ||
            part.ends_with(' '))
            return tl::make_unexpected(path_refused());
    }
    return {};
}

CustodyResult<void> check_custody_name(std::string_view name, CustodyNameRule rule) {
    // The length is given because the set begins with a NUL, which would otherwise end the literal
    // and leave the set empty.
    constexpr std::string_view kReserved("\0\"*/:<>?\\|", 10);
    // Native refuses only what a directory entry cannot hold, the two dot names and names over the
    // length limit. "report?.txt" passes here and fails under the stricter rule below.
    if (rule == CustodyNameRule::Native) {
        constexpr std::string_view kUnholdable("\0/", 2);
        if (name.empty() || name.size() > kMaxCustodyNameBytes || name == "." || name == ".." ||
            name.find_first_of(kUnholdable) != std::string_view::npos)
            return tl::make_unexpected(path_refused());
        return {};
    }
    if (name.empty() || name.size() > kMaxCustodyNameBytes || name == "." || name == ".." ||
        name.ends_with('.') || name.ends_with(' ') || name.find_first_of(kReserved) != std::string_view::npos)
        return tl::make_unexpected(path_refused());
    return {};
}

// Fails closed: an owner or ACL that cannot be read gives the same refusal as a forbidden one, so
// the caller learns that the directory is unacceptable but not why.
CustodyResult<void> check_owner_acl(int fd, CustodyMode mode) {
    auto info = read_file_information(fd);
    if (!info || !owner_allowed(info->owner, mode)) return tl::make_unexpected(refused());
    auto acl = read_access_acl(fd);
    if (!acl) return tl::make_unexpected(refused());
    // For mode 0750 the group value is 5 and the other value 0. The 5 grants reading and searching
    // but not writing, so Private refuses the directory and OwnerRead accepts it.
    if (!acl->has_value()) {
        // No extended ACL: the group and other bits are the only grants to others.
        auto group = static_cast<std::uint16_t>((info->mode >> 3) & 07);
        auto other = static_cast<std::uint16_t>(info->mode & 07);
        if (!grant_allowed(group, false, mode) || !grant_allowed(other, false, mode))
            return tl::make_unexpected(refused());
        return {};
    }
    const auto& entries = **acl;
    if (entries.size() > kMaxAclEntries) return tl::make_unexpected(refused());
    // The mask is not applied to the remaining entries, so each is judged by its own permissions:
    // a user entry with write counts as write even where the mask would take it away.
    for (const auto& entry : entries) {
        switch (entry.tag) {
        case AclEntry::Tag::UserObj:
        case AclEntry::Tag::Mask:
            continue; // the owner, and a limit rather than a grant
        case AclEntry::Tag::User:
            if (!grant_allowed(entry.perm, is_trusted_owner(entry.id), mode))
                return tl::make_unexpected(refused());
            continue;
        case AclEntry::Tag::GroupObj:
        case AclEntry::Tag::Group:
        case AclEntry::Tag::Other:
            // Passing false means that a group is not treated as a trusted account, whatever its
            // id.
            if (!grant_allowed(entry.perm, false, mode)) return tl::make_unexpected(refused());
            continue;
        }
    }
    return {};
}

// Returns a custody only after the whole walk, the check of the final directory's rights and one
// full verification have succeeded. On failure the opened descriptors are closed, but directories
// already created along the way remain.
CustodyResult<DirCustody> open_custody_dir(std::string_view path, bool create, CustodyMode mode) {
    TRY(check_custody_path(path));
    // Creation goes with Private alone; the other modes are turned down as invalid input before
    // anything is opened or made.
    if (create && mode != CustodyMode::Private) return tl::make_unexpected(path_refused());
    const bool may_create = create;
    // Has a permission category but no system error number, so both os_code() tests in the loop
    // pass over it and a link or non-directory is reported unchanged.
    const CustodyError walk_refusal = CustodyError::io(EACCES);

    auto chain = std::make_shared<DirChain>();
    // Must stay open through the first step, which is opened relative to it; it is not kept in the
    // chain.
    UniqueFd root = TRY(open_root());
    int parent = root.get();
    for (std::string_view part : components_of(path)) {
        auto fd = open_chain_directory(parent, part, walk_refusal);
        if (!fd && fd.error().category() == ErrorCategory::not_found && fd.error().os_code()) {
            if (!may_create)
                return tl::make_unexpected(
                    CustodyError::refusal(ErrorCategory::not_found, std::string(kCustodyMissing)));
            TRY(make_private_directory(parent, part));
            // The new directory goes through the same no-follow open as an existing one, in case
            // the name was replaced after its creation. An error from this second open is returned
            // as it stands, without the conversion in the branch below.
            fd = open_chain_directory(parent, part, refused());
        } else if (!fd && fd.error().os_code()) {
            fd = tl::make_unexpected(CustodyError::io(*fd.error().os_code()));
        }
        if (!fd) return tl::make_unexpected(fd.error());
        chain->fds.push_back(std::move(*fd));
        // The number stays valid when the vector grows, since moving a UniqueFd hands the
        // descriptor on without closing it.
        parent = chain->fds.back().get();
    }

    DirCustody custody{std::string(path), std::move(chain), mode};
    // Owner and rights are judged for the final directory; its ancestors only had to be plain
    // directories reached without following a link.
    TRY(check_owner_acl(custody.fd(), mode));
    TRY(verify_custody_dir(custody));
    return custody;
}

// Callers repeat this before sensitive steps, because a held descriptor keeps pointing at its
// directory even after the path has been changed to lead elsewhere.
CustodyResult<void> verify_custody_dir(const DirCustody& custody) {
    if (custody.mode == CustodyMode::SourceParent) {
        for (const auto& fd : custody.handles->fds) {
            auto info = read_file_information(fd.get());
            if (!info) return tl::make_unexpected(CustodyError::os(info.error()));
            if (!info->is_directory()) return tl::make_unexpected(refused());
        }
    }
    auto held = read_file_information(custody.fd());
    if (!held) return tl::make_unexpected(CustodyError::os(held.error()));
    UniqueFd fresh = TRY(reopen_final_directory(custody.path));
    auto now = read_file_information(fresh.get());
    if (!now) return tl::make_unexpected(CustodyError::os(now.error()));
    // If "/a/b" was moved away and a new "/a/b" made, the held descriptor still names the old
    // directory and the fresh walk finds the new one, so the custody is refused. A path that no
    // longer exists fails earlier, in the walk itself.
    if (!now->same_file(*held) || now->is_directory() != held->is_directory())
        return tl::make_unexpected(refused());
    // Judged on the freshly opened directory and with its current rights, so access widened since
    // the custody was opened is noticed.
    return check_owner_acl(fresh.get(), custody.mode);
}

// The identity is read between two verifications, so it is returned only if the path led to the
// held directory both before and after the reading.
CustodyResult<PrivateDirIdentity> require_private_directory(const DirCustody& custody) {
    if (custody.mode != CustodyMode::Private)
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::permission_denied, std::string(kPrivateDirectoryRequired)));
    TRY(verify_custody_dir(custody));
    // Directories always carry at least two links here, so the one-link rule of files
    // does not apply; a held O_PATH descriptor of a directory is never a link.
    auto info = read_file_information(custody.fd());
    if (!info || !info->is_directory()) return tl::make_unexpected(refused());
    TRY(check_owner_acl(custody.fd(), CustodyMode::Private));
    PrivateDirIdentity identity{current_user_sid_sha256(), info->inode, info->device};
    TRY(verify_custody_dir(custody));
    return identity;
}

std::string current_user_sid() {
    return std::to_string(::geteuid());
}

// Hashes the decimal text of the effective user id, for example the four characters "1000", so a
// change to that text form would change the identities built from it.
std::string current_user_sid_sha256() {
    return hex_lower(sha256(current_user_sid()));
}

// The cause of a failed folder lookup is dropped and becomes the general refusal; the roaming
// variant below does the same.
CustodyResult<std::string> local_app_data_dir() {
    auto folder = local_app_data_folder();
    if (!folder) return tl::make_unexpected(refused());
    return folder->string();
}

CustodyResult<std::string> roaming_app_data_dir() {
    auto folder = roaming_app_data_folder();
    if (!folder) return tl::make_unexpected(refused());
    return folder->string();
}

} // namespace selka
