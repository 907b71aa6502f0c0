#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/unique_fd.hpp"

namespace selka::test {

struct StandinOptions {
    std::string module;     // runs `python3 -m standins.<module>`
    std::uint16_t port = 0; // 0 lets the stand-in pick an ephemeral port
    std::vector<std::string> extra_args{};
    // Only a failure waits this long: on a machine loaded with other builds, an
    // interpreter's start has taken more than ten seconds.
    std::chrono::milliseconds startup_wait{30'000};
};

// A stand-in peer (tests/standins) running as a child process on 127.0.0.1.
//
// The child gets its own process group, dies with the test process (parent-death
// signal, and end of file on its stdin), and is stopped on destruction: SIGTERM to
// the group, a bounded wait, then SIGKILL, and always reaped. The parent-death signal
// follows the thread that forked, so start a stand-in on a thread that outlives it
// (the test body or its fixture), never on a short-lived worker.
class StandinProcess {
public:
    // Starts the stand-in and waits for its "PORT <n>" line. The error says why it
    // could not start, including how the child ended if it did.
    static tl::expected<StandinProcess, std::string> start(StandinOptions options);

    ~StandinProcess();
    StandinProcess(StandinProcess&& other) noexcept;
    StandinProcess& operator=(StandinProcess&& other) noexcept;
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;                 // "http://127.0.0.1:<port>"
    std::string url(std::string_view path) const; // base_url() + path
    pid_t pid() const { return pid_; }            // kept after the child was reaped
    bool running() const { return running_; }

    // Closes the child's stdin; a stand-in started by this class then stops by itself.
    void close_stdin();

    // Waits for the child to exit by itself and reaps it. Returns its wait status, or
    // nullopt if it is still running when `wait` has passed.
    std::optional<int> wait_for_exit(std::chrono::milliseconds wait);

    // SIGTERM, a bounded wait, SIGKILL; reaps. Returns the wait status. Idempotent.
    int stop() noexcept;

private:
    StandinProcess(pid_t pid, UniqueFd stdin_pipe);

    void reap_after_exit() noexcept;

    pid_t pid_ = -1;
    bool running_ = false;
    int wait_status_ = 0;
    UniqueFd stdin_;
    std::uint16_t port_ = 0;
};

// "exited with status 2", "killed by signal 9": for failure messages.
std::string describe_wait_status(int wait_status);

} // namespace selka::test
