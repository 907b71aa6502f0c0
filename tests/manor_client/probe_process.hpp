#pragma once

// Runs tests/manor_client/sealed_store_probe as a separate process with the test's
// current environment (so it sees the same HOME, XDG folders and session bus).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "selka_tree_paths.hpp"

extern char** environ;

namespace selka::test {

struct ProbeRun {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
    // For failure messages.
    std::string describe() const {
        std::string how = WIFEXITED(wait_status) ? "exit " + std::to_string(WEXITSTATUS(wait_status))
                                                 : "signal " + std::to_string(WTERMSIG(wait_status));
        return how + ", stdout [" + out + "], stderr [" + err + "]";
    }
};

namespace detail {

[[noreturn]] inline void probe_fail(int error_number, const std::string& what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

inline std::pair<UniqueFd, UniqueFd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) probe_fail(errno, "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started probe and the parent's ends of its three pipes.
struct StartedProbe {
    pid_t pid = -1;
    UniqueFd stdin_write;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

inline StartedProbe start_probe(const std::vector<std::string>& args) {
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    std::vector<std::string> argv_text{SELKA_SEALED_STORE_PROBE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) probe_fail(spawned, "posix_spawn " + argv_text[0]);
    return {pid, std::move(in_write), std::move(out_read), std::move(err_read)};
}

// Reads both pipes to their end (poll, so a full pipe cannot stall the child) and reaps.
inline ProbeRun finish_probe(StartedProbe probe) {
    ProbeRun run;
    probe.stdin_write.reset();
    struct Stream {
        UniqueFd* fd;
        std::string* text;
    };
    std::vector<Stream> open{{&probe.stdout_read, &run.out}, {&probe.stderr_read, &run.err}};
    while (!open.empty()) {
        std::vector<pollfd> fds;
        for (const auto& stream : open)
            fds.push_back({stream.fd->get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            probe_fail(errno, "poll");
        }
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            open[i].text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    while (::waitpid(probe.pid, &run.wait_status, 0) < 0) {
        if (errno != EINTR) probe_fail(errno, "waitpid");
    }
    return run;
}

} // namespace detail

// Runs the probe to its end.
inline ProbeRun run_probe(const std::vector<std::string>& args) {
    return detail::finish_probe(detail::start_probe(args));
}

// A lock file held by another process: the probe takes it, says so, and keeps it until
// released (its standard input closed) or this value goes.
class ProbeLockHolder {
public:
    ProbeLockHolder(const std::filesystem::path& dir, std::string_view name)
        : probe_(detail::start_probe({"hold-lock", dir.string(), std::string(name)})) {
        // Blocks until the probe holds the lock or has ended; no clock involved.
        std::string line;
        char c = 0;
        while (line.size() < 16) {
            ssize_t n = ::read(probe_.stdout_read.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line.push_back(c);
        }
        holding_ = line == "LOCKED";
        if (!holding_) failure_ = "no LOCKED line (got [" + line + "]): " + release().describe();
    }
    ProbeLockHolder(const ProbeLockHolder&) = delete;
    ProbeLockHolder& operator=(const ProbeLockHolder&) = delete;
    ~ProbeLockHolder() {
        if (probe_.pid > 0) release();
    }

    bool holding() const { return holding_; }
    const std::string& failure() const { return failure_; }

    // Lets the probe go and waits for it; the lock is free once this returns.
    ProbeRun release() {
        holding_ = false;
        ProbeRun run = detail::finish_probe(std::move(probe_));
        probe_.pid = -1;
        return run;
    }

private:
    detail::StartedProbe probe_;
    bool holding_ = false;
    std::string failure_;
};

} // namespace selka::test
