// The child-process owner against real children (/bin/sh, python3, grep, env): what a
// child is given, how its end is reported, and that an owner that goes leaves neither
// the child nor anything it started behind.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "selka_tree_paths.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program. It ends in a null pointer, which
// environment_lines relies on to stop.
extern char** environ;

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::make_pipe;
using test::Pipe;
using test::poll_until;

// Limits a whole read_from call, not each poll in it. It is far below the 600 seconds the sleeping
// children run, so a child that a kill missed shows as an absent end of file instead of ending by
// itself in time.
constexpr auto kEndWait = 30s;

// The whole script is one argument after -c, and $$ in it is the direct child's pid. Where a
// script says exec, the program replaces the shell under the same pid, so the owner's pid is then
// that program's and no shell stands between them.
SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.argv = {"sh", "-c", std::move(script)};
    return options;
}

// The cast drops the fraction: 1.9 ms left gives 1, 0.9 ms gives 0, and a time after the deadline
// gives a negative count.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Bytes from `fd` up to its end, or up to and including the first line feed when
// `one_line`; none when that has not come within kEndWait, so a writer that is never
// killed fails the test instead of hanging it.
std::optional<std::string> read_from(int fd, bool one_line) {
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    std::string bytes;
    for (;;) {
        auto left = left_until(deadline);
        // This must come before the poll, because poll takes a negative timeout as leave to wait
        // for ever.
        if (left <= 0ms) return std::nullopt;
        pollfd readable{fd, POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        // An interrupted poll goes round again, with the time left worked out afresh, so signals
        // cannot stretch the deadline.
        if (ready < 0 && errno == EINTR) continue;
        // Zero is the timeout. A pipe whose writers have all gone does not end up here: poll
        // reports the hang-up as ready, and the read below then returns 0.
        if (ready <= 0) return std::nullopt;
        // A line is read a byte at a time, so nothing after it is taken from the pipe.
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, one_line ? 1 : sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // A pipe ends only when its last write end is closed, in whatever process holds it, so
        // reaching this line shows that no writer is left. In one-line mode a line cut short by
        // the end comes back without its line feed.
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (one_line && bytes.back() == '\n') return bytes;
    }
}

std::optional<std::string> read_to_end(int fd) {
    return read_from(fd, false);
}

std::optional<std::string> read_line(int fd) {
    return read_from(fd, true);
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists for this
// purpose, so the answer turns true only after the process has been reaped.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Only ECHILD counts, which means the pid is no longer a child of this process to wait for. On a
// child that still runs waitpid returns 0, and on one that has ended but was not reaped this very
// call reaps it; both give false.
bool reaped_already(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Ended, but still waiting to be reaped; asked without reaping it.
bool ended_unreaped(pid_t pid) {
    // With WNOHANG, waitid also returns 0 when nothing has ended, and si_pid then stays 0. That is
    // why info starts zeroed and si_pid is compared: the return value alone cannot tell the two
    // apart.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Orphans of the children started here come to this process instead of the system's
// reaper, so the test can see how they ended and reap them itself.
class OrphansComeHere {
public:
    // The flag belongs to the whole process and matters at the moment a parent dies, so the guard
    // must exist before the child can end. The destructor clears the flag instead of putting back
    // an earlier value, so guards of this type must not be nested.
    OrphansComeHere() { ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL); }
    ~OrphansComeHere() { ::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL); }
    OrphansComeHere(const OrphansComeHere&) = delete;
    OrphansComeHere& operator=(const OrphansComeHere&) = delete;
};

// A shell that signals itself ends by that signal, so the expected value is killed_by(SIGTERM) and
// not the 143 (128 + 15) that a shell would report for such a command. 255 is the highest code
// because only the low eight bits of an exit code reach the parent.
TEST(ChildProcess, WaitTellsHowTheChildEnded) {
    struct Case {
        const char* name;
        const char* script;
        ChildExit expected;
    };
    const Case cases[] = {
        {"success", "exit 0", ChildExit::exited(0)},
        {"an exit code", "exit 3", ChildExit::exited(3)},
        {"the highest exit code", "exit 255", ChildExit::exited(255)},
        {"terminated", "kill -TERM $$", ChildExit::killed_by(SIGTERM)},
        {"killed", "kill -KILL $$", ChildExit::killed_by(SIGKILL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child = ChildProcess::spawn(shell(c.script)).value();
        EXPECT_EQ(child.wait(), c.expected);
        // Reaped once; asked again, the answer stays.
        EXPECT_EQ(child.wait(), c.expected);
        // The outer value says that asking worked, the inner optional whether the child has ended.
        // For a child that still runs the inner one is empty, as the next test checks.
        EXPECT_EQ(child.try_wait().value(), std::optional<ChildExit>(c.expected));
        EXPECT_TRUE(reaped_already(child.pid()));
    }
}

TEST(ChildProcess, ARunningChildLeadsItsOwnGroupAndKillGroupEndsIt) {
    ChildProcess child = ChildProcess::spawn(shell("exec sleep 600")).value();
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    // Were the child in this process's own group, a signal to the group would hit the test runner
    // too.
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    EXPECT_EQ(child.try_wait().value(), std::optional<ChildExit>());
    ASSERT_TRUE(child.kill_group(SIGTERM));
    EXPECT_EQ(child.wait(), ChildExit::killed_by(SIGTERM));
    // Once reaped, its group id is no longer this owner's to signal.
    EXPECT_EQ(child.kill_group(SIGTERM).error(), ESRCH);
}

// None of these scripts ends within the test by itself, so only the owner's destructor can end
// them. The last one ignores TERM, HUP and INT, so a destructor that merely asked politely would
// wait for ever; SIGKILL cannot be trapped.
TEST(ChildProcess, DroppingTheOwnerKillsAndReapsAChildThatWouldNeverEnd) {
    struct Case {
        const char* name;
        const char* script;
        bool input_pipe;
    };
    const Case cases[] = {
        {"sleeping", "exec sleep 600", false},
        {"waiting for input that never comes", "exec cat", true},
        {"ignoring the polite signals", "trap '' TERM HUP INT; while :; do sleep 1; done", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options = shell(c.script);
        if (c.input_pipe) options.standard_input = ChildStdio::pipe();
        // Kept outside the inner block, because the checks need the pid after the owner is gone.
        pid_t pid = -1;
        {
            ChildProcess child = ChildProcess::spawn(options).value();
            pid = child.pid();
        }
        EXPECT_TRUE(reaped_already(pid));
        EXPECT_TRUE(process_gone(pid));
    }
}

// The sleeper started with & inherits the shell's group and its standard output. It therefore
// holds the pipe open after the shell ends, and a kill aimed at the shell's pid alone would miss
// it.
TEST(ChildProcess, DroppingTheOwnerEndsAGrandchildHoldingItsPipe) {
    struct Case {
        const char* name;
        const char* script;
        bool child_ends_first;
    };
    const Case cases[] = {
        {"the child runs on", "sleep 600 & echo $!; exec sleep 600", false},
        {"the child has ended", "sleep 600 & echo $!", true},
    };
    OrphansComeHere orphans;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options = shell(c.script);
        options.standard_output = ChildStdio::pipe();
        // Declared outside the inner block so that the read end outlives the owner. The last check
        // reads it to its end, which comes only once the sleeper's copy of the write end is closed
        // too.
        UniqueFd output;
        pid_t pid = -1;
        pid_t grandchild = -1;
        {
            ChildProcess child = ChildProcess::spawn(options).value();
            pid = child.pid();
            output = child.take_stdout();
            auto line = read_line(output.get());
            ASSERT_TRUE(line);
            // The shell prints $!, the pid of its background sleep. stoi stops at the line feed,
            // so the line needs no trimming.
            grandchild = std::stoi(*line);
            if (c.child_ends_first) {
                // The end is seen without reaping. While the zombie remains, its pid, which is
                // also the group's id, cannot be given to another process, so the owner can still
                // signal the group the sleeper is in.
                ASSERT_TRUE(poll_until([&] { return ended_unreaped(pid); }));
            }
        }
        EXPECT_TRUE(reaped_already(pid));
        EXPECT_TRUE(process_gone(pid));
        // The grandchild came here when the child ended; it ended by the owner's kill.
        int status = 0;
        // Polled because a killed process ends a little later than the signal is sent. waitpid
        // gives -1 until the orphan has been handed to this process, 0 while it is still ending,
        // and its pid once it is reaped.
        ASSERT_TRUE(poll_until([&] { return ::waitpid(grandchild, &status, WNOHANG) == grandchild; }));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_TRUE(process_gone(grandchild));
        // Nobody holds the pipe any more.
        EXPECT_EQ(read_to_end(output.get()), std::optional<std::string>(""));
    }
}

TEST(ChildProcess, WritingToAChildThatHasGoneIsEpipeNotASignal) {
    struct Case {
        const char* name;
        const char* script;
        bool reap_first;
    };
    const Case cases[] = {
        {"ended and reaped", "exit 0", true},
        {"closed its input and runs on", "exec 0<&-; echo closed; exec sleep 600", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options = shell(c.script);
        options.standard_input = ChildStdio::pipe();
        options.standard_output = ChildStdio::pipe();
        ChildProcess child = ChildProcess::spawn(options).value();
        UniqueFd input = child.take_stdin();
        if (c.reap_first) {
            // While the child still held its read end, these few bytes would fit in the pipe's
            // buffer and the write would succeed. Waiting for the end first makes the outcome
            // certain.
            ASSERT_TRUE(child.wait());
        } else {
            UniqueFd output = child.take_stdout();
            // The shell prints this line after closing its input, so having read it puts the write
            // below surely after the close.
            ASSERT_EQ(read_line(output.get()), std::optional<std::string>("closed\n"));
        }
        auto written = write_to_child(input.get(), "{\"code\":\"042917\"}\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), EPIPE);
        // Still here, and no SIGPIPE left pending for a later unblock.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    }
}

TEST(ChildProcess, WhatIsWrittenToTheInputArrivesWhole) {
    SpawnOptions options = shell("exec cat");
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(options).value();
    UniqueFd output = child.take_stdout();
    // More than a pipe holds, so the write must wait for the reader and go on.
    const std::string input(256 * 1024, 'x');
    // Written only by the reader thread and looked at only after join, so it needs no lock.
    std::optional<std::string> echoed;
    // The reader must run beside the write. 256 * 1024 is 262144 bytes, against the 65536 a Linux
    // pipe holds by default: with nobody reading, cat would block on its full output, stop taking
    // input, and the write would block in turn.
    std::thread reader([&] { echoed = read_to_end(output.get()); });
    UniqueFd stdin_end = child.take_stdin();
    EXPECT_TRUE(write_to_child(stdin_end.get(), input));
    // cat ends only at the end of its input, and the reader only at the end of cat's output, so
    // this close must come before the join or both would wait.
    stdin_end.reset();
    reader.join();
    EXPECT_EQ(echoed, std::optional<std::string>(input));
    EXPECT_EQ(child.wait(), ChildExit::exited(0));
}

// Lists the descriptors open in the child, then writes each extra one's own number to it.
constexpr const char* kListDescriptors = R"(
import os
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
live = [fd for fd in sorted(int(name) for name in os.listdir('/proc/self/fd')) if is_open(fd)]
print(' '.join(str(fd) for fd in live), flush=True)
for fd in live:
    if fd > 2:
        os.write(fd, str(fd).encode())
)";

// The script checks each listed number with fstat because os.listdir has a descriptor of its own
// open while it reads the directory. That one is closed again by the time of the check and drops
// out of the list.
TEST(ChildProcess, OnlyTheListedDescriptorsReachTheChild) {
    // Open here without close-on-exec: nothing but the list may carry it over.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    struct Extra {
        // The number the child must see. The script also writes this number as text into the
        // descriptor, which shows whether the right pipe arrived there.
        int child_fd;
        int place_at; // where this process holds the pipe's write end; -1: wherever it lands
    };
    struct Case {
        const char* name;
        std::vector<Extra> extras;
        const char* listed;
    };
    const std::vector<Case> cases = {
        {"the standard three", {}, "0 1 2\n"},
        {"one more", {{5, -1}}, "0 1 2 5\n"},
        {"two more with a gap", {{9, -1}, {4, -1}}, "0 1 2 4 9\n"},
        {"two that trade numbers", {{240, 241}, {241, 240}}, "0 1 2 240 241\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.argv = {"python3", "-I", "-c", kListDescriptors};
        options.standard_output = ChildStdio::pipe();
        std::vector<Pipe> pipes;
        for (const Extra& extra : c.extras) {
            Pipe pipe = make_pipe();
            if (extra.place_at >= 0) {
                // In the trading case the child's 240 comes from 241 here and its 241 from 240.
                // Copying them one after the other would overwrite the second source before it was
                // read. The copy gets O_CLOEXEC so that only the list can carry it into the child.
                ASSERT_EQ(::dup3(pipe.write.get(), extra.place_at, O_CLOEXEC), extra.place_at);
                // Replaced before the number goes into the list below, so the spawn is given 240
                // or 241 and not the number make_pipe happened to get.
                pipe.write = UniqueFd(extra.place_at);
            }
            options.inherited_fds.push_back({extra.child_fd, pipe.write.get()});
            pipes.push_back(std::move(pipe));
        }
        ChildProcess child = ChildProcess::spawn(options).value();
        // This must come after the spawn, since inherited_fds holds bare numbers that have to be
        // open until then. It must come before the reads, since a write end left open here would
        // keep each pipe from ending.
        for (Pipe& pipe : pipes)
            pipe.write.reset();
        UniqueFd output = child.take_stdout();
        EXPECT_EQ(read_line(output.get()), std::optional<std::string>(c.listed));
        // Each pipe must hold its own child number and nothing else. If the two trading
        // descriptors were crossed, the first pipe would give 241 instead of 240.
        for (std::size_t i = 0; i < pipes.size(); ++i)
            EXPECT_EQ(read_to_end(pipes[i].read.get()), std::to_string(c.extras[i].child_fd));
        EXPECT_EQ(child.wait(), ChildExit::exited(0));
    }
}

// Restores the calling thread's signal mask and the dispositions it changed.
class SignalStateGuard {
public:
    SignalStateGuard() {
        // With a null new set the call changes nothing and only stores the present mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
        ::sigaction(SIGPIPE, nullptr, &pipe_);
        ::sigaction(SIGUSR2, nullptr, &usr2_);
    }
    ~SignalStateGuard() {
        ::sigaction(SIGUSR2, &usr2_, nullptr);
        ::sigaction(SIGPIPE, &pipe_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    SignalStateGuard(const SignalStateGuard&) = delete;
    SignalStateGuard& operator=(const SignalStateGuard&) = delete;

private:
    sigset_t mask_{};
    struct sigaction pipe_ {};
    struct sigaction usr2_ {};
};

// A line of the status file reads like SigBlk, a colon, a tab and sixteen hex digits. The + 2
// skips colon and tab, so for SigBlk the digits start 6 + 2 = 8 characters after the match. A
// missing field gives all ones, which fails a check for zero bits instead of passing it.
unsigned long long status_mask(const std::string& status, const std::string& field) {
    auto at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// Signals count from 1 and bits from 0: SIGPIPE is 13 on Linux, so its bit is 12 and its mask
// 0x1000. Valid for 1 to 64.
unsigned long long signal_bit(int signal) {
    return 1ULL << (signal - 1);
}

TEST(ChildProcess, StartsWithNoBlockedSignalsAndBrokenPipeAtItsDefault) {
    // Made before anything is changed, so the old state also comes back when a failed assertion
    // leaves the test early.
    SignalStateGuard restore;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    // A signal mask passes through both fork and exec, so a spawn that did not clear it would hand
    // these two blocked signals to the child.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, while a handler is reset to the default. So
    // SIG_IGN is the setting that a child can inherit and that the spawn has to undo for SIGPIPE.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGUSR2, &ignore, nullptr);

    SpawnOptions options;
    // Run without a shell, so that /proc/self is the spawned process itself and a shell's own
    // signal handling cannot alter what is read.
    options.program = "/bin/grep";
    options.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    options.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(options).value();
    UniqueFd output = child.take_stdout();
    auto status = read_to_end(output.get());
    ASSERT_TRUE(status);
    EXPECT_EQ(status_mask(*status, "SigBlk"), 0ULL) << *status;
    EXPECT_EQ(status_mask(*status, "SigIgn") & signal_bit(SIGPIPE), 0ULL) << *status;
    // Other ignored signals are inherited as ignored.
    EXPECT_NE(status_mask(*status, "SigIgn") & signal_bit(SIGUSR2), 0ULL) << *status;
    EXPECT_EQ(child.wait(), ChildExit::exited(0));
}

// Builds the same text that env prints, one entry a line in the order of the array, so the two can
// be compared directly.
std::string environment_lines(char* const* entries) {
    std::string lines;
    for (; *entries != nullptr; ++entries)
        lines += std::string(*entries) + "\n";
    return lines;
}

TEST(ChildProcess, TheEnvironmentIsTheGivenOneOrElseThisProcesss) {
    struct Case {
        const char* name;
        // No value means this process's environment is inherited; a vector without entries means
        // the child gets none at all. The two must not be merged.
        std::optional<std::vector<std::string>> environment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"given", std::vector<std::string>{"A=1", "B=two words"}, "A=1\nB=two words\n"},
        {"given empty", std::vector<std::string>{}, ""},
        {"not given", std::nullopt, environment_lines(environ)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.program = "/usr/bin/env";
        options.argv = {"env"};
        options.environment = c.environment;
        options.standard_output = ChildStdio::pipe();
        ChildProcess child = ChildProcess::spawn(options).value();
        UniqueFd output = child.take_stdout();
        EXPECT_EQ(read_to_end(output.get()), std::optional<std::string>(c.expected));
        EXPECT_EQ(child.wait(), ChildExit::exited(0));
    }
}

TEST(ChildProcess, ARefusedStartIsAValueAndLeavesNoChild) {
    test::TempDir dir("selka-child");
    const auto not_executable = dir.path() / "script";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    // Takes every execute bit away. Even root may not execute a file that has none, so the EACCES
    // expected below does not depend on who runs the test.
    ASSERT_EQ(::chmod(not_executable.c_str(), 0600), 0);

    struct Case {
        const char* name;
        SpawnOptions options;
        int error_number;
    };
    // Each case starts from options that would spawn and changes one thing, so the refusal can
    // only come from that change.
    auto with = [](auto change) {
        SpawnOptions options = shell("exit 0");
        change(options);
        return options;
    };
    const std::vector<Case> cases = {
        {"no such program", with([](SpawnOptions& o) { o.program = "/nonexistent/program"; }), ENOENT},
        {"a directory", with([](SpawnOptions& o) { o.program = "/"; }), EACCES},
        {"not executable", with([&](SpawnOptions& o) { o.program = not_executable; }), EACCES},
        {"no arguments at all", with([](SpawnOptions& o) { o.argv.clear(); }), EINVAL},
        {"no program", with([](SpawnOptions& o) { o.program.clear(); }), EINVAL},
        {"an extra descriptor among the standard three", with([](SpawnOptions& o) {
             // The child's number 2 is its standard error, which the options set separately, so an
             // extra may not claim it.
             o.inherited_fds = {{2, STDERR_FILENO}};
         }),
         EINVAL},
        {"one descriptor named twice", with([](SpawnOptions& o) {
             // The child's 5 would have two sources, 0 and 1, and only one of them could end up
             // there.
             o.inherited_fds = {{5, 0}, {5, 1}};
         }),
         EINVAL},
        {"a borrowed descriptor that is not open",
         with([](SpawnOptions& o) { o.standard_input = ChildStdio::borrow(-1); }), EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = ChildProcess::spawn(c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().error_number, c.error_number) << child.error().message();
        int status = 0;
        // Asks about any child at all. ECHILD means there is none, running or zombie; a child left
        // running would give 0 and a zombie its pid. This holds only if earlier tests in the same
        // process left no child behind.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(ChildProcess, ADetachedChildRunsToItsEndAndIsReaped) {
    // cat ends only when its input does: the reaper closes it, and kills nothing.
    SpawnOptions options = shell("cat; echo done");
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(options).value();
    // The pid and the output are taken first, because the detach below consumes the owner.
    const pid_t pid = child.pid();
    UniqueFd output = child.take_stdout();
    ASSERT_TRUE(std::move(child).detach_and_reap());
    EXPECT_EQ(read_to_end(output.get()), std::optional<std::string>("done\n"));
    // Nobody here waits for it, yet it does not linger as a zombie.
    EXPECT_TRUE(poll_until([&] { return process_gone(pid); }));
    EXPECT_TRUE(reaped_already(pid));
}

// Contained children, against the containment probe.

// Asks for a memory file that can never be run (kernels since 6.3; older ones refuse the
// flag and the case is left out).
constexpr unsigned kMemfdNoExecSeal = 0x0008U;

// The optional is always set here, so a call without an environment gives the child an empty one
// and not this process's.
SpawnOptions contained_probe(std::string mode, std::vector<std::string> environment = {}) {
    SpawnOptions options;
    options.program = SELKA_CONTAINMENT_PROBE;
    options.argv = {"probe", std::move(mode)};
    options.environment = std::move(environment);
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    options.contained = true;
    return options;
}

// Read from outside, so the handle used for the listing belongs to this process and not to the
// child. Sorted as numbers, because as text 10 would come before 2.
std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    return names;
}

// A field that is missing or not a number leaves 0, which the callers refuse by asserting that the
// pids they go on to use are above 0.
std::pair<pid_t, pid_t> two_pids(const std::string& line) {
    std::istringstream in(line);
    pid_t first = 0, second = 0;
    in >> first >> second;
    return {first, second};
}

TEST(ChildContainment, RootTakesTheNamespaceRoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "the namespace road is insisted on only where the owner is root";
    EXPECT_EQ(containment_road(), ContainmentRoad::PidNamespace);
}

TEST(ChildContainment, TheChildSeesOnlyItsEnvironmentAndThreeDescriptors) {
    // Open here without close-on-exec: a contained child must still not see it.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    struct Case {
        const char* name;
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
        {"none", {}},
        {"in the given order", {"ZED=1", "alpha=two words", "SELKA_MODULE_ID=clocks"}},
        {"an empty value", {"EMPTY="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child = ChildProcess::spawn(contained_probe("env", c.environment)).value();
        UniqueFd output = child.take_stdout();
        std::vector<std::string> seen;
        for (;;) {
            auto line = read_line(output.get());
            ASSERT_TRUE(line.has_value());
            // The probe marks the end of its list with a line, so the list can be finished while
            // the child still runs. The checks below need it alive, as they look it up under
            // /proc.
            if (*line == "END\n") break;
            seen.push_back(line->substr(0, line->size() - 1));
        }
        EXPECT_EQ(seen, c.environment);
        EXPECT_EQ(descriptors_of(child.pid()), (std::vector<std::string>{"0", "1", "2"}));
        // No standard error was asked for in the options, and for a contained child that means the
        // null device.
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/fd/2"),
                  "/dev/null");
        // A session carries the pid of the process that opened it, so equality shows that the
        // child leads a session of its own.
        EXPECT_EQ(::getsid(child.pid()), child.pid());
        EXPECT_TRUE(child.is_alive());
    }
}

TEST(ChildContainment, StopEndsTheChildAndWhatItStarted) {
    struct Case {
        const char* name;
        const char* mode;
        // A grandchild that calls setsid leaves the process group, and a signal to the group no
        // longer reaches it. When the first process of a pid namespace ends, the kernel kills all
        // the others in it, whatever their session.
        bool needs_namespace;
    };
    const Case cases[] = {
        {"a forked grandchild", "fork", false},
        {"a grandchild in a session of its own", "fork-setsid", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_namespace && containment_road() == ContainmentRoad::ProcessGroup) continue;
        ChildProcess child = ChildProcess::spawn(contained_probe(c.mode)).value();
        UniqueFd output = child.take_stdout();
        auto line = read_line(output.get());
        ASSERT_TRUE(line.has_value());
        auto [service, grandchild] = two_pids(*line);
        // The probe's line must carry pids as this process sees them. Inside a pid namespace the
        // first process would see itself as 1, which would fail here.
        EXPECT_EQ(service, child.pid());
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(test::process_dead(grandchild));
        child.kill_and_wait();
        EXPECT_FALSE(child.is_alive());
        // The grandchild was not started by this process, so there is no wait for its end, only
        // polling.
        EXPECT_TRUE(poll_until([&] { return test::process_dead(grandchild); }));
        // A second stop does nothing.
        child.kill_and_wait();
    }
}

TEST(ChildContainment, TheServiceDiesWithItsApplication) {
    SpawnOptions options;
    options.program = SELKA_CONTAINMENT_PROBE;
    options.argv = {"probe", "app"};
    options.standard_output = ChildStdio::pipe();
    ChildProcess application = ChildProcess::spawn(options).value();
    UniqueFd output = application.take_stdout();
    auto line = read_line(output.get());
    ASSERT_TRUE(line.has_value());
    auto [service, grandchild] = two_pids(*line);
    ASSERT_GT(service, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(test::process_dead(service));
    // SIGKILL gives the application no chance to tidy up, so the deaths checked below must come
    // from what was arranged before it died.
    ASSERT_TRUE(application.kill_group(SIGKILL));
    EXPECT_EQ(application.wait(), ChildExit::killed_by(SIGKILL));
    EXPECT_TRUE(poll_until([&] { return test::process_dead(service); }));
    // With only a process group to go by, the death of the service alone is checked; the
    // grandchild's end is expected just on the other roads.
    if (containment_road() != ContainmentRoad::ProcessGroup) {
        EXPECT_TRUE(poll_until([&] { return test::process_dead(grandchild); }));
    }
}

TEST(ChildContainment, OutlivesTheThreadThatAskedForIt) {
    std::optional<ChildProcess> child;
    // On Linux a parent-death signal fires when the thread that started the child ends, even if
    // its process lives on. The owner is moved out of the thread, and the join below makes sure
    // the thread is over before the child is asked for an answer.
    std::thread asker([&child] { child.emplace(ChildProcess::spawn(contained_probe("echo")).value()); });
    asker.join();
    ASSERT_TRUE(child.has_value());
    // A child killed with the asker's end would never answer: its output would end.
    UniqueFd input = child->take_stdin();
    UniqueFd output = child->take_stdout();
    ASSERT_TRUE(write_to_child(input.get(), "still here\n"));
    EXPECT_EQ(read_line(output.get()), std::optional<std::string>("still here\n"));
    EXPECT_TRUE(child->is_alive());
}

TEST(ChildContainment, LivenessAndRefusedStarts) {
    ChildProcess killed = ChildProcess::spawn(contained_probe("silent")).value();
    ASSERT_TRUE(killed.is_alive());
    // Sent straight to the pid and not through the owner, so is_alive has to notice an end that
    // the owner did not cause.
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return !killed.is_alive(); }));

    // The probe's bytes in a memory file the kernel will not run.
    UniqueFd not_runnable(::memfd_create("probe", MFD_CLOEXEC | kMemfdNoExecSeal));
    if (not_runnable) {
        std::ifstream probe(SELKA_CONTAINMENT_PROBE, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
        ASSERT_EQ(::write(not_runnable.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Differs from -1, which the table uses for no descriptor. The real number is known only at
    // run time and is put in when the options are built.
    constexpr int kMemoryFile = -2; // stands for `not_runnable`
    struct Case {
        const char* name;
        const char* program;
        const char* working_directory;
        int executable_fd;
    };
    const Case cases[] = {
        {"no such program", "/nonexistent/probe", nullptr, -1},
        {"not a program", "/etc/hostname", nullptr, -1},
        {"no such working directory", SELKA_CONTAINMENT_PROBE, "/nonexistent/directory", -1},
        {"a memory file the kernel will not run", SELKA_CONTAINMENT_PROBE, nullptr, kMemoryFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.executable_fd == kMemoryFile && !not_runnable) continue;
        SpawnOptions options = contained_probe("silent");
        options.program = c.program;
        if (c.working_directory) options.working_directory = c.working_directory;
        // The memory-file case keeps a program path that would run, so its refusal shows that the
        // descriptor is used and not the path.
        options.executable_fd = c.executable_fd == kMemoryFile ? not_runnable.get() : c.executable_fd;
        auto child = ChildProcess::spawn(options);
        EXPECT_FALSE(child.has_value());
        // Nothing left running or unreaped.
        siginfo_t info{};
        // Three answers pass: no child at all, none that has ended, or the child killed above,
        // whose owner still exists. WNOWAIT leaves that one for its owner to reap.
        EXPECT_TRUE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
                    info.si_pid == killed.pid());
    }
}

// A contained child that fails a step before the starter's go byte (here its working
// directory) has closed the go pipe by the time the starter writes to it when the
// starter thread was held up after the fork, as on a loaded machine. That is the start
// failing, with the child's own reason, and never a SIGPIPE that ends this process.
TEST(ChildContainment, AChildFailedBeforeTheGoByteIsARefusedStartNotASignal) {
    // The outcome depends on how the two processes are scheduled, so a single pass would prove
    // little. The first failed attempt ends the test and names its number.
    for (int attempt = 0; attempt < 300; ++attempt) {
        SpawnOptions options = contained_probe("silent");
        options.working_directory = "/nonexistent/directory";
        auto child = ChildProcess::spawn(options);
        ASSERT_FALSE(child.has_value()) << "attempt " << attempt;
        // ENOENT is the child's own reason, from the missing directory. An EPIPE here would be the
        // starter's failed write reported in its place.
        ASSERT_EQ(child.error().error_number, ENOENT)
            << "attempt " << attempt << ": " << child.error().message();
    }
}

} // namespace
} // namespace selka
