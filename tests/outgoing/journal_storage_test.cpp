/*
 * Runs the journal's storage layer against a real temporary folder: listing, reading,
 * compare-and-swap commits, the lock file and the identity of the root folder. The fixture opens a
 * root and creates the lock file; tests then take the lock and pass it to the storage calls. Many
 * refusal tests photograph the folder before and after, to show that a refused call left no file
 * behind. The lock is exclusive even within one process and is let go when its object is
 * destroyed, so a test must not ask for a second one while it holds the first.
 */
#include "outgoing/journal_storage.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Pads to 32 lower-case hex digits, so numeric order and byte order agree: 0xa0 becomes thirty
// zeros, then "a0.json". The buffer has one more place for the terminating zero.
std::string record_name(unsigned n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return std::string(id) + ".json";
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

void plant(const fs::path& path, std::string_view content) {
    {
        // The inner block closes the stream, so the content is on file before the mode is set and
        // before the caller looks at it. An existing file is emptied first, and a symlink is
        // written through.
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    // Replaces the mode outright, so that the umask of the machine running the tests makes no
    // difference.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry of the folder with its kind and content: what "nothing else changed" compares.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    // A sorted map makes two snapshots comparable even if the directory yields its entries in
    // another order.
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(dir))
        state[entry.path().filename().string()] =
            entry.is_directory() ? std::string("<dir>") : slurp(entry.path());
    return state;
}

// Member order matters: folder_ is computed from dir_, and on destruction the root goes before the
// temporary folder that contains it.
class JournalStorage : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        auto opened = open_journal_root(folder_.string());
        ASSERT_TRUE(opened) << opened.error();
        root_.emplace(std::move(*opened));
        // The lock is released when SetUp ends, but its file stays. Snapshots therefore contain it
        // from the start, and the entry count below allows one place for it.
        auto first = acquire_journal_lock(*root_); // makes the lock file
        ASSERT_TRUE(first) << first.error();
    }

    // Uses EXPECT because the function returns a value, which a failing ASSERT cannot do.
    JournalLock lock() {
        auto held = acquire_journal_lock(*root_);
        EXPECT_TRUE(held) << held.error();
        return std::move(*held);
    }

    // Takes a lock of its own and drops it on return, so call it only while the test holds none.
    std::string listing_error() {
        auto held = lock();
        auto names = list_journal_entries(held);
        return names ? std::string("ok") : names.error();
    }

    test::TempDir dir_{"journal-storage"};
    fs::path folder_ = dir_.path() / "outgoing-v1";
    // Optional because the root can be opened only once SetUp has made the folder.
    std::optional<JournalRoot> root_;
};

TEST_F(JournalStorage, ListingTakesOnlyRecordNamesAndSkipsFixedAndTemporaryFiles) {
    const std::string hex32(32, 'a');
    struct Case {
        const char* label;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::string expected; // "ok" or the code
    };
    // The refused names each miss the accepted pattern in one way: letter case, length, kind of
    // entry or encoding. One stray entry is enough to fail the whole listing; it is not skipped.
    const std::vector<Case> cases = {
        {"empty", {}, {}, "ok"},
        {"fixed and temporary", {".outgoing-owner-v1", ".outgoing-session-v1", ".tmp-" + hex32}, {}, "ok"},
        {"upper-case record", {std::string(32, 'A') + ".json"}, {}, "JOURNAL_NAME_CUSTODY"},
        {"unknown file", {"notes.txt"}, {}, "JOURNAL_NAME_CUSTODY"},
        {"subfolder", {}, {"sub"}, "JOURNAL_NAME_CUSTODY"},
        {"upper-case temporary", {".tmp-" + std::string(32, 'A')}, {}, "JOURNAL_NAME_CUSTODY"},
        {"short temporary", {".tmp-" + std::string(31, 'a')}, {}, "JOURNAL_NAME_CUSTODY"},
        {"short record", {std::string(31, 'a') + ".json"}, {}, "JOURNAL_NAME_CUSTODY"},
        {"not UTF-8", {std::string("\xff\xfe") + ".json"}, {}, "JOURNAL_NAME_CUSTODY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& name : c.files)
            plant(folder_ / name, "x");
        for (const auto& name : c.dirs)
            fs::create_directory(folder_ / name);
        // Taken after planting, so a difference afterwards could come only from the listing, which
        // must not tidy away even temporary files.
        const auto before = folder_state(folder_);
        EXPECT_EQ(listing_error(), c.expected);
        EXPECT_EQ(folder_state(folder_), before);
        // Leaves only the lock file, so that a stray name from this case cannot fail the next one.
        for (const auto& name : c.files)
            fs::remove(folder_ / name);
        for (const auto& name : c.dirs)
            fs::remove(folder_ / name);
    }
}

TEST_F(JournalStorage, ListingIsSortedByBytesWhateverTheDirectoryOrder) {
    // Planted out of order, with digits and letters mixed: in bytes "9" comes before "a", so 9 has
    // to precede 0xa0.
    for (unsigned n : {9u, 0xffu, 1u, 0xa0u, 3u})
        plant(folder_ / record_name(n), "{}");
    auto held = lock();
    auto names = list_journal_entries(held);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{record_name(1), record_name(3), record_name(9),
                                                record_name(0xa0), record_name(0xff)}));
}

TEST_F(JournalStorage, ListingLimitsRecordsAndExaminedEntries) {
    // Fills the folder to exactly the limit. Empty files will do, because the listing goes by
    // names and does not judge content.
    for (unsigned n = 0; n < kJournalRecordLimit; ++n)
        plant(folder_ / record_name(n), "");
    EXPECT_EQ(listing_error(), "ok");
    // 5000 lies outside the numbers used above, so this adds a record rather than overwriting one.
    plant(folder_ / record_name(5000), "");
    EXPECT_EQ(listing_error(), "JOURNAL_OPERATION_LIMIT");
    fs::remove(folder_ / record_name(5000));
    // 1,024 records, the lock file and temporary files up to 4,096 entries pass; one more fails.
    const std::size_t temps = kJournalListingEntryLimit - kJournalRecordLimit - 1;
    for (std::size_t n = 0; n < temps; ++n) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032zx", n);
        plant(folder_ / (".tmp-" + std::string(hex)), "");
    }
    EXPECT_EQ(listing_error(), "ok");
    // The 4,097th entry is a fixed file that is neither record nor stray, which shows that skipped
    // entries count towards the examined total too.
    plant(folder_ / ".outgoing-owner-v1", std::string(64, 'a'));
    EXPECT_EQ(listing_error(), "JOURNAL_OPERATION_LIMIT");
}

TEST_F(JournalStorage, ReadsNamesAbsenceAndDigest) {
    auto held = lock();
    auto missing = read_journal_entry(held, record_name(1));
    // Two layers: the outer result says the read worked, the inner one that there is no such file.
    // Absence is an answer here, not an error.
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
    // Names that the listing would pass over are still not readable as records: only 32 lower-case
    // hex digits plus ".json" will do.
    for (std::string_view bad : {".outgoing.lock", "0123.json", ".tmp-00000000000000000000000000000000",
                                 "ABCDEF0123456789ABCDEF0123456789.json"}) {
        auto read = read_journal_entry(held, bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error(), "JOURNAL_NAME_CUSTODY") << bad;
    }
    plant(folder_ / record_name(1), "abc");
    auto present = read_journal_entry(held, record_name(1));
    ASSERT_TRUE(present && *present);
    // Pins the digest of the three bytes "abc" as 64 lower-case hex digits, since stored
    // expectations are compared in this form.
    EXPECT_EQ((*present)->digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff");
}

TEST_F(JournalStorage, CommitIsACompareAndSwapThatIsReadBack) {
    auto held = lock();
    const std::string name = record_name(7);
    ASSERT_TRUE(commit_journal_entry(held, name, std::nullopt, bytes_of("one"), JournalGuardKind::Plain));
    EXPECT_EQ(slurp(folder_ / name), "one");
    // The digest of what is stored now, which a later commit has to present to replace it.
    const std::string one = journal_digest(bytes_of("one"));

    struct Case {
        const char* label;
        std::string name;
        JournalExpectation expectation;
        JournalGuardKind kind;
        JournalAuthority authority;
        std::string expected;
    };
    // The text "gone" should not reach the caller: the reported code depends on the guard kind, so
    // the same callback yields an owner or a live refusal.
    const JournalAuthority refuse = [] { return tl::expected<void, std::string>(tl::unexpect, "gone"); };
    const JournalAuthority allow = [] { return tl::expected<void, std::string>(); };
    // In the two authority cases the expectation is true (the right digest, or an absent file), so
    // the callback is the only thing left to refuse. The conflict cases use a plain guard for the
    // opposite reason.
    const std::vector<Case> cases = {
        {"absent expected, file there",
         name,
         std::nullopt,
         JournalGuardKind::Plain,
         {},
         "JOURNAL_CAS_CONFLICT"},
        {"digest expected, file missing",
         record_name(8),
         one,
         JournalGuardKind::Plain,
         {},
         "JOURNAL_CAS_CONFLICT"},
        {"wrong digest",
         name,
         journal_digest(bytes_of("two")),
         JournalGuardKind::Plain,
         {},
         "JOURNAL_CAS_CONFLICT"},
        {"owner refuses", name, one, JournalGuardKind::OwnerAuthority, refuse, "OWNER_AUTHORITY_WITHDRAWN"},
        {"live refuses", record_name(9), std::nullopt, JournalGuardKind::LiveAuthority, refuse,
         "LIVE_AUTHORITY_WITHDRAWN"},
        {"lock name", ".outgoing.lock", std::nullopt, JournalGuardKind::Plain, {}, "JOURNAL_NAME_CUSTODY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = folder_state(folder_);
        auto committed =
            commit_journal_entry(held, c.name, c.expectation, bytes_of("new"), c.kind, c.authority);
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), c.expected);
        EXPECT_EQ(folder_state(folder_), before);
    }
    // The digest of "one" still matches after all the refused commits, and with a consenting
    // callback the swap goes through.
    ASSERT_TRUE(
        commit_journal_entry(held, name, one, bytes_of("two"), JournalGuardKind::OwnerAuthority, allow));
    EXPECT_EQ(slurp(folder_ / name), "two");
}

TEST_F(JournalStorage, CommitTakesSixtyFourMebibytesAndNotOneByteMore) {
    auto held = lock();
    // One buffer serves both sides of the limit: first one byte over, then exactly 64 MiB after
    // pop_back.
    std::vector<std::uint8_t> payload(kJournalFileLimitBytes + 1, 'x');
    const auto before = folder_state(folder_);
    auto too_big = commit_journal_entry(held, record_name(1), std::nullopt, payload, JournalGuardKind::Plain);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "JOURNAL_SIZE_LIMIT");
    EXPECT_EQ(folder_state(folder_), before);
    payload.pop_back();
    auto fits = commit_journal_entry(held, record_name(1), std::nullopt, payload, JournalGuardKind::Plain);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fs::file_size(folder_ / record_name(1)), kJournalFileLimitBytes);
}

TEST_F(JournalStorage, LockFileMustStayAnEmptySingleLinkFile) {
    const fs::path lock_file = folder_ / ".outgoing.lock";
    struct Case {
        const char* label;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"non-empty", [&] { plant(lock_file, "x"); }},
        {"symlink",
         [&] {
             // The link's target is itself an empty, owner-only file, so being a symlink is the
             // only thing wrong with the lock.
             plant(dir_.path() / "elsewhere", "");
             fs::remove(lock_file);
             fs::create_symlink(dir_.path() / "elsewhere", lock_file);
         }},
        {"hard-linked", [&] { fs::create_hard_link(lock_file, dir_.path() / "second-link"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.spoil();
        // Taken after the spoiling, to show that a refusal does not repair, empty or replace the
        // lock file.
        const auto before = folder_state(folder_);
        auto held = acquire_journal_lock(*root_);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), "JOURNAL_LOCK_CUSTODY");
        EXPECT_EQ(folder_state(folder_), before);
        // Remove before planting: writing through the symlink would fill in its target and leave
        // the link in place. Removing "second-link" does nothing in the cases that never made it.
        fs::remove(lock_file);
        fs::remove(dir_.path() / "second-link");
        plant(lock_file, "");
    }
}

TEST_F(JournalStorage, SpoiledLockFileFailsAHeldOperation) {
    // The lock is taken while its file is still good, so the refusals below show that read and
    // commit each check the file again instead of relying on the earlier check.
    auto held = lock();
    plant(folder_ / ".outgoing.lock", "x");
    auto read = read_journal_entry(held, record_name(1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "JOURNAL_LOCK_CUSTODY");
    auto committed =
        commit_journal_entry(held, record_name(1), std::nullopt, bytes_of("a"), JournalGuardKind::Plain);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "JOURNAL_LOCK_CUSTODY");
    EXPECT_FALSE(fs::exists(folder_ / record_name(1)));
}

TEST_F(JournalStorage, AnotherProcessHoldingTheLockPastTheWaitRefuses) {
    // One pipe for each direction: the child reports on "ready" that it has the lock, and waits on
    // "release" until the parent is done.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs none of the destructors or exit handlers it
    // inherited from the test process.
    if (child == 0) {
        // A flock belongs to the open file description, so the child opens the file itself rather
        // than using a descriptor shared with the parent.
        const int fd = ::open((folder_ / ".outgoing.lock").c_str(), O_RDONLY);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        char byte = locked ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has reported, so the attempt below cannot get in before the lock is
    // taken.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');
    auto held = acquire_journal_lock(*root_);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "JOURNAL_LOCK_CUSTODY");
    (void)!::write(release[1], &byte, 1);
    // Waiting for the child to end makes sure its descriptor is closed and the lock is free before
    // the final attempt, which has to succeed.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    EXPECT_TRUE(acquire_journal_lock(*root_));
}

TEST_F(JournalStorage, TwoThreadsContendingSerialiseTheirCommits) {
    const std::string name = record_name(1);
    {
        // The block releases the lock before the threads start; otherwise they would be contending
        // with the test itself.
        auto held = lock();
        ASSERT_TRUE(commit_journal_entry(held, name, std::nullopt, bytes_of("0"), JournalGuardKind::Plain));
    }
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    auto worker = [&] {
        // The counter advances only after a round that got the lock, so a timed-out wait is tried
        // again and does not shorten the total.
        for (int done = 0; done < kRounds;) {
            auto held = acquire_journal_lock(*root_);
            if (!held) continue; // the other thread held it for the whole wait
            auto entry = read_journal_entry(*held, name);
            if (!entry || !*entry) {
                ++failures;
                return;
            }
            // Read, add one and commit all happen under one lock, and the digest comes from the
            // same read, so a commit by the other thread in between would show up as a conflict.
            const int value = std::stoi(std::string((*entry)->bytes.begin(), (*entry)->bytes.end()));
            if (!commit_journal_entry(*held, name, (*entry)->digest, bytes_of(std::to_string(value + 1)),
                                      JournalGuardKind::Plain))
                ++failures;
            ++done;
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Two threads of 15 rounds count from 0 to 30. A lost update would leave a smaller number even
    // if no commit had reported a failure.
    EXPECT_EQ(slurp(folder_ / name), std::to_string(2 * kRounds));
}

TEST_F(JournalStorage, FolderRenamedAwayAndRecreatedIsReplaced) {
    // The opened root still refers to the moved folder, while its path now leads to a new one with
    // the same name and mode. The check has to compare identity, not just permissions.
    fs::rename(folder_, dir_.path() / "moved");
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(check_journal_root(*root_).error(), "PRIVATE_ROOT_REPLACED");
    auto held = acquire_journal_lock(*root_);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "PRIVATE_ROOT_REPLACED");
    // The refusal comes before a lock file is made, so the folder that took the old one's place
    // stays untouched.
    EXPECT_TRUE(fs::is_empty(folder_));
    fs::remove(folder_);
    // With nothing at the path there is no replacement to report, so the code changes from
    // REPLACED to CUSTODY.
    EXPECT_EQ(check_journal_root(*root_).error(), "PRIVATE_ROOT_CUSTODY");
}

TEST_F(JournalStorage, RootMustBeAPrivateFolder) {
    // A single extra bit, write access for the group, is enough for a refusal even though the
    // owner's rights are complete.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_write, fs::perm_options::replace);
    auto widened = open_journal_root(folder_.string());
    ASSERT_FALSE(widened);
    EXPECT_EQ(widened.error(), "PRIVATE_ROOT_CUSTODY");
    auto missing = open_journal_root((dir_.path() / "absent").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "PRIVATE_ROOT_CUSTODY");
}

} // namespace
} // namespace selka
