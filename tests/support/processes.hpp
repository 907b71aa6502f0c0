#pragma once

// Watching processes that tests start: whether one has ended, and waiting for a
// condition by polling, never by sleeping a fixed time; and the pipes tests hand them.

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "platform/unique_fd.hpp"

namespace selka::test {

// How long poll_until waits before giving up: long enough for a loaded machine, short
// enough that a process that never ends fails the test instead of hanging it.
inline constexpr std::chrono::seconds kProcessSettleWait{30};

// True once the process is gone or ended and not yet reaped by whoever reaps it (a
// zombie), as /proc shows it to this process.
bool process_dead(pid_t pid);

// Polls `done` until it holds (true) or kProcessSettleWait passes (false).
bool poll_until(const std::function<bool()>& done);

// A close-on-exec pipe; throws when the system has none to give.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe make_pipe();

} // namespace selka::test
