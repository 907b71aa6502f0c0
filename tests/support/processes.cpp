#include "support/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace selka::test {
namespace {

// Between two looks at the condition: often enough to see it soon after it holds.
constexpr std::chrono::milliseconds kPollInterval{5};

// The line of a process's stat file, or nothing once the process is gone: one that ends
// between the open and the read fails the read (ESRCH), which the stream reports by
// throwing.
std::string proc_stat_line(const std::filesystem::path& path) {
    try {
        std::ifstream stat(path);
        std::string line;
        if (!stat || !std::getline(stat, line)) return {};
        return line;
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// What this file needs of a process's stat line: "pid (command) state ppid ...", where
// the command may hold spaces and parentheses.
struct ProcStat {
    std::string command;
    char state = 0;
    long parent = 0;
};

// Nothing once the process is gone or its line does not read as above.
std::optional<ProcStat> read_proc_stat(const std::filesystem::path& path) {
    const std::string line = proc_stat_line(path);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcStat stat;
    stat.command = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    if (!(rest >> stat.state >> stat.parent)) return std::nullopt;
    return stat;
}

} // namespace

bool process_dead(pid_t pid) {
    const auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

std::vector<pid_t> children_named(std::string_view prefix) {
    std::vector<pid_t> found;
    const long self = static_cast<long>(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_proc_stat(entry.path() / "stat");
        if (stat && stat->parent == self && stat->command.starts_with(prefix))
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessSettleWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool loopback_listener_idle(std::uint16_t port) {
    // /proc/net/tcp: "sl local_address rem_address st …", addresses as hex "IP:PORT".
    // A connection the listener still owes work is established (accepted or not yet),
    // half-open or closed by its client only.
    constexpr std::string_view kEstablished = "01";
    constexpr std::string_view kSynReceived = "03";
    constexpr std::string_view kCloseWait = "08";
    std::ifstream table("/proc/net/tcp");
    if (!table) throw std::runtime_error("/proc/net/tcp cannot be read");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (state == kEstablished || state == kSynReceived || state == kCloseWait) return false;
    }
    return true;
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ProgramRun run_program_lines(std::vector<std::string> args,
                             std::optional<std::chrono::microseconds> kill_after) {
    Pipe pipe = make_pipe();
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args.at(0).c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("the program did not start: " + args[0]);
    pipe.write.reset();
    std::string said;
    char buffer[4096];
    // Reads what is there; false once the program closed its output (it ended).
    const auto take_output = [&] {
        for (;;) {
            const ssize_t got = ::read(pipe.read.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("reading " + args[0]);
            said.append(buffer, static_cast<std::size_t>(got));
            return got != 0;
        }
    };
    bool open = true;
    if (kill_after) {
        // Reading meanwhile, until the instant; a program that ended before it is not
        // waited for any longer (the kill could no longer change anything).
        const auto instant = std::chrono::steady_clock::now() + *kill_after;
        while (open) {
            const auto left = instant - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(nanos / 1'000'000'000),
                                static_cast<long>(nanos % 1'000'000'000)};
            pollfd readable{pipe.read.get(), POLLIN, 0};
            const int ready = ::ppoll(&readable, 1, &wait, nullptr);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) throw std::runtime_error("waiting for " + args[0]);
            if (ready > 0) open = take_output();
        }
        if (open) ::kill(pid, SIGKILL);
    }
    while (open)
        open = take_output();
    ProgramRun run;
    if (::waitpid(pid, &run.wait_status, 0) != pid) throw std::runtime_error("waitpid " + args[0]);
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    return run;
}

} // namespace selka::test
