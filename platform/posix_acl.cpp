#include "platform/posix_acl.hpp"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/file_info.hpp"

namespace selka {
namespace {

constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr const char* kDefaultAclName = "system.posix_acl_default";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kEntryBytes = 8;
// Far above any real ACL; bounds what a hostile xattr could make us read.
constexpr std::size_t kMaxAclBytes = 64 * 1024;
constexpr std::size_t kSmallAclBytes = 1024;

std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool known_tag(std::uint16_t tag) {
    switch (static_cast<AclEntry::Tag>(tag)) {
    case AclEntry::Tag::UserObj:
    case AclEntry::Tag::User:
    case AclEntry::Tag::GroupObj:
    case AclEntry::Tag::Group:
    case AclEntry::Tag::Mask:
    case AclEntry::Tag::Other:
        return true;
    }
    return false;
}

bool absent_acl_errno(int error_number) {
    return error_number == ENODATA || error_number == ENOTSUP;
}

} // namespace

tl::expected<std::optional<std::vector<AclEntry>>, int> read_access_acl(int fd) {
    // The /proc link reaches the object behind an O_PATH descriptor too, which the
    // f*xattr calls refuse.
    std::string path = fd_proc_path(fd);
    // Real ACLs hold a few entries: a small buffer on the stack serves them without
    // allocating and zeroing the whole bound on every call (custody reads one for each
    // directory it walks); only a longer one is read again into the bounded buffer.
    std::array<std::uint8_t, kSmallAclBytes> small;
    std::vector<std::uint8_t> large;
    const std::uint8_t* buffer = small.data();
    ssize_t got = ::getxattr(path.c_str(), kAccessAclName, small.data(), small.size());
    if (got < 0 && errno == ERANGE) {
        large.resize(kMaxAclBytes);
        buffer = large.data();
        got = ::getxattr(path.c_str(), kAccessAclName, large.data(), large.size());
    }
    if (got < 0) {
        if (absent_acl_errno(errno)) return std::nullopt;
        return tl::make_unexpected(errno == ERANGE ? EBADMSG : errno);
    }
    auto length = static_cast<std::size_t>(got);
    if (length < kHeaderBytes || (length - kHeaderBytes) % kEntryBytes != 0 ||
        read_le32(buffer) != kAclVersion)
        return tl::make_unexpected(EBADMSG);
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeaderBytes; at < length; at += kEntryBytes) {
        std::uint16_t tag = read_le16(&buffer[at]);
        if (!known_tag(tag)) return tl::make_unexpected(EBADMSG);
        entries.push_back(AclEntry{static_cast<AclEntry::Tag>(tag), read_le16(&buffer[at + 2]),
                                   read_le32(&buffer[at + 4])});
    }
    return entries;
}

std::vector<std::uint8_t> encode_access_acl(const std::vector<AclEntry>& entries) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderBytes + entries.size() * kEntryBytes);
    put_le32(out, kAclVersion);
    for (const auto& entry : entries) {
        put_le16(out, static_cast<std::uint16_t>(entry.tag));
        put_le16(out, entry.perm);
        put_le32(out, entry.id);
    }
    return out;
}

tl::expected<void, int> remove_acls(int fd) {
    for (const char* name : {kAccessAclName, kDefaultAclName}) {
        if (::fremovexattr(fd, name) != 0 && !absent_acl_errno(errno)) {
            // Regular files cannot carry a default ACL; the kernel says so with EACCES
            // or EINVAL depending on the file system.
            if (name == kDefaultAclName && (errno == EACCES || errno == EINVAL)) continue;
            return tl::make_unexpected(errno);
        }
    }
    return {};
}

} // namespace selka
