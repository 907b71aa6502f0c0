/*
 * Exercises how a custody directory is opened, created, judged by access mode, checked again later
 * and identified, along with the error values, the path and name rules and the per-user base
 * directories. Most tests walk a table of cases and compare `outcome_of`, which yields "ok" or the
 * error's text, so one string covers success and the exact refusal. The directory tests build real
 * trees under a `TempDir` and then call the custody functions on them. Several hand directories to
 * another uid, which Linux permits only to a privileged process. Tests that plant ACLs skip
 * themselves, or skip the one case concerned, where the file system keeps none.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/custody.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using test::kNobody;
using test::outcome_of;
using test::TempDir;
namespace fs = std::filesystem;

// The order matters: `ChecksOwnerAndModeBitsByMode` pairs these entries by index with its own
// array of expected results. `OwnerRead` is not in the list, so tests that loop over it say
// nothing about that mode.
constexpr CustodyMode kCheckedModes[] = {CustodyMode::Private, CustodyMode::TrustedRead,
                                         CustodyMode::SourceParent};

// There is no default label, so a compiler with switch warnings on can point out an enumerator
// added later. The "?" is reached only by a value outside the four cases.
const char* mode_name(CustodyMode mode) {
    switch (mode) {
    case CustodyMode::Private:
        return "Private";
    case CustodyMode::TrustedRead:
        return "TrustedRead";
    case CustodyMode::OwnerRead:
        return "OwnerRead";
    case CustodyMode::SourceParent:
        return "SourceParent";
    }
    return "?";
}

// The digest covers the decimal text of the uid, not its binary value: uid 65534 is hashed as the
// five characters "65534". The result is lower-case hex, and the identity tests compare it as a
// string.
std::string expected_sid_digest(std::uint32_t uid) {
    return hex_lower(sha256(std::to_string(uid)));
}

// The three factories differ in what they let through. `refusal` shows a fixed code, `os` shows
// the system's wording and keeps the errno, and `io` takes an errno but shows only CUSTODY_IO.
// With `io(EACCES)` the number is gone from `os_code()`, yet it still decides the category,
// permission_denied.
TEST(CustodyError, CarriesCodeOrSystemWording) {
    struct Case {
        const char* name;
        CustodyError error;
        std::string text;
        ErrorCategory category;
        std::optional<int> os_code;
    };
    // The "os error" row ties the text to the C library's English message for ENOENT and to its
    // Linux number, 2.
    const Case cases[] = {
        {"refusal", CustodyError::refusal(ErrorCategory::would_block, "CUSTODY_BUSY"), "CUSTODY_BUSY",
         ErrorCategory::would_block, std::nullopt},
        {"os error", CustodyError::os(ENOENT), "No such file or directory (os error 2)",
         ErrorCategory::not_found, ENOENT},
        {"io under the layer's code", CustodyError::io(EACCES), "CUSTODY_IO",
         ErrorCategory::permission_denied, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text) << c.name;
        EXPECT_EQ(c.error.category(), c.category) << c.name;
        EXPECT_EQ(c.error.os_code(), c.os_code) << c.name;
    }
    // `is` has to tell the two errno-based kinds apart: an error made by `io` matches the layer's
    // code, one made by `os` does not.
    EXPECT_TRUE(CustodyError::io(EIO).is(kCustodyIo));
    EXPECT_FALSE(CustodyError::os(EEXIST).is(kCustodyIo));
}

// EACCES and EPERM share one category, so callers cannot tell them apart by category alone. EIO
// stands for numbers without a category of their own, which end up in `other`.
TEST(CustodyError, MapsErrnoToCategories) {
    struct Case {
        int error_number;
        ErrorCategory category;
    };
    const Case cases[] = {
        {ENOENT, ErrorCategory::not_found},
        {EACCES, ErrorCategory::permission_denied},
        {EPERM, ErrorCategory::permission_denied},
        {EEXIST, ErrorCategory::already_exists},
        {EWOULDBLOCK, ErrorCategory::would_block},
        {ENOTDIR, ErrorCategory::not_a_directory},
        {EISDIR, ErrorCategory::is_a_directory},
        {EINVAL, ErrorCategory::invalid_input},
        {EIO, ErrorCategory::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(category_of_errno(c.error_number), c.category) << "errno " << c.error_number;
}

TEST(CustodyPath, AcceptsOnlyPlainAbsolutePaths) {
    struct Case {
        const char* name;
        std::string path;
        bool accepted;
    };
    // The NUL case passes its length, 8, explicitly. Built from the bare literal, the string would
    // end at the NUL and become "/tmp/a", which has nothing in it to refuse.
    const Case cases[] = {
        {"absolute", "/tmp/store", true},
        {"space inside a component", "/tmp/my store/x", true},
        {"hidden component", "/tmp/.config/selka", true},
        {"empty", "", false},
        {"relative", "tmp/store", false},
        {"dot-relative", "./store", false},
        {"root alone has no component", "/", false},
        {"dot-dot component", "/tmp/../etc", false},
        {"final dot-dot", "/tmp/..", false},
        {"dot component", "/tmp/./store", false},
        {"colon in a component", "/tmp/a:b", false},
        {"component ending in a dot", "/tmp/store./x", false},
        {"final component ending in a dot", "/tmp/store.", false},
        {"component ending in a space", "/tmp/store /x", false},
        {"NUL", std::string("/tmp/a\0b", 8), false},
    };
    // The paths are judged as text: none is created first, so an accepted row must pass whether or
    // not the directory exists.
    for (const auto& c : cases) {
        auto result = check_custody_path(c.path);
        if (c.accepted) {
            EXPECT_TRUE(result) << c.name << ": " << outcome_of(result);
        } else {
            EXPECT_EQ(outcome_of(result), kCustodyPath) << c.name;
            // Reading `error()` is only valid on a failed result. The guard keeps a wrongly
            // accepted path a plain test failure, so the remaining cases still run.
            if (!result) {
                EXPECT_EQ(result.error().category(), ErrorCategory::invalid_input) << c.name;
            }
        }
    }
}

// The native rule, for files the owner named, holds what this system can: only the
// length, "." and "..", NUL and "/" are refused.
TEST(CustodyName, TheNativeRuleRefusesOnlyWhatThisSystemCannotHold) {
    struct Case {
        const char* name;
        std::string file_name;
        bool accepted;
    };
    // The first four rows are names the portable rule refuses, for a colon, reserved characters, a
    // final dot and a final space. They show where the two rules part; the refused rows fail under
    // both.
    const Case cases[] = {
        {"colon and blank", "meeting: notes.txt", true},
        {"every reserved character", "a\"*:<>?\\|b", true},
        {"ends in a dot", "store.", true},
        {"ends in a space", "store ", true},
        {"200 bytes", std::string(200, 'n'), true},
        {"201 bytes", std::string(201, 'n'), false},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot-dot", "..", false},
        {"slash", "a/b", false},
        {"NUL", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto result = check_custody_name(c.file_name, CustodyNameRule::Native);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        // Called without a rule, the function applies the portable one. Among the names accepted
        // here only the 200-byte one satisfies it too, and it is picked out by its case name:
        // renaming that row, or adding a row both rules accept, means changing this expression.
        EXPECT_EQ(check_custody_name(c.file_name).has_value(),
                  c.accepted && std::string_view(c.name) == "200 bytes")
            << c.name << ": the portable rule is unchanged";
    }
}

// A refused name reports the same code as a refused path, so callers cannot tell from the text
// which of the two checks failed.
TEST(CustodyName, AcceptsOneToTwoHundredBytesWithoutReservedCharacters) {
    struct Case {
        const char* name;
        std::string file_name;
        bool accepted;
    };
    const Case cases[] = {
        {"200 bytes", std::string(200, 'n'), true},
        {"201 bytes", std::string(201, 'n'), false},
        {"200 bytes of two-byte characters",
         [] {
             // 100 characters of two bytes each come to exactly 200 bytes, the longest accepted
             // length. It also shows that bytes above 0x7f are not treated as reserved.
             std::string s;
             for (int i = 0; i < 100; ++i)
                 s += "\xc3\xa9";
             return s;
         }(),
         true},
        {"lock file", ".drafts.lock", true},
        {"space inside", "my store.json", true},
        {"control characters are allowed", "a\tb", true},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot-dot", "..", false},
        {"ends in a dot", "store.", false},
        {"ends in a space", "store ", false},
        {"NUL", std::string("a\0b", 3), false},
        {"quote", "a\"b", false},
        {"star", "a*b", false},
        {"slash", "a/b", false},
        {"colon", "a:b", false},
        {"less than", "a<b", false},
        {"greater than", "a>b", false},
        {"question mark", "a?b", false},
        {"backslash", "a\\b", false},
        {"bar", "a|b", false},
    };
    for (const auto& c : cases) {
        auto result = check_custody_name(c.file_name);
        if (c.accepted) {
            EXPECT_TRUE(result) << c.name << ": " << outcome_of(result);
        } else {
            EXPECT_EQ(outcome_of(result), kCustodyPath) << c.name;
        }
    }
}

TEST(OpenCustodyDir, CreatesEveryMissingDirectoryOwnerOnly) {
    TempDir temp;
    const fs::path deepest = temp.path() / "a" / "b" / "c";
    // The umask belongs to the whole process, so it is put back right after the call and before
    // the first ASSERT, which could leave the test early and let 0 leak into later tests.
    const mode_t saved_umask = ::umask(0); // they must come out 0700 whatever the umask
    auto custody = open_custody_dir(deepest.string(), true, CustodyMode::Private);
    ::umask(saved_umask);
    ASSERT_TRUE(custody) << custody.error().text();
    EXPECT_EQ(custody->path, deepest.string());
    EXPECT_EQ(custody->mode, CustodyMode::Private);
    // Each level is checked, not just the last, because all three were missing. The mask 07777
    // also covers the setuid, setgid and sticky bits, so a setgid bit picked up from the parent
    // would fail the comparison as well.
    for (const fs::path& dir : {temp.path() / "a", temp.path() / "a" / "b", deepest}) {
        auto st = test::lstat_of(dir);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
        EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    }
    // The handle must hold the final directory and not one of its ancestors, so the inode behind
    // its descriptor is compared with the inode found through the path.
    struct stat held {};
    ASSERT_EQ(::fstat(custody->fd(), &held), 0);
    EXPECT_EQ(held.st_ino, test::lstat_of(deepest).st_ino);

    // A second call finds them and succeeds.
    auto again = open_custody_dir(deepest.string(), true, CustodyMode::Private);
    EXPECT_TRUE(again) << again.error().text();
}

TEST(OpenCustodyDir, CreatedDirectoriesCarryNoInheritedAcl) {
    TempDir temp;
    const fs::path parent = temp.path() / "parent";
    test::make_dir(parent);
    // A default ACL on the parent would hand every new child a foreign entry.
    const std::uint16_t all = AclEntry::kRead | AclEntry::kWrite | AclEntry::kExecute;
    // `plant_acl` returns an errno value, 0 on success. ENOTSUP means the test cannot run here and
    // skips it; any other number is a failure of the setup.
    int planted =
        test::plant_acl(parent, test::acl_with_named_user(kNobody, all, all), test::kDefaultAclXattr);
    if (planted == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
    ASSERT_EQ(planted, 0) << std::strerror(planted);

    const fs::path deepest = parent / "x" / "y";
    auto custody = open_custody_dir(deepest.string(), true, CustodyMode::Private);
    ASSERT_TRUE(custody) << custody.error().text();
    // On Linux a new directory takes its parent's default ACL both as its own access ACL and as
    // its own default ACL, so both attributes must be gone. Two levels are made because `y` would
    // inherit again from `x` if the default entry survived there. The parent keeps its planted ACL
    // and is not checked.
    for (const fs::path& dir : {parent / "x", deepest}) {
        EXPECT_EQ(test::permissions_of(dir), 0700u) << dir;
        EXPECT_FALSE(test::has_acl_xattr(dir, test::kAccessAclXattr)) << dir;
        EXPECT_FALSE(test::has_acl_xattr(dir, test::kDefaultAclXattr)) << dir;
    }
}

TEST(OpenCustodyDir, RefusesCreationOutsidePrivateBeforeTouchingDisk) {
    TempDir temp;
    for (CustodyMode mode : {CustodyMode::TrustedRead, CustodyMode::OwnerRead, CustodyMode::SourceParent}) {
        // Two levels are missing, and the check looks for the upper one. An open that made
        // "missing" and refused only at "store" would therefore still be caught.
        const fs::path wanted = temp.path() / "missing" / "store";
        auto custody = open_custody_dir(wanted.string(), true, mode);
        // The refusal is about the combination of create and mode, so it carries the path code and
        // not CUSTODY_MISSING, even though the directory is in fact absent.
        EXPECT_EQ(outcome_of(custody), kCustodyPath) << mode_name(mode);
        EXPECT_FALSE(fs::exists(temp.path() / "missing")) << mode_name(mode);
    }
}

TEST(OpenCustodyDir, MissingDirectoryWithoutCreateIsMissing) {
    TempDir temp;
    struct Case {
        const char* name;
        fs::path path;
    };
    // Both rows must give the same outcome: a caller learns that the directory is missing, but not
    // at which level the walk stopped.
    const Case cases[] = {
        {"final directory missing", temp.path() / "store"},
        {"middle directory missing", temp.path() / "absent" / "store"},
    };
    for (const auto& c : cases) {
        for (CustodyMode mode : kCheckedModes) {
            auto custody = open_custody_dir(c.path.string(), false, mode);
            EXPECT_EQ(outcome_of(custody), kCustodyMissing) << c.name << " in " << mode_name(mode);
            if (!custody) {
                EXPECT_EQ(custody.error().category(), ErrorCategory::not_found)
                    << c.name << " " << mode_name(mode);
            }
        }
        // With create off, a failed open must leave no directory behind.
        EXPECT_FALSE(fs::exists(c.path)) << c.name;
    }
}

TEST(OpenCustodyDir, RefusesLinksAndFilesOnThePath) {
    TempDir temp;
    const fs::path real = temp.path() / "real";
    // "link" leads to a directory that really contains "store", and "store-link" leads straight to
    // it. Both paths would open if links were followed, so a failure can only come from the
    // refusal to follow them.
    test::make_dir(real);
    test::make_dir(real / "store");
    test::make_symlink(real, temp.path() / "link");
    test::make_symlink(real / "store", temp.path() / "store-link");
    test::write_file(temp.path() / "file", "x");
    struct Case {
        const char* name;
        fs::path path;
    };
    const Case cases[] = {
        {"symlink in the middle of the path", temp.path() / "link" / "store"},
        {"symlink as the final directory", temp.path() / "store-link"},
        {"file in the middle of the path", temp.path() / "file" / "store"},
        {"file as the final directory", temp.path() / "file"},
    };
    for (const auto& c : cases) {
        for (CustodyMode mode : kCheckedModes) {
            for (bool create : {false, true}) {
                // Create outside `Private` is refused with another code before the path is looked
                // at, as `RefusesCreationOutsidePrivateBeforeTouchingDisk` shows, so those
                // combinations would say nothing about links.
                if (create && mode != CustodyMode::Private) continue;
                auto custody = open_custody_dir(c.path.string(), create, mode);
                EXPECT_EQ(outcome_of(custody), kCustodyIo)
                    << c.name << " in " << mode_name(mode) << (create ? " with create" : "");
                if (!custody) {
                    // The category is permission_denied for files on the path too, although
                    // `category_of_errno` maps ENOTDIR to not_a_directory. A caller must not
                    // expect the errno mapping to apply here.
                    EXPECT_EQ(custody.error().category(), ErrorCategory::permission_denied)
                        << c.name << " in " << mode_name(mode);
                }
            }
        }
    }
    // Nothing was made behind the links.
    EXPECT_EQ(test::entries_of(real / "store").size(), 0u);
}

TEST(OpenCustodyDir, ChecksOwnerAndModeBitsByMode) {
    struct Case {
        const char* name;
        std::uint32_t owner; // 0 stands for this process's user
        mode_t mode;
        bool private_ok;
        bool trusted_read_ok;
        bool source_parent_ok;
    };
    // The rows separate reading from writing. Read or search rights for group or others cost only
    // `Private`, while a write bit for either fails all three modes, even as 0720, where the group
    // cannot search the directory. A foreign owner fails all three whatever the bits are.
    const Case cases[] = {
        {"owner only", 0, 0700, true, true, true},
        {"group may read and search", 0, 0750, false, true, true},
        {"group may only search", 0, 0710, false, true, true},
        {"others may read and search", 0, 0705, false, true, true},
        {"group may write", 0, 0770, false, false, false},
        {"group may only write", 0, 0720, false, false, false},
        {"others may write", 0, 0703, false, false, false},
        {"foreign owner", kNobody, 0700, false, false, false},
        {"foreign owner, others may read", kNobody, 0755, false, false, false},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        const fs::path dir = temp.path() / std::to_string(index++);
        test::make_dir(dir, c.mode);
        // Owner 0 in the table means the directory stays with the user that made it, so a row
        // cannot ask for root as a foreign owner. That case has its own test, run as nobody.
        if (c.owner != 0) test::set_owner(dir, c.owner);
        // These must stay in the order of `kCheckedModes`, since the loop below uses one index for
        // both arrays.
        const bool expected[] = {c.private_ok, c.trusted_read_ok, c.source_parent_ok};
        for (std::size_t m = 0; m < std::size(kCheckedModes); ++m) {
            auto custody = open_custody_dir(dir.string(), false, kCheckedModes[m]);
            EXPECT_EQ(outcome_of(custody), expected[m] ? "ok" : kCustodyRefused)
                << c.name << " in " << mode_name(kCheckedModes[m]);
        }
    }
}

TEST(OpenCustodyDir, ChecksAclEntriesByMode) {
    const std::uint16_t rx = AclEntry::kRead | AclEntry::kExecute;
    const std::uint16_t rwx = rx | AclEntry::kWrite;
    // Builds an ACL with `named` read-only users plus four fixed entries: owner, group, mask and
    // other. So 60 gives 64 entries and 61 gives 65, one on each side of the limit. The tags are
    // in the order Linux demands, and a mask is required as soon as a named user is present.
    auto many_readers = [&](int named) {
        std::vector<AclEntry> acl{{AclEntry::Tag::UserObj, rwx, AclEntry::kNoId}};
        // Each entry gets its own id, counting up from 20000: 60 users take 20000 to 20059.
        for (int i = 0; i < named; ++i)
            acl.push_back({AclEntry::Tag::User, AclEntry::kRead, 20000u + static_cast<std::uint32_t>(i)});
        acl.push_back({AclEntry::Tag::GroupObj, 0, AclEntry::kNoId});
        acl.push_back({AclEntry::Tag::Mask, AclEntry::kRead, AclEntry::kNoId});
        acl.push_back({AclEntry::Tag::Other, 0, AclEntry::kNoId});
        return acl;
    };
    struct Case {
        const char* name;
        std::vector<AclEntry> acl;
        const char* xattr;
        bool private_ok;
        bool trusted_read_ok;
    };
    // The two counted rows show the limit only in `TrustedRead`. `Private` refuses both because of
    // the foreign readers, whatever their number. An entry naming the process's own user is not
    // foreign and passes even in `Private`.
    const Case cases[] = {
        {"foreign user may read and search", test::acl_with_named_user(kNobody, rx, rwx),
         test::kAccessAclXattr, false, true},
        {"foreign user may write", test::acl_with_named_user(kNobody, rwx, rwx), test::kAccessAclXattr, false,
         false},
        // A chmod of the group bits rewrites the mask, which would hand the write over.
        {"foreign writer held back only by the mask",
         {{AclEntry::Tag::UserObj, rwx, AclEntry::kNoId},
          {AclEntry::Tag::User, rwx, kNobody},
          {AclEntry::Tag::GroupObj, 0, AclEntry::kNoId},
          {AclEntry::Tag::Mask, rx, AclEntry::kNoId},
          {AclEntry::Tag::Other, 0, AclEntry::kNoId}},
         test::kAccessAclXattr,
         false,
         false},
        {"this user named with every right", test::acl_with_named_user(::geteuid(), rwx, rwx),
         test::kAccessAclXattr, true, true},
        {"foreign group may read and search", test::acl_with_named_group(kNobody, rx, rwx),
         test::kAccessAclXattr, false, true},
        {"foreign group may write", test::acl_with_named_group(kNobody, rwx, rwx), test::kAccessAclXattr,
         false, false},
        // Default entries only shape what is created inside; they grant nothing here.
        {"default ACL grants a foreign user everything", test::acl_with_named_user(kNobody, rwx, rwx),
         test::kDefaultAclXattr, true, true},
        {"64 entries", many_readers(60), test::kAccessAclXattr, false, true},
        {"65 entries", many_readers(61), test::kAccessAclXattr, false, false},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        const fs::path dir = temp.path() / std::to_string(index++);
        test::make_dir(dir);
        int planted = test::plant_acl(dir, c.acl, c.xattr);
        // GTEST_SKIP leaves the whole test, not just this row, since a file system without ACLs
        // would fail the remaining rows in the same way.
        if (planted == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
        ASSERT_EQ(planted, 0) << c.name << ": " << std::strerror(planted);
        // Once an ACL has a mask, Linux shows the mask in the group bits of `st_mode`. The bits
        // alone therefore cannot tell who holds which right, and the verdicts here depend on the
        // entries themselves.
        EXPECT_EQ(outcome_of(open_custody_dir(dir.string(), false, CustodyMode::Private)),
                  c.private_ok ? "ok" : kCustodyRefused)
            << c.name << " in Private";
        EXPECT_EQ(outcome_of(open_custody_dir(dir.string(), false, CustodyMode::TrustedRead)),
                  c.trusted_read_ok ? "ok" : kCustodyRefused)
            << c.name << " in TrustedRead";
    }
}

TEST(CheckOwnerAcl, JudgesAnOpenDescriptor) {
    TempDir temp;
    const fs::path own = temp.path() / "own";
    const fs::path shared = temp.path() / "shared";
    test::write_file(own, "x", 0600);
    test::write_file(shared, "x", 0644);
    // An O_PATH descriptor gives no access to the file's content, and Linux refuses fgetxattr on
    // it with EBADF. The check must still reach a verdict on such a descriptor, just as it does on
    // the O_RDONLY one below.
    UniqueFd own_fd(::open(own.c_str(), O_PATH | O_CLOEXEC));
    UniqueFd shared_fd(::open(shared.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own_fd && shared_fd);
    EXPECT_TRUE(check_owner_acl(own_fd.get(), CustodyMode::Private));
    EXPECT_EQ(outcome_of(check_owner_acl(shared_fd.get(), CustodyMode::Private)), kCustodyRefused);
    // Mode 0644 lets others read, which `OwnerRead` allows and `Private` does not.
    EXPECT_TRUE(check_owner_acl(shared_fd.get(), CustodyMode::OwnerRead));
    // The change goes through the path while the descriptor stays open. Both lead to the same
    // inode, so the next check must see the new owner and not a state remembered from the open.
    test::set_owner(shared, kNobody);
    EXPECT_EQ(outcome_of(check_owner_acl(shared_fd.get(), CustodyMode::OwnerRead)), kCustodyRefused);
}

TEST(VerifyCustodyDir, PassesWhileNothingChanged) {
    TempDir temp;
    auto custody = test::must_open(temp.path() / "store", true, CustodyMode::Private);
    // Creating an entry changes the directory's modification time, so verification must not depend
    // on its timestamps.
    test::write_file(temp.path() / "store" / "file", "files may come and go");
    EXPECT_TRUE(verify_custody_dir(custody));
}

TEST(VerifyCustodyDir, CatchesReplacedMovedOrWidenedDirectory) {
    // A change of owner, mode or ACL leaves the same directory in place, so the answer must be the
    // refusal code. Where the path itself was disturbed, an error from the system, such as ENOENT
    // for a directory moved away, is accepted as well.
    enum class Expect { Refused, RefusedOrOsError };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> change; // root holds "a/store"
        Expect expect;
        bool needs_acl = false;
    };
    const Case cases[] = {
        {"final directory swapped for another",
         [](const fs::path& root) {
             // The old directory is renamed, not removed. Its inode stays in use, so the new one
             // cannot be given the same number and pass for it.
             test::rename_path(root / "a" / "store", root / "a" / "old");
             test::make_dir(root / "a" / "store");
         },
         Expect::RefusedOrOsError},
        {"directory of the path swapped for another",
         [](const fs::path& root) {
             // Here the final directory itself is untouched, only moved along with its parent. The
             // descriptor still leads to it, but the path now leads to a new "a/store".
             test::rename_path(root / "a", root / "old-a");
             test::make_dir(root / "a");
             test::make_dir(root / "a" / "store");
         },
         Expect::RefusedOrOsError},
        {"final directory moved away",
         [](const fs::path& root) { test::rename_path(root / "a" / "store", root / "a" / "moved"); },
         Expect::RefusedOrOsError},
        {"final directory replaced by a link to itself",
         [](const fs::path& root) {
             // The link leads back to the very same inode, so a comparison that followed links
             // would find nothing changed. Verification has to notice the link itself.
             test::rename_path(root / "a" / "store", root / "a" / "real");
             test::make_symlink(root / "a" / "real", root / "a" / "store");
         },
         Expect::RefusedOrOsError},
        {"group given read access", [](const fs::path& root) { test::set_mode(root / "a" / "store", 0750); },
         Expect::Refused},
        {"owner changed", [](const fs::path& root) { test::set_owner(root / "a" / "store", kNobody); },
         Expect::Refused},
        {"foreign ACL entry added",
         [](const fs::path& root) {
             int planted = test::plant_acl(
                 root / "a" / "store",
                 test::acl_with_named_user(kNobody, AclEntry::kRead,
                                           AclEntry::kRead | AclEntry::kWrite | AclEntry::kExecute));
             // The errno travels in the exception, so the loop below can tell a file system
             // without ACLs from a broken setup.
             if (planted != 0) throw std::system_error(planted, std::generic_category(), "plant ACL");
         },
         Expect::Refused, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a tree of its own, because the changes rename or alter the directories
        // and would spoil the next case.
        TempDir temp;
        const fs::path root = temp.path() / std::to_string(index++);
        auto custody = test::must_open(root / "a" / "store", true, CustodyMode::Private);
        // Passing first proves that the failure below comes from the change and not from the
        // setup.
        ASSERT_TRUE(verify_custody_dir(custody)) << c.name;
        try {
            c.change(root);
        } catch (const std::system_error& e) {
            // Only a case marked `needs_acl` may be passed over, and only for ENOTSUP. Any other
            // exception is thrown on and fails the test.
            if (c.needs_acl && e.code().value() == ENOTSUP) continue;
            throw;
        }
        auto verified = verify_custody_dir(custody);
        // This has to be an ASSERT: the lines below read `error()`, which is only valid when
        // verification failed.
        ASSERT_FALSE(verified) << c.name << ": verify passed after the change";
        if (c.expect == Expect::Refused) {
            EXPECT_EQ(verified.error().text(), kCustodyRefused) << c.name;
        } else {
            EXPECT_TRUE(verified.error().is(kCustodyRefused) || verified.error().os_code())
                << c.name << ": " << verified.error().text();
        }
    }
}

TEST(RequirePrivateDirectory, RefusedOutsidePrivate) {
    TempDir temp;
    for (CustodyMode mode : {CustodyMode::TrustedRead, CustodyMode::SourceParent}) {
        // The temporary directory itself is opened, without create, because these modes refuse to
        // create one.
        auto custody = test::must_open(temp.path(), false, mode);
        auto identity = require_private_directory(custody);
        EXPECT_EQ(outcome_of(identity), kPrivateDirectoryRequired) << mode_name(mode);
        if (!identity) {
            EXPECT_EQ(identity.error().category(), ErrorCategory::permission_denied) << mode_name(mode);
        }
    }
}

TEST(RequirePrivateDirectory, IdentifiesTheDirectoryAndItsOwner) {
    TempDir temp;
    const fs::path store = temp.path() / "store";
    auto custody = test::must_open(store, true, CustodyMode::Private);
    auto identity = require_private_directory(custody);
    ASSERT_TRUE(identity) << identity.error().text();
    auto st = test::lstat_of(store);
    EXPECT_EQ(identity->owner_sid_sha256, expected_sid_digest(::geteuid()));
    EXPECT_EQ(identity->file_index, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(identity->volume_serial, static_cast<std::uint64_t>(st.st_dev));

    // A second handle on the same directory must give an equal identity, so the value belongs to
    // the directory and not to the handle.
    auto again = require_private_directory(test::must_open(store, false, CustodyMode::Private));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *identity);

    // The old directory lives on under another name, which guarantees a new inode number for its
    // replacement. The first handle then fails because its path leads elsewhere.
    test::rename_path(store, temp.path() / "old");
    test::make_dir(store);
    EXPECT_FALSE(require_private_directory(custody)) << "the swapped directory still passed";
    auto other = require_private_directory(test::must_open(store, false, CustodyMode::Private));
    ASSERT_TRUE(other) << other.error().text();
    // Owner and device are the same for both directories, so `file_index` is what sets the two
    // identities apart.
    EXPECT_NE(*other, *identity);
}

// The text is the effective uid in decimal, not the real one, so it follows a process that has
// changed its effective user.
TEST(CurrentUserSid, IsTheEffectiveUid) {
    EXPECT_EQ(current_user_sid(), std::to_string(::geteuid()));
    EXPECT_EQ(current_user_sid_sha256(), expected_sid_digest(::geteuid()));
}

// Restores an environment variable when the test ends.
class EnvOverride {
public:
    // The old value is copied before `set` runs, because the pointer from getenv may become
    // invalid once the variable is changed. A null `value` means the variable is to be absent
    // during the test.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    // A variable that was absent before is removed again, not left behind as an empty string.
    ~EnvOverride() { set(saved_ ? saved_->c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly after another override had set it,
    // so copying is ruled out.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    void set(const char* value) {
        if (value != nullptr) {
            ::setenv(name_, value, 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the test passes string
    // literals.
    const char* name_;
    // Empty means the variable was not set, which is different from holding an empty string.
    std::optional<std::string> saved_;
};

TEST(AppDataDirs, FollowXdgVariablesThenHome) {
    struct Case {
        const char* name;
        const char* xdg_data;
        const char* xdg_config;
        const char* home;
        const char* local;   // nullptr: CUSTODY_REFUSED
        const char* roaming; // nullptr: CUSTODY_REFUSED
    };
    // A variable counts only when its value is absolute: "data" and "" are passed over just like
    // an absent one, and the path is then built from HOME. HOME must be absolute too, and it is
    // not needed at all when the XDG variable is usable, as the last row shows.
    const Case cases[] = {
        {"absolute XDG variables", "/xdg/data", "/xdg/config", "/home/owner", "/xdg/data", "/xdg/config"},
        {"relative XDG variables are ignored", "data", "config", "/home/owner", "/home/owner/.local/share",
         "/home/owner/.config"},
        {"no XDG variables", nullptr, nullptr, "/home/owner", "/home/owner/.local/share",
         "/home/owner/.config"},
        {"empty XDG variables", "", "", "/home/owner", "/home/owner/.local/share", "/home/owner/.config"},
        {"no XDG variables, relative home", nullptr, nullptr, "home/owner", nullptr, nullptr},
        {"no XDG variables, no home", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"absolute XDG variables, no home", "/xdg/data", "/xdg/config", nullptr, "/xdg/data", "/xdg/config"},
    };
    for (const auto& c : cases) {
        // The three overrides live for one pass of the loop and are undone at its end, so no row
        // sees the values of the one before.
        EnvOverride data("XDG_DATA_HOME", c.xdg_data);
        EnvOverride config("XDG_CONFIG_HOME", c.xdg_config);
        EnvOverride home("HOME", c.home);
        auto local = local_app_data_dir();
        auto roaming = roaming_app_data_dir();
        // Success and failure are folded into one string: either the path or the error's text,
        // compared with the expected path or, for a null, the refusal code.
        EXPECT_EQ(local ? *local : local.error().text(), c.local ? c.local : kCustodyRefused) << c.name;
        EXPECT_EQ(roaming ? *roaming : roaming.error().text(), c.roaming ? c.roaming : kCustodyRefused)
            << c.name;
    }
}

// Without root's free pass: a root-owned directory is trusted where installations
// may own things, and foreign where only the owner may.
TEST(OpenCustodyDir, UnprivilegedOwnerTrustsRootOnlyOutsidePrivate) {
    TempDir temp;
    // The user nobody needs search permission on the temporary directory to reach anything below
    // it; without this the cases would fail on the way there.
    test::set_mode(temp.path(), 0755);
    const fs::path home = temp.path() / "home";
    const fs::path root_private = temp.path() / "root-private";
    const fs::path root_shared = temp.path() / "root-shared";
    test::make_dir(home, 0700);
    test::set_owner(home, kNobody);
    test::make_dir(home / "group-read", 0750);
    test::set_owner(home / "group-read", kNobody);
    // These two are never handed over, so they belong to the user running the test, which the case
    // names take to be root.
    test::make_dir(root_private, 0700);
    test::make_dir(root_shared, 0755);

    // The body runs as nobody and returns its failures as one string, so every row is tried and
    // the single comparison at the end prints all that went wrong.
    std::string failure = test::run_as_nobody([&]() -> std::string {
        struct Case {
            const char* name;
            fs::path path;
            bool create;
            CustodyMode mode;
            const char* expected;
        };
        // As nobody, a root-owned 0700 directory can be neither read nor searched, yet
        // `TrustedRead` and `SourceParent` must open it, so opening cannot ask for read access to
        // the final directory. Creating below it ends in CUSTODY_IO and not CUSTODY_MISSING,
        // because the kernel denies the lookup before revealing whether "inner" exists.
        const Case cases[] = {
            {"own directory in Private", home, false, CustodyMode::Private, "ok"},
            {"own group-readable directory in Private", home / "group-read", false, CustodyMode::Private,
             "CUSTODY_REFUSED"},
            {"own group-readable directory in TrustedRead", home / "group-read", false,
             CustodyMode::TrustedRead, "ok"},
            {"root-owned 0700 directory in Private", root_private, false, CustodyMode::Private,
             "CUSTODY_REFUSED"},
            {"root-owned 0700 directory in TrustedRead", root_private, false, CustodyMode::TrustedRead, "ok"},
            {"root-owned 0700 directory in SourceParent", root_private, false, CustodyMode::SourceParent,
             "ok"},
            {"root-owned 0755 directory in Private", root_shared, false, CustodyMode::Private,
             "CUSTODY_REFUSED"},
            {"root-owned 0755 directory in TrustedRead", root_shared, false, CustodyMode::TrustedRead, "ok"},
            {"root-owned 0755 directory in SourceParent", root_shared, false, CustodyMode::SourceParent,
             "ok"},
            {"creating below an unreachable directory", root_private / "inner" / "store", true,
             CustodyMode::Private, "CUSTODY_IO"},
            {"creating below the own directory", home / "new" / "store", true, CustodyMode::Private, "ok"},
        };
        std::string failures;
        for (const auto& c : cases) {
            auto custody = open_custody_dir(c.path.string(), c.create, c.mode);
            if (outcome_of(custody) != c.expected)
                failures += std::string(c.name) + ": got " + outcome_of(custody) + "; ";
            // The general code must still carry the cause: in this table CUSTODY_IO stands for a
            // denied lookup, so another category would mislead a caller.
            if (!custody && custody.error().is(kCustodyIo) &&
                custody.error().category() != ErrorCategory::permission_denied)
                failures += std::string(c.name) + ": CUSTODY_IO of another category; ";
        }
        // The last row of the table created both levels, so this check has to come after the loop.
        // It confirms that they belong to nobody and carry exactly 0700.
        for (const fs::path& made : {home / "new", home / "new" / "store"}) {
            struct stat st {};
            if (::lstat(made.c_str(), &st) != 0 || st.st_uid != kNobody || (st.st_mode & 07777) != 0700)
                failures += made.string() + " is not a 0700 directory of its creator; ";
        }
        auto identity = require_private_directory(test::must_open(home, false, CustodyMode::Private));
        if (!identity) {
            failures += "require_private_directory: " + identity.error().text() + "; ";
        } else if (identity->owner_sid_sha256 != expected_sid_digest(kNobody)) {
            failures += "owner digest is not that of uid 65534; ";
        }
        // The literal "65534" is the decimal form of `kNobody`, so the two have to change
        // together.
        if (current_user_sid() != "65534") failures += "current_user_sid is " + current_user_sid() + "; ";
        return failures;
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace selka
