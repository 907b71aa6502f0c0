#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

namespace selka {

// One-off threads: started for one job, ended with it, outside every pool. The stack
// size is a reservation of address space; pages are committed only when touched.
inline constexpr std::size_t kDefaultThreadStackBytes = 2 * 1024 * 1024;

// Linux keeps at most 15 bytes of a thread's name (16 with the terminating NUL).
inline constexpr std::size_t kThreadNameMaxBytes = 15;

struct ThreadOptions {
    // Empty: the thread keeps the name it inherits from its starter.
    std::string name{};
    std::size_t stack_bytes = kDefaultThreadStackBytes;
};

// The operating system refused to create the thread.
struct ThreadStartError {
    int error_number = 0;
    std::string message() const; // "Resource temporarily unavailable (os error 11)"
};

// The body ended by an exception instead of returning: the task failed. Nothing of the
// exception reaches the starter but this mark.
struct TaskAborted {};

// The name the operating system is given for `name`: unchanged when it fits in 15
// bytes; otherwise its head, "~" and its tail, cut at UTF-8 character boundaries, so
// that both the area prefix and a distinguishing suffix (a number, a role) stay
// visible in `top -H` and in debuggers.
std::string os_thread_name(std::string_view name);

namespace detail {

// What the new thread runs. Owned by the thread from the moment it starts; destroying
// it releases everything the body captured.
class ThreadLaunch {
public:
    virtual ~ThreadLaunch() = default;
    virtual void run() noexcept = 0;
    std::string os_name;
};

// Creates the thread and hands `launch` to it. On refusal `launch` comes back
// destroyed, so nothing the body owns outlives the failed start.
tl::expected<pthread_t, ThreadStartError> launch_thread(std::unique_ptr<ThreadLaunch> launch,
                                                        std::size_t stack_bytes);

int join_thread(pthread_t thread) noexcept;
void detach_thread(pthread_t thread) noexcept;

// Only start_thread makes handles of running threads.
struct Started {};

template <typename R>
using SlotValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Written once by the thread, read once by a joining starter; the join orders the two.
// After a release the thread alone holds it, and it goes with the thread.
template <typename R>
struct ResultSlot {
    std::optional<SlotValue<R>> value; // empty after the thread ended: the body aborted
};

template <typename R, typename Body>
class BodyLaunch final : public ThreadLaunch {
public:
    BodyLaunch(Body body, std::shared_ptr<ResultSlot<R>> slot)
        : body_(std::move(body)), slot_(std::move(slot)) {}

    // The task boundary: an exception that escapes the body ends this thread only, and
    // the starter sees the abort mark instead of a value.
    void run() noexcept override {
        try {
            if constexpr (std::is_void_v<R>) {
                body_();
                slot_->value.emplace();
            } else {
                slot_->value.emplace(body_());
            }
        } catch (...) {
            slot_->value.reset();
        }
    }

private:
    Body body_;
    std::shared_ptr<ResultSlot<R>> slot_;
};

} // namespace detail

// The starter's handle of a one-off thread. Exactly one of join() or release() ends
// it; a handle dropped without either releases the thread, which runs on to its end.
template <typename R>
class OneOffThread {
public:
    OneOffThread(OneOffThread&& other) noexcept
        : thread_(other.thread_), slot_(std::move(other.slot_)), owned_(std::exchange(other.owned_, false)) {}
    OneOffThread& operator=(OneOffThread&& other) noexcept {
        if (this != &other) {
            release_if_owned();
            thread_ = other.thread_;
            slot_ = std::move(other.slot_);
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    OneOffThread(const OneOffThread&) = delete;
    OneOffThread& operator=(const OneOffThread&) = delete;
    ~OneOffThread() { release_if_owned(); }

    // Waits for the thread's end without a time limit; the body's value, or the abort
    // mark when the body threw. A handle that no longer holds its thread (moved from,
    // joined or released) answers the abort mark at once.
    tl::expected<R, TaskAborted> join() && {
        if (!std::exchange(owned_, false)) return tl::make_unexpected(TaskAborted{});
        detail::join_thread(thread_);
        if (!slot_->value) return tl::make_unexpected(TaskAborted{});
        if constexpr (std::is_void_v<R>) {
            return {};
        } else {
            return std::move(*slot_->value);
        }
    }

    // Gives the thread up at once: nobody waits for it, and its result goes when it ends.
    void release() && { release_if_owned(); }

    OneOffThread(detail::Started, pthread_t thread, std::shared_ptr<detail::ResultSlot<R>> slot)
        : thread_(thread), slot_(std::move(slot)), owned_(true) {}

private:
    void release_if_owned() noexcept {
        if (std::exchange(owned_, false)) detail::detach_thread(thread_);
        slot_.reset();
    }

    pthread_t thread_{};
    std::shared_ptr<detail::ResultSlot<R>> slot_;
    bool owned_ = false;
};

// Starts `body` on a thread of its own with the given name and stack reservation. The
// body owns what it captured; it is released on the thread when the body returns or
// aborts. Nothing runs when the operating system refuses the thread.
template <typename Body>
auto start_thread(ThreadOptions options, Body body)
    -> tl::expected<OneOffThread<std::invoke_result_t<Body&>>, ThreadStartError> {
    using R = std::invoke_result_t<Body&>;
    auto slot = std::make_shared<detail::ResultSlot<R>>();
    auto launch = std::make_unique<detail::BodyLaunch<R, Body>>(std::move(body), slot);
    if (!options.name.empty()) launch->os_name = os_thread_name(options.name);
    auto thread = detail::launch_thread(std::move(launch), options.stack_bytes);
    if (!thread) return tl::make_unexpected(thread.error());
    return OneOffThread<R>(detail::Started{}, *thread, std::move(slot));
}

[[noreturn]] void throw_thread_start_failure(const ThreadStartError& error);

// For starters whose refused start is a failed task: throws std::runtime_error with
// "failed to spawn thread: " and the operating system's error.
template <typename R>
OneOffThread<R> started_or_throw(tl::expected<OneOffThread<R>, ThreadStartError> started) {
    if (!started) throw_thread_start_failure(started.error());
    return std::move(*started);
}

} // namespace selka
