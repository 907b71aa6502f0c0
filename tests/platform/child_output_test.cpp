/*
 * Runs the readers of a child's output against real shell children: the verdict on a first line,
 * the read with a size bound, the thread bodies that send either result over a one-shot channel,
 * and the final close and wait. `ShellChild` starts a script and hands its pipe ends out by move,
 * so the reader under test owns the descriptor it reads. Whatever child a test has not waited for
 * is killed and reaped when its `ShellChild` goes out of scope.
 */
#include "platform/child_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "support/processes.hpp"

// POSIX leaves this declaration to the program. It is passed to `posix_spawn` so that the scripts
// inherit the environment, including the `PATH` by which they find `head`.
extern char** environ;

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::make_pipe;
using test::Pipe;

// The line feed is part of the comparison, which is why "READY" alone and "READY\r\n" are both
// refused.
constexpr std::string_view kReadyLine = "READY\n";
// 2 MiB plus one byte, so a result of this size means that the child wrote more than 2 MiB.
constexpr std::size_t kRecordsOutputBound = 2'097'153;

// A real child, `/bin/sh -c script`, with its standard output (and optionally its
// standard input) on pipes. Killed and reaped at the end of the test unless reaped
// before.
class ShellChild {
public:
    explicit ShellChild(const std::string& script, bool with_stdin = false) {
        Pipe out = make_pipe();
        std::optional<Pipe> in;
        if (with_stdin) in = make_pipe();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
        if (in) posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
        // The child gets the default SIGPIPE action even if this process ignores it, so
        // that a writer whose reader went away ends as it would in the field.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // The set of signals takes effect only together with the flag set on the next line.
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        // `posix_spawn` returns the error number instead of setting `errno`, so `status` goes
        // straight into the exception. The attributes and actions are destroyed before the check,
        // which covers the failing path as well.
        int status =
            ::posix_spawn(&pid_, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) throw std::system_error(status, std::generic_category(), "posix_spawn");
        // Only the test's own ends are kept. The child's ends stay in the local pipes and close on
        // return; a write end left open here would keep a reader from ever seeing the end of the
        // output.
        output_ = std::move(out.read);
        if (in) input_ = std::move(in->write);
    }
    ~ShellChild() {
        // A child already waited for has `pid_` at -1, and `kill` with -1 would signal every
        // process this user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait_status();
    }
    // A copy would kill and reap the same process a second time.
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    UniqueFd take_output() { return std::move(output_); }
    UniqueFd take_input() { return std::move(input_); }
    pid_t pid() const { return pid_; }

    // Blocks until the child ends; its wait status.
    int wait_status() {
        int status = 0;
        // A signal can interrupt the wait without the child having ended, so `EINTR` just tries
        // again.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may be given to another process, so it is forgotten before the
        // destructor could signal it.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    UniqueFd output_;
    UniqueFd input_;
};

TEST(ReadReadyLine, VerdictDependsOnTheExactFirstLine) {
    struct Case {
        const char* name;
        const char* script;
        bool ready;
    };
    // The doubled backslash reaches the shell as `\n`, and its `printf` makes the line feed. The
    // last row may arrive in several short reads, which the reader has to join before it judges.
    const Case cases[] = {
        {"the ready line", "printf 'READY\\n'", true},
        {"the ready line and more", "printf 'READY\\nand then some'", true},
        {"carriage return before the line feed", "printf 'READY\\r\\n'", false},
        {"nothing at all", "exit 0", false},
        {"output ends before the line feed", "printf 'READY'", false},
        {"another line", "printf 'NOT READY\\n'", false},
        {"lower case", "printf 'ready\\n'", false},
        {"an empty first line", "printf '\\nREADY\\n'", false},
        {"written a byte at a time", "for c in R E A D Y; do printf $c; sleep 0; done; printf '\\n'", true},
    };
    for (const auto& c : cases) {
        ShellChild child(c.script);
        EXPECT_EQ(read_ready_line(child.take_output(), kReadyLine), c.ready) << c.name;
    }
}

TEST(ReadReadyLine, EndlessOutputWithoutALineFeedIsRefusedAndTheChildSeesItsPipeClosed) {
    ShellChild child("while printf READY; do :; done");
    EXPECT_FALSE(read_ready_line(child.take_output(), kReadyLine));
    // The reader closed its end, so the endless writer ends by a broken pipe instead
    // of blocking for ever.
    int status = child.wait_status();
    // Either ending counts: the shell is killed by SIGPIPE, or it reports the failed write with a
    // non-zero exit status.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
}

TEST(ReadOutputUpTo, StopsAtTheBound) {
    struct Case {
        const char* name;
        const char* script;
        std::size_t expected_size;
    };
    // The first writer offers 3145728 bytes, 1048575 beyond the bound, and gives the same size as
    // the one that stops exactly there: the size alone does not tell the two apart.
    const Case cases[] = {
        {"a 3 MiB writer", "head -c 3145728 /dev/zero", kRecordsOutputBound},
        {"exactly the bound", "head -c 2097153 /dev/zero", kRecordsOutputBound},
        {"less than the bound", "head -c 1000 /dev/zero", 1000},
        {"nothing", "exit 0", 0},
    };
    for (const auto& c : cases) {
        ShellChild child(c.script);
        auto output = read_output_up_to(child.take_output(), kRecordsOutputBound);
        ASSERT_TRUE(output) << c.name;
        EXPECT_EQ(output->size(), c.expected_size) << c.name;
        EXPECT_EQ(output->find_first_not_of('\0'), std::string::npos) << c.name;
    }
}

TEST(ReadOutputUpTo, KeepsTheBytesAsWritten) {
    // The final line feed must survive, as the reader neither trims nor parses.
    ShellChild child("printf '{\"conversations\": []}\\n'");
    EXPECT_EQ(read_output_up_to(child.take_output(), kRecordsOutputBound).value(),
              "{\"conversations\": []}\n");
}

TEST(ReadOutputUpTo, AFailedReadGivesTheErrorAlone) {
    // A directory opens for reading but `read` on it fails with `EISDIR`, which gives a real read
    // error without a faulty device.
    UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    auto output = read_output_up_to(std::move(directory), kRecordsOutputBound);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().error_number, EISDIR);
    EXPECT_EQ(output.error().message(), "Is a directory (os error 21)");
}

TEST(ReaderThreads, TheRecordsReaderSendsTheBoundedOutput) {
    ShellChild child("head -c 3145728 /dev/zero");
    auto [sender, receiver] = make_one_shot<BoundedOutput>();
    // The thread takes ownership of both the descriptor and the sender. `mutable` is needed
    // because the body moves them on out of its captures.
    auto reader = start_thread({}, [output = child.take_output(), sender = std::move(sender)]() mutable {
        send_output_up_to(std::move(output), kRecordsOutputBound, std::move(sender));
    });
    ASSERT_TRUE(reader);
    // The thread is not joined here; the receive below is what waits for its work, for at most 60
    // seconds.
    std::move(*reader).release();
    auto message = receiver.receive_for(60s);
    // Two layers are checked in turn: first that a message arrived in time, then that the read it
    // reports succeeded.
    ASSERT_TRUE(message);
    ASSERT_TRUE(*message);
    EXPECT_EQ((*message)->size(), kRecordsOutputBound);
}

TEST(ReaderThreads, AVerdictAfterTheStarterStoppedWaitingIsDroppedQuietly) {
    // The child says READY only when the test lets it, after the starter has given up.
    ShellChild child("read go; printf 'READY\\n'", /*with_stdin=*/true);
    // The script blocks in `read go` until a line is written here, so the test decides when the
    // verdict can exist.
    UniqueFd go = child.take_input();
    auto [sender, receiver] = make_one_shot<bool>();
    auto reader = start_thread({}, [output = child.take_output(), sender = std::move(sender)]() mutable {
        send_ready_verdict(std::move(output), kReadyLine, std::move(sender));
    });
    ASSERT_TRUE(reader);
    // With a deadline of now the wait gives up at once, and no verdict can have been sent, since
    // the child still waits for its line.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()).error(), ReceiveFailure::TimedOut);
    { auto stopped_waiting = std::move(receiver); }
    // Written only after the receiver is gone, so the reader's send is sure to meet an abandoned
    // channel.
    ASSERT_EQ(::write(go.get(), "go\n", 3), 3);
    // The reader ends normally although nobody takes its verdict.
    EXPECT_TRUE(std::move(*reader).join());
}

TEST(ReaderThreads, TheApprovalReaderSendsItsVerdict) {
    ShellChild child("printf 'READY\\n'");
    auto [sender, receiver] = make_one_shot<bool>();
    auto reader = start_thread({}, [output = child.take_output(), sender = std::move(sender)]() mutable {
        send_ready_verdict(std::move(output), kReadyLine, std::move(sender));
    });
    ASSERT_TRUE(reader);
    std::move(*reader).release();
    // The 30 seconds are only an upper limit; if they pass, `value()` throws and the test fails
    // rather than hangs.
    EXPECT_EQ(receiver.receive_for(30s).value(), true);
}

TEST(WaitChildAndClose, ClosesStandardInputWaitsAndReaps) {
    // cat ends only when its standard input ends.
    SpawnOptions options;
    options.program = "/bin/sh";
    options.argv = {"sh", "-c", "cat >/dev/null"};
    // The write end of this pipe is held by the `ChildProcess`. Waiting before closing it would
    // block for ever, as `cat` would still expect input.
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    ChildProcess child = ChildProcess::spawn(options).value();
    // Noted before the move below gives the child away.
    const pid_t pid = child.pid();
    wait_child_and_close(std::move(child));
    // Already reaped: nothing is left to wait for.
    int status = 0;
    // With `WNOHANG` a running child would give 0 and an unreaped one its pid. Only -1 with
    // `ECHILD` shows that it was reaped, and the call cannot hang.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
} // namespace selka
