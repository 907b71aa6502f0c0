/*
 * Runs the custody file operations on real directories under temporary folders and checks their
 * answers together with what is left on disk. The operations are reduced to one call, run_op,
 * whose answer is a string, so the tests can hold expected answers in tables and apply one rule to
 * several operations in a loop. Snapshots of a directory taken before and after a call show
 * whether a refusal changed something or a write left a temporary file behind. Later tests add
 * forked processes, an appending thread, a swapped directory and a run as another user, with pipes
 * setting the order where processes must meet.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/custody.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::kNobody;
using test::outcome_of;
using test::TempDir;
using test::text_of;
namespace fs = std::filesystem;

// Content put in place before an operation runs. It differs from kReplacement, so the bytes found
// afterwards tell whether a write took place.
constexpr std::string_view kPlanted = "planted";
constexpr std::string_view kReplacement = "replacement";
// One MiB, far above the few bytes that run_op reads, so the size limit never decides its answer.
// The limit itself has its own test, which calls read_custody_file directly.
constexpr std::uint64_t kRoomyBound = 1 << 20;

enum class Op { Exists, Read, Replace, Create, Publish, Lock };
// The order matters: the first test pairs this array by index with its row of expected answers, so
// a new operation has to go at the same position in both.
constexpr Op kAllOps[] = {Op::Exists, Op::Read, Op::Replace, Op::Create, Op::Publish, Op::Lock};
// The operations that can change a directory. Lock belongs here because it creates the lock file
// when the name is free.
constexpr Op kWriteOps[] = {Op::Replace, Op::Create, Op::Publish, Op::Lock};

// The result labels failures and also becomes part of file names, as in "made-by-replace", so it
// must stay valid inside a custody file name.
const char* op_name(Op op) {
    switch (op) {
    case Op::Exists:
        return "exists";
    case Op::Read:
        return "read";
    case Op::Replace:
        return "replace";
    case Op::Create:
        return "create";
    case Op::Publish:
        return "publish";
    case Op::Lock:
        return "lock";
    }
    // Reached only by a value that is not one of the enumerators. With no default label, a
    // compiler can warn when a new enumerator has no case.
    return "?";
}

// What one operation answered, as text: "true"/"false", "ok", "absent",
// "bytes:<content>" or the error's text. A lock is released at once.
std::string run_op(Op op, const DirCustody& custody, std::string_view name) {
    const auto content = bytes_of(kReplacement);
    switch (op) {
    case Op::Exists:
        return outcome_of(custody_file_exists(custody, name));
    case Op::Read: {
        auto read = read_custody_file(custody, name, kRoomyBound);
        // The result has two layers: the outer one holds an error or a value, and the value is an
        // optional that is empty when nothing has the name. That is why the content needs two
        // dereferences.
        if (!read) return read.error().text();
        return *read ? "bytes:" + text_of(**read) : "absent";
    }
    case Op::Replace:
        return outcome_of(replace_custody_file(custody, name, content));
    case Op::Create:
        return outcome_of(create_custody_file(custody, name, content));
    case Op::Publish:
        return outcome_of(publish_custody_file(custody, name, content));
    case Op::Lock:
        // A wait of zero makes a held lock answer at once instead of delaying the test.
        return outcome_of(lock_custody_file(custody, name, 0ns));
    }
    return "?";
}

// A "false" does not count, though it is no error: from publish it means the name was already
// taken and nothing was written. The rfind call with position 0 tests for a prefix, so "bytes:"
// with empty content also counts.
bool is_success(const std::string& outcome) {
    return outcome == "ok" || outcome == "true" || outcome == "absent" || outcome.rfind("bytes:", 0) == 0;
}

// Looks for the marker that precedes a system error number in an error's text. This lets a test
// accept a system failure without fixing which one it is.
bool is_os_error(const std::string& outcome) {
    return outcome.find(" (os error ") != std::string::npos;
}

// The type and, for regular files, the content of every entry of a directory.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    // Entries are examined with lstat, so a symlink is recorded by its target's path and not
    // followed. A FIFO becomes "other" without being opened, since reading one could block the
    // test. Two snapshots are equal when names, kinds, file contents and link targets agree; modes
    // and owners are not compared.
    std::map<std::string, std::string> out;
    for (const auto& name : test::entries_of(dir)) {
        auto st = test::lstat_of(dir / name);
        if (S_ISREG(st.st_mode)) {
            out[name] = "file:" + test::read_file(dir / name);
        } else if (S_ISDIR(st.st_mode)) {
            out[name] = "dir";
        } else if (S_ISLNK(st.st_mode)) {
            out[name] = "link:" + fs::read_symlink(dir / name).string();
        } else {
            out[name] = "other";
        }
    }
    return out;
}

// Runs an operation, failing the test if it blocked on a FIFO planted at the name.
std::string run_op_unblocked(Op op, const DirCustody& custody, const fs::path& dir, std::string_view name,
                             const std::string& label) {
    std::string outcome;
    struct stat st {};
    const fs::path path = dir / std::string(name);
    // lstat is used so that a symlink is not taken for what it points to. Only a real FIFO goes
    // through blocked_on_fifo, because opening one can wait for the other end; other objects need
    // no such guard.
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // The lambda stores the answer through a reference to the local outcome, so both branches
        // return the same kind of string.
        bool blocked = test::blocked_on_fifo(path, [&] { outcome = run_op(op, custody, name); });
        EXPECT_FALSE(blocked) << label << ": blocked on the FIFO";
    } else {
        outcome = run_op(op, custody, name);
    }
    return outcome;
}

using Plant = void (*)(const fs::path& item, const fs::path& outside);

// Crosses nine kinds of object with six operations, giving 54 separate stores, so one operation's
// write cannot alter what the next one meets. In the table, exists, read, replace and lock judge
// the object itself, while create and publish report that the name is taken whatever kind of
// object has it.
TEST(CustodyFiles, EachOperationJudgesWhatIsAtTheName) {
    struct Case {
        const char* name;
        // Puts the object at the item path; the second path is a directory beside the store for
        // link targets and second names. It is a plain function pointer, so the lambdas in the
        // table cannot capture.
        Plant plant;
        const char* exists;
        const char* read;
        const char* replace;
        const char* create;
        // "true" means this call put the file there and "false" that the name was taken. Create
        // reports the same situation as an error.
        const char* publish;
        const char* lock;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, "false", "absent", "ok", "ok", "true", "ok"},
        {"plain file", [](const fs::path& item, const fs::path&) { test::write_file(item, kPlanted); },
         "true", "bytes:planted", "ok", "CUSTODY_EXISTS", "false", "ok"},
        {"hard-linked file",
         [](const fs::path& item, const fs::path& outside) {
             // Both names lead to one inode, so a write made in place through the store would show
             // up in the snapshot of the outside directory.
             test::write_file(item, kPlanted);
             test::make_hard_link(item, outside / "second-name");
         },
         "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-kind", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false",
         "CUSTODY_REFUSED"},
        {"symlink to a plain file",
         [](const fs::path& item, const fs::path& outside) {
             // The target has the same content and mode as the accepted plain file, so the refusal
             // can only come from the link.
             test::write_file(outside / "target", kPlanted);
             test::make_symlink(outside / "target", item);
         },
         "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-kind", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false",
         "CUSTODY_REFUSED"},
        {"dangling symlink",
         [](const fs::path& item, const fs::path& outside) { test::make_symlink(outside / "nothing", item); },
         "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-kind", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false",
         "CUSTODY_REFUSED"},
        {"directory", [](const fs::path& item, const fs::path&) { test::make_dir(item); }, "CUSTODY_REFUSED",
         "CUSTODY_REFUSED:file-kind", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false", "CUSTODY_REFUSED"},
        {"FIFO", [](const fs::path& item, const fs::path&) { test::make_fifo(item); }, "CUSTODY_REFUSED",
         "CUSTODY_REFUSED:file-kind", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false", "CUSTODY_REFUSED"},
        {"group-readable file",
         [](const fs::path& item, const fs::path&) { test::write_file(item, kPlanted, 0640); },
         "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-acl", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false",
         "CUSTODY_REFUSED"},
        {"file of a foreign owner",
         [](const fs::path& item, const fs::path&) {
             // Content and mode match the accepted plain file; only the owner differs, which
             // isolates the ownership check.
             test::write_file(item, kPlanted);
             test::set_owner(item, kNobody);
         },
         "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-acl", "CUSTODY_REFUSED", "CUSTODY_EXISTS", "false",
         "CUSTODY_REFUSED"},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        // Must follow the order of kAllOps, since both are read with the same index.
        const char* expected[] = {c.exists, c.read, c.replace, c.create, c.publish, c.lock};
        for (std::size_t o = 0; o < std::size(kAllOps); ++o) {
            const Op op = kAllOps[o];
            const std::string label = std::string(c.name) + ", " + op_name(op);
            const fs::path base = temp.path() / std::to_string(index++);
            const fs::path dir = base / "store";
            const fs::path outside = base / "outside";
            // The object is planted after the open, which puts it in a directory that exists and
            // leaves the judging of it to the operation alone.
            auto custody = test::must_open(dir, true, CustodyMode::Private);
            test::make_dir(outside);
            c.plant(dir / "item", outside);
            const auto before = contents_of(dir);
            const auto outside_before = contents_of(outside);

            const std::string outcome = run_op_unblocked(op, custody, dir, "item", label);

            EXPECT_EQ(outcome, expected[o]) << label;
            const auto after = contents_of(dir);
            EXPECT_EQ(contents_of(outside), outside_before)
                << label << ": something outside the store changed";
            // Exists and read never count as writes, even when they succeed. Publish over the
            // plain file answers "false", so that case falls into the branch where the store must
            // be unchanged. A successful lock counts, because it may have created the file.
            const bool wrote = is_success(outcome) && op != Op::Exists && op != Op::Read;
            if (!wrote) {
                EXPECT_EQ(after, before) << label << ": the store changed";
                continue;
            }
            // Only the name itself may have appeared or changed: no temporary file stays.
            for (const auto& [name, what] : after)
                EXPECT_TRUE(name == "item" || before.count(name)) << label << ": left " << name;
            auto st = test::lstat_of(dir / "item");
            EXPECT_TRUE(S_ISREG(st.st_mode)) << label;
            // The mask 07777 takes in the setuid, setgid and sticky bits as well, so one of those
            // left on the file would fail the comparison with 0600.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << label;
            EXPECT_EQ(st.st_nlink, 1u) << label;
            EXPECT_EQ(st.st_uid, ::geteuid()) << label;
            if (op == Op::Lock) {
                // A lock file is never written.
                EXPECT_EQ(after.at("item"), before.count("item") ? before.at("item") : "file:") << label;
            } else {
                EXPECT_EQ(after.at("item"), "file:replacement") << label;
            }
        }
    }
}

// The bound is inclusive: 4096 bytes fit a bound of 4096 and 4097 do not. A bound of zero still
// admits an empty file.
TEST(CustodyFiles, ReadHonoursTheBoundExactly) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t bound;
        bool fits;
    };
    const Case cases[] = {
        {"empty file, zero bound", 0, 0, true},   {"one byte, zero bound", 1, 0, false},
        {"exactly the bound", 4096, 4096, true},  {"one byte over the bound", 4097, 4096, false},
        {"well under the bound", 10, 4096, true}, {"far over the bound", 1 << 20, 4096, false},
    };
    TempDir temp;
    auto custody = test::must_open(temp.path() / "store", true, CustodyMode::Private);
    int index = 0;
    for (const auto& c : cases) {
        std::string content(c.size, '\0');
        // A repeating alphabet makes a shifted or lost piece visible, which a buffer of one
        // repeated byte would hide.
        for (std::size_t i = 0; i < c.size; ++i)
            content[i] = static_cast<char>('a' + i % 26);
        const std::string name = "file-" + std::to_string(index++);
        test::write_file(temp.path() / "store" / name, content);
        auto read = read_custody_file(custody, name, c.bound);
        if (c.fits) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().text();
            // An empty file has to come back as present with no bytes, not as the empty optional
            // that stands for an absent name.
            ASSERT_TRUE(read->has_value()) << c.name;
            EXPECT_EQ(text_of(**read), content) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().text(), kStoreTooLarge) << c.name;
            // Both the text and the category are checked, because a caller may branch on either.
            EXPECT_EQ(read.error().category(), ErrorCategory::invalid_data) << c.name;
        }
    }
}

// The same access can be refused in one mode and accepted in the other. Private refuses a file
// that others can read, while TrustedRead accepts foreign readers and refuses foreign writers,
// whether the access comes from mode bits or from an ACL entry.
TEST(CustodyFiles, AccessOfOthersJudgedByCustodyMode) {
    const std::uint16_t rw = AclEntry::kRead | AclEntry::kWrite;
    struct Case {
        const char* name;
        mode_t mode;
        // When empty, no ACL is planted and the mode bits alone describe the access.
        std::optional<std::vector<AclEntry>> acl;
        CustodyMode custody_mode;
        const char* exists;
        const char* read;
    };
    const Case cases[] = {
        {"group-readable in Private", 0640, std::nullopt, CustodyMode::Private, "CUSTODY_REFUSED",
         "CUSTODY_REFUSED:file-acl"},
        {"group-readable in TrustedRead", 0640, std::nullopt, CustodyMode::TrustedRead, "true",
         "bytes:planted"},
        {"readable by all in TrustedRead", 0644, std::nullopt, CustodyMode::TrustedRead, "true",
         "bytes:planted"},
        {"group-writable in TrustedRead", 0660, std::nullopt, CustodyMode::TrustedRead, "CUSTODY_REFUSED",
         "CUSTODY_REFUSED:file-acl"},
        {"writable by all in TrustedRead", 0606, std::nullopt, CustodyMode::TrustedRead, "CUSTODY_REFUSED",
         "CUSTODY_REFUSED:file-acl"},
        {"foreign reader by ACL in Private", 0600, test::acl_with_named_user(kNobody, AclEntry::kRead),
         CustodyMode::Private, "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-acl"},
        {"foreign reader by ACL in TrustedRead", 0600, test::acl_with_named_user(kNobody, AclEntry::kRead),
         CustodyMode::TrustedRead, "true", "bytes:planted"},
        {"foreign writer by ACL in TrustedRead", 0600, test::acl_with_named_user(kNobody, rw),
         CustodyMode::TrustedRead, "CUSTODY_REFUSED", "CUSTODY_REFUSED:file-acl"},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        const fs::path dir = temp.path() / std::to_string(index++);
        test::make_dir(dir);
        test::write_file(dir / "item", kPlanted, c.mode);
        if (c.acl) {
            int planted = test::plant_acl(dir / "item", *c.acl);
            // The skip ends the whole test, not just this row. The rows with ACLs come last in the
            // table, so the mode bit rows have already run by then.
            if (planted == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
            ASSERT_EQ(planted, 0) << c.name << ": " << std::strerror(planted);
        }
        // Opened with false, since the directory was made above.
        auto custody = test::must_open(dir, false, c.custody_mode);
        EXPECT_EQ(run_op(Op::Exists, custody, "item"), c.exists) << c.name;
        EXPECT_EQ(run_op(Op::Read, custody, "item"), c.read) << c.name;
    }
}

// Shows that the mode alone rules out writing: both modes can read this directory, yet the four
// write operations are refused.
TEST(CustodyFiles, WritesRefusedOutsidePrivateWithoutTouchingDisk) {
    for (CustodyMode mode : {CustodyMode::TrustedRead, CustodyMode::SourceParent}) {
        TempDir temp;
        const fs::path dir = temp.path() / "resources";
        test::make_dir(dir, 0755);
        test::write_file(dir / "item", kPlanted, 0644);
        auto custody = test::must_open(dir, false, mode);
        const auto before = contents_of(dir);
        for (Op op : kWriteOps) {
            // One name is taken and the other is free. The same answer for both shows that the
            // refusal does not depend on what is at the name; otherwise create would report the
            // first as existing.
            for (const char* name : {"item", "new-item"}) {
                EXPECT_EQ(run_op(op, custody, name), kCustodyRefused)
                    << op_name(op) << " of " << name << " in mode " << static_cast<int>(mode);
            }
        }
        // Equality with the earlier snapshot rules out a changed item, a new-item and a forgotten
        // temporary file at once.
        EXPECT_EQ(contents_of(dir), before);
        EXPECT_EQ(run_op(Op::Read, custody, "item"), "bytes:planted") << "reading stays allowed";
    }
}

TEST(CustodyFiles, BadNamesRefusedByEveryOperation) {
    // The length of 201 is one more than the 200 bytes that the publish test below counts down
    // from. The last name is built with an explicit length of 3, because without it the string
    // would stop at the NUL and become the valid name "a".
    const std::string names[] = {"",
                                 ".",
                                 "..",
                                 "a/b",
                                 "../escape",
                                 "a:b",
                                 "end.",
                                 "end ",
                                 std::string(201, 'n'),
                                 std::string("a\0b", 3)};
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    for (const auto& name : names) {
        // Exists and read are included, so a bad name must be reported as such and not as "false"
        // or "absent".
        for (Op op : kAllOps) {
            auto outcome = run_op(op, custody, name);
            EXPECT_EQ(outcome, kCustodyPath) << op_name(op) << " of \"" << name << "\"";
        }
    }
    EXPECT_TRUE(test::entries_of(dir).empty());
    // The parent is checked too, because "../escape" would land there and not in the store.
    EXPECT_EQ(test::entries_of(temp.path()), (std::set<std::string>{"store"}));
}

TEST(CustodyFiles, CreatedFilesAreOwnerOnlyDespiteInheritedAcl) {
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    const std::uint16_t all = AclEntry::kRead | AclEntry::kWrite | AclEntry::kExecute;
    // Accepted in Private (default entries grant nothing on the directory itself), but
    // every file made inside would inherit the foreign entry unless it is dropped.
    int planted = test::plant_acl(dir, test::acl_with_named_user(kNobody, all, all), test::kDefaultAclXattr);
    if (planted == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
    ASSERT_EQ(planted, 0) << std::strerror(planted);
    // Confirms that the planted default ACL leaves the directory acceptable, so the operations
    // below are not stopped by the directory check.
    ASSERT_TRUE(verify_custody_dir(custody));

    for (Op op : kWriteOps) {
        // A separate name per operation makes each of the four create its own file, which is the
        // moment when a default ACL would be inherited.
        const std::string name = std::string("made-by-") + op_name(op);
        ASSERT_TRUE(is_success(run_op(op, custody, name))) << op_name(op);
        const fs::path path = dir / name;
        // The mode and the ACL attribute are checked separately, because with an ACL present the
        // group bits show its mask and not the owning group's rights.
        EXPECT_EQ(test::permissions_of(path), 0600u) << op_name(op);
        EXPECT_FALSE(test::has_acl_xattr(path, test::kAccessAclXattr)) << op_name(op);
        EXPECT_EQ(run_op(Op::Exists, custody, name), "true") << op_name(op);
    }
}

TEST(CustodyFiles, ReplaceSwapsInANewFileWhole) {
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    // The lengths run 13, 0, 100000 and 5 bytes, so the file both grows and shrinks. An overwrite
    // in place without truncation would leave an old tail after the shorter versions.
    const std::string versions[] = {"first version", "", std::string(100'000, 'x'), "short"};
    for (const auto& version : versions) {
        const bool existed = fs::exists(dir / "doc");
        UniqueFd previous;
        ino_t previous_inode = 0;
        if (existed) {
            // The open descriptor does more than allow the later read: it keeps the old inode in
            // use, so its number cannot be given to the new file. Without it the inode comparison
            // below could fail by chance.
            previous.reset(::open((dir / "doc").c_str(), O_RDONLY | O_CLOEXEC));
            previous_inode = test::lstat_of(dir / "doc").st_ino;
        }
        const std::string old_content = existed ? test::read_file(dir / "doc") : "";

        auto replaced = replace_custody_file(custody, "doc", bytes_of(version));
        ASSERT_TRUE(replaced) << replaced.error().text();

        EXPECT_EQ(test::read_file(dir / "doc"), version);
        EXPECT_EQ(test::entries_of(dir), (std::set<std::string>{"doc"})) << "a temporary file stayed";
        EXPECT_EQ(test::permissions_of(dir / "doc"), 0600u);
        if (existed) {
            // The name moved to a new file: a reader of the old one sees it whole.
            EXPECT_NE(test::lstat_of(dir / "doc").st_ino, previous_inode);
            // One byte more than the old content, so a file that had grown would be seen as longer
            // and not be cut to a matching length.
            std::string seen(old_content.size() + 1, '\0');
            auto n = ::pread(previous.get(), seen.data(), seen.size(), 0);
            ASSERT_GE(n, 0);
            seen.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(seen, old_content);
        }
    }
}

// A removal takes with it the temporaries a killed writer left of the file (each a whole
// copy of what it held): those of writers that no longer run, or every one for a caller
// holding the lock all writers take. Another file's temporaries stay.
TEST(CustodyFiles, RemoveTakesTheFilesTemporariesWithIt) {
    // The id of a process that no longer runs. Writer ids are part of the temporary names, and
    // that is how the leftovers of dead writers can be told from those of a live one.
    const pid_t dead = test::gone_pid();
    const std::string of_dead = fmt::format(".doc.selka-tmp-{}-0", dead);
    // Carries the id of the running test, so it stands for a writer still at work. It must survive
    // DeadWriters and go under AnyWriter.
    const std::string of_this = fmt::format(".doc.selka-tmp-{}-1", ::getpid());
    const std::string published = fmt::format(".doc.selka-publish-{}-5-6", dead);
    const std::string of_other = fmt::format(".other.selka-tmp-{}-0", dead);
    const struct {
        const char* name;
        TempFilesOf temps;
        bool file; // whether "doc" is there before
        // Entries expected afterwards. "doc" is in none of these sets, and the file belonging to
        // "other" is in all of them.
        std::set<std::string> left;
    } cases[] = {
        {"dead writers'", TempFilesOf::DeadWriters, true, {of_this, of_other}},
        {"any writer's", TempFilesOf::AnyWriter, true, {of_other}},
        {"no file, dead writers'", TempFilesOf::DeadWriters, false, {of_this, of_other}},
        {"no file, any writer's", TempFilesOf::AnyWriter, false, {of_other}},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path dir = temp.path() / "store";
        auto custody = test::must_open(dir, true, CustodyMode::Private);
        if (c.file) test::write_file(dir / "doc", "words");
        for (const std::string& name : {of_dead, of_this, published, of_other})
            test::write_file(dir / name, "words");
        auto removed = remove_custody_file(custody, "doc", c.temps);
        ASSERT_TRUE(removed) << c.name << ": " << removed.error().text();
        // The answer tells whether the file itself was there. With only temporaries to clear it is
        // false, and still not an error.
        EXPECT_EQ(*removed, c.file) << c.name;
        EXPECT_EQ(test::entries_of(dir), c.left) << c.name;
    }
}

// Creates the same name twice with different content, so the final read shows that the first file
// was neither replaced nor appended to.
TEST(CustodyFiles, CreateRefusesAnExistingFileAndKeepsIt) {
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    ASSERT_TRUE(create_custody_file(custody, "once", bytes_of("first")));
    auto second = create_custody_file(custody, "once", bytes_of("second"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), kCustodyExists);
    EXPECT_EQ(second.error().category(), ErrorCategory::already_exists);
    EXPECT_EQ(test::read_file(dir / "once"), "first");
}

TEST(CustodyFiles, PublishNamesLongerThanTheTemporaryAllowsAreRefused) {
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    // The temporary name adds 37 bytes plus the process id and a counter.
    const std::size_t pid_digits = std::to_string(::getpid()).size();
    // With a five-digit process id this gives 200 - 37 - 5 - 6 = 152. Reserving six digits for the
    // counter keeps the case valid however many temporary names this process has already used, up
    // to 999999.
    const std::size_t fits = 200 - 37 - pid_digits - 6; // room for a six-digit counter
    struct Case {
        const char* name;
        std::size_t length;
        const char* expected;
    };
    // At 162 bytes even the shortest suffix is too long: 162 + 37 + 1 digit of process id + 1
    // digit of counter = 201, one over 200.
    const Case cases[] = {
        {"162 bytes never fit", 162, "CUSTODY_PATH"},
        {"200 bytes never fit", 200, "CUSTODY_PATH"},
        {"short enough for the temporary name", fits, "true"},
    };
    for (const auto& c : cases) {
        const std::string name(c.length, 'p');
        EXPECT_EQ(outcome_of(publish_custody_file(custody, name, bytes_of("x"))), c.expected) << c.name;
        EXPECT_EQ(fs::exists(dir / name), std::string_view(c.expected) == "true") << c.name;
    }
    // The single entry is the name that fitted. A second one would be a temporary left by a
    // refused or a successful call.
    EXPECT_EQ(test::entries_of(dir).size(), 1u) << "a temporary file stayed";
}

// Writes one byte and reads one byte over pipes between parent and child.
void send_byte(int fd, char byte) {
    // Repeats the write only when a signal interrupted it before the byte was sent.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}
char receive_byte(int fd) {
    char byte = 0;
    ssize_t n;
    // Retries after a signal. End of file and errors both give '\0', so closing the writing end
    // can serve as a signal without a byte being sent.
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? byte : '\0';
}

TEST(CustodyFiles, PublishRaceBetweenProcessesHasExactlyOneWinner) {
    constexpr int kPublishers = 8;
    constexpr int kRounds = 5;
    // Kept apart from 2 and 3, which a child uses when the open or the publish fails, so the
    // parent can tell losing the race from an error.
    constexpr int kWon = 10;
    constexpr int kLost = 11;
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    std::set<std::string> published;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "race-" + std::to_string(round);
        // A starting gate: the children block reading it and the parent never writes. The read
        // ends when no process holds the writing end open, so each child must close its own copy
        // first or it would wait for itself.
        int start[2];
        ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kPublishers; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                receive_byte(start[0]); // end of file: everyone starts together
                // Every child opens the directory itself, so the publishers compete as independent
                // processes and do not share the custody inherited through fork.
                auto own = open_custody_dir(dir.string(), false, CustodyMode::Private);
                // _exit leaves without running destructors or exit handlers, so the child does not
                // tear down its copies of the parent's TempDir and test state.
                if (!own) ::_exit(2);
                auto result = publish_custody_file(*own, name, bytes_of("publisher-" + std::to_string(i)));
                ::_exit(!result ? 3 : (*result ? kWon : kLost));
            }
            children.push_back(pid);
        }
        ::close(start[0]);
        ::close(start[1]);
        int winner = -1;
        int winners = 0;
        for (int i = 0; i < kPublishers; ++i) {
            int status = 0;
            // The children are awaited in the order they were started, which ties the exit code to
            // the index that the child wrote into its content.
            ASSERT_EQ(::waitpid(children[static_cast<std::size_t>(i)], &status, 0),
                      children[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " publisher " << i;
            const int code = WEXITSTATUS(status);
            EXPECT_TRUE(code == kWon || code == kLost)
                << "round " << round << " publisher " << i << " failed: " << code;
            if (code == kWon) {
                ++winners;
                winner = i;
            }
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        if (winner >= 0) {
            // Ties the answer to the disk: if publisher 3 was told it won, the file must hold
            // "publisher-3" and not a loser's bytes.
            EXPECT_EQ(test::read_file(dir / name), "publisher-" + std::to_string(winner))
                << "round " << round;
        }
        // Files of earlier rounds stay, so the expected set grows by one name a round and a
        // loser's leftover temporary breaks the equality.
        published.insert(name);
        EXPECT_EQ(test::entries_of(dir), published) << "round " << round << ": a temporary file stayed";
    }
}

TEST(CustodyLocks, SecondLockIsBusyWhileTheFirstIsHeld) {
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    // A separate open of the same directory, used to show that the lock excludes holders beyond
    // the custody object it was taken through.
    auto other_custody = test::must_open(dir, false, CustodyMode::Private);
    struct Case {
        const char* name;
        const DirCustody* second;
    };
    const Case cases[] = {
        {"through the same custody", &custody},
        {"through another custody of the directory", &other_custody},
    };
    for (const auto& c : cases) {
        // Declared outside the block so that it outlives the result it is moved from. The lock
        // must stay held after the moved-from object is destroyed.
        std::optional<CustodyLock> first;
        {
            auto taken = lock_custody_file(custody, ".store.lock", 0ns);
            ASSERT_TRUE(taken) << c.name << ": " << taken.error().text();
            first = std::move(*taken);
        }
        // Nobody releases the lock during these attempts, so waiting 50 ms must end in the same
        // busy answer as not waiting.
        for (auto wait : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(50ms)}) {
            auto second = lock_custody_file(*c.second, ".store.lock", wait);
            ASSERT_FALSE(second) << c.name << ": second lock taken while the first is held";
            EXPECT_EQ(second.error().text(), kCustodyBusy) << c.name;
            EXPECT_EQ(second.error().category(), ErrorCategory::would_block) << c.name;
        }
        first.reset();
        // Taken with no wait, so the release must take effect at once. This lock ends with the
        // loop body, which lets the next case take its first one.
        auto after_release = lock_custody_file(*c.second, ".store.lock", 0ns);
        EXPECT_TRUE(after_release) << c.name << ": " << after_release.error().text();
    }
    // The lock file stays, empty.
    EXPECT_EQ(test::read_file(dir / ".store.lock"), "");
    EXPECT_EQ(test::permissions_of(dir / ".store.lock"), 0600u);
}

TEST(CustodyLocks, LockReleasedByAnotherProcessDuringTheWaitIsTaken) {
    struct Case {
        const char* name;
        bool holder_unlocks; // else it exits holding the lock
    };
    const Case cases[] = {{"holder unlocks", true}, {"holder exits without unlocking", false}};
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path dir = temp.path() / "store";
        auto custody = test::must_open(dir, true, CustodyMode::Private);
        // Two pipes order the steps: over "ready" the child reports whether it holds the lock, and
        // over "go" the parent tells it when to let go.
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            std::optional<CustodyLock> held;
            if (auto own = open_custody_dir(dir.string(), false, CustodyMode::Private)) {
                if (auto taken = lock_custody_file(*own, ".store.lock", 0ns)) held = std::move(*taken);
            }
            // Sent on failure as well, so the parent gets a clear answer instead of waiting for a
            // byte that never comes.
            send_byte(ready[1], held ? 'L' : 'F');
            receive_byte(go[0]);
            // Let the parent's wait begin, so the release falls inside it.
            std::this_thread::sleep_for(200ms);
            // No destructor runs here, so the lock is not given up by the child's code. The parent
            // can get it only because the process has ended.
            if (!c.holder_unlocks) ::_exit(0);
            held.reset();
            // Staying alive shows that the unlock freed the lock and not the end of the process.
            // The read returns at end of file, once the parent closes its end of the pipe.
            receive_byte(go[0]); // stay alive until the parent is done
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ASSERT_EQ(receive_byte(ready[0]), 'L') << c.name << ": the child did not get the lock";
        // The child cannot release before it receives the byte sent below, so this attempt is
        // certain to meet a held lock.
        EXPECT_EQ(outcome_of(lock_custody_file(custody, ".store.lock", 0ns)), kCustodyBusy) << c.name;
        send_byte(go[1], 'G');
        // The 30 seconds are an upper limit for slow machines. The release comes about 200 ms
        // after the child gets its byte, and the wait should end then.
        auto taken = lock_custody_file(custody, ".store.lock", 30s);
        EXPECT_TRUE(taken) << c.name << ": " << taken.error().text();
        ::close(go[1]);
        ::close(ready[0]);
        // The pipe has to be closed before this wait: the child that unlocked is still reading
        // from it, and the two processes would otherwise wait for each other.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// Locks a file that already has content, as opening it with truncation would empty it. The inner
// block releases the lock before the file is read back.
TEST(CustodyLocks, LockFileKeepsItsContent) {
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    test::write_file(dir / ".store.lock", "whatever was there");
    {
        auto lock = lock_custody_file(custody, ".store.lock", 0ns);
        ASSERT_TRUE(lock) << lock.error().text();
    }
    EXPECT_EQ(test::read_file(dir / ".store.lock"), "whatever was there");
}

// After the open, the directory is moved aside and another takes its path, so the custody and the
// path no longer mean the same directory. An operation must then act on neither: not on the one it
// opened, nor on the impostor.
TEST(CustodyFiles, OperationsAfterTheDirectoryWasSwappedTouchNeither) {
    for (Op op : kAllOps) {
        TempDir temp;
        const fs::path dir = temp.path() / "store";
        auto custody = test::must_open(dir, true, CustodyMode::Private);
        test::write_file(dir / "item", kPlanted);
        test::rename_path(dir, temp.path() / "old");
        test::make_dir(dir);
        test::write_file(dir / "item", "impostor");

        const std::string outcome = run_op(op, custody, "item");

        if (op == Op::Read) {
            // Read gives the detailed reason that the directory check failed. The other operations
            // may answer with the general refusal or a system error, so the branch below accepts
            // both.
            EXPECT_EQ(outcome, kRefusedDirVerify);
        } else {
            EXPECT_TRUE(outcome == kCustodyRefused || is_os_error(outcome)) << op_name(op) << ": " << outcome;
        }
        EXPECT_EQ(contents_of(temp.path() / "old"),
                  (std::map<std::string, std::string>{{"item", "file:planted"}}))
            << op_name(op);
        EXPECT_EQ(contents_of(dir), (std::map<std::string, std::string>{{"item", "file:impostor"}}))
            << op_name(op);
    }
}

// A file appended to while it is read must never come back as a mix: either a whole
// consistent content or the identity refusal. Appends race the reads from a thread;
// the test waits (with a deadline) until at least one read was caught by the check.
TEST(CustodyFiles, ReadCatchesAFileAppendedToDuringTheRead) {
    // Base and chunk are whole numbers of periods, 4,160,000 and 4,108 bytes, so a chunk that
    // begins a new period carries the pattern on without a break. A read of any length n can then
    // be checked against pattern(n) without knowing how many appends it saw.
    constexpr std::size_t kPeriod = 26;
    constexpr std::size_t kBase = kPeriod * 160'000; // about 4 MiB
    constexpr std::size_t kChunk = kPeriod * 158;
    constexpr std::size_t kGrowth = 1 << 20;
    auto pattern = test::alphabet_pattern;
    TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    test::write_file(dir / "growing", pattern(kBase));

    // Declared after the temporary directory, so it is destroyed first, while the file's directory
    // still exists.
    test::FileAppender appender(dir / "growing", kBase, kChunk, kGrowth);

    bool caught = false;
    int consistent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        // The limit of 6,257,152 bytes leaves twice the growth given to the appender. A too-large
        // answer would otherwise end up in the branch for unexpected errors.
        auto read = read_custody_file(custody, "growing", kBase + 2 * kGrowth);
        if (read) {
            ASSERT_TRUE(read->has_value());
            const auto& bytes = **read;
            // Compared at the length actually read, since a read that falls between two appends
            // may return any of the sizes the file has had.
            ASSERT_EQ(text_of(bytes), pattern(bytes.size())) << "a read returned mixed content";
            ++consistent;
        } else if (read.error().text() == kRefusedIdentity) {
            caught = true;
        } else {
            ADD_FAILURE() << "unexpected error: " << read.error().text();
            break;
        }
    }
    // Fails when the deadline passed with whole reads only. The count shows whether reads were
    // succeeding or hardly ran at all.
    EXPECT_TRUE(caught) << "no read was caught by the identity check (" << consistent << " whole reads)";
}

TEST(CustodyFiles, UnprivilegedOwnerRefusesFilesOfOthers) {
    TempDir temp;
    // Lets the other user pass through the temporary directory to reach home, which that user
    // owns.
    test::set_mode(temp.path(), 0755);
    const fs::path home = temp.path() / "home";
    test::make_dir(home);
    test::set_owner(home, kNobody);
    test::write_file(home / "root-readable", "root", 0644);
    // The mode keeps the other user from opening the file at all, so the table expects an I/O
    // error here and not the ACL refusal given for the readable file.
    test::write_file(home / "root-secret", "secret", 0600);
    test::write_file(home / "own", "own", 0600);
    test::set_owner(home / "own", kNobody);

    // The body gathers its failures in a string and returns it, so the assertion is made by the
    // caller after the work as the other user is done.
    std::string failure = test::run_as_nobody([&]() -> std::string {
        auto private_custody = test::must_open(home, false, CustodyMode::Private);
        auto trusted_custody = test::must_open(home, false, CustodyMode::TrustedRead);
        struct Case {
            const char* name;
            const DirCustody* custody;
            Op op;
            const char* file;
            const char* expected;
        };
        const Case cases[] = {
            {"root's file exists in Private", &private_custody, Op::Exists, "root-readable",
             "CUSTODY_REFUSED"},
            {"root's file read in Private", &private_custody, Op::Read, "root-readable",
             "CUSTODY_REFUSED:file-acl"},
            {"root's file read in TrustedRead", &trusted_custody, Op::Read, "root-readable", "bytes:root"},
            {"root's unreadable file read", &private_custody, Op::Read, "root-secret", "CUSTODY_IO"},
            {"own file read", &private_custody, Op::Read, "own", "bytes:own"},
            {"own new file replaced", &private_custody, Op::Replace, "made", "ok"},
            {"own lock file", &private_custody, Op::Lock, ".lock", "ok"},
        };
        std::string failures;
        for (const auto& c : cases) {
            auto outcome = run_op(c.op, *c.custody, c.file);
            if (outcome != c.expected) failures += std::string(c.name) + ": got " + outcome + "; ";
        }
        // Looks at the file that the replace case in the loop created, so it must come after it.
        // The owner has to be the user who wrote it, with mode 0600.
        struct stat st {};
        if (::lstat((home / "made").c_str(), &st) != 0 || st.st_uid != kNobody ||
            (st.st_mode & 07777) != 0600)
            failures += "the replaced file is not a 0600 file of its writer; ";
        return failures;
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace selka
