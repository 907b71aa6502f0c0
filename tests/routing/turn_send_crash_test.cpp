// A sender killed at any instant never makes a turn go twice. A child registers the hub
// session and the routing stores as start-up does and sends turns through the real
// dispatcher to the stand-in Manor, some slowed down by it; it is SIGKILLed at random
// instants and at two chosen ones: with its turn frozen on disk while the Manor holds
// the send back (and then never takes it), and after the Manor took and answered the
// send. After every kill a new child loads the stores and sends again every message id
// the killed one tried: a frozen turn only ever becomes a status question.

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "routing/turn_ledger.hpp"
#include "turn_send_fixture.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::kRoutingConsentPath;

enum class KillAt { Random, FrozenWhileTheManorWaits, AfterTheManorAnswered };

constexpr int kTurnsPerRandomRound = 3;
// Random kills land within this long after the child reported its first try.
constexpr int kLongestKillDelayMs = 400;
// A slowed request waits at most this long at the stand-in.
constexpr int kLongestSlowDownMs = 150;
// The send the Manor never takes is held this long before its connection is dropped,
// well past the instant the child is killed; once the child is dead the test ends the
// hold itself, so the drop follows the kill without waiting the hold out.
constexpr int kUntakenSendHoldMs = 5000;

class TurnSendCrash : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = paired_.stores().state->lock();
        ASSERT_TRUE(state);
        test::TurnSendWorld::grant_forever(**state, test::kStandinRoute);
    }

    test::ManorStandin& manor() { return paired_.manor(); }
    std::string turn_id_of(const std::string& message) const {
        return derive_turn_id(paired_.binding(), message);
    }

    std::set<std::string> frozen_turn_ids() const {
        std::set<std::string> ids;
        const json ledger = paired_.ledger();
        if (ledger.is_null()) return ids;
        for (const json& turn : ledger["turns"])
            ids.insert(turn["turn_id"].get<std::string>());
        return ids;
    }
    bool frozen(const std::string& message) const {
        return frozen_turn_ids().count(turn_id_of(message)) == 1;
    }
    bool manor_saw(const std::string& message) {
        return paired_.total_sends().count(turn_id_of(message)) == 1;
    }

    // Requests to the routing desk that are neither answered nor dropped yet.
    std::size_t in_flight() {
        std::size_t open = 0;
        for (const json& request : manor().requests(kRoutingConsentPath))
            if (request["status"].is_null() && request["faulted"] == false) ++open;
        return open;
    }
    // Nothing a killed child left behind can still reach the Manor.
    bool manor_quiet() { return in_flight() == 0 && manor().get("routing").at("held_replies") == 0; }

    // What holds after every kill, whatever the instant.
    void check_after_kill(const std::string& at) {
        ASSERT_TRUE(test::poll_until([this] { return manor_quiet(); })) << at;
        const RoutingState loaded =
            load_routing_stores(paired_.store_dir().string(), paired_.binding(), true);
        EXPECT_TRUE(loaded.owner_store_ok && loaded.thread_store_ok && loaded.turn_store_ok) << at;
        EXPECT_FALSE(loaded.store_hold) << at;
        const std::set<std::string> ledger = frozen_turn_ids();
        for (const auto& [turn, count] : paired_.total_sends()) {
            EXPECT_EQ(count, 1) << at << ": " << turn << " was sent more than once";
            EXPECT_EQ(ledger.count(turn), 1U) << at << ": " << turn << " went out without being frozen";
        }
    }

    // A new child sends again every message id the killed one tried.
    void resend(const std::vector<std::string>& tried, const std::string& at) {
        std::set<std::string> frozen_before;
        std::set<std::string> seen_before;
        for (const std::string& message : tried) {
            if (frozen(message)) frozen_before.insert(message);
            if (manor_saw(message)) seen_before.insert(message);
        }
        const std::size_t exchanges_before = manor().get("routing").at("exchanges").size();
        test::TurnSendChild child(paired_, tried);
        ASSERT_TRUE(child.finish()) << at << ": the resending child did not finish";
        const json exchanges = manor().get("routing").at("exchanges");
        for (const std::string& message : tried) {
            const std::string name = at + ", " + message;
            ASSERT_EQ(child.answers().count(message), 1U) << name;
            const auto& answer = child.answers().at(message);
            if (frozen_before.count(message) == 0) continue; // never frozen: sent as a new turn
            int sends = 0;
            int statuses = 0;
            for (std::size_t index = exchanges_before; index < exchanges.size(); ++index) {
                const json& request = exchanges[index]["request"];
                if (request.value("turn_id", json()) != turn_id_of(message)) continue;
                sends += request["schema"] == "RC_SEND_TURN_V1" ? 1 : 0;
                statuses += request["schema"] == "RC_TURN_STATUS_V1" ? 1 : 0;
            }
            EXPECT_EQ(sends, 0) << name << ": a frozen turn was sent again";
            EXPECT_EQ(statuses, 1) << name;
            if (seen_before.count(message) == 1) {
                EXPECT_TRUE(answer.resolved) << name << ": " << answer.value.dump();
                EXPECT_EQ(answer.value["value"]["turn_id"], turn_id_of(message)) << name;
            } else {
                EXPECT_FALSE(answer.resolved) << name << ": " << answer.value.dump();
                EXPECT_EQ(answer.value["code"], "SEND_OUTCOME_UNKNOWN") << name;
                EXPECT_EQ(answer.value["outcome_ambiguous"], true) << name;
            }
        }
    }

    test::TurnSendWorld paired_;
};

TEST_F(TurnSendCrash, AKilledSenderNeverSendsATurnTwiceAndLosesNoneItSent) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_delay_ms(0, kLongestKillDelayMs);
    std::uniform_int_distribution<int> slow_down_ms(1, kLongestSlowDownMs);
    std::uniform_int_distribution<int> slowed_requests(0, 6);

    const std::vector<KillAt> rounds = {
        KillAt::Random,
        KillAt::Random,
        KillAt::FrozenWhileTheManorWaits,
        KillAt::Random,
        KillAt::AfterTheManorAnswered,
        KillAt::Random,
        KillAt::FrozenWhileTheManorWaits,
        KillAt::Random,
        KillAt::Random,
        KillAt::AfterTheManorAnswered,
    };

    int next_message = 0;
    int round_number = 0;
    for (KillAt kill_at : rounds) {
        const std::string at =
            "round " + std::to_string(round_number++) + " (seed " + std::to_string(seed) + ")";
        std::vector<std::string> messages;
        const int count = kill_at == KillAt::Random ? kTurnsPerRandomRound : 1;
        for (int index = 0; index < count; ++index)
            messages.push_back("crash-" + std::to_string(next_message++));

        // Slow-downs an earlier child left unused would upset the chosen rounds' order.
        if (!manor().get("faults").at("faults").empty()) paired_.reset_manor();
        if (kill_at == KillAt::Random) {
            for (int slowed = slowed_requests(random); slowed > 0; --slowed)
                manor().fault({{"path", kRoutingConsentPath}, {"delay_ms", slow_down_ms(random)}});
        } else if (kill_at == KillAt::FrozenWhileTheManorWaits) {
            // The state query goes through; the send is held, then dropped untaken.
            manor().fault({{"path", kRoutingConsentPath}, {"delay_ms", 1}});
            manor().fault({{"path", kRoutingConsentPath}, {"delay_ms", kUntakenSendHoldMs}, {"drop", true}});
        } else {
            // The state query goes through; the send is taken, journalled and answered
            // only once released.
            manor().post("routing/replies", json::object());
            manor().post("routing/replies", {{"hold", true}});
        }

        test::TurnSendChild child(paired_, messages);
        if (kill_at == KillAt::Random) {
            ASSERT_TRUE(test::poll_until([&] {
                child.pump();
                return !child.tried().empty();
            })) << at;
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_delay_ms(random)));
        } else if (kill_at == KillAt::FrozenWhileTheManorWaits) {
            // Frozen on disk, and the send out at the stand-in, which holds it.
            ASSERT_TRUE(test::poll_until([&] { return frozen(messages[0]) && in_flight() == 1; })) << at;
        } else {
            ASSERT_TRUE(test::poll_until([&] { return manor().get("routing").at("held_replies") == 1; }))
                << at;
        }
        child.kill();
        // Slow-downs the killed child did not use up only slow the next one down.
        if (kill_at == KillAt::AfterTheManorAnswered) manor().post("routing/release");
        if (kill_at == KillAt::FrozenWhileTheManorWaits) {
            // The held send is dropped untaken now. It is logged a moment before its hold
            // starts, so ending the holds is repeated until it ended one (or it is gone).
            ASSERT_TRUE(test::poll_until([&] {
                return manor().post("faults/end-delays").at("ended").get<int>() > 0 || in_flight() == 0;
            })) << at;
        }

        check_after_kill(at);
        if (kill_at != KillAt::Random) {
            // Held back and dropped untaken, or taken and answered.
            EXPECT_EQ(manor_saw(messages[0]), kill_at == KillAt::AfterTheManorAnswered) << at;
        }
        resend(child.tried(), at + " resend");
        check_after_kill(at + " after the resend");
        ASSERT_FALSE(testing::Test::HasFailure()) << at;
    }
}

} // namespace
} // namespace selka
