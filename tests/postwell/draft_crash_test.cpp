// The reply drafts killed mid-save, as a power cut or a session manager would stop the
// program: a probe process saves stores of very different sizes through the mail read's
// source with the owner binding (two commits each: the legacy principal, then the store)
// and is killed by SIGKILL at random instants and at the two chosen ones. After every
// kill a fresh process loads the drafts: it succeeds (never asking for an import), the
// store is strictly valid and holds the last acknowledged store or the one in flight,
// never anything else, at most one commit's temporary file is left, and the next save
// succeeds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draft_crash_values.hpp"
#include "postwell/legacy_principal.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClientId = "client-1.apps.example.com";
constexpr const char* kBinding = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-0123456789abcdef";
// Saves per probe run, and random kills in all.
constexpr std::size_t kSavesPerRun = 7;
constexpr int kRandomKills = 30;

struct ProbeRun {
    bool killed = false;
    int exit_code = -1;
    std::vector<std::string> lines;
};

std::string describe(const ProbeRun& run) {
    std::string out = run.killed ? "killed" : "exit " + std::to_string(run.exit_code);
    for (const auto& line : run.lines)
        out += " | " + line.substr(0, 120);
    return out;
}

// One mail folder; the probe works in it.
struct CrashWorld {
    test::TempDir root{"selka-postwell-crash"};
    std::string mail_dir = (root.path() / "gmail").string();
    test::FakeReadSource source{mail_dir, kClientId, std::string(kBinding)};

    CrashWorld() {
        fs::create_directory(mail_dir);
        fs::permissions(mail_dir, fs::perms::owner_all);
    }

    fs::path folder() const { return source.folder(); }
    std::string bytes_of_store(std::size_t n) const {
        return test::store_bytes(test::crash_store_value(n), source.owner());
    }
};

// Starts the probe with its output on a pipe; with `kill_after`, kills it after that
// pause (the instant of the kill, not a wait). Reads what it said until it is gone.
ProbeRun run_probe(const CrashWorld& world, const std::vector<std::string>& command,
                   std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    std::vector<std::string> args{SELKA_POSTWELL_DRAFT_PROBE, world.mail_dir, kClientId, kBinding};
    args.insert(args.end(), command.begin(), command.end());
    test::ProgramRun ran = test::run_program_lines(std::move(args), kill_after);
    ProbeRun run;
    run.killed = WIFSIGNALED(ran.wait_status) && WTERMSIG(ran.wait_status) == SIGKILL;
    run.exit_code = WIFEXITED(ran.wait_status) ? WEXITSTATUS(ran.wait_status) : -1;
    run.lines = std::move(ran.lines);
    return run;
}

ProbeRun run_saves(const CrashWorld& world, std::size_t first, std::string kill_point = "none",
                   std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    return run_probe(world,
                     {"save", std::to_string(first), std::to_string(kSavesPerRun), std::move(kill_point)},
                     kill_after);
}

// The last store the run acknowledged, if any.
std::optional<std::size_t> last_acknowledged(const ProbeRun& run) {
    std::optional<std::size_t> last;
    for (const auto& line : run.lines)
        if (line.starts_with("ack ")) last = std::stoul(line.substr(4));
    return last;
}

std::size_t stray_temporaries(const fs::path& folder) {
    std::size_t strays = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".tmp-")) ++strays;
    return strays;
}

// What must hold after each kill: `acked` is the last store acknowledged so far (none:
// nothing was ever acknowledged), the one after it was in flight.
void expect_whole_after_kill(const CrashWorld& world, std::optional<std::size_t> acked,
                             const std::string& label) {
    const std::size_t in_flight = acked ? *acked + 1 : 0;
    std::set<std::string> allowed{postwell_store_digest(world.bytes_of_store(in_flight))};
    if (acked) allowed.insert(postwell_store_digest(world.bytes_of_store(*acked)));

    const ProbeRun load = run_probe(world, {"load"});
    ASSERT_EQ(load.exit_code, 0) << label << ": " << describe(load);
    ASSERT_EQ(load.lines.size(), 1u) << label << ": " << describe(load);
    const std::string& said = load.lines[0];
    EXPECT_EQ(said.find(kPostwellLegacyImportRequired), std::string::npos) << label;
    ASSERT_TRUE(said.starts_with("loaded ")) << label << ": " << said;
    const std::string digest = said.substr(7, said.find(' ', 7) - 7);

    const fs::path store = world.folder() / std::string(kPostwellStoreFileName);
    if (!fs::exists(store)) {
        EXPECT_FALSE(acked) << label << ": an acknowledged store was lost";
        EXPECT_EQ(digest, "-") << label;
    } else {
        const std::string bytes = test::read_file(store);
        EXPECT_TRUE(check_draft_store_strict(bytes, kPostwellStorageCustody)) << label;
        EXPECT_TRUE(allowed.contains(postwell_store_digest(bytes)))
            << label << ": the store is neither the acknowledged one nor the one in flight";
        EXPECT_EQ(digest, postwell_store_digest(bytes)) << label;
    }
    EXPECT_LE(stray_temporaries(world.folder()), 1u) << label;
}

TEST(PostwellDraftCrash, UninterruptedSavesAreEachAcknowledgedAndLoadBack) {
    CrashWorld world;
    const ProbeRun run = run_saves(world, 0);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(last_acknowledged(run), kSavesPerRun - 1) << describe(run);
    const ProbeRun load = run_probe(world, {"load"});
    ASSERT_EQ(load.exit_code, 0) << describe(load);
    EXPECT_TRUE(load.lines.at(0).starts_with("loaded " +
                                             postwell_store_digest(world.bytes_of_store(kSavesPerRun - 1))))
        << describe(load);
    EXPECT_EQ(stray_temporaries(world.folder()), 0u);
}

TEST(PostwellDraftCrash, KilledAtTheChosenInstantsTheDraftsStayWhole) {
    struct Case {
        const char* kill_point;
        bool store_written; // the store in flight is already in place when the kill hits
    };
    for (const Case& c : {Case{"between", false}, Case{"after-store", true}}) {
        // From an empty folder, and from one that has seen saves before.
        for (const std::size_t first : {std::size_t{0}, std::size_t{3}}) {
            const std::string label = std::string(c.kill_point) + " from store " + std::to_string(first);
            CrashWorld world;
            std::optional<std::size_t> acked;
            if (first > 0) {
                const ProbeRun before = run_probe(world, {"save", "0", std::to_string(first), "none"});
                ASSERT_EQ(before.exit_code, 0) << describe(before);
                acked = first - 1;
            }
            const ProbeRun killed = run_saves(world, first, c.kill_point);
            ASSERT_TRUE(killed.killed) << label << ": " << describe(killed);
            ASSERT_FALSE(killed.lines.empty()) << label;
            EXPECT_EQ(killed.lines.back(), "hit " + std::string(c.kill_point))
                << label << ": the kill point was hit";
            EXPECT_EQ(last_acknowledged(killed), std::nullopt) << label;
            expect_whole_after_kill(world, acked, label);
            const fs::path store = world.folder() / std::string(kPostwellStoreFileName);
            const std::string expected =
                c.store_written ? world.bytes_of_store(first) : (acked ? world.bytes_of_store(*acked) : "");
            if (expected.empty())
                EXPECT_FALSE(fs::exists(store)) << label;
            else
                EXPECT_EQ(test::read_file(store), expected) << label;

            const ProbeRun next = run_saves(world, first);
            ASSERT_EQ(next.exit_code, 0) << label << ": " << describe(next);
            expect_whole_after_kill(world, first + kSavesPerRun - 1, label + ", saved again");
            if (HasFailure()) return;
        }
    }
}

TEST(PostwellDraftCrash, KilledAtRandomInstantsNoAcknowledgedDraftIsLost) {
    // How long one whole run takes here, so the kills fall across all of it.
    std::chrono::microseconds whole{0};
    {
        CrashWorld world;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run_saves(world, 0).exit_code, 0);
        whole =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> instant(0, whole.count());

    CrashWorld world;
    std::optional<std::size_t> acked;
    int kills = 0;
    for (int round = 0; round < kRandomKills; ++round) {
        const std::string label = "round " + std::to_string(round) + " (seed " + std::to_string(seed) + ")";
        const std::size_t first = acked ? *acked + 1 : 0;
        const ProbeRun run = run_saves(world, first, "none", std::chrono::microseconds(instant(random)));
        ASSERT_TRUE(run.killed || run.exit_code == 0) << label << ": " << describe(run);
        if (auto last = last_acknowledged(run)) acked = last;
        kills += run.killed ? 1 : 0;
        expect_whole_after_kill(world, acked, label);
        if (HasFailure()) return;
    }
    EXPECT_GT(kills, 0) << "seed " << seed;
    const std::size_t first = acked ? *acked + 1 : 0;
    const ProbeRun last = run_saves(world, first);
    ASSERT_EQ(last.exit_code, 0) << describe(last);
    expect_whole_after_kill(world, first + kSavesPerRun - 1, "after the last kill");
}

} // namespace
} // namespace selka
