#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

namespace selka {

// Why no message came.
enum class ReceiveFailure {
    Closed,   // the sending end went without a message (its thread ended or aborted)
    TimedOut, // the deadline passed while the sender still held its end
};

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> message;
    bool sender_gone = false;
    bool receiver_gone = false;
};

} // namespace detail

// The sending end of a one-shot channel: carries at most one message from a worker
// thread to its starter. Sending to a receiver that has gone is not an error; the
// message is dropped at once, so a late result (the bytes a reader gathered) is freed
// by the thread that made it.
template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // Uses the sender up: a second message has nowhere to go.
    void send(T message) && {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone)
                dropped.emplace(std::move(message));
            else
                state_->message.emplace(std::move(message));
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    void close() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving end, held by the starter, which waits only up to a deadline of its own.
template <typename T>
class OneShotReceiver {
public:
    using Clock = std::chrono::steady_clock;

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { close(); }

    // The message, once; Closed when the sender went without one (or the message was
    // already taken); TimedOut when the deadline passed first.
    tl::expected<T, ReceiveFailure> receive_until(Clock::time_point deadline) {
        if (!state_) return tl::make_unexpected(ReceiveFailure::Closed);
        std::unique_lock lock(state_->mutex);
        bool settled = state_->changed.wait_until(lock, deadline, [this] { return state_->sender_gone; });
        if (state_->message) {
            T message = std::move(*state_->message);
            state_->message.reset();
            return message;
        }
        return tl::make_unexpected(settled ? ReceiveFailure::Closed : ReceiveFailure::TimedOut);
    }

    tl::expected<T, ReceiveFailure> receive_for(Clock::duration wait) {
        return receive_until(Clock::now() + wait);
    }

private:
    void close() noexcept {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped = std::move(state_->message);
            state_->message.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
struct OneShotChannel {
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
};

template <typename T>
OneShotChannel<T> make_one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace selka
