// The outgoing journal killed mid-work, as a power cut would stop the program: a probe
// process opens the journal and moves operations through their states, reporting each
// commit that returned, and is killed by SIGKILL at random instants. After every kill a
// new open succeeds (so every file loads and none is torn), every reported commit is on
// disk, every SENDING record became UNKNOWN/INTERRUPTED and no PREPARED one changed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "journal_fixtures.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "selka_tree_paths.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace selka::outgoing {
namespace {

namespace fs = std::filesystem;

const std::string kBinding = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-crash";
constexpr unsigned long kOperationsPerRun = 12;
constexpr int kKills = 15;
// The shortest range the kill instants are drawn from.
constexpr std::int64_t kShortestKillRangeMicros = 600'000;

// The lines the probe wrote before it ended or was killed.
std::vector<std::string> run_probe(const std::string& folder, unsigned long first,
                                   std::optional<std::chrono::microseconds> kill_after,
                                   unsigned long count = kOperationsPerRun) {
    return test::run_program_lines(
               {SELKA_OUTGOING_JOURNAL_PROBE, folder, kBinding, std::to_string(first), std::to_string(count)},
               kill_after)
        .lines;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The states a file may hold once `acked` was reported: that one, or the one the next
// (unreported) commit was writing.
bool may_follow(std::string_view acked, DeliveryState on_disk) {
    const std::string_view disk = delivery_state_word(on_disk);
    if (acked == disk) return true;
    if (acked == "PREPARED") return disk == "SENDING" || disk == "ABANDONED";
    if (acked == "SENDING") return disk == "SENT" || disk == "UNKNOWN";
    return false;
}

TEST(OutgoingJournalCrash, NoKillTearsOrLosesARecord) {
    test::TempDir dir{"outgoing-crash"};
    const fs::path folder = dir.path() / "outgoing-v1";
    test::make_private_folder(folder);
    const std::string owner = *outgoing_owner_digest(kBinding);
    // How long one whole run takes here, start-up included, so that the kills fall across
    // the work too: on a loaded machine the probe's start alone outlasted the fixed range,
    // and then no kill ever met a commit.
    std::chrono::microseconds whole{kShortestKillRangeMicros};
    {
        test::TempDir timing{"outgoing-crash-timing"};
        const fs::path timing_folder = timing.path() / "outgoing-v1";
        test::make_private_folder(timing_folder);
        const auto started = std::chrono::steady_clock::now();
        const auto lines = run_probe(timing_folder.string(), 0, std::nullopt);
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.back(), "done");
        whole = std::max(whole, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started));
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> instant(0, whole.count());
    std::map<std::string, std::string> acked; // operation id → last reported state

    for (int kill = 0; kill < kKills; ++kill) {
        const auto lines = run_probe(folder.string(), static_cast<unsigned long>(kill) * kOperationsPerRun,
                                     std::chrono::microseconds(instant(random)));
        for (const std::string& line : lines) {
            ASSERT_FALSE(line.starts_with("error")) << line;
            if (line.starts_with("ack ")) acked[line.substr(4, 32)] = line.substr(37);
        }
        const std::string label = "kill " + std::to_string(kill);

        // What the kill left, read before the next open settles it.
        std::map<std::string, std::pair<Record, std::string>> left;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!is_journal_record_name(name)) continue;
            const std::string bytes = slurp(entry.path());
            auto record = parse_outgoing_record(bytes);
            ASSERT_TRUE(record) << label << ": torn " << name;
            ASSERT_TRUE(bind_outgoing_record(*record, owner, name)) << label << ": " << name;
            left.emplace(name.substr(0, 32), std::make_pair(std::move(*record), bytes));
        }
        for (const auto& [id, state] : acked) {
            ASSERT_TRUE(left.contains(id)) << label << ": reported " << id << " " << state << " is gone";
            const DeliveryState on_disk = left.at(id).first.state;
            // Settled at an earlier open: a reported SENDING may read UNKNOWN/INTERRUPTED.
            EXPECT_TRUE(may_follow(state, on_disk))
                << label << ": " << id << " reported " << state << ", holds " << delivery_state_word(on_disk);
        }

        auto journal = open_outgoing_journal(folder.string(), kBinding);
        ASSERT_TRUE(journal) << label << ": " << journal.error();
        auto lock = lock_outgoing_journal(**journal);
        ASSERT_TRUE(lock);
        for (const auto& [id, was] : left) {
            auto now = load_outgoing_record(*lock, owner, id + ".json");
            ASSERT_TRUE(now) << label << ": " << now.error();
            if (was.first.state == DeliveryState::SENDING) {
                EXPECT_EQ(now->record.state, DeliveryState::UNKNOWN) << label;
                EXPECT_EQ(now->record.reason, UnknownReason::INTERRUPTED) << label;
                acked[id] = "UNKNOWN";
            } else if (was.first.state == DeliveryState::PREPARED) {
                EXPECT_EQ(slurp(folder / (id + ".json")), was.second) << label;
            }
            if (acked.contains(id) && acked[id] != delivery_state_word(now->record.state))
                acked[id] = std::string(delivery_state_word(now->record.state));
        }
    }
    EXPECT_FALSE(acked.empty()); // the probe got work done between the kills
}

TEST(OutgoingJournalCrash, AnotherProcessOpeningTakesTheJournalOver) {
    test::TempDir dir{"outgoing-takeover"};
    const fs::path folder = dir.path() / "outgoing-v1";
    test::make_private_folder(folder);
    auto first = open_outgoing_journal(folder.string(), kBinding);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(lock_outgoing_journal(**first));
    const auto lines = run_probe(folder.string(), 0, std::nullopt, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done");
    auto lock = lock_outgoing_journal(**first);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "ENGINE_SESSION_REPLACED");
}

} // namespace
} // namespace selka::outgoing
