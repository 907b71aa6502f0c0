/*
 * Checks how a private store file is replaced: the payload goes to a temporary file in a directory
 * held open, and that file is then renamed over the target. An owner guard is asked along the way,
 * and the tests use its second call to interfere with the files at a known moment. After a refusal
 * the old target must still be there, or whatever another writer put in its place, and no
 * temporary file of the commit may remain. The rename's retries run through a seam with a scripted
 * clock, so no test really waits. The last tests cover opening a stored file and checking its
 * descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/private_commit.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using test::bytes_of;
using test::kNobody;
using test::TempDir;
namespace fs = std::filesystem;

constexpr const char* kTarget = "drafts.json";
// The text itself means nothing to the commit. The tests expect it back unchanged, which tells the
// guard's refusal apart from the commit's own errors.
constexpr const char* kGuardRefusal = "OWNER_WINDOW_CLOSED";

// Turns success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error.
std::string outcome_of(const CommitResult& result) {
    return result ? "ok" : result.error();
}

// ".tmp-" and 32 lower-case hexadecimal digits.
bool is_commit_temporary(const std::string& name) {
    // The length is compared first (5 + 32 = 37), so the iterator moved past the prefix stays
    // within the name. An upper-case digit makes the name a stranger's.
    constexpr std::string_view prefix = ".tmp-";
    return name.size() == prefix.size() + 32 && name.rfind(prefix, 0) == 0 &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::set<std::string> temporaries_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& name : test::entries_of(dir))
        if (is_commit_temporary(name)) out.insert(name);
    return out;
}

OwnerGuard allow_all() {
    return [] { return tl::expected<void, std::string>{}; };
}

// The limit counts bytes, not characters. Besides path separators and control characters, names
// that end in a dot or a space are refused, as are characters such as the colon and the star.
TEST(PrivateStoreName, AcceptsOneToOneHundredEightyBytesOfPlainCharacters) {
    struct Case {
        const char* name;
        std::string store_name;
        bool accepted;
    };
    // Some literals are split because a \x escape takes in all hexadecimal digits after it:
    // "\x7fb" would be one escape, as "b" is such a digit. The NUL case passes its length, since
    // the string would otherwise end at the NUL. The C1 control is U+0085, two bytes in UTF-8,
    // while "€" is accepted although it contains the byte 0x82.
    const Case cases[] = {
        {"180 bytes", std::string(180, 'n'), true},
        {"ordinary", "postwell-drafts.json", true},
        {"hidden file", ".postwell", true},
        {"non-ASCII", "caf\xc3\xa9-\xe2\x82\xac.json", true}, // "é" and "€": no byte of them is a control
        {"181 bytes", std::string(181, 'n'), false},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot-dot", "..", false},
        {"tab", "a\tb", false},
        {"line feed", "a\nb", false},
        {"DEL",
         "a\x7f"
         "b",
         false},
        {"C1 control",
         "a\xc2\x85"
         "b",
         false},
        {"ends in a dot", "drafts.", false},
        {"ends in a space", "drafts ", false},
        {"slash", "a/b", false},
        {"backslash", "a\\b", false},
        {"colon", "a:b", false},
        {"star", "a*b", false},
        {"question mark", "a?b", false},
        {"quote", "a\"b", false},
        {"angle brackets", "a<b>", false},
        {"bar", "a|b", false},
        {"NUL", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of(check_private_store_name(c.store_name)), c.accepted ? "ok" : kCommitCustody)
            << c.name;
    }
}

// Gives each test an empty private directory of its own and the open custody on it. The members
// depend on their order: root_ is computed from temp_, and in destruction the custody goes before
// the temporary directory it lies in.
class PrivateCommit : public ::testing::Test {
protected:
    // No earlier step makes root_, so the true argument has to let must_open create it. Tests that
    // make their directory themselves pass false.
    void SetUp() override { root_custody_ = test::must_open(root_, true, CustodyMode::Private); }

    TempDir temp_;
    fs::path root_ = temp_.path() / "postwell";
    DirCustody root_custody_;
};

TEST_F(PrivateCommit, FirstAndLaterCommitsLeaveOnlyTheTarget) {
    // The three payloads run against the same directory, so the first commit creates the target
    // and the other two replace it. The last is empty, which is a valid payload and must leave an
    // empty file.
    for (const char* payload : {"{\"drafts\":[]}", "{\"drafts\":[{\"id\":\"d-1\"}]}", ""}) {
        auto result = commit_private_store_file(root_custody_, kTarget, bytes_of(payload), allow_all());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(root_ / kTarget), payload);
        EXPECT_EQ(test::entries_of(root_), (std::set<std::string>{kTarget}));
        auto st = test::lstat_of(root_ / kTarget);
        // The mask includes the set-id and sticky bits, so the mode must be exactly 0600. Mode,
        // link count and owner matter to the next commit as well, which refuses a target that is
        // not a plain file of our own.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// A killed commit leaves its ".tmp-" file behind. The next commit (its store's lock
// held) removes those old enough that no live commit could still own them, and nothing
// else: not a fresh one, not a look-alike name, not what is no plain file of ours.
TEST_F(PrivateCommit, RemovesTemporaryFilesOfDeadCommitsAndNothingElse) {
    const std::string hex(32, 'a');
    // Sets both times of the entry itself without following links. One of the planted entries is a
    // symlink to a name that does not exist, where following it would fail.
    auto backdate = [](const fs::path& path, std::chrono::minutes age) {
        auto when = std::chrono::system_clock::now() - age;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::chrono::minutes age;
        bool removed;
    };
    auto file = [](const fs::path& path) { test::write_file(path, "left over"); };
    // Files of 11 and 60 minutes go and a fresh one stays, so the age limit lies somewhere between
    // 0 and 11 minutes; the exact value is not fixed here. The kept entries of 60 minutes each
    // break one other condition: upper-case digits, 31 digits, no leading dot, a directory, a
    // symlink, or a second hard link.
    const Case cases[] = {
        {".tmp-" + hex, file, std::chrono::minutes(60), true},
        {".tmp-" + std::string(31, 'b') + "0", file, std::chrono::minutes(11), true},
        {".tmp-" + std::string(32, 'c'), file, std::chrono::minutes(0), false}, // may be a live commit's
        {".tmp-" + std::string(32, 'D'), file, std::chrono::minutes(60), false},
        {".tmp-" + std::string(31, 'e'), file, std::chrono::minutes(60), false},
        {"tmp-" + std::string(32, 'f'), file, std::chrono::minutes(60), false},
        {".tmp-" + std::string(32, '1'), [](const fs::path& path) { test::make_dir(path); },
         std::chrono::minutes(60), false},
        {".tmp-" + std::string(32, '2'), [](const fs::path& path) { test::make_symlink("nowhere", path); },
         std::chrono::minutes(60), false},
        {".tmp-" + std::string(32, '3'),
         [this](const fs::path& path) {
             test::write_file(root_ / "linked", "x");
             test::make_hard_link(root_ / "linked", path);
         },
         std::chrono::minutes(60), false},
    };
    for (const auto& c : cases) {
        c.plant(root_ / c.name);
        // Has to follow the planting, because creating the entry sets its times to now.
        backdate(root_ / c.name, c.age);
    }
    // Giving a file away needs root rights, so this entry is planted only when the test runs as
    // root.
    if (::geteuid() == 0) { // a file of another user is never ours to remove
        test::write_file(root_ / (".tmp-" + std::string(32, '4')), "x");
        test::set_owner(root_ / (".tmp-" + std::string(32, '4')), kNobody);
        backdate(root_ / (".tmp-" + std::string(32, '4')), std::chrono::minutes(60));
    }
    const auto before = test::entries_of(root_);

    auto result = commit_private_store_file(root_custody_, kTarget, bytes_of("{}"), allow_all());
    ASSERT_TRUE(result) << result.error();
    auto after = test::entries_of(root_);
    for (const auto& c : cases)
        EXPECT_EQ(after.count(c.name) == 0, c.removed) << c.name;
    // The whole listing is compared and not only the planted cases. That also covers "linked" and
    // the foreign user's file, which are not in the table, and any entry the commit might leave
    // behind.
    std::set<std::string> expected = before;
    for (const auto& c : cases)
        if (c.removed) expected.erase(c.name);
    expected.insert(kTarget);
    EXPECT_EQ(after, expected);
}

// The longest name that the check accepts must also work on disk. The temporary name has its own
// form of 37 bytes and does not grow with the target's name.
TEST_F(PrivateCommit, NameOfOneHundredEightyBytesCommits) {
    const std::string name(180, 'n');
    auto result = commit_private_store_file(root_custody_, name, bytes_of("x"), allow_all());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(root_ / name), "x");
}

// Name and size are judged before anything else happens: the guard is not asked, no temporary file
// appears, and the existing target keeps its content.
TEST_F(PrivateCommit, RefusesBadNamesAndOversizedPayloadsBeforeWritingAnything) {
    test::write_file(root_ / kTarget, "old");
    const std::vector<std::uint8_t> small = bytes_of("payload");
    const std::vector<std::uint8_t> oversized(kPrivateStorePayloadLimit + 1, 'x');
    struct Case {
        const char* name;
        std::string store_name;
        // A pointer, so that the table does not copy the payload of more than 64 MiB. Both vectors
        // are declared before the table and outlive it.
        const std::vector<std::uint8_t>* payload;
    };
    const Case cases[] = {
        {"181-byte name", std::string(181, 'n'), &small},
        {"name with a tab", "drafts\t.json", &small},
        {"name with DEL", "drafts\x7f.json", &small},
        {"dot", ".", &small},
        {"dot-dot", "..", &small},
        {"payload one byte over 64 MiB", kTarget, &oversized},
    };
    for (const auto& c : cases) {
        // Set when the guard is called at all. An owner should not be asked about a commit that
        // cannot take place anyway.
        bool guard_asked = false;
        OwnerGuard guard = [&] {
            guard_asked = true;
            return tl::expected<void, std::string>{};
        };
        EXPECT_EQ(outcome_of(commit_private_store_file(root_custody_, c.store_name, *c.payload, guard)),
                  kCommitCustody)
            << c.name;
        EXPECT_FALSE(guard_asked) << c.name << ": refused only after asking the owner";
        EXPECT_EQ(test::entries_of(root_), (std::set<std::string>{kTarget})) << c.name;
        EXPECT_EQ(test::read_file(root_ / kTarget), "old") << c.name;
    }
}

// The limit is inclusive: exactly this many bytes are committed, while one byte more is refused in
// the test above.
TEST_F(PrivateCommit, CommitsAPayloadOfExactlyTheLimit) {
    std::vector<std::uint8_t> payload(kPrivateStorePayloadLimit);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i % 251);
    auto result = commit_private_store_file(root_custody_, kTarget, payload, allow_all());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::lstat_of(root_ / kTarget).st_size, static_cast<off_t>(kPrivateStorePayloadLimit));
    EXPECT_EQ(test::entries_of(root_), (std::set<std::string>{kTarget}));
}

// The custody is opened first and the directory is altered afterwards, except in the first case,
// where the mode of opening is the reason. A commit therefore has to examine the directory again
// and cannot rely on the check made at opening.
TEST_F(PrivateCommit, RefusesARootThatIsNotPrivateOrNotTheSame) {
    struct Case {
        const char* name;
        std::function<DirCustody(const fs::path& root)> prepare; // returns the custody to commit into
    };
    const Case cases[] = {
        {"root opened for trusted reading",
         [](const fs::path& root) { return test::must_open(root, false, CustodyMode::TrustedRead); }},
        {"root made readable by the group",
         [](const fs::path& root) {
             auto custody = test::must_open(root, false, CustodyMode::Private);
             test::set_mode(root, 0750);
             return custody;
         }},
        {"root given to another owner",
         [](const fs::path& root) {
             auto custody = test::must_open(root, false, CustodyMode::Private);
             test::set_owner(root, kNobody);
             return custody;
         }},
        {"root swapped for another directory",
         [](const fs::path& root) {
             // The custody still refers to the directory that was moved away, while the path now
             // leads to a new one. Writing into either would be wrong: one is no longer at its
             // place, and the other was not the one opened.
             auto custody = test::must_open(root, false, CustodyMode::Private);
             test::rename_path(root, root.string() + "-old");
             test::make_dir(root);
             return custody;
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a directory of its own, because the changes to mode, owner or name would
        // spoil it for the next.
        const fs::path root = temp_.path() / std::to_string(index++);
        test::make_dir(root);
        DirCustody custody = c.prepare(root);
        EXPECT_EQ(outcome_of(commit_private_store_file(custody, kTarget, bytes_of("x"), allow_all())),
                  kCommitCustody)
            << c.name;
        EXPECT_TRUE(test::entries_of(root).empty()) << c.name;
        // True only for the swapped directory. The one moved away must have stayed empty as well
        // as the new one at the path.
        if (fs::exists(root.string() + "-old")) {
            EXPECT_TRUE(test::entries_of(root.string() + "-old").empty()) << c.name;
        }
    }
}

// Whatever already stands at the target name must be a plain file with one link, our owner and a
// private mode. Otherwise the commit refuses and leaves it in place, even though a rename could
// have replaced some of these entries.
TEST_F(PrivateCommit, RefusesATargetThatIsNotAPlainOwnFile) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the paths they
        // need come in as arguments.
        void (*plant)(const fs::path& target, const fs::path& outside);
    };
    const Case cases[] = {
        {"hard-linked target",
         [](const fs::path& target, const fs::path& outside) {
             test::write_file(target, "old");
             test::make_hard_link(target, outside / "second-name");
         }},
        {"symlink at the target name",
         [](const fs::path& target, const fs::path& outside) {
             test::write_file(outside / "elsewhere", "old");
             test::make_symlink(outside / "elsewhere", target);
         }},
        {"directory at the target name",
         [](const fs::path& target, const fs::path&) { test::make_dir(target); }},
        {"group-readable target",
         [](const fs::path& target, const fs::path&) { test::write_file(target, "old", 0640); }},
        {"target of a foreign owner",
         [](const fs::path& target, const fs::path&) {
             test::write_file(target, "old");
             test::set_owner(target, kNobody);
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path base = temp_.path() / std::to_string(index++);
        const fs::path root = base / "root";
        // Comes before make_dir because this call also brings the parent directory into being, in
        // which "outside" is then made.
        auto custody = test::must_open(root, true, CustodyMode::Private);
        test::make_dir(base / "outside");
        c.plant(root / kTarget, base / "outside");
        // Taken after planting, so the comparison shows what the commit did and not what the case
        // set up.
        const auto before = test::entries_of(root);
        EXPECT_EQ(outcome_of(commit_private_store_file(custody, kTarget, bytes_of("new"), allow_all())),
                  kCommitCustody)
            << c.name;
        EXPECT_EQ(test::entries_of(root), before) << c.name;
        // Holds for the hard-linked and the symlinked case, which have an entry out here: the new
        // content must not reach it through the link. For the other cases the directory is empty
        // and the loop does nothing.
        for (const auto& name : test::entries_of(base / "outside"))
            EXPECT_EQ(test::read_file(base / "outside" / name), "old") << c.name;
    }
}

// The guard is asked once before the temporary file exists and again right before the
// rename; what it (or someone acting while it is asked) does decides the commit.
TEST_F(PrivateCommit, GuardAndInterferenceDuringTheCommit) {
    using Step = std::function<std::optional<std::string>(int call, const fs::path& root)>;
    // From 1, the commit ends before a temporary file exists. From 2, the file has been written
    // and must be cleaned up again.
    auto refuse_from = [](int first_refusing_call) -> Step {
        return [first_refusing_call](int call, const fs::path&) -> std::optional<std::string> {
            if (call >= first_refusing_call) return kGuardRefusal;
            return std::nullopt;
        };
    };
    // Changes the files on the second call and then allows the commit. If the commit still fails,
    // its own look at the files after the guard's answer has found the change.
    auto on_second_call = [](std::function<void(const fs::path& root)> act) -> Step {
        return [act](int call, const fs::path& root) -> std::optional<std::string> {
            if (call == 2) act(root);
            return std::nullopt;
        };
    };
    // Throws and does not use a gtest assertion, since those need a function returning void and
    // this one returns a path. The guard below catches the exception.
    auto the_temporary = [](const fs::path& root) {
        auto names = temporaries_in(root);
        if (names.size() != 1) throw std::runtime_error("expected one temporary file");
        return root / *names.begin();
    };
    struct Case {
        const char* name;
        std::optional<std::string> initial_target;
        Step step;
        std::string expected;
        std::optional<std::string> final_target;   // nullopt: absent
        std::optional<std::string> left_temporary; // content of a file left at the temporary name
    };
    // After the second call the commit must still find the target in the state of its first look:
    // absent if it was absent, otherwise the same file, unchanged. It must also find its own
    // temporary file. In the last case a stranger's file lies at the temporary name and must stay,
    // because the commit may only delete what it made itself.
    const Case cases[] = {
        {"guard allows", "old", [](int, const fs::path&) { return std::optional<std::string>{}; }, "ok",
         "new", std::nullopt},
        {"guard refuses at once", "old", refuse_from(1), kGuardRefusal, "old", std::nullopt},
        {"guard starts refusing before the rename", "old", refuse_from(2), kGuardRefusal, "old",
         std::nullopt},
        {"guard starts refusing before the first rename of a new store", std::nullopt, refuse_from(2),
         kGuardRefusal, std::nullopt, std::nullopt},
        {"file created at the target name after the first look", std::nullopt,
         on_second_call([](const fs::path& root) { test::write_file(root / kTarget, "other writer"); }),
         std::string(kCommitCustody), "other writer", std::nullopt},
        {"target replaced by another file", "old", on_second_call([](const fs::path& root) {
             test::write_file(root / "other", "other writer");
             test::rename_path(root / "other", root / kTarget);
         }),
         std::string(kCommitCustody), "other writer", std::nullopt},
        {"target rewritten in place", "old",
         on_second_call([](const fs::path& root) { test::write_file(root / kTarget, "rewritten"); }),
         std::string(kCommitCustody), "rewritten", std::nullopt},
        {"target removed", "old", on_second_call([](const fs::path& root) { fs::remove(root / kTarget); }),
         std::string(kCommitCustody), std::nullopt, std::nullopt},
        {"temporary file removed", "old",
         on_second_call([the_temporary](const fs::path& root) { fs::remove(the_temporary(root)); }),
         std::string(kCommitCustody), "old", std::nullopt},
        {"temporary file replaced by someone else's", "old",
         on_second_call([the_temporary](const fs::path& root) {
             const fs::path temporary = the_temporary(root);
             test::write_file(root / "impostor", "impostor");
             test::rename_path(root / "impostor", temporary);
         }),
         std::string(kCommitCustody), "old", "impostor"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path root = temp_.path() / std::to_string(index++);
        auto custody = test::must_open(root, true, CustodyMode::Private);
        if (c.initial_target) test::write_file(root / kTarget, *c.initial_target);

        int calls = 0;
        // One listing per guard call, taken before the step acts. It shows what the commit had
        // done by then and not what the step does next.
        std::vector<std::set<std::string>> temporaries_seen;
        std::string step_failure;
        OwnerGuard guard = [&]() -> tl::expected<void, std::string> {
            ++calls;
            temporaries_seen.push_back(temporaries_in(root));
            // Keeps a failing step from throwing through the commit under test. The message is
            // stored and checked afterwards, so a broken setup is not mistaken for a result of the
            // commit.
            try {
                if (auto refusal = c.step(calls, root)) return tl::make_unexpected(*refusal);
            } catch (const std::exception& e) {
                step_failure = e.what();
            }
            return {};
        };
        const std::string outcome =
            outcome_of(commit_private_store_file(custody, kTarget, bytes_of("new"), guard));

        EXPECT_EQ(step_failure, "") << c.name;
        EXPECT_EQ(outcome, c.expected) << c.name;
        // Must hold before element 0 is read. The second listing is checked only if there is one,
        // as a guard that refuses at once is not asked again.
        ASSERT_GE(temporaries_seen.size(), 1u) << c.name << ": the guard was never asked";
        EXPECT_TRUE(temporaries_seen[0].empty())
            << c.name << ": first asked after the temporary file existed";
        if (temporaries_seen.size() >= 2) {
            EXPECT_EQ(temporaries_seen[1].size(), 1u)
                << c.name << ": no single temporary file before the rename";
        }
        if (c.final_target) {
            // The placeholder turns a missing target into a readable mismatch, where reading the
            // file would fail.
            EXPECT_EQ(fs::exists(root / kTarget) ? test::read_file(root / kTarget) : "<absent>",
                      *c.final_target)
                << c.name;
        } else {
            EXPECT_FALSE(fs::exists(root / kTarget)) << c.name;
        }
        auto left = temporaries_in(root);
        if (c.left_temporary) {
            ASSERT_EQ(left.size(), 1u) << c.name;
            EXPECT_EQ(test::read_file(root / *left.begin()), *c.left_temporary) << c.name;
        } else {
            EXPECT_TRUE(left.empty()) << c.name << ": a temporary file stayed";
        }
    }
}

// ---- the rename's retries, through the seam -------------------------------------------------

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A clock that moves only when the loop pauses, and a rename that answers from a script
// (0 runs the real rename).
struct ScriptedReplace {
    // Needs at least one answer, because the last one is looked up by position and repeated.
    explicit ScriptedReplace(std::vector<int> scripted) : answers(std::move(scripted)) {}

    std::vector<int> answers; // one per attempt; the last repeats
    // Starts at the clock's epoch. Only differences matter, since the seam hands the same value to
    // the code that works out the deadline.
    SteadyClock::time_point now{};
    std::vector<milliseconds> pauses;
    int attempts = 0;

    // The three functions keep a pointer to this object, so it must outlive the commit and must
    // not be moved meanwhile.
    PrivateReplaceSeam seam() {
        return PrivateReplaceSeam{
            [this](int dir_fd, const std::string& from, const std::string& to) {
                // With {EBUSY, EBUSY, EBUSY, 0}, attempts 0 to 2 report busy and attempt 3 gets 0,
                // which runs the real rename. Later attempts would stay at index 3. The counter
                // moves on only after the answer has been picked.
                int answer =
                    answers[std::min<std::size_t>(static_cast<std::size_t>(attempts), answers.size() - 1)];
                ++attempts;
                return answer != 0 ? answer : system_replace_seam().rename(dir_fd, from, to);
            },
            [this] { return now; },
            [this](SteadyClock::duration pause) {
                // The list keeps whole milliseconds for comparison, while the clock moves by the
                // full pause, so rounding cannot shift the deadline.
                pauses.push_back(std::chrono::duration_cast<milliseconds>(pause));
                now += pause;
            }};
    }
};

TEST_F(PrivateCommit, ABusyRenameIsRetriedWithDoublingPausesUntilTheDeadline) {
    test::write_file(root_ / kTarget, "old");
    ScriptedReplace script({EBUSY});
    auto result =
        commit_private_store_file(root_custody_, kTarget, bytes_of("new"), allow_all(), script.seam());
    EXPECT_EQ(outcome_of(result), kGuardedReplaceFailed);
    // The pause doubles up to 160 ms. 10 + 20 + 40 + 80 make 150 ms and eight pauses of 160 ms
    // bring it to 1430 ms, which leaves 70 ms until the deadline.
    const std::vector<milliseconds> expected = {
        milliseconds(10),  milliseconds(20),  milliseconds(40),  milliseconds(80),  milliseconds(160),
        milliseconds(160), milliseconds(160), milliseconds(160), milliseconds(160), milliseconds(160),
        milliseconds(160), milliseconds(160), milliseconds(70)}; // the last cut short at 1.5 s
    EXPECT_EQ(script.pauses, expected);
    // One attempt before the first pause and one after each of the 13 pauses, so there is still a
    // last try at the deadline itself.
    EXPECT_EQ(script.attempts, 14);
    EXPECT_EQ(test::read_file(root_ / kTarget), "old");
    EXPECT_EQ(test::entries_of(root_), (std::set<std::string>{kTarget})) << "a temporary file stayed";
}

// Three busy answers cost three pauses, and the fourth attempt does the real rename. Once it
// succeeds, no further pause may follow.
TEST_F(PrivateCommit, ARenameThatStopsBeingBusyCommits) {
    test::write_file(root_ / kTarget, "old");
    ScriptedReplace script({EBUSY, EBUSY, EBUSY, 0});
    auto result =
        commit_private_store_file(root_custody_, kTarget, bytes_of("new"), allow_all(), script.seam());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(script.pauses,
              (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40)}));
    EXPECT_EQ(test::read_file(root_ / kTarget), "new");
    EXPECT_EQ(test::entries_of(root_), (std::set<std::string>{kTarget}));
}

// Only EBUSY is worth waiting for. The other errors end the commit after one attempt, with the
// same error text as a deadline that has passed, and the temporary file is removed here too.
TEST_F(PrivateCommit, AnyOtherRenameFailureEndsAtOnce) {
    for (int error_number : {ENOENT, EACCES, EXDEV, EPERM}) {
        test::write_file(root_ / kTarget, "old");
        ScriptedReplace script({error_number});
        auto result =
            commit_private_store_file(root_custody_, kTarget, bytes_of("new"), allow_all(), script.seam());
        EXPECT_EQ(outcome_of(result), kGuardedReplaceFailed) << error_number;
        EXPECT_TRUE(script.pauses.empty()) << error_number;
        EXPECT_EQ(script.attempts, 1) << error_number;
        EXPECT_EQ(test::read_file(root_ / kTarget), "old") << error_number;
        EXPECT_EQ(test::entries_of(root_), (std::set<std::string>{kTarget})) << error_number;
    }
}

// ---- opening and checking a private file ----------------------------------------------------

TEST_F(PrivateCommit, OpensAndChecksOnlyAPlainOwnFileOfAtMost64MiB) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at)> plant;
        bool accepted;
    };
    // Sets the size with truncate, so 64 MiB are reported without writing them. The assertion
    // inside only leaves the inner lambda; a failure is still recorded for the test.
    auto sized = [](std::uint64_t size) {
        return [size](const fs::path& at) {
            test::write_file(at, "");
            ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(size)), 0);
        };
    };
    // Links are refused for what they are and not for where they lead: both the symlink's target
    // and the second name lie in the same private directory. The FIFO must be refused without
    // waiting, although opening one for reading normally blocks until a writer comes.
    const Case cases[] = {
        {"plain file", [](const fs::path& at) { test::write_file(at, "content"); }, true},
        {"64 MiB", sized(kPrivateStorePayloadLimit), true},
        {"64 MiB and one byte", sized(kPrivateStorePayloadLimit + 1), false},
        {"missing", [](const fs::path&) {}, false},
        {"directory", [](const fs::path& at) { test::make_dir(at); }, false},
        {"symlink to a plain file",
         [this](const fs::path& at) {
             test::write_file(root_ / "real", "content");
             test::make_symlink(root_ / "real", at);
         },
         false},
        {"hard link",
         [this](const fs::path& at) {
             test::write_file(at, "content");
             test::make_hard_link(at, root_ / "second-name");
         },
         false},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"group-readable", [](const fs::path& at) { test::write_file(at, "content", 0640); }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        // The cases share one directory, so numbered names keep an entry from standing in the way
        // of the next.
        const std::string name = "file-" + std::to_string(index++);
        c.plant(root_ / name);
        // Two routes to the same checks: the first returns the file's identity, the second the
        // open file. They must agree on which entries are accepted.
        auto identity = open_checked_private_file(root_custody_, name);
        auto opened = open_private_store_file(root_custody_, name, true);
        if (c.accepted) {
            ASSERT_TRUE(identity) << c.name;
            ASSERT_TRUE(opened) << c.name;
            auto st = test::lstat_of(root_ / name);
            EXPECT_EQ(identity->file_index, st.st_ino) << c.name;
            EXPECT_EQ(identity->size, static_cast<std::uint64_t>(st.st_size)) << c.name;
            // Checking the open descriptor must give the identity found by name, so the two can be
            // compared to tell whether it is still the same file.
            auto same = check_private_store_file_custody(opened->get());
            ASSERT_TRUE(same) << c.name;
            EXPECT_EQ(*same, *identity) << c.name;
        } else {
            EXPECT_EQ(identity ? "ok" : identity.error(), kCommitCustody) << c.name;
            EXPECT_EQ(opened ? "ok" : opened.error(), kCommitCustody) << c.name;
        }
    }
}

// Here only a descriptor is passed in, so the checks must work without a name: the kind of file
// and the link count come from the open file itself. No symlink is listed, since opening one this
// way yields the file behind it.
TEST(PrivateFileCustody, RefusesDescriptorsOfAnythingButAPlainFileWithOneLink) {
    TempDir temp;
    const fs::path dir = temp.path();
    test::write_file(dir / "linked", "x");
    test::make_hard_link(dir / "linked", dir / "linked-again");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    test::write_file(dir / "plain", "x");
    struct Case {
        const char* name;
        fs::path path;
        int flags;
        bool accepted;
    };
    // Without O_NONBLOCK, opening the FIFO for reading would wait for a writer that never comes,
    // and the test would hang before reaching the check.
    const Case cases[] = {
        {"plain", dir / "plain", O_RDONLY, true},
        {"hard-linked", dir / "linked", O_RDONLY, false},
        {"directory", dir, O_RDONLY | O_DIRECTORY, false},
        {"FIFO", dir / "fifo", O_RDONLY | O_NONBLOCK, false},
    };
    for (const auto& c : cases) {
        int fd = ::open(c.path.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        // Takes over the descriptor, which is then closed at the end of each round whatever the
        // check returns.
        UniqueFd owned(fd);
        auto identity = check_private_store_file_custody(owned.get());
        EXPECT_EQ(identity ? "ok" : identity.error(), c.accepted ? "ok" : kCommitCustody) << c.name;
    }
}

} // namespace
} // namespace selka
