/*
 * Exercises a mutex that owns its value and hands it out through a guard, with a refused lock
 * reported in the result. An exception that unwinds through a holder poisons the mutex, since the
 * value may be half changed, and later locks are refused.
 */
#include "platform/poisonable_mutex.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace selka {
namespace {

TEST(PoisonableMutex, GuardGivesTheValueAndReleasesOnScopeEnd) {
    PoisonableMutex<std::vector<int>> values(std::vector<int>{1, 1, 1});
    {
        auto guard = values.lock();
        ASSERT_TRUE(guard);
        (*guard)->push_back(2);
        // The guard is still alive here, so try_lock is turned down; the inner scope ends before
        // the next attempt.
        EXPECT_EQ(values.try_lock().error(), LockFailure::WouldBlock);
    }
    auto again = values.try_lock();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->size(), 4u);
}

TEST(PoisonableMutex, ExceptionThroughAHolderPoisonsForGood) {
    PoisonableMutex<int> counter(0);
    EXPECT_THROW(
        {
            auto guard = counter.lock();
            ASSERT_TRUE(guard);
            **guard = 1;
            throw std::runtime_error("task failed half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(counter.is_poisoned());
    EXPECT_EQ(counter.lock().error(), LockFailure::Poisoned);
    EXPECT_EQ(counter.try_lock().error(), LockFailure::Poisoned);
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingPoisonsOnlyIfItsHolderThrows) {
    PoisonableMutex<int> counter(0);
    struct Cleanup {
        PoisonableMutex<int>& mutex;
        ~Cleanup() {
            // A destructor that locks while another exception unwinds must not poison:
            // its own holder finished normally.
            auto guard = mutex.lock();
            if (guard) **guard += 1;
        }
    };
    try {
        // Declared before the throw so that its destructor locks while the exception is in flight;
        // a release that checked just for an active exception would poison here.
        Cleanup cleanup{counter};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(counter.is_poisoned());
}

TEST(PoisonableMutex, SerialisesHoldersAcrossThreads) {
    PoisonableMutex<long> total(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&total] {
            for (int i = 0; i < 1000; ++i) {
                auto guard = total.lock();
                ASSERT_TRUE(guard);
                **guard += 1;
            }
        });
    // Joining comes before the read; 4 threads times 1000 additions make 4000 if none is lost.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(**total.lock(), 4000);
}

} // namespace
} // namespace selka
