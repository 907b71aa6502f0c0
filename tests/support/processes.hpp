#pragma once

// Watching processes that tests start: whether one has ended, and waiting for a
// condition by polling, never by sleeping a fixed time; and the pipes tests hand them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace selka::test {

// How long poll_until waits before giving up: long enough for a loaded machine, short
// enough that a process that never ends fails the test instead of hanging it.
inline constexpr std::chrono::seconds kProcessSettleWait{30};

// True once the process is gone or ended and not yet reaped by whoever reaps it (a
// zombie), as /proc shows it to this process.
bool process_dead(pid_t pid);

// The children of this process whose command name (the kernel's short name, at most 15
// characters) starts with `prefix`, as /proc shows them now, ended ones included.
std::vector<pid_t> children_named(std::string_view prefix);

// Polls `done` until it holds (true) or kProcessSettleWait passes (false).
bool poll_until(const std::function<bool()>& done);

// True when the listener on 127.0.0.1:`port` has no connection open on its side: none
// waiting in its accept queue, none being served, none its client closed and it has not
// yet finished with (as this process's network namespace shows them). Once a client
// process is dead, this holds only after the listener handled all that client wrote.
bool loopback_listener_idle(std::uint16_t port);

// A close-on-exec pipe; throws when the system has none to give.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe make_pipe();

// A program run to its end: how it ended and the lines it wrote on standard output.
struct ProgramRun {
    int wait_status = 0;
    std::vector<std::string> lines;
};

// Runs `args` (the program first, with this process's environment) with its standard
// output on a pipe; with `kill_after`, SIGKILLs it that long after its start (the instant
// of a kill, not a wait) unless it ended before. Reads what it wrote until it is gone,
// then reaps it.
ProgramRun run_program_lines(std::vector<std::string> args,
                             std::optional<std::chrono::microseconds> kill_after = std::nullopt);

} // namespace selka::test
