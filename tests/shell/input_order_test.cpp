// The input order's rule without a window: what goes at once, what waits behind keys the
// page has not taken, and in which order it goes.
#include "platform/shell/input_order.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selka::shell {
namespace {

using namespace std::chrono_literals;
using Order = InputOrder<std::string>;
using Clock = Order::Clock;

// Drives an order as the window does: an event that goes is delivered, and a delivered
// key ("k-…"), press or release ("p-press…", "p-release…") is handed to the page.
struct Window {
    Order order{5s, 8};
    Clock::time_point now{};
    std::vector<std::string> delivered;

    void deliver(const std::string& event) {
        delivered.push_back(event);
        if (event.front() == 'k') order.key_handed(now);
        if (event.starts_with("p-press") || event.starts_with("p-release")) order.press_handed(now);
    }
    void arrive(const std::string& event) {
        const InputKind kind = event.front() == 'k'   ? InputKind::Key
                               : event.front() == 'o' ? InputKind::Other
                                                      : InputKind::Pointer;
        if (order.must_hold(kind, now))
            order.hold(kind, event);
        else
            deliver(event);
    }
    void drain() {
        while (auto event = order.next(now))
            deliver(*event);
    }
    void taken(std::uint64_t count) {
        order.keys_taken(count, now);
        drain();
    }
    void presses_taken(std::uint64_t count) {
        order.presses_taken(count, now);
        drain();
    }
};

TEST(InputOrder, NothingWaitsWhileNoKeyIsOutstanding) {
    Window window;
    for (const char* event : {"p-move", "p-press", "p-release", "o-focus", "p-scroll"})
        window.arrive(event);
    EXPECT_EQ(window.delivered,
              (std::vector<std::string>{"p-move", "p-press", "p-release", "o-focus", "p-scroll"}));
    EXPECT_EQ(window.order.held(), 0u);
    EXPECT_FALSE(window.order.deadline());

    // Keys go at once too once the page has taken the press and release, and once it has
    // taken the keys a press does again.
    window.presses_taken(2);
    window.arrive("k-a");
    window.arrive("k-b");
    window.taken(2);
    window.arrive("p-press");
    EXPECT_EQ(window.delivered.back(), "p-press");
    EXPECT_EQ(window.order.held(), 0u);
}

TEST(InputOrder, APressWaitsForTheKeysBeforeItAndWhatFollowsWaitsBehindIt) {
    Window window;
    for (const char* event : {"k-a", "k-b", "p-press", "k-c", "p-release", "o-expose", "k-d"})
        window.arrive(event);
    // The keys typed before the press went to the page; the press and everything of the
    // owner's after it wait; what is not input goes on.
    EXPECT_EQ(window.delivered, (std::vector<std::string>{"k-a", "k-b", "o-expose"}));
    EXPECT_EQ(window.order.held(), 4u);

    window.taken(1);
    EXPECT_EQ(window.order.held(), 4u) << "one key is still on its way";
    window.taken(1);
    // The press goes; the key after it waits until the page has taken the press.
    EXPECT_EQ(window.delivered, (std::vector<std::string>{"k-a", "k-b", "o-expose", "p-press"}));
    window.presses_taken(1);
    EXPECT_EQ(window.delivered, (std::vector<std::string>{"k-a", "k-b", "o-expose", "p-press", "k-c"}));
    // The release waits for that key, and the last key for the release.
    window.taken(1);
    EXPECT_EQ(window.delivered.back(), "p-release");
    window.presses_taken(1);
    EXPECT_EQ(window.delivered,
              (std::vector<std::string>{"k-a", "k-b", "o-expose", "p-press", "k-c", "p-release", "k-d"}));
    EXPECT_EQ(window.order.held(), 0u);
}

TEST(InputOrder, PointerEventsFollowEachOtherAtOnceAndAKeyWaitsForThePressesBeforeIt) {
    Window window;
    for (const char* event : {"p-press", "p-move", "p-release", "k-a", "p-move2"})
        window.arrive(event);
    // The engine keeps the pointer's own order: presses, moves and releases go at once.
    // The key waits for both, and the move after it for the key.
    EXPECT_EQ(window.delivered, (std::vector<std::string>{"p-press", "p-move", "p-release"}));
    window.presses_taken(1);
    EXPECT_EQ(window.order.held(), 2u);
    window.presses_taken(1);
    EXPECT_EQ(window.delivered.back(), "k-a");
    window.taken(1);
    EXPECT_EQ(window.delivered.back(), "p-move2");
    EXPECT_EQ(window.order.held(), 0u);
}

TEST(InputOrder, AReportBeyondTheKeysHandedGivesNoCreditForKeysToCome) {
    Window window;
    window.arrive("k-a");
    window.taken(3); // a key the page saw that the window never handed it
    window.arrive("k-b");
    window.arrive("p-press");
    EXPECT_EQ(window.order.held(), 1u);
    window.taken(1);
    EXPECT_EQ(window.delivered.back(), "p-press");
}

TEST(InputOrder, APageThatStopsTakingKeysHoldsInputOnlyUntilTheBound) {
    Window window;
    window.arrive("k-a");
    window.arrive("k-b");
    window.now += 4s;
    window.arrive("p-press");
    ASSERT_TRUE(window.order.deadline());
    EXPECT_EQ(*window.order.deadline(), Clock::time_point{} + 5s);

    // A key taken is progress: the wait starts again from it.
    window.now += 900ms;
    window.taken(1);
    EXPECT_EQ(window.order.held(), 1u);
    EXPECT_EQ(*window.order.deadline(), Clock::time_point{} + 4900ms + 5s);

    window.now += 4999ms;
    window.drain();
    EXPECT_EQ(window.order.held(), 1u);
    window.now += 1ms;
    window.drain();
    EXPECT_EQ(window.delivered.back(), "p-press");
    EXPECT_FALSE(window.order.deadline());
    // The key the page never reported is no longer waited for.
    window.arrive("p-release");
    EXPECT_EQ(window.delivered.back(), "p-release");
}

TEST(InputOrder, ANewDocumentOrTooMuchWaitingLetsEverythingGoInOrder) {
    Window replaced;
    for (const char* event : {"k-a", "p-press", "k-b"})
        replaced.arrive(event);
    replaced.order.reset();
    replaced.drain();
    // The press is handed to the new document; the key waits for it as for any press.
    EXPECT_EQ(replaced.delivered, (std::vector<std::string>{"k-a", "p-press"}));
    replaced.presses_taken(1);
    EXPECT_EQ(replaced.delivered, (std::vector<std::string>{"k-a", "p-press", "k-b"}));

    Window flooded; // holds at most 8
    flooded.arrive("k-a");
    std::vector<std::string> expected{"k-a"};
    for (int i = 0; i < 9; ++i) {
        flooded.arrive("p-move" + std::to_string(i));
        expected.push_back("p-move" + std::to_string(i));
    }
    flooded.drain();
    EXPECT_EQ(flooded.delivered, expected);
    EXPECT_EQ(flooded.order.held(), 0u);
}

} // namespace
} // namespace selka::shell
