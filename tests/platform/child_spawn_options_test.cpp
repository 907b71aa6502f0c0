// The child-process owner's options for short-lived helpers (the records store, git):
// a bare program name found on a given PATH, environment overrides, exactly the standard
// three descriptors, the death signal tied to the starter, a session of its own, and an
// end seen through the pidfd without reaping, so the group can still be killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_output.hpp"
#include "platform/child_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::poll_until;

// The script prints its own name and directory, so its output tells which copy ran. The stream is
// a temporary that closes at the end of its statement; Linux refuses to execute a file still open
// for writing. chmod sets the mode exactly, whatever the umask.
void write_program(const fs::path& path, unsigned mode) {
    std::ofstream(path) << "#!/bin/sh\necho " << path.filename().string() << " from "
                        << path.parent_path().string() << "\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// All of a child's output; it must end by itself.
std::string output_of(ChildProcess& child) {
    // Reading comes before the wait, because a child that fills the pipe blocks and would never
    // end. The limit is 1 << 20, or 1048576 bytes. The pipe is taken from the child, so call this
    // once for each child.
    auto output = read_output_up_to(child.take_stdout(), 1 << 20);
    EXPECT_TRUE(output);
    EXPECT_EQ(child.wait(), ChildExit::exited(0));
    return output.value_or("");
}

TEST(ChildSpawnOptions, FindsABareNameOnTheAbsoluteEntriesOfTheGivenPath) {
    test::TempDir dir("selka-find");
    for (const char* sub : {"first", "second", "plain", "holder"})
        fs::create_directory(dir.path() / sub);
    write_program(dir.path() / "first" / "tool", 0755);
    write_program(dir.path() / "second" / "tool", 0755);
    write_program(dir.path() / "plain" / "tool", 0644);
    // Directories normally carry execute bits, so a check of permission alone would take this one
    // for a runnable tool.
    fs::create_directory(dir.path() / "holder" / "tool");
    const std::string first = (dir.path() / "first").string();
    const std::string second = (dir.path() / "second").string();
    const std::string plain = (dir.path() / "plain").string();
    const std::string holder = (dir.path() / "holder").string();

    struct Case {
        const char* name;
        std::string program;
        std::string path;
        std::optional<std::string> found; // none: refused with `error`
        // EACCES means the name was found but could not be run, ENOENT that nothing matched. The
        // plain entry alone gives EACCES; with the first entry after it the search goes on and
        // returns first/tool.
        int error = 0;
    };
    const std::vector<Case> cases = {
        {"the first entry holding it wins", "tool", first + ":" + second, first + "/tool"},
        {"later entries are searched", "tool", "/nonexistent:" + second + "/", second + "/tool"},
        {"a directory of that name is passed over", "tool", holder + ":" + second, second + "/tool"},
        {"a file that may not run is refused", "tool", plain, std::nullopt, EACCES},
        {"a runnable one after it still wins", "tool", plain + ":" + first, first + "/tool"},
        {"relative and empty entries are never searched", "tool", ":.:first:" + std::string("../first"),
         std::nullopt, ENOENT},
        {"an empty PATH finds nothing", "tool", "", std::nullopt, ENOENT},
        {"an empty name finds nothing", "", first, std::nullopt, ENOENT},
        {"a name with a slash is taken as it is", "./tool", first, "./tool"},
    };
    // The working directory belongs to the whole process, so it is kept here and put back after
    // the loop.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path() / "first"); // so a relative entry would find "tool" here
    for (const Case& c : cases) {
        auto found = find_program(c.program, c.path);
        if (c.found) {
            ASSERT_TRUE(found) << c.name << ": " << found.error();
            // Compared as text, so an entry that ends in a slash must still give second/tool
            // without a doubled slash.
            EXPECT_EQ(found->string(), *c.found) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error(), c.error) << c.name;
        }
    }
    fs::current_path(previous);
}

TEST(ChildSpawnOptions, SpawnsWhatThePathFindsOrReportsWhyNot) {
    test::TempDir dir("selka-find-spawn");
    write_program(dir.path() / "tool", 0755);
    SpawnOptions options;
    options.program = "tool";
    options.argv = {"tool"};
    // The first entry does not exist, so the spawn succeeds only if the search goes on to the next
    // one.
    options.search_path = "/nonexistent:" + dir.path().string();
    options.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(options).value();
    EXPECT_EQ(output_of(child), "tool from " + dir.path().string() + "\n");

    // argv still says tool. The lookup goes by program, so this change alone makes the start fail.
    options.program = "no-such-tool";
    auto refused = ChildProcess::spawn(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, ENOENT);
}

TEST(ChildSpawnOptions, OverridesReplaceEveryEntryOfTheirName) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> environment;
        // Entries of the same name are dropped and the override goes to the end: A=1, B=2, A=3
        // with A=9 becomes B=2, A=9. The name stops at the first equals sign, so C=x=y sets C to
        // x=y.
        std::vector<std::string> overrides;
        std::string expected; // the child's whole environment, one entry a line
    };
    const std::vector<Case> cases = {
        {"laid over a given environment",
         std::vector<std::string>{"A=1", "B=2", "A=3"},
         {"A=9"},
         "B=2\nA=9\n"},
        {"a new name is added", std::vector<std::string>{"A=1"}, {"C=x=y"}, "A=1\nC=x=y\n"},
        {"the later of two overrides wins", std::vector<std::string>{}, {"A=1", "A=2"}, "A=2\n"},
        {"an empty value is a value", std::vector<std::string>{"A=1"}, {"A="}, "A=\n"},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.program = "/usr/bin/env";
        options.argv = {"env"};
        options.environment = c.environment;
        options.environment_overrides = c.overrides;
        options.standard_output = ChildStdio::pipe();
        ChildProcess child = ChildProcess::spawn(options).value();
        EXPECT_EQ(output_of(child), c.expected) << c.name;
    }

    // Over this process's own environment.
    SpawnOptions inherited;
    inherited.program = "/bin/sh";
    // Prints one overridden and one inherited variable, which shows that an override does not cost
    // the child the rest of the environment. An unset HOME prints as nothing, matching the empty
    // string expected below.
    inherited.argv = {"sh", "-c", "printf '%s %s' \"$PYTHONDONTWRITEBYTECODE\" \"$HOME\""};
    inherited.environment_overrides = {"PYTHONDONTWRITEBYTECODE=1"};
    inherited.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(inherited).value();
    const char* home = std::getenv("HOME");
    EXPECT_EQ(output_of(child), std::string("1 ") + (home != nullptr ? home : ""));

    // An override needs a name before its equals sign: the first has no sign, the second an empty
    // name. An empty value, as in A= above, is accepted.
    for (const char* broken : {"NO_EQUALS", "=value"}) {
        SpawnOptions options = inherited;
        options.environment_overrides = {broken};
        auto refused = ChildProcess::spawn(options);
        ASSERT_FALSE(refused) << broken;
        EXPECT_EQ(refused.error().error_number, EINVAL) << broken;
    }
}

TEST(ChildSpawnOptions, AHelperGetsOnlyTheStandardThreeAndNullInputAndErrors) {
    // Open here without close-on-exec: nothing may carry it over.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    SpawnOptions options;
    options.program = "/bin/sh";
    // tr turns the line feeds of ls into spaces, so the list ends in a space and the first
    // readlink result follows on the same line. Input and errors are not set in the options, and
    // both links must then name the null device.
    options.argv = {"sh", "-c",
                    "ls /proc/self/fd | tr '\\n' ' '; readlink /proc/self/fd/0; readlink /proc/self/fd/2"};
    options.search_path = "/usr/bin:/bin";
    options.die_with_starter = true;
    options.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(options).value();
    // ls lists its own directory descriptor after the three; nothing else is there.
    const std::string listed = output_of(child);
    EXPECT_EQ(listed, "0 1 2 3 /dev/null\n/dev/null\n");
}

TEST(ChildSpawnOptions, TheDeathSignalEndsTheChildWithTheThreadThatStartedIt) {
    pid_t pid = -1;
    std::thread starter([&pid] {
        SpawnOptions options;
        options.program = "/bin/sleep";
        options.argv = {"sleep", "1000"};
        options.die_with_starter = true;
        // release hands over the bare pid, so no owner is left to kill the child when the thread
        // ends. The waitpid below can then see only the death signal's work.
        pid = ChildProcess::spawn(options).value().release();
    });
    starter.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // SIGKILL tells the death signal from the sleeper's own end, which would be exit code 0 after
    // 1000 seconds.
    EXPECT_EQ(ChildExit::from_wait_status(status), ChildExit::killed_by(SIGKILL));
}

TEST(ChildSpawnOptions, AnOwnSessionOrAGroupAndAnEndSeenWithoutReaping) {
    struct Case {
        const char* name;
        bool own_session;
    };
    const Case cases[] = {{"a group of its own", false}, {"a session of its own", true}};
    for (const Case& c : cases) {
        SpawnOptions options;
        options.program = "/bin/sh";
        // The leader ends at once; the sleeper it leaves stays in its group.
        options.argv = {"sh", "-c", "sleep 1000 & exit 3"};
        options.own_session = c.own_session;
        ChildProcess child = ChildProcess::spawn(options).value();
        EXPECT_EQ(::getpgid(child.pid()), child.pid()) << c.name;
        // Both kinds of child lead their own group, so the session id is what tells them apart: it
        // equals the pid only when a session was asked for.
        EXPECT_EQ(::getsid(child.pid()) == child.pid(), c.own_session) << c.name;
        EXPECT_GE(child.pidfd(), 0) << c.name;
        std::optional<ChildExit> ended;
        ASSERT_TRUE(poll_until([&] {
            auto peeked = child.peek_exit();
            // The outer value says that the peek worked, the inner one that the child has ended. A
            // child that still runs leaves ended empty, and the poll goes on.
            if (peeked && *peeked) ended = *peeked;
            return ended.has_value();
        })) << c.name;
        EXPECT_EQ(*ended, ChildExit::exited(3)) << c.name;
        // Not reaped: the group is still the child's, and killing it takes the sleeper.
        EXPECT_EQ(::kill(-child.pid(), 0), 0) << c.name;
        const pid_t group = child.pid();
        child.kill_and_wait();
        // The leader had ended with code 3 before the kill, so the signal cannot change its
        // status, and the owner still reports that code after reaping.
        EXPECT_EQ(child.wait(), ChildExit::exited(3)) << c.name;
        // A group exists as long as it has any member, even a zombie. The sleeper is an orphan
        // that another process reaps in its own time, so the group's disappearance is polled for.
        EXPECT_TRUE(poll_until([group] { return ::kill(-group, 0) != 0 && errno == ESRCH; })) << c.name;
    }
}

} // namespace
} // namespace selka
