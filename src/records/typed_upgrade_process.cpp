// The upgrade process: started on the child-process layer with everything set up before
// its exec, and collected by polling its output pipe and its pidfd on this thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "records/typed_upgrade_windows.hpp"

namespace selka {
namespace {

// The collector reads one byte over the bound, so an overrun is seen as such.
constexpr std::size_t kOutputReadBound = kUpgradeOutputLimitBytes + 1;

tl::unexpected<std::string> refuse(std::string_view code) {
    return tl::make_unexpected(typed_error(code));
}

// Reads at most `waiting` bytes of `output` into `collected`, never past the read bound.
enum class Drained { More, Empty, Ended, Failed };

Drained read_waiting(int output, std::string& collected, std::size_t waiting) {
    const std::size_t room = kOutputReadBound - std::min(collected.size(), kOutputReadBound);
    const std::size_t wanted = std::min(waiting, room);
    if (wanted == 0) return Drained::More;
    const std::size_t before = collected.size();
    collected.resize(before + wanted);
    ssize_t got = -1;
    do {
        got = ::read(output, collected.data() + before, wanted);
    } while (got < 0 && errno == EINTR);
    collected.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) return Drained::More;
    if (got == 0) return Drained::Ended;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::Empty : Drained::Failed;
}

// The bytes waiting on the pipe, 0 when the question fails (the process is then looked at).
std::size_t bytes_waiting(int output) {
    int waiting = 0;
    if (::ioctl(output, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
}

// The exit is seen: what was written meanwhile is read under the same bound, then the
// process is judged on its exit code and its whole output.
TypedResult<Json> judge(int output, std::string& collected, const ChildExit& ended) {
    for (;;) {
        const Drained step = read_waiting(output, collected, kOutputReadBound);
        if (collected.size() > kUpgradeOutputLimitBytes) return refuse(kMetadataLimit);
        if (step == Drained::Failed) return refuse(kProcessFailed);
        if (step != Drained::More) break;
    }
    if (ended != ChildExit::exited(0)) return refuse(kComponentRefused);
    auto value = read_json(collected);
    if (!value) return refuse(kMetadataInvalid);
    return std::move(*value);
}

tl::expected<void, int> set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return tl::make_unexpected(errno);
    return {};
}

// Kills the group (also after a normal exit: whatever the process left behind goes with
// it), waits a bounded time for the process, and reaps it.
void end_group(ChildProcess& child) {
    (void)child.kill_group(SIGKILL);
    (void)await_exit_until(child, std::chrono::steady_clock::now() + kUpgradeReapWait, kUpgradePollPause);
    child.kill_and_wait();
}

} // namespace

TypedResult<std::string> quote_command_argument(std::string_view argument) {
    if (argument.find('\0') != std::string_view::npos || !is_valid_utf8(argument))
        return refuse(kChannelPathInvalid);
    // The argument vector reaches exec as it is: nothing to quote.
    return std::string(argument);
}

TypedResult<std::vector<std::string>> collect_wide_arguments(std::string_view program,
                                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> checked;
    checked.reserve(arguments.size() + 1);
    checked.push_back(TRY(quote_command_argument(program)));
    for (const std::string& argument : arguments)
        checked.push_back(TRY(quote_command_argument(argument)));
    return checked;
}

TypedResult<Json> collect_upgrade_output(int output, std::string& collected, const ChildProcess& child,
                                         std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    bool output_open = true;
    for (;;) {
        if (const std::size_t waiting = output_open ? bytes_waiting(output) : 0; waiting > 0) {
            const Drained step = read_waiting(output, collected, waiting);
            if (step == Drained::Failed) return refuse(kProcessFailed);
            if (collected.size() > kUpgradeOutputLimitBytes) return refuse(kMetadataLimit);
            if (step == Drained::Ended) output_open = false;
            continue;
        }
        auto ended = child.peek_exit();
        if (!ended) return refuse(kProcessFailed);
        if (*ended) return judge(output, collected, **ended);
        const auto now = Clock::now();
        if (now >= deadline) return refuse(kTimeout);
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(kUpgradePollPause, deadline - now));
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        if (child.pidfd() >= 0) watched[count++] = pollfd{child.pidfd(), POLLIN, 0};
        const nfds_t output_slot = count;
        if (output_open) watched[count++] = pollfd{output, POLLIN, 0};
        if (::poll(watched.data(), count, static_cast<int>(pause.count())) < 0 && errno != EINTR)
            return refuse(kProcessFailed);
        // A hung-up pipe with nothing in it stays readable: it is left out from now on, so
        // a process that closed its output while it works costs only the pause.
        if (output_open && (watched[output_slot].revents & (POLLHUP | POLLERR)) != 0 &&
            bytes_waiting(output) == 0)
            output_open = false;
    }
}

TypedResult<Json> launch_upgrade_process(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& working_directory,
                                         const UpgradeProcessOptions& options) {
    SpawnOptions spawn;
    spawn.program = program;
    spawn.argv = TRY(collect_wide_arguments(program, arguments));
    TRY(quote_command_argument(working_directory));
    spawn.environment = std::vector<std::string>(kUpgradeEnvironment.begin(), kUpgradeEnvironment.end());
    spawn.standard_input = ChildStdio::null();
    spawn.standard_output = ChildStdio::pipe();
    spawn.standard_error = ChildStdio::null();
    spawn.working_directory = working_directory;
    // The runner's thread waits here until the child is gone, so a death signal tied to
    // this thread covers the death of the application.
    spawn.die_with_starter = true;
    spawn.one_process = options.one_process;
    auto started = ChildProcess::spawn(spawn);
    if (!started)
        return refuse(started.error().error_number == ENOTSUP ? kProcessContainmentFailed : kProcessFailed);
    ChildProcess& child = *started;
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    UniqueFd output = child.take_stdout();
    if (!output || !set_non_blocking(output.get())) {
        end_group(child);
        return refuse(kProcessFailed);
    }
    std::string collected;
    collected.reserve(kOutputReadBound);
    auto result = collect_upgrade_output(output.get(), collected, child, deadline);
    end_group(child);
    return result;
}

} // namespace selka
