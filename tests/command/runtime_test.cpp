// The async runtime's pools: bodies on the workers, blocking work on a pool that grows
// past them, failed tasks that end alone, and tasks that can no longer run.
#include "command/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/dispatch_fixture.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

// Holds the threads that arrive until released; the test waits for them to have left
// before the latch goes.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t departed = 0;
    bool released = false;

    ~Latch() {
        release();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return departed == arrived; });
    }

    void arrive_and_wait() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, test::kAnswerDeadline, [&] { return released; });
        ++departed;
        changed.notify_all();
    }
    bool wait_for_arrivals(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test::kAnswerDeadline, [&] { return arrived >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(AsyncRuntime, BlockingWorkRunsSideBySideBeyondTheWorkerCount) {
    AsyncRuntime runtime({2, 16, std::chrono::milliseconds(10'000)});
    Latch latch;
    // Ten blocking jobs can only all arrive if ten threads hold them at once.
    constexpr std::size_t kJobs = 10;
    for (std::size_t i = 0; i < kJobs; ++i)
        runtime.spawn_blocking([&latch] { latch.arrive_and_wait(); });
    EXPECT_TRUE(latch.wait_for_arrivals(kJobs));
    // Meanwhile the workers still take bodies.
    auto [sender, receiver] = make_one_shot<int>();
    runtime.spawn([sender = std::move(sender)]() mutable { std::move(sender).send(7); });
    EXPECT_EQ(receiver.receive_for(test::kAnswerDeadline).value_or(0), 7);
    latch.release();
}

TEST(AsyncRuntime, ATaskThatThrowsEndsAloneAndThePoolGoesOn) {
    AsyncRuntime runtime({1, 1, std::chrono::milliseconds(10'000)});
    runtime.spawn([] { throw std::runtime_error("failed task"); });
    runtime.spawn_blocking([] { throw std::logic_error("failed work"); });
    auto [body_sender, body_receiver] = make_one_shot<int>();
    auto [work_sender, work_receiver] = make_one_shot<int>();
    runtime.spawn([sender = std::move(body_sender)]() mutable { std::move(sender).send(1); });
    runtime.spawn_blocking([sender = std::move(work_sender)]() mutable { std::move(sender).send(2); });
    EXPECT_EQ(body_receiver.receive_for(test::kAnswerDeadline).value_or(0), 1);
    EXPECT_EQ(work_receiver.receive_for(test::kAnswerDeadline).value_or(0), 2);
}

// Counts its own release; moves leave nothing to count.
struct ReleaseMark {
    explicit ReleaseMark(std::shared_ptr<std::atomic<int>> counter) : released(std::move(counter)) {}
    ReleaseMark(ReleaseMark&& other) noexcept : released(std::move(other.released)) {}
    ReleaseMark(const ReleaseMark&) = delete;
    ReleaseMark& operator=(const ReleaseMark&) = delete;
    ReleaseMark& operator=(ReleaseMark&&) = delete;
    ~ReleaseMark() {
        if (released) ++*released;
    }
    std::shared_ptr<std::atomic<int>> released;
};

TEST(AsyncRuntime, TasksStillQueuedWhenTheRuntimeStopsAreReleasedWithoutRunning) {
    auto released = std::make_shared<std::atomic<int>>(0);
    auto ran = std::make_shared<std::atomic<int>>(0);
    Latch latch;
    {
        AsyncRuntime runtime({1, 1, std::chrono::milliseconds(10'000)});
        runtime.spawn_blocking([&latch] { latch.arrive_and_wait(); });
        ASSERT_TRUE(latch.wait_for_arrivals(1));
        // The only blocking thread is held, so this one waits in the queue.
        runtime.spawn_blocking([mark = ReleaseMark(released), ran] { ++*ran; });
        EXPECT_EQ(released->load(), 0);
    }
    EXPECT_EQ(released->load(), 1);
    EXPECT_EQ(ran->load(), 0);
    // The running job was not cut short; it ends on its thread.
    latch.release();
}

} // namespace
} // namespace selka
