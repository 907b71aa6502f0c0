// The edition migration killed and started again, as a power cut or a session manager
// would: stopped by SIGKILL at every step boundary in turn, then at random instants, and
// started again as a fresh process each time. Whatever instant it died at, the Tamber
// trees are exactly as they were (not even touched for a moment), and the later starts
// finish the migration with every file here once, the stores loadable, each collision
// saved aside once, a receipt that says COMPLETE with its marker, and a file count that
// never says more than was brought over.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "migration_world.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "source_tree.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::MigrationWorld;

// The fixed clock of the probe runs, and the one after it.
constexpr std::int64_t kClockSeconds = 1'765'000'000;
// Random kills: how many killed starts a world sees at most before one runs to the end.
constexpr int kRandomKillsPerWorld = 24;
constexpr int kRandomWorlds = 4;

struct ProbeRun {
    bool killed = false;
    int exit_code = -1;
    std::string out;
};

std::string describe(const ProbeRun& run) {
    return run.killed ? std::string("killed") : "exit " + std::to_string(run.exit_code) + ": " + run.out;
}

// Starts the probe over the world; its output goes to the world's "probe.out".
pid_t spawn_probe(const MigrationWorld& world, const std::string& device_id, std::int64_t clock_seconds,
                  std::uint64_t kill_at) {
    const std::string out_path = (world.root / "probe.out").string();
    std::string program = SELKA_MIGRATION_KILL_PROBE;
    std::string root = world.root.string();
    std::string device = device_id;
    std::string clock = std::to_string(clock_seconds);
    std::string kill = std::to_string(kill_at);
    std::vector<char*> argv{program.data(), root.data(), device.data(), clock.data(), kill.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("the probe did not start");
    return pid;
}

// Reaps the probe and reads what it said.
ProbeRun finish_probe(const MigrationWorld& world, pid_t pid) {
    const std::string out_path = (world.root / "probe.out").string();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid");
    ProbeRun run;
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test::read_file(out_path);
    return run;
}

// Starts the probe over the world; with `kill_after` set, kills it after that pause
// (whether or not it is still running by then).
ProbeRun run_probe(const MigrationWorld& world, const std::string& device_id, std::int64_t clock_seconds,
                   std::uint64_t kill_at,
                   std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    const pid_t pid = spawn_probe(world, device_id, clock_seconds, kill_at);
    if (kill_after) {
        std::this_thread::sleep_for(*kill_after); // the instant of the kill, not a wait
        ::kill(pid, SIGKILL);
    }
    return finish_probe(world, pid);
}

// Runs the probe and kills it the moment an entry whose name holds `part` is created in
// `watched`, which is while that file is being written.
ProbeRun run_probe_killed_on_create(const MigrationWorld& world, const std::string& device_id,
                                    std::int64_t clock_seconds, const fs::path& watched,
                                    std::string_view part) {
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events < 0 || ::inotify_add_watch(events, watched.c_str(), IN_CREATE) < 0)
        throw std::runtime_error("inotify");
    const pid_t pid = spawn_probe(world, device_id, clock_seconds, 0);
    bool seen = false;
    while (!seen) {
        pollfd ready{events, POLLIN, 0};
        (void)::poll(&ready, 1, 10);
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(events, buffer, sizeof buffer);
        for (ssize_t at = 0; got > 0 && at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string_view(event->name).find(part) != std::string_view::npos)
                seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (seen) ::kill(pid, SIGKILL);
        // A start that ended without creating such an entry is reaped as it is.
        siginfo_t info{};
        if (!seen && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
    }
    ::close(events);
    return finish_probe(world, pid);
}

// One world with both editions planted, and the Tamber trees as planted.
struct KillWorld {
    test::IsolatedUser user{"selka-migration-kill"};
    MigrationWorld world{user.root()};
    std::string this_device = test::plant_this_edition(world);
    std::string tamber_device = test::plant_tamber(world);
    test::TreeSnapshot source_before;
    test::TreeSnapshot source_state_before;
    std::set<std::string> data_before;

    KillWorld() {
        test::write_file(world.data_dir() / std::string(test::kCollisionName), test::kCollisionOwnBytes);
        source_before = test::snapshot_tree(world.source_dir());
        source_state_before = test::snapshot_tree(world.source_state_dir());
        data_before = test::entries_of(world.data_dir());
    }
};

std::optional<Json> stored_receipt(const MigrationWorld& world) {
    if (!fs::exists(world.receipt())) return std::nullopt;
    auto parsed = read_json(test::read_file(world.receipt()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// What must hold after every start, killed or not. `foreign_copy`: the bytes of someone
// else's file the test put under the name of the collision's copy, which must stay.
void expect_untouched_and_not_overcounted(const KillWorld& w, const std::string& label,
                                          const std::optional<std::string>& foreign_copy = std::nullopt) {
    EXPECT_EQ(test::tree_changes(w.source_before, test::snapshot_tree(w.world.source_dir())), "") << label;
    EXPECT_EQ(test::tree_changes(w.source_state_before, test::snapshot_tree(w.world.source_state_dir())), "")
        << label;
    if (auto receipt = stored_receipt(w.world)) {
        const auto files = non_negative_integer(member_or_null(*receipt, "files"));
        ASSERT_TRUE(files) << label << ": " << receipt->dump();
        EXPECT_LE(*files, test::kFilesBroughtOver) << label;
        // The marker is written before the receipt may say COMPLETE.
        if ((*receipt)["status"] == "COMPLETE") {
            ASSERT_TRUE(fs::exists(w.world.marker())) << label;
            auto marker = read_json(test::read_file(w.world.marker()));
            EXPECT_TRUE(marker && is_complete_migration_receipt(*marker)) << label;
        }
    }
    // Once this side's own file was overwritten, the stored receipt names it and its copy
    // holds its bytes: no kill may lose the record of a file saved aside.
    const fs::path collided = w.world.data_dir() / std::string(test::kCollisionName);
    const fs::path saved_aside = w.world.data_dir() / (std::string(test::kCollisionName) + ".premig-" +
                                                       wire_sha256_hex(test::kCollisionOwnBytes));
    if (fs::exists(collided) && test::read_file(collided) != test::kCollisionOwnBytes) {
        // A receipt damaged since (a test's doing) leaves the record to the marker.
        std::optional<Json> record = stored_receipt(w.world);
        if (!record && fs::exists(w.world.marker()))
            record = read_json(test::read_file(w.world.marker())).value();
        ASSERT_TRUE(record) << label;
        const Json& listed = member_or_null(*record, "quarantined");
        EXPECT_TRUE(listed.is_array() &&
                    std::find(listed.begin(), listed.end(), Json(test::kCollisionName)) != listed.end())
            << label << ": " << record->dump();
        EXPECT_TRUE(fs::exists(saved_aside)) << label;
    }
    if (foreign_copy) {
        EXPECT_EQ(test::read_file(saved_aside), *foreign_copy) << label;
    } else if (fs::exists(saved_aside)) {
        EXPECT_EQ(test::read_file(saved_aside), test::kCollisionOwnBytes) << label;
    }
    // A file brought over is whole: the Tamber bytes, or this side's own before it.
    for (const auto& [name, bytes] : test::kTamberTopFiles) {
        const fs::path here = w.world.data_dir() / name;
        if (!fs::exists(here)) continue;
        const std::string found = test::read_file(here);
        EXPECT_TRUE(found == bytes || (name == test::kCollisionName && found == test::kCollisionOwnBytes))
            << label << ": " << name << " holds " << found;
    }
}

bool is_leftover_temporary(std::string_view name, const std::set<std::string>& targets) {
    for (const auto& target : targets)
        if (is_dead_writers_temp_name(name, target)) return true;
    return false;
}

// What must hold once a start ran to its end.
void expect_finished(const KillWorld& w, const std::string& label) {
    const MigrationWorld& world = w.world;
    expect_untouched_and_not_overcounted(w, label);
    auto receipt = stored_receipt(world);
    ASSERT_TRUE(receipt) << label;
    EXPECT_EQ((*receipt)["status"], "COMPLETE") << label;
    EXPECT_EQ((*receipt)["completion_pending"], false) << label;
    EXPECT_EQ((*receipt)["phases"].size(), 4u) << label << ": " << receipt->dump();
    EXPECT_EQ((*receipt)["rebind"],
              Json({{"family", "imported"}, {"onboarding", "imported"}, {"profile", "imported"}}))
        << label;
    EXPECT_EQ((*receipt)["quarantined"], Json::array({test::kCollisionName})) << label;
    ASSERT_TRUE(fs::exists(world.marker())) << label;
    EXPECT_EQ(test::read_file(world.marker()), test::read_file(world.receipt())) << label;

    const fs::path data = world.data_dir();
    for (const auto& [name, bytes] : test::kTamberTopFiles)
        EXPECT_EQ(test::read_file(data / name), bytes) << label << ": " << name;
    for (const auto& [name, bytes] : test::kTamberStateFiles)
        EXPECT_EQ(test::read_file(world.state_dir() / name), bytes) << label << ": " << name;
    auto family =
        test::scripted_family_check(test::family_store_of(w.tamber_device), w.tamber_device, w.this_device);
    EXPECT_EQ(test::read_file(data / "family.json"), *family) << label;
    {
        auto guard = lock_onboarding_root(data.string());
        ASSERT_TRUE(guard) << label;
        auto loaded = load_onboarding_state(*guard, onboarding_machine_id(w.this_device));
        EXPECT_TRUE(loaded) << label << ": " << (loaded ? "" : std::string(loaded.error()));
    }
    {
        auto store = open_profile_store(data.string());
        ASSERT_TRUE(store) << label;
        auto loaded = load_profile_state(*store, profile_owner_digest(w.this_device));
        EXPECT_TRUE(loaded) << label << ": " << (loaded ? "" : std::string(loaded.error()));
        EXPECT_TRUE(loaded && loaded->file_sha256) << label << ": the store file was there";
    }

    // Every file here once: nothing but what was planted, what the phases bring and the
    // one copy of the collision (and the leftovers of writers killed mid-write, which
    // the custody layer removes at the next write of the same file).
    std::set<std::string> expected = w.data_before;
    for (const auto& [name, bytes] : test::kTamberTopFiles)
        expected.insert(name);
    const std::string saved_aside =
        std::string(test::kCollisionName) + ".premig-" + wire_sha256_hex(test::kCollisionOwnBytes);
    expected.insert({saved_aside, "family.json", "onboarding-v1", "local-profile-v1", "local-records-v1",
                     ".channel-migration.lock", std::string(kReceiptFileName), std::string(kMarkerFileName)});
    std::set<std::string> found;
    for (const auto& name : test::entries_of(data))
        if (!is_leftover_temporary(name, expected)) found.insert(name);
    EXPECT_EQ(found, expected) << label;
    EXPECT_EQ(test::read_file(data / saved_aside), test::kCollisionOwnBytes) << label;
    std::set<std::string> state_found;
    for (const auto& name : test::entries_of(world.state_dir()))
        if (!is_leftover_temporary(name, {"ui-state.json", "window.json"})) state_found.insert(name);
    EXPECT_EQ(state_found, (std::set<std::string>{"ui-state.json", "window.json"})) << label;
}

TEST(MigrationKill, AnUninterruptedStartBringsEverythingOverAndCountsItExactly) {
    KillWorld w;
    const ProbeRun run = run_probe(w.world, w.this_device, kClockSeconds, 0);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    expect_finished(w, "uninterrupted");
    EXPECT_EQ((*stored_receipt(w.world))["files"], test::kFilesBroughtOver);
    EXPECT_EQ((*stored_receipt(w.world))["quarantined"], Json::array({test::kCollisionName}));

    // A later start only checks the completion again: nothing here changes either.
    const test::TreeSnapshot data_before = test::snapshot_tree(w.world.data_dir());
    const ProbeRun again = run_probe(w.world, w.this_device, kClockSeconds + 1, 0);
    ASSERT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_EQ(again.out, "ok 0 0\n");
    EXPECT_EQ(test::tree_changes(data_before, test::snapshot_tree(w.world.data_dir())), "");
}

// The step boundaries of a whole uninterrupted start, as the probe counts them.
std::uint64_t boundaries_of_a_whole_start() {
    KillWorld w;
    const ProbeRun run = run_probe(w.world, w.this_device, kClockSeconds, 0);
    const std::string prefix = "ok " + std::to_string(test::kFilesBroughtOver) + " ";
    if (run.exit_code != 0 || !run.out.starts_with(prefix)) throw std::runtime_error(describe(run));
    return std::stoull(run.out.substr(prefix.size()));
}

TEST(MigrationKill, KilledAtEveryStepBoundaryTheNextStartFinishesIt) {
    const std::uint64_t whole = boundaries_of_a_whole_start();
    // The first receipt, the job's binding, the three stores, the four phases, the three
    // plain files with the one saved-aside copy and the receipt that names it, the two
    // state files, the typed job's four states, the marker and the completed receipt.
    ASSERT_EQ(whole, 22u);
    RecordProperty("step_boundaries", static_cast<int>(whole));
    for (std::uint64_t k = 1; k <= whole + 1; ++k) {
        const std::string label = "killed at boundary " + std::to_string(k);
        KillWorld w;
        const ProbeRun first = run_probe(w.world, w.this_device, kClockSeconds, k);
        if (k > whole) {
            // Past the last boundary the start runs to its end.
            ASSERT_EQ(first.exit_code, 0) << label << ": " << describe(first);
            expect_finished(w, label);
            break;
        }
        ASSERT_TRUE(first.killed) << label << ": " << describe(first);
        expect_untouched_and_not_overcounted(w, label);
        // The fresh start after the kill runs to the end (its own boundaries unkilled).
        const ProbeRun second = run_probe(w.world, w.this_device, kClockSeconds, 0);
        ASSERT_EQ(second.exit_code, 0) << label << ": " << describe(second);
        expect_finished(w, label);
        if (HasFailure()) return;
    }
}

TEST(MigrationKill, KilledAtRandomInstantsLaterStartsFinishIt) {
    // How long one whole start takes here, so the kills fall across all of it.
    std::chrono::microseconds whole{0};
    {
        KillWorld w;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run_probe(w.world, w.this_device, kClockSeconds, 0).exit_code, 0);
        whole =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> instant(0, whole.count());

    int total_kills = 0;
    for (int round = 0; round < kRandomWorlds; ++round) {
        KillWorld w;
        int kills = 0;
        bool finished = false;
        for (int start = 0; start < kRandomKillsPerWorld && !finished; ++start) {
            const std::string label = "round " + std::to_string(round) + ", start " + std::to_string(start) +
                                      " (seed " + std::to_string(seed) + ")";
            const ProbeRun run = run_probe(w.world, w.this_device, kClockSeconds, 0,
                                           std::chrono::microseconds(instant(random)));
            ASSERT_TRUE(run.killed || run.exit_code == 0) << label << ": " << describe(run);
            kills += run.killed ? 1 : 0;
            finished = !run.killed;
            expect_untouched_and_not_overcounted(w, label);
        }
        if (!finished) {
            const ProbeRun last = run_probe(w.world, w.this_device, kClockSeconds, 0);
            ASSERT_EQ(last.exit_code, 0) << describe(last);
        }
        total_kills += kills;
        expect_finished(w, "round " + std::to_string(round) + " after " + std::to_string(kills) +
                               " kills (seed " + std::to_string(seed) + ")");
        if (HasFailure()) return;
    }
    EXPECT_GT(total_kills, 0) << "seed " << seed;
}

// A start killed between the corrupt receipt's copy and the receipt's save leaves the
// copy behind. Started again within the same second, the copy's name is taken: the start
// stops and changes nothing. A start in a later second goes on.
TEST(MigrationKill, ARestartInTheSameSecondAfterTheCorruptCopyStopsAndALaterOneGoesOn) {
    KillWorld w;
    const MigrationWorld& world = w.world;
    // A completed migration whose receipt was since damaged; its marker is whole.
    ASSERT_EQ(run_probe(world, w.this_device, kClockSeconds, 0).exit_code, 0);
    const std::string completed = test::read_file(world.marker());
    test::write_file(world.receipt(), "{\"schema\":\"SELKA_CHANNEL_MI");

    const ProbeRun killed = run_probe(world, w.this_device, kClockSeconds, 1);
    ASSERT_TRUE(killed.killed) << describe(killed);
    const std::string first_copy =
        "migrated-from-tamber.json.corrupt-" + std::to_string(kClockSeconds) + "-0";
    ASSERT_EQ(test::read_file(world.data_dir() / first_copy), "{\"schema\":\"SELKA_CHANNEL_MI");
    EXPECT_EQ(test::read_file(world.receipt()), "{\"schema\":\"SELKA_CHANNEL_MI");

    const test::TreeSnapshot data_before = test::snapshot_tree(world.data_dir());
    const test::TreeSnapshot state_before = test::snapshot_tree(world.state_dir());
    const ProbeRun same_second = run_probe(world, w.this_device, kClockSeconds, 0);
    EXPECT_EQ(same_second.exit_code, 3) << describe(same_second);
    EXPECT_EQ(same_second.out, "TWIN_MIGRATION_JOURNAL_UNSAFE\n");
    EXPECT_EQ(test::tree_changes(data_before, test::snapshot_tree(world.data_dir())), "")
        << "nothing changed";
    EXPECT_EQ(test::tree_changes(state_before, test::snapshot_tree(world.state_dir())), "");
    expect_untouched_and_not_overcounted(w, "same second");

    const ProbeRun later = run_probe(world, w.this_device, kClockSeconds + 1, 0);
    ASSERT_EQ(later.exit_code, 0) << describe(later);
    const std::string second_copy =
        "migrated-from-tamber.json.corrupt-" + std::to_string(kClockSeconds + 1) + "-0";
    EXPECT_EQ(test::read_file(world.data_dir() / second_copy), "{\"schema\":\"SELKA_CHANNEL_MI");
    auto restored = stored_receipt(world);
    ASSERT_TRUE(restored);
    Json expected = *read_json(completed);
    expected["recovered_corrupt"] = true;
    EXPECT_TRUE(json_equal(*restored, expected)) << restored->dump();
    EXPECT_EQ(test::read_file(world.marker()), completed) << "the marker stays as it was completed";
    expect_untouched_and_not_overcounted(w, "later second");
}

// A start killed while it writes the copy of a large file of this side's own leaves no
// short copy under the copy's final name, and the next start finishes the migration
// with the whole copy saved aside and named in the receipt.
TEST(MigrationKill, KilledWhileALargeCopyIsSavedAsideTheNextStartFinishesIt) {
    constexpr std::size_t kOwnBytes = 24 * 1024 * 1024;
    test::IsolatedUser user{"selka-migration-kill"};
    MigrationWorld world{user.root()};
    const std::string this_device = test::plant_this_edition(world);
    test::plant_tamber(world);
    const std::string own = test::alphabet_pattern(kOwnBytes);
    test::write_file(world.data_dir() / "big.bin", own);
    test::write_file(world.source_dir() / "big.bin", "the Tamber side of big.bin");
    const std::string copy = "big.bin.premig-" + wire_sha256_hex(own);

    const ProbeRun killed =
        run_probe_killed_on_create(world, this_device, kClockSeconds, world.data_dir(), "big.bin.premig-");
    ASSERT_TRUE(killed.killed) << describe(killed);
    if (fs::exists(world.data_dir() / copy)) {
        EXPECT_EQ(fs::file_size(world.data_dir() / copy), kOwnBytes) << "a copy under its name is whole";
    }
    EXPECT_EQ(test::read_file(world.data_dir() / "big.bin"), own);

    const ProbeRun again = run_probe(world, this_device, kClockSeconds, 0);
    ASSERT_EQ(again.exit_code, 0) << describe(again);
    auto receipt = stored_receipt(world);
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["status"], "COMPLETE") << receipt->dump();
    const Json& listed = member_or_null(*receipt, "quarantined");
    EXPECT_TRUE(listed.is_array() && std::find(listed.begin(), listed.end(), Json("big.bin")) != listed.end())
        << receipt->dump();
    EXPECT_TRUE(test::read_file(world.data_dir() / copy) == own) << "the copy holds the owner's bytes";
    EXPECT_EQ(test::read_file(world.data_dir() / "big.bin"), "the Tamber side of big.bin");
    for (const auto& name : test::entries_of(world.data_dir()))
        EXPECT_FALSE(name.find(".selka-tmp-") != std::string::npos &&
                     name.find("premig") != std::string::npos)
            << "a killed writer's copy was left: " << name;
}

// Someone else's file under the exact name the copy of this side's collide.txt would
// have: that file is not ours to replace, so collide.txt is held as it is, everything
// else is brought over, and the receipt says so. Killed at every step boundary and
// started again, the migration stays unfinished with the hold named and nothing lost;
// once the other file is gone, the next start completes it.
TEST(MigrationKill, AFileHeldByAForeignCopyIsNamedAndTheMigrationCompletesOnceItIsGone) {
    const std::string copy_name =
        std::string(test::kCollisionName) + ".premig-" + wire_sha256_hex(test::kCollisionOwnBytes);
    const std::string foreign = "a file of someone else's under the copy's name";
    const Json held = Json::array({{{"copy", copy_name},
                                    {"name", test::kCollisionName},
                                    {"reason", "TWIN_MIGRATION_FORENSIC_COLLISION"}}});
    const auto expect_held = [&](const KillWorld& w, const std::string& label, bool exact_count) {
        expect_untouched_and_not_overcounted(w, label, foreign);
        const MigrationWorld& world = w.world;
        auto receipt = stored_receipt(world);
        ASSERT_TRUE(receipt) << label;
        EXPECT_EQ((*receipt)["status"], "IN_PROGRESS") << label;
        EXPECT_EQ(member_or_null(*receipt, "held"), held) << label << ": " << receipt->dump();
        EXPECT_FALSE(fs::exists(world.marker())) << label;
        // Everything else is here, the held file and the other file as they were.
        EXPECT_EQ(test::read_file(world.data_dir() / std::string(test::kCollisionName)),
                  test::kCollisionOwnBytes)
            << label;
        EXPECT_EQ(test::read_file(world.data_dir() / copy_name), foreign) << label;
        for (const auto& [name, bytes] : test::kTamberTopFiles) {
            if (name != test::kCollisionName) {
                EXPECT_EQ(test::read_file(world.data_dir() / name), bytes) << label;
            }
        }
        for (const auto& [name, bytes] : test::kTamberStateFiles)
            EXPECT_EQ(test::read_file(world.state_dir() / name), bytes) << label << ": " << name;
        EXPECT_EQ((*receipt)["rebind"],
                  Json({{"family", "imported"}, {"onboarding", "imported"}, {"profile", "imported"}}))
            << label;
        EXPECT_EQ((*receipt)["phases"], Json::array({"bound", "state", "archive"})) << label;
        // A start killed after a write and before the receipt that counts it counts the
        // file no more; only an uninterrupted start's count is exact.
        if (exact_count) {
            EXPECT_EQ((*receipt)["files"], test::kFilesBroughtOver - 1) << label;
        }
    };
    const auto plant_foreign = [&](const KillWorld& w) {
        test::write_file(w.world.data_dir() / copy_name, foreign);
    };

    std::uint64_t whole = 0;
    {
        KillWorld w;
        plant_foreign(w);
        const ProbeRun run = run_probe(w.world, w.this_device, kClockSeconds, 0);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        const std::string prefix = "ok " + std::to_string(test::kFilesBroughtOver - 1) + " ";
        ASSERT_TRUE(run.out.starts_with(prefix)) << describe(run);
        whole = std::stoull(run.out.substr(prefix.size()));
        expect_held(w, "uninterrupted", true);
    }
    for (std::uint64_t k = 1; k <= whole; ++k) {
        const std::string label = "killed at boundary " + std::to_string(k);
        KillWorld w;
        plant_foreign(w);
        const ProbeRun first = run_probe(w.world, w.this_device, kClockSeconds, k);
        ASSERT_TRUE(first.killed) << label << ": " << describe(first);
        expect_untouched_and_not_overcounted(w, label, foreign);
        const ProbeRun second = run_probe(w.world, w.this_device, kClockSeconds + 1, 0);
        ASSERT_EQ(second.exit_code, 0) << label << ": " << describe(second);
        expect_held(w, label, false);
        // A later start looks again and holds it again.
        const ProbeRun third = run_probe(w.world, w.this_device, kClockSeconds + 2, 0);
        ASSERT_EQ(third.exit_code, 0) << label << ": " << describe(third);
        expect_held(w, label + ", started again", false);
        if (HasFailure()) return;
        if (k != whole) continue;

        // The other file gone, the next start completes the migration.
        fs::remove(w.world.data_dir() / copy_name);
        const ProbeRun last = run_probe(w.world, w.this_device, kClockSeconds + 3, 0);
        ASSERT_EQ(last.exit_code, 0) << describe(last);
        expect_finished(w, label + ", the other file removed");
        auto receipt = stored_receipt(w.world);
        ASSERT_TRUE(receipt);
        EXPECT_EQ(find_member(*receipt, "held"), nullptr) << receipt->dump();
    }
}

// One file of a random world: its name and Tamber bytes, and this side's own bytes when
// the name collides.
struct WorldFile {
    std::string name;
    std::string tamber;
    std::optional<std::string> own;
    bool holdable = true;
};

// Random worlds beside the fixed one: more files at the top of the Tamber data
// directory, some colliding with files of this side, with names of every kind (reserved
// elsewhere, long enough that a copy's name must be cut, too long to hold here) and
// some of several MiB.
struct RandomWorld {
    test::IsolatedUser user{"selka-migration-kill"};
    MigrationWorld world{user.root()};
    std::string this_device = test::plant_this_edition(world);
    std::string tamber_device = test::plant_tamber(world);
    std::vector<WorldFile> files;
    test::TreeSnapshot source_before;

    explicit RandomWorld(std::mt19937& random) {
        // Every kind of name once, then a few more of random kinds.
        constexpr int kKinds = 6;
        std::uniform_int_distribution<int> count(kKinds, kKinds + 3);
        std::uniform_int_distribution<int> kind(0, 5);
        std::uniform_int_distribution<int> coin(0, 1);
        std::uniform_int_distribution<std::size_t> small(1, 4096);
        std::uniform_int_distribution<std::size_t> large(2 * 1024 * 1024, 5 * 1024 * 1024);
        const int n = count(random);
        for (int i = 0; i < n; ++i) {
            const std::string tag = std::to_string(i);
            WorldFile file;
            switch (i < kKinds ? i : kind(random)) {
            case 0:
                file.name = "file-" + tag + ".txt";
                break;
            case 1:
                file.name = "meeting: " + tag + " <draft>?";
                break;
            case 2:
                file.name = "ends with a dot " + tag + ".";
                break;
            case 3:
                file.name = tag + std::string(190 - tag.size(), 'L');
                break;
            case 4:
                file.name = tag + std::string(205, 'X'), file.holdable = false;
                break;
            default:
                file.name = "big-" + tag + ".bin";
                break;
            }
            const bool big = file.name.starts_with("big-");
            file.tamber = "T" + tag + test::alphabet_pattern(big ? large(random) : small(random));
            if (coin(random) != 0 && file.holdable)
                file.own = "O" + tag + test::alphabet_pattern(big ? large(random) : small(random));
            test::write_file(world.source_dir() / file.name, file.tamber);
            if (file.own) test::write_file(world.data_dir() / file.name, *file.own);
            files.push_back(std::move(file));
        }
        test::write_file(world.data_dir() / std::string(test::kCollisionName), test::kCollisionOwnBytes);
        source_before = test::snapshot_tree(world.source_dir());
    }
};

bool lists(const Json& receipt, std::string_view member, const std::string& name) {
    const Json& list = member_or_null(receipt, member);
    return list.is_array() && std::find(list.begin(), list.end(), Json(name)) != list.end();
}

// After every start: the Tamber tree as it was, every file here whole, and every file of
// this side's that was overwritten named in the stored receipt and kept whole as its copy.
void expect_random_world_sound(const RandomWorld& w, const std::string& label) {
    EXPECT_EQ(test::tree_changes(w.source_before, test::snapshot_tree(w.world.source_dir())), "") << label;
    const std::optional<Json> receipt = stored_receipt(w.world);
    for (const WorldFile& file : w.files) {
        const fs::path here = w.world.data_dir() / file.name;
        if (!file.holdable) {
            EXPECT_FALSE(fs::exists(here)) << label << ": " << file.name;
            continue;
        }
        const bool present = fs::exists(here);
        const std::string found = present ? test::read_file(here) : std::string();
        EXPECT_TRUE(!present || found == file.tamber || (file.own && found == *file.own))
            << label << ": " << file.name << " is torn";
        if (!file.own) continue;
        const fs::path copy = w.world.data_dir() / quarantine_copy_name(file.name, test::span_of(*file.own));
        if (fs::exists(copy)) {
            EXPECT_TRUE(test::read_file(copy) == *file.own) << label << ": short copy";
        }
        if (present && found == file.tamber) {
            EXPECT_TRUE(fs::exists(copy)) << label << ": " << file.name << " replaced without its copy";
            EXPECT_TRUE(receipt && lists(*receipt, "quarantined", file.name))
                << label << ": " << file.name << " replaced but not named";
        }
    }
}

void expect_random_world_finished(const RandomWorld& w, const std::string& label) {
    expect_random_world_sound(w, label);
    const std::optional<Json> receipt = stored_receipt(w.world);
    ASSERT_TRUE(receipt) << label;
    EXPECT_EQ((*receipt)["status"], "COMPLETE") << label << ": " << receipt->dump();
    EXPECT_TRUE(lists(*receipt, "quarantined", std::string(test::kCollisionName))) << label;
    for (const WorldFile& file : w.files) {
        if (!file.holdable) {
            EXPECT_TRUE(lists(*receipt, "skipped", file.name)) << label << ": " << file.name;
            continue;
        }
        EXPECT_TRUE(test::read_file(w.world.data_dir() / file.name) == file.tamber)
            << label << ": " << file.name;
        if (file.own) {
            EXPECT_TRUE(lists(*receipt, "quarantined", file.name)) << label << ": " << file.name;
        }
    }
}

TEST(MigrationKill, RandomWorldsKilledAtBoundariesAndInstantsEndComplete) {
    constexpr int kWorlds = 4;
    constexpr int kKilledStarts = 5;
    constexpr std::uint64_t kMostBoundaries = 40;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<std::uint64_t> boundary(1, kMostBoundaries);
    for (int round = 0; round < kWorlds; ++round) {
        RandomWorld w(random);
        // The longest start seen so far bounds the random instants.
        std::chrono::microseconds longest{200'000};
        for (int start = 0; start < kKilledStarts; ++start) {
            const std::string label = "world " + std::to_string(round) + ", start " + std::to_string(start) +
                                      " (seed " + std::to_string(seed) + ")";
            const auto began = std::chrono::steady_clock::now();
            ProbeRun run;
            if (coin(random) != 0) {
                run = run_probe(w.world, w.this_device, kClockSeconds + start, boundary(random));
            } else {
                std::uniform_int_distribution<std::int64_t> instant(0, longest.count());
                run = run_probe(w.world, w.this_device, kClockSeconds + start, 0,
                                std::chrono::microseconds(instant(random)));
            }
            ASSERT_TRUE(run.killed || run.exit_code == 0) << label << ": " << describe(run);
            if (!run.killed)
                longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - began));
            expect_random_world_sound(w, label);
            if (HasFailure()) return;
        }
        const ProbeRun last = run_probe(w.world, w.this_device, kClockSeconds + kKilledStarts, 0);
        ASSERT_EQ(last.exit_code, 0) << describe(last);
        expect_random_world_finished(w, "world " + std::to_string(round) + " (seed " + std::to_string(seed) +
                                            ")");
        if (HasFailure()) return;
    }
}

} // namespace
} // namespace selka
