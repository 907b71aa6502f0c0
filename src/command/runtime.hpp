#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/unique_function.hpp"

namespace selka {

// The async runtime of the commands: a fixed pool of workers that run command bodies,
// which only gather what they need and decide, and a larger, elastic pool for the
// blocking work those bodies hand off (files, locks, processes, the network), so that
// slow work never holds up the next command's body.
//
// A task that throws has failed: the exception ends at the pool's boundary and the
// thread goes on with the next task. Tasks are never cancelled; when the runtime stops,
// tasks still queued are released without running, and running ones finish on their
// threads.

// The answer of a command whose task failed, where its owner names no text of its own.
inline constexpr std::string_view kFailedTaskDescription =
    "The command's work failed before it could answer.";

namespace detail {
class TaskPool;
}

class AsyncRuntime {
public:
    struct Options {
        std::size_t workers = 2;
        std::size_t blocking_threads_max = 64;
        // An idle blocking thread ends after this long; the pool grows again on demand.
        std::chrono::milliseconds blocking_keep_alive{10'000};
    };

    // One worker per processor (at least 2, at most 16) and up to 64 blocking threads.
    static Options default_options();

    explicit AsyncRuntime(Options options = default_options());
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;
    ~AsyncRuntime();

    // From any thread, also from a task of either pool.
    void spawn(UniqueFunction<void()> task) const;
    void spawn_blocking(UniqueFunction<void()> work) const;

private:
    std::shared_ptr<detail::TaskPool> workers_;
    std::shared_ptr<detail::TaskPool> blocking_;
};

// The process's runtime, started on first use; its threads end with the process.
AsyncRuntime& async_runtime();

} // namespace selka
