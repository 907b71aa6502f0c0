// A confirmed send is never sent twice and never lost, an unconfirmed one never leaves,
// whatever instant the program dies at. The probe (the mail service as start-up builds
// it, requests through the blocking task's body) prepares and confirms against the
// stand-in provider, which stays up across probes and answers after random delays; it
// is SIGKILLed at each step of the send, while the stand-in holds its send (accepted
// after the kill) and at random instants (send_crash_kit.hpp holds the checks).
// `bench/outgoing_kill_bench` runs the same loop thousands of times.
#include <random>

#include <gtest/gtest.h>

#include "outgoing/send_crash_kit.hpp"
#include "selka_tree_paths.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

constexpr int kRandomInstants = 4;
constexpr int kLatestKillMicros = 400'000;

TEST(OutgoingSendCrash, AConfirmedSendLeavesOnceAndAnUnconfirmedOneNever) {
    test::IsolatedUser user{"selka-outgoing-send-crash"};
    test::ProviderPeer peer;
    test::SendCrashWorld world(peer, test::prepare_mail_folder(user, SELKA_GMAIL_SETUP_FIXTURE),
                               SELKA_OUTGOING_SEND_PROBE);
    std::mt19937 random(std::random_device{}());
    int run = 0;
    for (std::string_view step : test::kSendCrashSteps)
        world.run_once("run" + std::to_string(run++), std::string(step), false, std::nullopt, random);
    world.run_once("run" + std::to_string(run++), "", true, std::nullopt, random);
    std::uniform_int_distribution<int> instant(0, kLatestKillMicros);
    for (int i = 0; i < kRandomInstants; ++i)
        world.run_once("run" + std::to_string(run++), "", false, std::chrono::microseconds(instant(random)),
                       random);
    world.run_once("clean", "", false, std::nullopt, random);
    world.check_all("all");

    for (std::string_view step : test::kSendCrashSteps)
        EXPECT_TRUE(world.reached().contains(std::string(step))) << step;
    for (const std::string& violation : world.violations())
        ADD_FAILURE() << violation;
}

} // namespace
} // namespace selka
