/*
 * Tests opening, snapshotting and reading a source named by path, using real files in temporary
 * folders. A typical test plants a file or folder with one property altered, passes its path to
 * open_selected_source, hands the opened source to read_selected_source, and compares a single
 * text: "bytes:" and the content, or the error's text. Opening and reading are separate calls that
 * share the opened source, so some tests change the file or its parent in between and expect the
 * read to notice. Several cases give files to kNobody, which takes the right to change ownership;
 * run_as_nobody later repeats the judgement from that user's side.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/selected_source.hpp"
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

// 2 MiB, well above the small files read with it, so a refusal under this bound comes from custody
// or file type and not from size.
constexpr std::uint64_t kRoomyBound = 2'097'152;

// Folds success and failure into one string so that tables can compare them. The "bytes:" prefix
// keeps a file whose content happens to spell an error code from passing as that error; an empty
// file gives just "bytes:".
std::string read_outcome(const SelectedSource& source, std::uint64_t bound = kRoomyBound) {
    auto read = read_selected_source(source, bound);
    return read ? "bytes:" + text_of(*read) : read.error().text();
}

// The outcome of opening `path` and, when that works, reading it.
std::string open_and_read(const fs::path& path) {
    auto source = open_selected_source(path.string());
    // A failed opening and a failed reading return the same kind of text, so the outcome alone
    // does not tell which of the two calls refused.
    if (!source) return source.error().text();
    return read_outcome(*source);
}

TEST(SelectedSource, OpensAndReadsAnOwnFileFromItsStartEachTime) {
    TempDir temp;
    const fs::path file = temp.path() / "calendar.ics";
    test::write_file(file, "BEGIN:VCALENDAR", 0644);
    auto source = open_selected_source(file.string());
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_FALSE(source->is_directory);
    EXPECT_EQ(source->dir.mode, CustodyMode::SourceParent);
    EXPECT_EQ(read_outcome(*source), "bytes:BEGIN:VCALENDAR");
    // A second read of the same opened source must start at offset 0 again. If it went on from
    // where the first one stopped, it would give "bytes:" with nothing after it.
    EXPECT_EQ(read_outcome(*source), "bytes:BEGIN:VCALENDAR");

    // A change between reads is simply the new content.
    test::write_file(file, "BEGIN:VCALENDAR\nEND:VCALENDAR", 0644);
    // This holds only while write_file changes the file in place: replacing it by a new file would
    // leave the opened one without a name, which is refused like the unlinked source in a later
    // test.
    EXPECT_EQ(read_outcome(*source), "bytes:BEGIN:VCALENDAR\nEND:VCALENDAR");
}

// The mode cases draw the line between reading and writing: others may read the file (0644, 0640),
// but a write bit for the group (0660) or for others (0602) refuses it. The ACL cases draw the
// same line for a named user.
TEST(SelectedSource, JudgesWhatThePathNames) {
    // A captureless lambda below uses this value, which compiles only while it stays a const
    // integer with a constant initialiser.
    const std::uint16_t rw = AclEntry::kRead | AclEntry::kWrite;
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> plant; // makes dir/"source" (and whatever it needs)
        const char* expected;                           // of opening and reading "source"
        // Marks the cases that may be passed over on a file system without ACL support.
        bool needs_acl = false;
    };
    const Case cases[] = {
        {"own file readable by all", [](const fs::path& d) { test::write_file(d / "source", "data", 0644); },
         "bytes:data"},
        {"own file readable by the group",
         [](const fs::path& d) { test::write_file(d / "source", "data", 0640); }, "bytes:data"},
        {"own file writable by the group",
         [](const fs::path& d) { test::write_file(d / "source", "data", 0660); }, "CUSTODY_REFUSED"},
        {"own file writable by others",
         [](const fs::path& d) { test::write_file(d / "source", "data", 0602); }, "CUSTODY_REFUSED"},
        {"file of a foreign owner",
         [](const fs::path& d) {
             // Mode and content are those of the accepted 0644 case, so the owner is the one
             // difference that can cause the refusal.
             test::write_file(d / "source", "data", 0644);
             test::set_owner(d / "source", kNobody);
         },
         "CUSTODY_REFUSED"},
        {"symlink to an own file",
         [](const fs::path& d) {
             // The target would be accepted under its own name, so the refusal is due to the link
             // and not to the file behind it.
             test::write_file(d / "real", "data", 0644);
             test::make_symlink(d / "real", d / "source");
         },
         "CUSTODY_REFUSED"},
        {"hard-linked file",
         [](const fs::path& d) {
             // The second name raises the link count of the inode to 2. Owner and mode stay
             // acceptable, so the count is what gets the file refused.
             test::write_file(d / "source", "data", 0644);
             test::make_hard_link(d / "source", d / "second-name");
         },
         "CUSTODY_REFUSED"},
        {"FIFO", [](const fs::path& d) { test::make_fifo(d / "source"); }, "CUSTODY_REFUSED"},
        {"foreign reader by ACL",
         [](const fs::path& d) {
             // Mode 0600 gives nobody else access, so what kNobody may do here comes from the ACL
             // entry alone.
             test::write_file(d / "source", "data", 0600);
             int planted = test::plant_acl(d / "source", test::acl_with_named_user(kNobody, AclEntry::kRead));
             // plant_acl reports an errno value. Throwing it as a system_error carries the number
             // to the loop, which can then tell ENOTSUP from a real failure.
             if (planted != 0) throw std::system_error(planted, std::generic_category(), "plant ACL");
         },
         "bytes:data", true},
        {"foreign writer by ACL",
         [](const fs::path& d) {
             test::write_file(d / "source", "data", 0600);
             // Differs from the reader case by the write right alone, and the expected outcome
             // turns from content to refusal.
             int planted = test::plant_acl(d / "source", test::acl_with_named_user(kNobody, rw));
             if (planted != 0) throw std::system_error(planted, std::generic_category(), "plant ACL");
         },
         "CUSTODY_REFUSED", true},
        {"missing file", [](const fs::path&) {}, "No such file or directory (os error 2)"},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        // One numbered folder per case, because the plants use the same names ("source", "real",
        // "second-name") and would collide in a shared one.
        const fs::path dir = temp.path() / std::to_string(index++);
        test::make_dir(dir, 0755);
        try {
            c.plant(dir);
        } catch (const std::system_error& e) {
            // Just an ACL case on a file system without ACLs is skipped. Other failures to plant
            // are thrown on, so that a broken fixture fails the test instead of quietly dropping a
            // case.
            if (c.needs_acl && e.code().value() == ENOTSUP) continue;
            throw;
        }
        const fs::path source = dir / "source";
        std::string outcome;
        struct stat st {};
        // lstat looks at the planted name itself and does not follow the symlink case to its
        // target. For the missing file it fails, and the case takes the plain branch below.
        if (::lstat(source.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            // Opening a FIFO for reading normally waits until a writer appears. The helper runs
            // the call and tells whether it got stuck, so a blocking open shows up as a failed
            // check and not as a hanging test.
            EXPECT_FALSE(test::blocked_on_fifo(source, [&] { outcome = open_and_read(source); })) << c.name;
        } else {
            outcome = open_and_read(source);
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

TEST(SelectedSource, RefusesADeviceNode) {
    TempDir temp;
    const fs::path node = temp.path() / "null";
    // Making a device node takes privilege on Linux, so where that is denied the test is skipped
    // rather than failed.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    // The node has this process as its owner and mode 0600, both of which pass for a regular file,
    // so it is the file type that is refused.
    EXPECT_EQ(open_and_read(node), kCustodyRefused);
}

TEST(SelectedSource, JudgesThePathAndTheParentChain) {
    TempDir temp;
    const fs::path real = temp.path() / "real";
    test::make_dir(real, 0755);
    // The files in all three folders are acceptable in themselves. What differs from case to case
    // is the path or a folder on the way.
    test::write_file(real / "source", "data", 0644);
    test::make_symlink(real, temp.path() / "link");
    test::make_dir(temp.path() / "group-writable", 0775);
    test::write_file(temp.path() / "group-writable" / "source", "data", 0644);
    test::make_dir(temp.path() / "foreign", 0755);
    test::set_owner(temp.path() / "foreign", kNobody);
    // Written after the folder was given away, so the file still belongs to this process and only
    // its parent has a foreign owner.
    test::write_file(temp.path() / "foreign" / "source", "data", 0644);
    struct Case {
        const char* name;
        std::string path;
        const char* expected;
    };
    // The code tells what was wrong: the form of the path (CUSTODY_PATH), an absent parent
    // (CUSTODY_MISSING), a link in the chain (CUSTODY_IO) or a parent others control
    // (CUSTODY_REFUSED). The dot-dot path leads to the same file as the plain one and is still
    // refused for its form. An absent file in an existing parent gives the system's own text
    // instead, as the table further up shows.
    const Case cases[] = {
        {"relative path", "real/source", "CUSTODY_PATH"},
        {"root has no parent", "/", "CUSTODY_PATH"},
        {"dot-dot component", (real / ".." / "real" / "source").string(), "CUSTODY_PATH"},
        {"missing parent", (temp.path() / "absent" / "source").string(), "CUSTODY_MISSING"},
        {"symlink in the parent chain", (temp.path() / "link" / "source").string(), "CUSTODY_IO"},
        {"parent writable by the group", (temp.path() / "group-writable" / "source").string(),
         "CUSTODY_REFUSED"},
        {"parent of a foreign owner", (temp.path() / "foreign" / "source").string(), "CUSTODY_REFUSED"},
        {"plain path", (real / "source").string(), "bytes:data"},
    };
    for (const auto& c : cases) {
        auto source = open_selected_source(c.path);
        EXPECT_EQ(source ? read_outcome(*source) : source.error().text(), c.expected) << c.name;
    }
}

TEST(SelectedSource, ADirectoryOpensButIsNotRead) {
    TempDir temp;
    const fs::path chosen = temp.path() / "chosen";
    test::make_dir(chosen, 0755);
    auto source = open_selected_source(chosen.string());
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_TRUE(source->is_directory);
    auto snapshot = snapshot_selected_source(*source);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_TRUE(snapshot->is_directory);
    // Opening and taking a snapshot both work on a directory, so a caller has to look at
    // is_directory before it reads; the read itself gives an error, not empty content.
    auto read = read_selected_source(*source, kRoomyBound);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), kSourceIsDirectory);
    EXPECT_EQ(read.error().category(), ErrorCategory::invalid_input);
}

// The bound is inclusive: 4096 bytes fit a bound of 4096 and 4097 do not. An empty file under a
// bound of 0 is a success with no bytes, and a file over the bound yields an error, not its first
// part.
TEST(SelectedSource, ReadHonoursTheBoundExactly) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t bound;
        bool fits;
    };
    const Case cases[] = {
        {"empty file, zero bound", 0, 0, true},
        {"exactly the bound", 4096, 4096, true},
        {"one byte over the bound", 4097, 4096, false},
        {"far over the bound", 1 << 20, 10, false},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        const fs::path file = temp.path() / std::to_string(index++);
        std::string content(c.size, '\0');
        // The repeating alphabet makes misplaced blocks visible: 4096 mod 26 is 14, so a 4096-byte
        // block that was lost or read twice would shift the letters after it.
        for (std::size_t i = 0; i < c.size; ++i)
            content[i] = static_cast<char>('a' + i % 26);
        test::write_file(file, content, 0600);
        auto source = open_selected_source(file.string());
        ASSERT_TRUE(source) << c.name << ": " << source.error().text();
        auto read = read_selected_source(*source, c.bound);
        if (c.fits) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().text();
            EXPECT_EQ(text_of(*read), content) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().text(), kSourceTooLarge) << c.name;
            EXPECT_EQ(read.error().category(), ErrorCategory::invalid_data) << c.name;
        }
    }
}

TEST(SelectedSource, SnapshotDescribesTheOpenFile) {
    TempDir temp;
    const fs::path file = temp.path() / "labels.csv";
    test::write_file(file, "a,b,c\n", 0644);
    auto source = open_selected_source(file.string());
    ASSERT_TRUE(source) << source.error().text();
    auto snapshot = snapshot_selected_source(*source);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    auto st = test::lstat_of(file);
    EXPECT_EQ(snapshot->owner_sid_sha256, current_user_sid_sha256());
    EXPECT_EQ(snapshot->file_index, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(snapshot->volume_serial, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(snapshot->size, 6u);
    // Nanoseconds since the epoch: 5 s and 7 ns give 5'000'000'007. The cast comes before the
    // multiplication so that it is done in 64 bits.
    EXPECT_EQ(snapshot->last_write_time, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                             static_cast<std::int64_t>(st.st_mtim.tv_nsec));
    EXPECT_FALSE(snapshot->is_directory);
}

TEST(SelectedSource, SameFileIdentityComparesEveryField) {
    // The four numbers differ from one another, so a comparison that mixed up two fields would
    // already fail on the unchanged case.
    const SelectedSourceSnapshot base{std::string(64, 'a'), 11, 22, 33, 44, false};
    struct Case {
        const char* name;
        std::function<void(SelectedSourceSnapshot&)> change;
        bool same;
    };
    // The digest is altered once in its last character and once by dropping that character. A
    // comparison that stopped early, or at the end of the shorter text, would take these for the
    // same file.
    const Case cases[] = {
        {"unchanged", [](SelectedSourceSnapshot&) {}, true},
        {"owner digest", [](SelectedSourceSnapshot& s) { s.owner_sid_sha256[63] = 'b'; }, false},
        {"owner digest length", [](SelectedSourceSnapshot& s) { s.owner_sid_sha256.pop_back(); }, false},
        {"file index", [](SelectedSourceSnapshot& s) { ++s.file_index; }, false},
        {"size", [](SelectedSourceSnapshot& s) { ++s.size; }, false},
        {"last write time", [](SelectedSourceSnapshot& s) { ++s.last_write_time; }, false},
        {"volume", [](SelectedSourceSnapshot& s) { ++s.volume_serial; }, false},
        {"directory flag", [](SelectedSourceSnapshot& s) { s.is_directory = true; }, false},
    };
    for (const auto& c : cases) {
        SelectedSourceSnapshot changed = base;
        c.change(changed);
        EXPECT_EQ(same_file_identity(base, changed), c.same) << c.name;
        // Compared the other way round too, since the shorter digest could otherwise pass when it
        // stands on one particular side.
        EXPECT_EQ(same_file_identity(changed, base), c.same) << c.name;
    }
}

TEST(SelectedSource, ReadRefusedAfterTheSourceOrItsParentChanged) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> change; // the source is dir/"source"
    };
    const Case cases[] = {
        {"source unlinked", [](const fs::path& d) { fs::remove(d / "source"); }},
        {"second name linked to the source",
         [](const fs::path& d) { test::make_hard_link(d / "source", d / "second-name"); }},
        {"source made writable by the group", [](const fs::path& d) { test::set_mode(d / "source", 0660); }},
        {"source given away", [](const fs::path& d) { test::set_owner(d / "source", kNobody); }},
        {"parent swapped for another",
         [](const fs::path& d) {
             // The opened source still refers to the old folder, now renamed. The new folder and
             // file have acceptable owners and modes and the same content, so nothing but their
             // identity tells them from the opened ones.
             test::rename_path(d, d.string() + "-old");
             test::make_dir(d, 0755);
             test::write_file(d / "source", "data", 0644);
         }},
    };
    TempDir temp;
    int index = 0;
    for (const auto& c : cases) {
        const fs::path dir = temp.path() / std::to_string(index++);
        test::make_dir(dir, 0755);
        test::write_file(dir / "source", "data", 0644);
        auto source = open_selected_source((dir / "source").string());
        // The source must be acceptable before the change; otherwise the refusal below would prove
        // nothing about the change.
        ASSERT_TRUE(source) << c.name << ": " << source.error().text();
        c.change(dir);
        auto read = read_selected_source(*source, kRoomyBound);
        ASSERT_FALSE(read) << c.name << ": read after the change";
        // Depending on the change, it may be noticed by a custody check or by a failing system
        // call, so both kinds of error count.
        EXPECT_TRUE(read.error().is(kCustodyRefused) || read.error().os_code())
            << c.name << ": " << read.error().text();
    }
}

// The snapshot pair must keep a read from returning a mix of before and after. An
// appender races the reads; the test waits (with a deadline) until one was refused.
TEST(SelectedSource, ReadCatchesAFileAppendedToDuringTheRead) {
    constexpr std::size_t kPeriod = 26;
    constexpr std::size_t kBase = kPeriod * 40'000; // about 1 MiB
    // 26 × 158 = 4108 bytes. Base and chunk are both multiples of the period, so an appended chunk
    // that starts at 'a' continues the pattern without a break, and a consistent read of n bytes
    // equals pattern(n) whatever n is.
    constexpr std::size_t kChunk = kPeriod * 158;
    constexpr std::size_t kGrowth = 512 * 1024;
    auto pattern = test::alphabet_pattern;
    TempDir temp;
    const fs::path file = temp.path() / "growing.json";
    test::write_file(file, pattern(kBase), 0644);
    auto source = open_selected_source(file.string());
    ASSERT_TRUE(source) << source.error().text();

    // Created after the source was opened, so the race touches the reads and not the opening.
    test::FileAppender appender(file, kBase, kChunk, kGrowth);

    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        // The bound is 1'040'000 + 1'048'576 bytes, leaving room for twice kGrowth: a read refused
        // as too large would land in the unexpected branch below.
        auto read = read_selected_source(*source, kBase + 2 * kGrowth);
        if (read) {
            // A read that slipped between two appends may succeed, but its bytes must then be the
            // pattern over its whole length.
            ASSERT_EQ(text_of(*read), pattern(read->size())) << "a read returned mixed content";
        } else if (read.error().text() == kSourceSizeMismatch || read.error().text() == kCustodyRefused) {
            caught = true;
        } else {
            // Stops at once, as an error of another kind would probably repeat until the deadline.
            ADD_FAILURE() << "unexpected error: " << read.error().text();
            break;
        }
    }
    EXPECT_TRUE(caught) << "no read was caught by the snapshots";
}

TEST(SelectedSource, LocalFileSystemsPassTheLocalityRule) {
    TempDir temp;
    const fs::path file = temp.path() / "local";
    test::write_file(file, "x", 0644);
    std::vector<fs::path> paths{file};
    if (fs::is_directory("/dev/shm")) paths.emplace_back("/dev/shm"); // tmpfs is local too
    for (const auto& path : paths) {
        // O_RDONLY opens the regular file and the /dev/shm directory alike, so the rule is tried
        // on both kinds of descriptor.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << path;
        auto local = check_source_locality(fd.get());
        EXPECT_TRUE(local) << path << ": " << local.error().text();
    }
}

// Without root's free pass: the file must be this user's even where root owns the
// folder; a trusted folder does not make a root-owned file acceptable.
TEST(SelectedSource, UnprivilegedOwnerAcceptsOnlyOwnFiles) {
    TempDir temp;
    // The other user needs search permission on this outer folder to reach the two folders inside
    // it.
    test::set_mode(temp.path(), 0755);
    const fs::path root_dir = temp.path() / "installed";
    test::make_dir(root_dir, 0755);
    test::write_file(root_dir / "root-file", "root", 0644);
    test::write_file(root_dir / "own-file", "own", 0644);
    test::set_owner(root_dir / "own-file", kNobody);
    const fs::path home = temp.path() / "home";
    test::make_dir(home, 0755);
    test::set_owner(home, kNobody);
    test::write_file(home / "own-file", "mine", 0600);
    test::set_owner(home / "own-file", kNobody);

    // The callback reports through its returned text instead of test macros. An empty string means
    // that all checks passed, and the comparison takes place outside.
    std::string failure = test::run_as_nobody([&]() -> std::string {
        struct Case {
            const char* name;
            fs::path path;
            const char* expected;
        };
        const Case cases[] = {
            {"own file in a root-owned folder", root_dir / "own-file", "bytes:own"},
            {"root's file in a root-owned folder", root_dir / "root-file", "CUSTODY_REFUSED"},
            {"own file in an own folder", home / "own-file", "bytes:mine"},
        };
        std::string failures;
        for (const auto& c : cases) {
            auto outcome = open_and_read(c.path);
            if (outcome != c.expected) failures += std::string(c.name) + ": got " + outcome + "; ";
        }
        // If this opening fails, the snapshot check is left out; the last case above opened the
        // same file and has then already recorded the failure.
        auto source = open_selected_source((home / "own-file").string());
        if (source) {
            auto snapshot = snapshot_selected_source(*source);
            // Both digests are taken while running as the other user, so a digest of the user who
            // started the test would not match.
            if (!snapshot || snapshot->owner_sid_sha256 != current_user_sid_sha256())
                failures += "snapshot does not carry this user's digest; ";
        }
        return failures;
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace selka
