/*
 * Exercises a channel that carries one value from a sender to a receiver, across threads or within
 * one. The receiver gets the value, Closed once none can come, or TimedOut at its deadline. The
 * shared_ptr tests follow who owns a payload when the receiving end goes away.
 */
#include "platform/one_shot.hpp"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace selka {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OneShotChannel, CarriesOneMessageAcrossThreads) {
    auto [sender, receiver] = make_one_shot<std::string>();
    std::jthread worker([sender = std::move(sender)]() mutable { std::move(sender).send("READY"); });
    auto message = receiver.receive_for(30s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "READY");
    // The one message has been taken: the channel is closed now.
    EXPECT_EQ(receiver.receive_for(0s).error(), ReceiveFailure::Closed);
}

TEST(OneShotChannel, ASenderThatGoesWithoutAMessageClosesTheChannel) {
    auto [sender, receiver] = make_one_shot<int>();
    // The lambda owns the sender and does nothing; its destruction takes the sender with it, which
    // must end the wait with Closed.
    std::jthread worker([sender = std::move(sender)] {});
    EXPECT_EQ(receiver.receive_for(30s).error(), ReceiveFailure::Closed);
}

TEST(OneShotChannel, TheReceiverStopsWaitingAtItsDeadline) {
    auto [sender, receiver] = make_one_shot<int>();
    EXPECT_EQ(receiver.receive_until(Clock::now()).error(), ReceiveFailure::TimedOut);
    // A message sent later is still delivered to a receiver that asks again.
    std::move(sender).send(3);
    // The deadline is already reached, yet a message that is there wins over it.
    EXPECT_EQ(receiver.receive_until(Clock::now()).value(), 3);
}

TEST(OneShotChannel, AMessageForAReceiverThatHasGoneIsDroppedAtOnce) {
    auto [sender, receiver] = make_one_shot<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    { auto gone = std::move(receiver); }
    // Moving payload in leaves the test no owner, so watch expires only if the channel drops it.
    std::move(sender).send(std::move(payload));
    EXPECT_TRUE(watch.expired());
}

TEST(OneShotChannel, AnUntakenMessageGoesWithTheReceiver) {
    auto [sender, receiver] = make_one_shot<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    std::move(sender).send(std::move(payload));
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace selka
