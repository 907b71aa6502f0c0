// The registry between processes: a second process holding the registry lock or a
// module's lease, and a writer killed at random moments while it appends.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "registry_outcome.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {
namespace {

using selka::test::outcome_of;
using test::HolderProcess;
using test::RegistryPlace;

// Runs a second process against one registry directory and checks what this process may still do.
// In the first three tests a forked holder keeps a lock or a lease until stop() has reaped it, and
// the same call is tried here while it is held and, in two of them, again afterwards. The last
// test forks writers that append and report each receipt through a pipe, kills them, and loads the
// journal to see that no reported receipt is missing or changed.
TEST(RegistryProcesses, AnotherProcessHoldingTheRegistryLock) {
    RegistryPlace place;
    const ModuleRegistry registry = place.must_open();
    const std::string root = place.root.string();
    HolderProcess holder([&] { return test::keep_for_life(lock_registry(root, test::kTestLockWait)); });
    ASSERT_TRUE(holder.taken());
    EXPECT_EQ(outcome_of(lock_registry(root, test::kTestLockWait)), "JOURNAL_BUSY");
    EXPECT_EQ(outcome_of(place.open()), "JOURNAL_BUSY");
    EXPECT_EQ(outcome_of(place.load(registry)), "JOURNAL_BUSY");
    holder.stop();
    EXPECT_EQ(outcome_of(lock_registry(root, test::kTestLockWait)), "ok");
}

TEST(RegistryProcesses, RegistryLockWaitsTheFullFiveSecondsBeforeGivingUp) {
    RegistryPlace place;
    place.must_open();
    const std::string root = place.root.string();
    HolderProcess holder([&] { return test::keep_for_life(lock_registry(root, test::kTestLockWait)); });
    ASSERT_TRUE(holder.taken());
    const auto started = std::chrono::steady_clock::now();
    // Passes no wait, so the default applies instead of the tests' 50 ms.
    EXPECT_EQ(outcome_of(lock_registry(root)), "JOURNAL_BUSY");
    // Only a lower bound: a slow machine may take longer, but giving up early would be an error.
    // The steady clock is immune to changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kRegistryLockWait);
}

TEST(RegistryProcesses, AnotherProcessHoldingALease) {
    RegistryPlace place;
    ModuleRegistry registry = place.must_open();
    // The lambda runs on the child's copy of the registry, so the lease is not recorded in the
    // parent's object. The refusal below must come from what the other process holds.
    HolderProcess holder(
        [&] { return test::keep_for_life(acquire_module_lease(registry, "selka.weather")); });
    ASSERT_TRUE(holder.taken());
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), "MODULE_OWNED_ELSEWHERE");
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.clocks")), "ok");
    holder.stop();
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), "ok");
}

// What a writer reports after each append returned: the sequence and the digest.
struct Acknowledged {
    // Sent through the pipe as raw bytes between two copies of the same program, so the layout
    // agrees. It is far below PIPE_BUF, so a write goes in whole, never in part. The digest has no
    // terminating zero.
    std::uint64_t sequence = 0;
    char digest[64] = {};
};

// The next lifecycle step of a module that keeps being installed and removed, with a
// hold in between so lines differ in kind.
Receipt next_step(const ReceiptJournal& journal, const std::string& module_id) {
    // Decides from the journal alone, so a new writer carries on wherever a killed one stopped. A
    // module goes INSTALL 1, HEALTH_HOLD, REMOVE, INSTALL 2 and so on.
    const auto latest = journal.latest.find(module_id);
    if (latest == journal.latest.end()) return test::install(module_id);
    const Receipt& p = latest->second;
    if (p.removed) return test::install(module_id, p.instance + 1);
    if (p.health != "HOLD") return test::step(module_id, "HEALTH_HOLD", p.state, "HOLD", p.instance);
    return test::step(module_id, "REMOVE", "DISCONNECTED", "STOPPED", p.instance, {}, true);
}

// Leaves only through _exit, so the forked child never runs the parent's test code or exit
// handlers. The codes 2 to 5 tell which step failed.
[[noreturn]] void append_forever(const ModuleRegistry& registry, int report_fd) {
    const char* modules[] = {"selka.weather", "selka.clocks"};
    for (std::size_t i = 0;; ++i) {
        auto lock = lock_registry(registry.root, kRegistryLockWait);
        if (!lock) ::_exit(2);
        auto journal = load_registry(registry);
        if (!journal) ::_exit(3);
        auto done = append_lifecycle_receipt(registry.root, *journal, next_step(*journal, modules[i % 2]));
        if (!done) ::_exit(4);
        Acknowledged ack;
        ack.sequence = done->sequence;
        std::copy(done->receipt_sha256.begin(), done->receipt_sha256.end(), ack.digest);
        // Reports only after the append has returned. A kill between the two leaves a receipt on
        // disk that was never acknowledged.
        if (::write(report_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
    }
}

TEST(RegistryProcesses, WriterKilledAtRandomMomentsKeepsEveryAcknowledgedReceipt) {
    constexpr int kRounds = 30;
    RegistryPlace place;
    const ModuleRegistry registry = place.must_open();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_us(0, 40'000);
    std::vector<std::string> acknowledged; // digest by sequence - 1

    for (int round = 0; round < kRounds; ++round) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            append_forever(registry, report[1]);
        }
        ::close(report[1]);
        // The parent has closed its write end, so the child is the only writer and read returns 0
        // once it is dead. Otherwise the loops below would wait for ever.
        UniqueFd reports(report[0]);
        // Waits for the first acknowledgement, so every round kills a writer at work.
        Acknowledged ack;
        std::size_t got = 0;
        while (got < sizeof ack) {
            const ssize_t n = ::read(reports.get(), reinterpret_cast<char*>(&ack) + got, sizeof ack - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const bool started = got == sizeof ack;
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Reaps the child before checking started, because the failure message needs its exit
        // status.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "round " << round
                             << ": the writer failed before its first append, exit status "
                             << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        // The first acknowledgement and every one after it, up to the kill.
        do {
            // Sequence 7 goes to index 6, growing the list if needed. A skipped sequence would
            // leave an empty text, which matches no digest below.
            if (acknowledged.size() < ack.sequence) acknowledged.resize(ack.sequence);
            acknowledged[ack.sequence - 1] = std::string(ack.digest, sizeof ack.digest);
            got = 0;
            while (got < sizeof ack) {
                const ssize_t n =
                    ::read(reports.get(), reinterpret_cast<char*>(&ack) + got, sizeof ack - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        } while (got == sizeof ack);

        const auto journal = place.load(registry);
        ASSERT_TRUE(journal) << "round " << round << " (seed " << seed << "): " << journal.error().code;
        // More receipts than acknowledged are fine, since the kill may fall between an append and
        // its report; fewer would mean a loss.
        ASSERT_GE(journal->receipts.size(), acknowledged.size())
            << "round " << round << " (seed " << seed << ")";
        for (std::size_t i = 0; i < acknowledged.size(); ++i) {
            ASSERT_EQ(journal->receipts[i].receipt_sha256, acknowledged[i])
                << "round " << round << " (seed " << seed << "), receipt " << i + 1;
        }
        // Receipts past the acknowledged ones were on disk before the kill; later writers
        // keep them, so they count as acknowledged from now on.
        for (std::size_t i = acknowledged.size(); i < journal->receipts.size(); ++i)
            acknowledged.push_back(journal->receipts[i].receipt_sha256);
    }
    EXPECT_GE(acknowledged.size(), static_cast<std::size_t>(kRounds)); // one append a round at least
}

} // namespace
} // namespace selka::skyweave
