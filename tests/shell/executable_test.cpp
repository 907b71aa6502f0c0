// The built program itself, run as the owner's desktop would run it, but without any
// display: the probe must answer without one, and every other start reaches the shell,
// which cannot open a window there.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_output.hpp"
#include "platform/thread.hpp"
#include "selka_tree_paths.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace selka {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kOutputBound = 64 * 1024;

// An exit code of -1 means that the pipes or the spawn failed. A child that ran gives 0 or more,
// so the two can't be confused.
struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Standard output and standard error are read on threads of their own so that neither
// pipe can fill up while the other is read.
ProgramRun run_program(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view variable(*entry);
        // The "=" is part of the match, so variables whose names merely begin with DISPLAY are
        // kept.
        if (variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=")) continue;
        env.emplace_back(variable);
    }
    // The pointers are taken only once env is complete, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = SELKA_EXECUTABLE;
    std::vector<char*> argv{program.data()};
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out_fds[2];
    int err_fds[2];
    // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes as its
    // standard output and error don't carry the flag and stay open.
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(err_fds, O_CLOEXEC) != 0) return {};
    UniqueFd out_read(out_fds[0]), out_write(out_fds[1]), err_read(err_fds[0]), err_write(err_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    pid_t pid = -1;
    // A failure comes back as the return value, not through errno.
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    // A pipe reports its end only when every write end is closed, so the parent must drop its own
    // before reading.
    out_write.reset();
    err_write.reset();

    auto err_reader = start_thread(
        {}, [fd = std::move(err_read)]() mutable { return read_output_up_to(std::move(fd), kOutputBound); });
    ProgramRun run;
    run.out = read_output_up_to(std::move(out_read), kOutputBound).value_or("<read failed>");
    if (err_reader) run.err = std::move(*err_reader).join().value().value_or("<read failed>");
    int status = 0;
    // The wait comes after both reads, because a child blocked on a full pipe would never exit. A
    // signal that interrupts the wait only repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal maps above 128, for example SIGABRT (6) to 134, so a crash matches none of
    // the expected codes 0, 20 and 101.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(Executable, AnswersTheProbeWithoutADisplay) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const std::string no_display = "ORMIN.SELKA failed to start: cannot open display: \n";
    // Any further argument, even an empty one, turns the probe's 0 into 20 with no output. The
    // switch is case-sensitive: in other letters it starts the application, which ends with 101.
    const Case cases[] = {
        {"the switch alone", {"--ormin-webview2-probe"}, 0, ""},
        {"a further argument", {"--ormin-webview2-probe", "--verbose"}, 20, ""},
        {"a further empty argument", {"--ormin-webview2-probe", ""}, 20, ""},
        {"the switch in another case starts the application", {"--ORMIN-webview2-probe"}, 101, no_display},
        {"no arguments start the application", {}, 101, no_display},
    };
    for (const auto& c : cases) {
        ProgramRun run = run_program(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(run.out, "") << c.name << ": the program writes nothing to standard output";
        EXPECT_EQ(run.err, c.err) << c.name << ": standard error holds the fatal stop alone";
    }
}

} // namespace
} // namespace selka
