// The routing stores' writer can die at any instant, also between the renames that set a
// pairing's files aside and bring them back. Whatever that instant, the next load must
// find every file whole, raise no fault and have lost nothing a completed save wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "routing/turn_ledger.hpp"
#include "routing_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::binding_a;
using test::binding_b;

// Every round adds one owner grant, one thread grant and one frozen turn, saving each
// store, and reports the round on `progress` once all three saves are done. Every
// fourth round it pairs elsewhere and back, which sets the files aside and restores them.
[[noreturn]] void save_forever(const fs::path& dir, int progress) {
    RoutingState state = load_routing_stores(dir.string(), binding_a(), true);
    if (state.store_hold) ::_exit(2);
    // A writer killed between its saves left one grant more than turns; this one goes on
    // from the ledger, so every round's three records keep one number.
    state.owner.grants.resize(std::min(state.owner.grants.size(), state.turns.size()));
    state.threads.grants.resize(std::min(state.threads.grants.size(), state.turns.size()));
    for (std::size_t round = state.turns.size();; ++round) {
        const std::string tag = std::to_string(round);
        state.owner.grants.push_back(test::forever_proof(binding_a(), kStatusActive, "g" + tag));
        if (!save_owner_file(state)) ::_exit(3);
        state.threads.grants.push_back(test::thread_grant(binding_a(), "t-" + tag));
        if (!save_thread_file(state)) ::_exit(4);
        record_frozen_turn(state, test::frozen_turn(binding_a(), "m-" + tag));
        if (!save_turn_file(state)) ::_exit(5);
        char done = 'R';
        if (::write(progress, &done, 1) != 1) ::_exit(6);
        if (round % 4 == 3) {
            reload_routing_stores(state, binding_b());
            reload_routing_stores(state, binding_a());
            if (state.store_hold || state.turns.size() != round + 1) ::_exit(7);
        }
    }
}

TEST(RoutingStoresCrash, KilledWritersNeverTearAFileNorLoseACompletedSave) {
    constexpr int kRounds = 25;
    test::TempDir temp;
    const fs::path dir = temp.path() / "route-receipts";
    test::make_dir(dir);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_us(0, 40'000);

    std::size_t completed = 0;
    for (int round = 0; round < kRounds; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(progress[0]);
            save_forever(dir, progress[1]);
        }
        ::close(progress[1]);
        // Wait for the first completed round so every writer gets somewhere, then let it
        // run for a random moment.
        char byte = 0;
        const bool started = ::read(progress[0], &byte, 1) == 1;
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "the writer stopped before its first round, exit status "
                             << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::size_t rounds = 1;
        while (::read(progress[0], &byte, 1) == 1)
            ++rounds;
        ::close(progress[0]);
        completed += rounds;

        RoutingState state = load_routing_stores(dir.string(), binding_a(), true);
        const std::string at = "round " + std::to_string(round) + " (seed " + std::to_string(seed) + ")";
        EXPECT_TRUE(state.owner_store_ok && state.thread_store_ok && state.turn_store_ok) << at;
        EXPECT_FALSE(state.store_hold) << at;
        EXPECT_GE(state.turns.size(), completed) << at;
        EXPECT_GE(state.owner.grants.size(), completed) << at;
        EXPECT_GE(state.threads.grants.size(), completed) << at;
        // At most the one save of the killed round went through beyond what was reported.
        EXPECT_LE(state.turns.size(), completed + 1) << at;
        completed = state.turns.size();
        // The three files tell one story up to the round the kill interrupted.
        EXPECT_LE(state.owner.grants.size() - state.turns.size(), 1u) << at;
        ASSERT_FALSE(testing::Test::HasFailure()) << at;
    }
}

} // namespace
} // namespace selka
