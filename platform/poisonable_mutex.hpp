#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <tl/expected.hpp>

namespace selka {

enum class LockFailure {
    Poisoned,   // a holder ended by an exception: the guarded value may be half-changed
    WouldBlock, // try_lock only: another holder has it now
};

// A mutex that owns the value it guards. When a guard is destroyed while an exception
// unwinds through its holder, the value may have been left half-changed, so the mutex
// is poisoned for good: every later lock() and try_lock() reports Poisoned instead of
// handing out the value.
template <typename T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    template <typename... Args>
    explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    tl::expected<Guard, LockFailure> lock() {
        std::unique_lock<std::mutex> held(mutex_);
        if (is_poisoned()) return tl::make_unexpected(LockFailure::Poisoned);
        return Guard(this, std::move(held));
    }

    tl::expected<Guard, LockFailure> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return tl::make_unexpected(LockFailure::WouldBlock);
        if (is_poisoned()) return tl::make_unexpected(LockFailure::Poisoned);
        return Guard(this, std::move(held));
    }

    // For the few holders that must go on through a poisoned mutex (a last move of a
    // record that nothing else could make): the value as it was left.
    Guard lock_even_if_poisoned() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

} // namespace selka
