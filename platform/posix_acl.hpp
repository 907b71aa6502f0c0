#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

// One entry of a POSIX access ACL, as the kernel stores it in "system.posix_acl_access".
struct AclEntry {
    enum class Tag : std::uint16_t {
        UserObj = 0x01,
        User = 0x02,
        GroupObj = 0x04,
        Group = 0x08,
        Mask = 0x10,
        Other = 0x20,
    };
    static constexpr std::uint16_t kRead = 4;
    static constexpr std::uint16_t kWrite = 2;
    static constexpr std::uint16_t kExecute = 1;
    static constexpr std::uint32_t kNoId = 0xFFFFFFFF;

    Tag tag;
    std::uint16_t perm;
    std::uint32_t id; // uid or gid for User and Group, kNoId otherwise
};

// The extended access ACL of what `fd` refers to (O_PATH descriptors included):
// nullopt when the object has none (its mode bits say everything), an errno when it
// cannot be read, EBADMSG when the stored form is malformed.
tl::expected<std::optional<std::vector<AclEntry>>, int> read_access_acl(int fd);

// The kernel's stored form of an entry list (used to plant ACLs in tests and to
// write one where a store must).
std::vector<std::uint8_t> encode_access_acl(const std::vector<AclEntry>& entries);

// Drops the access ACL and the default ACL of a descriptor opened for reading or
// writing, so that only its mode bits govern it. Succeeds when none was there or the
// file system keeps no ACLs.
tl::expected<void, int> remove_acls(int fd);

} // namespace selka
