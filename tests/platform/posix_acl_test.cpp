#include "platform/posix_acl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using Tag = AclEntry::Tag;

constexpr std::uint16_t kRw = AclEntry::kRead | AclEntry::kWrite;

std::string describe(const std::vector<AclEntry>& entries) {
    std::string out;
    for (const auto& e : entries)
        out += std::to_string(static_cast<int>(e.tag)) + ":" + std::to_string(e.perm) + ":" +
               std::to_string(e.id) + " ";
    return out;
}

TEST(PosixAcl, EncodesTheKernelForm) {
    // Version 2, then tag, permission and id of each entry, little-endian.
    const std::vector<std::uint8_t> expected = {
        0x02, 0x00, 0x00, 0x00,                         //
        0x01, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff, // user::rw-
        0x02, 0x00, 0x04, 0x00, 0xfe, 0xff, 0x00, 0x00, // user:65534:r--
        0x04, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, // group::---
        0x10, 0x00, 0x04, 0x00, 0xff, 0xff, 0xff, 0xff, // mask::r--
        0x20, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, // other::---
    };
    EXPECT_EQ(encode_access_acl({{Tag::UserObj, kRw, AclEntry::kNoId},
                                 {Tag::User, AclEntry::kRead, 65534},
                                 {Tag::GroupObj, 0, AclEntry::kNoId},
                                 {Tag::Mask, AclEntry::kRead, AclEntry::kNoId},
                                 {Tag::Other, 0, AclEntry::kNoId}}),
              expected);
}

TEST(PosixAcl, PlantedAclReadsBackAndIsRemoved) {
    test::TempDir temp;
    const fs::path file = temp.path() / "file";
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0600);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);

    auto none = read_access_acl(fd.get());
    ASSERT_TRUE(none) << std::strerror(none.error());
    EXPECT_FALSE(none->has_value()) << "a file with mode bits only has no ACL";

    const std::vector<AclEntry> planted = {
        {Tag::UserObj, kRw, AclEntry::kNoId},          {Tag::User, AclEntry::kRead, 65534},
        {Tag::GroupObj, 0, AclEntry::kNoId},           {Tag::Group, AclEntry::kRead, 65534},
        {Tag::Mask, AclEntry::kRead, AclEntry::kNoId}, {Tag::Other, 0, AclEntry::kNoId},
    };
    const auto encoded = encode_access_acl(planted);
    if (::fsetxattr(fd.get(), "system.posix_acl_access", encoded.data(), encoded.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
        FAIL() << "fsetxattr: " << std::strerror(errno);
    }

    // Read through a path-only descriptor too, as the custody checks do.
    UniqueFd path_fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
    for (int reader : {fd.get(), path_fd.get()}) {
        auto read = read_access_acl(reader);
        ASSERT_TRUE(read) << std::strerror(read.error());
        ASSERT_TRUE(read->has_value());
        const auto& entries = **read;
        ASSERT_EQ(entries.size(), planted.size()) << describe(entries);
        for (std::size_t i = 0; i < planted.size(); ++i) {
            EXPECT_EQ(entries[i].tag, planted[i].tag) << describe(entries);
            EXPECT_EQ(entries[i].perm, planted[i].perm) << describe(entries);
            EXPECT_EQ(entries[i].id, planted[i].id) << describe(entries);
        }
    }

    ASSERT_TRUE(remove_acls(fd.get()));
    auto removed = read_access_acl(fd.get());
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->has_value());
    EXPECT_TRUE(remove_acls(fd.get())) << "removing what is not there succeeds";
}

TEST(PosixAcl, RemoveDropsTheDefaultAclOfADirectory) {
    test::TempDir temp;
    const fs::path dir = temp.path() / "dir";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto encoded = encode_access_acl({{Tag::UserObj, 7, AclEntry::kNoId},
                                            {Tag::User, 7, 65534},
                                            {Tag::GroupObj, 0, AclEntry::kNoId},
                                            {Tag::Mask, 7, AclEntry::kNoId},
                                            {Tag::Other, 0, AclEntry::kNoId}});
    if (::fsetxattr(fd.get(), "system.posix_acl_default", encoded.data(), encoded.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
        FAIL() << "fsetxattr: " << std::strerror(errno);
    }
    ASSERT_TRUE(remove_acls(fd.get()));
    EXPECT_LT(::getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0), 0);
    EXPECT_EQ(errno, ENODATA);
}

TEST(PosixAcl, LongAclsReadBackWhole) {
    // Around the size read on the stack first (1 KiB): a longer ACL is read again whole.
    struct Case {
        std::string name;
        std::size_t named_users;
    };
    const Case cases[] = {{"well within it", 100},
                          {"the most it holds (127 entries)", 123},
                          {"one entry past it", 124},
                          {"far past it", 300}};
    for (const Case& c : cases) {
        test::TempDir temp;
        const fs::path file = temp.path() / "file";
        std::ofstream(file) << "x";
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd) << c.name;
        std::vector<AclEntry> planted = {{Tag::UserObj, kRw, AclEntry::kNoId}};
        for (std::uint32_t i = 0; i < c.named_users; ++i)
            planted.push_back({Tag::User, AclEntry::kRead, 20'000 + i});
        planted.push_back({Tag::GroupObj, 0, AclEntry::kNoId});
        planted.push_back({Tag::Mask, AclEntry::kRead, AclEntry::kNoId});
        planted.push_back({Tag::Other, 0, AclEntry::kNoId});
        const auto encoded = encode_access_acl(planted);
        if (::fsetxattr(fd.get(), "system.posix_acl_access", encoded.data(), encoded.size(), 0) != 0) {
            if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
            FAIL() << c.name << ": fsetxattr: " << std::strerror(errno);
        }
        auto read = read_access_acl(fd.get());
        ASSERT_TRUE(read) << c.name << ": " << std::strerror(read.error());
        ASSERT_TRUE(read->has_value()) << c.name;
        ASSERT_EQ((*read)->size(), planted.size()) << c.name;
        EXPECT_EQ((*read)->at(c.named_users).id, 20'000 + c.named_users - 1) << c.name;
    }
}

} // namespace
} // namespace selka
