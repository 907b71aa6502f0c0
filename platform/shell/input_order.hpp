#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

// The order of the owner's input to a page. The engine hands key events to the page one
// at a time, each after the page has taken the one before, and pointer events the same
// way, but through a queue of their own: while the page lags, a press would overtake keys
// typed before it, and a key the press or release made before it. So the window counts
// the keys and the button presses and releases it hands to the page, the page reports
// each one it takes, and while keys are on their way every pointer event, and while
// presses are, every key, waits here in the order it was made, with every input event
// after it. Nothing waits while nothing is outstanding, so at rest input goes through
// untouched.
//
// This is the rule alone, free of the toolkit: `Event` is whatever the window keeps of an
// event (an owned copy of it), and the caller delivers what `next` gives.
namespace selka::shell {

enum class InputKind {
    Key,     // a key press or release
    Pointer, // presses, releases, motion, scrolls, crossings, touches
    Other,   // everything that is not the owner's input: never held
};

// A page that has taken none of the outstanding keys for this long is taken to have
// stopped answering (or never to report a key it was handed): the keys count as taken
// and what waits goes on. A lagging page takes its keys one by one, each within this.
inline constexpr std::chrono::milliseconds kInputStallBound{5000};
// At most this many events wait; one more and they all go on, in order.
inline constexpr std::size_t kHeldInputBound = 65'536;

// The events of one of the engine's queues that the window handed to the page, and how
// many of them the page has taken.
class HandedInput {
public:
    using Clock = std::chrono::steady_clock;

    void handed(Clock::time_point now) {
        if (handed_ == taken_) progress_at_ = now;
        ++handed_;
    }

    // The page never takes more than it was handed: a report beyond that (an event the
    // page saw that the window did not hand it) gives no credit for events still to come.
    void taken(std::uint64_t count, Clock::time_point now) {
        taken_ = std::min(handed_, taken_ + count);
        progress_at_ = now;
    }

    // Whether some are still on their way. A page that has taken none for `stall` is
    // taken to have stopped answering (or never to report what it was handed): they
    // count as taken.
    bool out(Clock::time_point now, std::chrono::milliseconds stall) {
        if (handed_ == taken_) return false;
        if (now - progress_at_ < stall) return true;
        give_up();
        return false;
    }

    std::optional<Clock::time_point> deadline(std::chrono::milliseconds stall) const {
        if (handed_ == taken_) return std::nullopt;
        return progress_at_ + stall;
    }

    void give_up() { taken_ = handed_; }
    void reset() { handed_ = taken_ = 0; }

private:
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    Clock::time_point progress_at_{};
};

template <typename Event>
class InputOrder {
public:
    using Clock = std::chrono::steady_clock;

    explicit InputOrder(std::chrono::milliseconds stall = kInputStallBound,
                        std::size_t bound = kHeldInputBound)
        : stall_(stall), bound_(bound) {}

    // Whether an input event of this kind, arriving from the display now, must wait: it
    // goes to the page at once only when nothing waits before it and its queue's turn
    // has come. Asked first, so that an event that goes at once is never copied.
    bool must_hold(InputKind kind, Clock::time_point now) {
        if (kind == InputKind::Other) return false;
        return !held_.empty() || must_wait(kind, now);
    }

    // Keeps an event that must wait, behind those that wait already.
    void hold(InputKind kind, Event event) {
        held_.emplace_back(kind, std::move(event));
        if (held_.size() > bound_) give_up();
    }

    // The window handed the page a key, or a button press or release.
    void key_handed(Clock::time_point now) { keys_.handed(now); }
    void press_handed(Clock::time_point now) { presses_.handed(now); }

    // The page reports that it has taken `count` keys, or presses and releases.
    void keys_taken(std::uint64_t count, Clock::time_point now) { keys_.taken(count, now); }
    void presses_taken(std::uint64_t count, Clock::time_point now) { presses_.taken(count, now); }

    // The next held event that may go now, in the order they came. The caller delivers
    // each event (and so hands it to the page) before it asks for the next.
    std::optional<Event> next(Clock::time_point now) {
        if (held_.empty() || must_wait(held_.front().first, now)) return std::nullopt;
        Event event = std::move(held_.front().second);
        held_.pop_front();
        return event;
    }

    // When the wait for the page runs out, while something waits for it.
    std::optional<Clock::time_point> deadline() const {
        if (held_.empty()) return std::nullopt;
        auto keys = keys_.deadline(stall_);
        auto presses = presses_.deadline(stall_);
        if (keys && presses) return std::min(*keys, *presses);
        return keys ? keys : presses;
    }

    // A new document (or a new web process) took the page's place: the old one will
    // report nothing more, and nothing handed to it is outstanding.
    void reset() {
        keys_.reset();
        presses_.reset();
    }

    std::size_t held() const { return held_.size(); }

private:
    // A pointer event waits for the keys before it, a key for the presses and releases
    // before it: each of the engine's queues keeps its own order.
    bool must_wait(InputKind kind, Clock::time_point now) {
        if (kind == InputKind::Pointer) return keys_.out(now, stall_);
        if (kind == InputKind::Key) return presses_.out(now, stall_);
        return false;
    }

    void give_up() {
        keys_.give_up();
        presses_.give_up();
    }

    std::chrono::milliseconds stall_;
    std::size_t bound_;
    std::deque<std::pair<InputKind, Event>> held_;
    HandedInput keys_;
    HandedInput presses_;
};

} // namespace selka::shell
