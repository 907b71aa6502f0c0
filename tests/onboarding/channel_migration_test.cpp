// The edition migration's driver over both editions' directories in a throwaway user,
// with scripted peers: what each situation at start-up leads to, over one or more
// starts, and that nothing of the Tamber edition is ever touched.
#include "onboarding/channel_migration.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "migration_world.hpp"
#include "platform/json_full.hpp"
#include "source_tree.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::MigrationWorld;

// A constant clock makes results exact: the scripted seams hand it to the driver, and it comes
// back in the name of a corrupt receipt's copy and in the receipt's `at`.
constexpr std::int64_t kClockSeconds = 1'765'432'100;

// One throwaway user with this edition's identity; the Tamber tree when planted.
struct Place {
    // The order of these members matters, since they are initialised from top to bottom: `world`
    // needs the user's root, and `this_device` needs `world`.
    test::IsolatedUser user{"selka-channel-migration"};
    MigrationWorld world{user.root()};
    std::string this_device = test::plant_this_edition(world);
    std::string tamber_device;
    // Handed to `world.home()` at each start; false gives the layout in which the driver records a
    // hold instead of copying.
    bool copy_road = true;
    ChannelMigrationSeams seams = test::scripted_seams(kClockSeconds);

    void plant_tamber() { tamber_device = test::plant_tamber(world); }

    // Folds both outcomes into one string the table can compare: "ok:" and the returned count, or
    // the error's own text. `copy_road` and `seams` are read anew at each call, so a check can
    // change them and start again.
    std::string start() {
        auto result = run_channel_migration(world.data_dir().string(), world.home(copy_road), this_device,
                                            "/res", seams);
        return result ? "ok:" + std::to_string(*result) : result.error();
    }

    // Reads the file at each call, so it shows what the latest start left. No file gives nullopt;
    // a file that does not parse gives the string "unreadable", which then fails a comparison with
    // an object instead of ending the test program.
    std::optional<Json> receipt() const {
        if (!fs::exists(world.receipt())) return std::nullopt;
        auto parsed = read_json(test::read_file(world.receipt()));
        if (!parsed) return Json("unreadable");
        return std::move(*parsed);
    }
};

// The receipt of a run that has recorded no progress yet. Some cases compare it whole with
// `json_equal`, so a member added by the driver has to be added here too.
Json base_receipt(std::string_view status) {
    return Json{{"schema", "SELKA_CHANNEL_MIGRATION_V2"},
                {"status", std::string(status)},
                {"from", "org.ormin.selka.tamber"},
                {"to", "org.ormin.selka.sprig"},
                {"files", 0},
                {"phases", Json::array()},
                {"rebind", Json::object()}};
}

// A receipt that says COMPLETE with no typed records state, as an older run wrote it.
Json completed_receipt(std::uint64_t files) {
    Json receipt = base_receipt("COMPLETE");
    receipt["files"] = files;
    // Four plain strings in braces become a JSON array, while the pairs on the next line become an
    // object.
    receipt["phases"] = {"bound", "records", "state", "archive"};
    receipt["rebind"] = {{"family", "absent"}, {"onboarding", "imported"}, {"profile", "absent"}};
    receipt["completion_pending"] = false;
    return receipt;
}

// What `rebind` holds once all three stores have come over; the migration is COMPLETE in the cases
// that expect it.
const Json kAllImported = {{"family", "imported"}, {"onboarding", "imported"}, {"profile", "imported"}};

// Gives bare file names, not paths, so a caller joins them to `data_dir()` before reading one.
std::vector<std::string> corrupt_copies(const MigrationWorld& world) {
    std::vector<std::string> copies;
    for (const auto& name : test::entries_of(world.data_dir()))
        if (name.starts_with("migrated-from-tamber.json.corrupt-")) copies.push_back(name);
    return copies;
}

// Compares one member and leaves the rest of the receipt open. A missing member ends only this
// helper, because ASSERT returns from the function it stands in; the case's check then goes on
// with its next line.
void expect_member(const Json& receipt, const char* key, const Json& expected, const std::string& name) {
    const Json* found = find_member(receipt, key);
    ASSERT_NE(found, nullptr) << name << ": no " << key << " in " << receipt.dump();
    EXPECT_TRUE(json_equal(*found, expected)) << name << ": " << key << " is " << found->dump();
}

// Each row plants a situation, names the result of the first start, and checks what is on disk.
// Further starts happen inside `check`, on the same Place, so a row can follow a migration over
// several starts.
TEST(ChannelMigration, Scenarios) {
    struct Case {
        std::string name;
        std::function<void(Place&)> plant;
        std::string expected;
        std::function<void(Place&, const std::string& name)> check;
        bool test_changes_source = false; // the check itself changes the Tamber tree
    };
    // Some rows capture this by reference, so it has to be declared before the table and outlive
    // it.
    const std::string own_bytes = "{\"mine\":true}";
    const Case cases[] = {
        {"no Tamber data directory and no receipt", [](Place&) {}, "ok:0",
         [](Place& p, const std::string& name) {
             EXPECT_FALSE(p.receipt()) << name;
             EXPECT_FALSE(fs::exists(p.world.marker())) << name;
         }},
        {"this edition already holds its own stores",
         [](Place& p) {
             p.plant_tamber();
             // A single file of this edition's own, with no receipt beside it, is enough for the
             // start to copy nothing and write no receipt.
             test::write_file(p.world.data_dir() / "drafts.json", "[]");
         },
         "ok:0",
         [](Place& p, const std::string& name) {
             EXPECT_FALSE(p.receipt()) << name;
             EXPECT_FALSE(fs::exists(p.world.data_dir() / "notes.txt")) << name << ": nothing migrated";
         }},
        {"the application's own layout holds the migration, also at the next start",
         [](Place& p) {
             p.plant_tamber();
             p.copy_road = false;
         },
         "ok:0",
         [](Place& p, const std::string& name) {
             Json held = base_receipt("RECOVERY_REQUIRED");
             held["recovery_reason"] = "WINDOWS_ARCHIVE_ROOT_REQUIRES_NATIVE_BINDING";
             ASSERT_TRUE(p.receipt()) << name;
             // The whole receipt is compared, so the reason has to be the only thing added to the
             // base: no files counted and no phase recorded.
             EXPECT_TRUE(json_equal(*p.receipt(), held)) << name << ": " << p.receipt()->dump();
             const std::string saved = test::read_file(p.world.receipt());
             EXPECT_EQ(p.start(), "ok:0") << name;
             EXPECT_EQ(test::read_file(p.world.receipt()), saved) << name << ": still held, unchanged";
             EXPECT_FALSE(fs::exists(p.world.data_dir() / "notes.txt")) << name;
         }},
        {"a corrupt receipt is restored from the marker",
         [](Place& p) {
             // The Tamber tree is not planted here, so the 7 in "ok:7" can only come from the
             // marker's `files`.
             test::write_file(p.world.receipt(), "not json");
             test::write_file(p.world.marker(), completed_receipt(7).dump());
         },
         "ok:7",
         [](Place& p, const std::string& name) {
             Json expected = completed_receipt(7);
             // Only the restored receipt carries this member; the marker it was restored from
             // keeps its bytes, as the check after next shows.
             expected["recovered_corrupt"] = true;
             EXPECT_TRUE(json_equal(*p.receipt(), expected)) << name << ": " << p.receipt()->dump();
             EXPECT_EQ(test::read_file(p.world.marker()), completed_receipt(7).dump()) << name;
             const auto copies = corrupt_copies(p.world);
             ASSERT_EQ(copies.size(), 1u) << name;
             // The copy's name holds the clock's seconds, here
             // "migrated-from-tamber.json.corrupt-1765432100-", and then a part this check leaves
             // open.
             EXPECT_TRUE(copies[0].starts_with("migrated-from-tamber.json.corrupt-" +
                                               std::to_string(kClockSeconds) + "-"))
                 << copies[0];
             EXPECT_EQ(test::read_file(p.world.data_dir() / copies[0]), "not json") << name;
         }},
        {"a corrupt receipt without a marker starts afresh when this edition holds nothing",
         [](Place& p) {
             p.plant_tamber();
             // This parses, yet counts as corrupt: the receipts the driver writes carry the V2
             // schema, and this one says V1.
             test::write_file(p.world.receipt(), "{\"schema\":\"SELKA_CHANNEL_MIGRATION_V1\"}");
         },
         "ok:10",
         [](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             expect_member(*p.receipt(), "recovered_corrupt", true, name);
             expect_member(*p.receipt(), "rebind", kAllImported, name);
             EXPECT_EQ(corrupt_copies(p.world).size(), 1u) << name;
         }},
        {"a corrupt receipt without a marker is held when this edition holds data",
         [](Place& p) {
             p.plant_tamber();
             test::write_file(p.world.receipt(), "[]");
             // This one file makes the difference from the case before. With data here and no
             // marker to restore from, the driver holds the migration, where an otherwise empty
             // directory let it start afresh.
             test::write_file(p.world.data_dir() / "my-notes.txt", "mine");
         },
         "ok:0",
         [](Place& p, const std::string& name) {
             // Written out in full rather than built on `base_receipt`, because this held receipt
             // has neither `phases` nor `rebind`.
             const Json expected = {{"schema", "SELKA_CHANNEL_MIGRATION_V2"},
                                    {"status", "RECOVERY_REQUIRED"},
                                    {"from", "org.ormin.selka.tamber"},
                                    {"to", "org.ormin.selka.sprig"},
                                    {"files", 0},
                                    {"recovered_corrupt", true},
                                    {"recovery_reason", "JOURNAL_AND_RECEIPT_UNAVAILABLE"}};
             EXPECT_TRUE(json_equal(*p.receipt(), expected)) << name << ": " << p.receipt()->dump();
             EXPECT_FALSE(fs::exists(p.world.data_dir() / "notes.txt")) << name;
         }},
        {"a receipt that is a directory",
         [](Place& p) {
             p.plant_tamber();
             // Something other than a file at the receipt's path stops the start with an error. It
             // is not treated as a corrupt receipt, so no copy is set aside.
             test::make_dir(p.world.receipt());
         },
         "TWIN_MIGRATION_JOURNAL_UNSAFE",
         [](Place& p, const std::string& name) { EXPECT_TRUE(corrupt_copies(p.world).empty()) << name; }},
        {"no Tamber device id: the stores stay unverified, the rest is copied",
         [](Place& p) {
             p.plant_tamber();
             // Without the Tamber device id the three stores cannot be shown to belong to that
             // device. They are left out, and the count falls from 10 to 7.
             fs::remove(p.world.source_dir() / "device.json");
         },
         "ok:7",
         [](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             expect_member(*p.receipt(), "rebind",
                           {{"family", "ownership_unverified"},
                            {"onboarding", "ownership_unverified"},
                            {"profile", "ownership_unverified"}},
                           name);
             // "bound" is absent because the stores were not brought over; the other three phases
             // do not wait for it.
             expect_member(*p.receipt(), "phases", {"records", "state", "archive"}, name);
             EXPECT_FALSE(fs::exists(p.world.marker())) << name;
             EXPECT_EQ(test::read_file(p.world.data_dir() / "notes.txt"), "the owner's notes\n") << name;
         }},
        {"a differing store here is saved aside before it is replaced",
         [&own_bytes](Place& p) {
             p.plant_tamber();
             // The unfinished receipt marks a migration under way. Without a receipt, a file of
             // this edition's own makes the start return 0, as the `drafts.json` case shows.
             test::write_file(p.world.receipt(), base_receipt("IN_PROGRESS").dump());
             test::write_file(p.world.data_dir() / "family.json", own_bytes);
         },
         "ok:10",
         [&own_bytes](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             // The braces make this a list of one name, which is the form `quarantined` has in the
             // receipt.
             expect_member(*p.receipt(), "quarantined", {"family.json"}, name);
             // The copy is named after the SHA-256 of the bytes set aside, so the test can work
             // out the name from `own_bytes` alone.
             const fs::path aside = p.world.data_dir() / ("family.json.premig-" + wire_sha256_hex(own_bytes));
             EXPECT_EQ(test::read_file(aside), own_bytes) << name;
             // The store that arrives is what the family check returns for the two device ids, so
             // the expected bytes come from the same scripted function and not from the Tamber
             // file.
             EXPECT_EQ(test::read_file(p.world.data_dir() / "family.json"),
                       *test::scripted_family_check(test::family_store_of(p.tamber_device), p.tamber_device,
                                                    p.this_device))
                 << name;
         }},
        {"a differing store whose copy's name is taken is held, and brought over once that file is gone",
         [&own_bytes](Place& p) {
             p.plant_tamber();
             test::write_file(p.world.receipt(), base_receipt("IN_PROGRESS").dump());
             test::write_file(p.world.data_dir() / "family.json", own_bytes);
             // Takes the exact name the driver will want for its copy, with other contents. The
             // driver then overwrites neither file and leaves the store out, which gives 9 instead
             // of 10.
             test::write_file(p.world.data_dir() / ("family.json.premig-" + wire_sha256_hex(own_bytes)),
                              "someone else's bytes");
         },
         "ok:9",
         [&own_bytes](Place& p, const std::string& name) {
             const std::string copy = "family.json.premig-" + wire_sha256_hex(own_bytes);
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             expect_member(
                 *p.receipt(), "rebind",
                 {{"family", "quarantine_failed"}, {"onboarding", "imported"}, {"profile", "imported"}},
                 name);
             expect_member(*p.receipt(), "phases", {"records", "state", "archive"}, name);
             // The entry names the store, the copy's name that was taken and the reason, so the
             // receipt itself shows which file stands in the way.
             expect_member(*p.receipt(), "held",
                           Json::array({{{"copy", copy},
                                         {"name", "family.json"},
                                         {"reason", "TWIN_MIGRATION_FORENSIC_COLLISION"}}}),
                           name);
             EXPECT_EQ(test::read_file(p.world.data_dir() / "family.json"), own_bytes) << name;
             EXPECT_EQ(test::read_file(p.world.data_dir() / copy), "someone else's bytes") << name;
             EXPECT_FALSE(fs::exists(p.world.marker())) << name;

             // Every start looks again; once the other file is gone the store comes over.
             EXPECT_EQ(p.start(), "ok:9") << name;
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             fs::remove(p.world.data_dir() / copy);
             EXPECT_EQ(p.start(), "ok:10") << name;
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             expect_member(*p.receipt(), "rebind", kAllImported, name);
             expect_member(*p.receipt(), "quarantined", {"family.json"}, name);
             // Once the store is over, `held` is removed altogether and not left as an empty list.
             EXPECT_EQ(find_member(*p.receipt(), "held"), nullptr) << name << ": " << p.receipt()->dump();
             EXPECT_EQ(test::read_file(p.world.data_dir() / copy), own_bytes) << name;
             // The marker of a completed migration is byte for byte the receipt, so the texts are
             // compared rather than the parsed values.
             EXPECT_EQ(test::read_file(p.world.marker()), test::read_file(p.world.receipt())) << name;
         }},
        {"the family store unavailable: refused now, retried and brought over later",
         [](Place& p) {
             p.plant_tamber();
             // The shipped check replaces the scripted one for this store alone; it refuses here,
             // so family becomes "binding_refused" while the other two stores are imported.
             p.seams.peers.check_family_store_for_migration =
                 default_channel_migration_seams().peers.check_family_store_for_migration;
         },
         "ok:9",
         [](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             expect_member(
                 *p.receipt(), "rebind",
                 {{"family", "binding_refused"}, {"onboarding", "imported"}, {"profile", "imported"}}, name);
             expect_member(*p.receipt(), "phases", {"records", "state", "archive"}, name);
             p.seams.peers.check_family_store_for_migration = test::scripted_family_check;
             EXPECT_EQ(p.start(), "ok:10") << name;
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             expect_member(*p.receipt(), "rebind", kAllImported, name);
             // The phases stand in the order they were finished. "bound" comes last here because
             // the family store was only accepted at the second start; a run that binds at once
             // lists it first.
             expect_member(*p.receipt(), "phases", {"records", "state", "archive", "bound"}, name);
         }},
        {"the Tamber data directory removed after a partial run completes the migration",
         [](Place& p) {
             p.plant_tamber();
             // The preflight refuses before anything is copied, and its text comes back as the
             // result of the start. The receipt stays behind, and the second start builds on it.
             p.seams.peers.run_typed_records_preflight = [](std::string_view, std::string_view,
                                                            std::string_view) -> MigrationResult<void> {
                 return tl::make_unexpected(std::string("TWIN_TYPED_COMPONENT_REFUSED"));
             };
         },
         "TWIN_TYPED_COMPONENT_REFUSED",
         [](Place& p, const std::string& name) {
             fs::remove_all(p.world.source_dir());
             EXPECT_EQ(p.start(), "ok:0") << name;
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             expect_member(*p.receipt(), "source_removed", true, name);
             expect_member(*p.receipt(), "at", kClockSeconds, name);
             // The first start ended at the preflight, so completing without the source has
             // nothing to count.
             expect_member(*p.receipt(), "files", 0, name);
             EXPECT_EQ(test::read_file(p.world.marker()), test::read_file(p.world.receipt())) << name;
         },
         true},
        {"the Tamber data directory removed while the typed job is unfinished is not completed",
         [](Place& p) {
             p.plant_tamber();
             p.seams.peers.check_family_store_for_migration =
                 default_channel_migration_seams().peers.check_family_store_for_migration;
         },
         "ok:9",
         [](Place& p, const std::string& name) {
             fs::remove_all(p.world.source_dir());
             // Unlike the case before, the first start got past the preflight and recorded a
             // refused family store. With the source gone that store can no longer be brought
             // over, so the start reports an error and the receipt stays IN_PROGRESS.
             EXPECT_EQ(p.start(), "TWIN_TYPED_COMPLETION_RESULTS_INVALID") << name;
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             EXPECT_FALSE(fs::exists(p.world.marker())) << name;
         },
         true},
        {"a failed marker write leaves the completion pending for the next start",
         [](Place& p) {
             p.plant_tamber();
             // A directory where the marker belongs makes its write fail after all 10 files are
             // over. It has to stay empty, since `fs::remove` in the check takes away only an
             // empty directory.
             test::make_dir(p.world.marker());
         },
         "ok:10",
         [](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             expect_member(*p.receipt(), "completion_pending", true, name);
             // The directory in the marker's way is a read failure; once it is gone the
             // next start completes.
             EXPECT_EQ(p.start(), "TWIN_MIGRATION_READ_FAILED") << name;
             fs::remove(p.world.marker());
             // This start only settles the pending completion, so it reports 0 and not the 10 of
             // the first start.
             EXPECT_EQ(p.start(), "ok:0") << name;
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             expect_member(*p.receipt(), "completion_pending", false, name);
             EXPECT_EQ(test::read_file(p.world.marker()), test::read_file(p.world.receipt())) << name;
         }},
        {"a hold for the typed import is lifted once the preflight passes",
         [](Place& p) {
             p.plant_tamber();
             // The directory alone, with nothing in it, is enough to bring the hold. Being empty,
             // it can later be taken away with a plain `fs::remove`.
             test::make_dir(p.world.source_dir() / "postwell-archive");
         },
         "ok:0",
         [](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "RECOVERY_REQUIRED", name);
             expect_member(*p.receipt(), "recovery_reason", "TYPED_STORE_IMPORT_REQUIRED", name);
             fs::remove(p.world.source_dir() / "postwell-archive");
             EXPECT_EQ(p.start(), "ok:10") << name;
             expect_member(*p.receipt(), "status", "COMPLETE", name);
             // Lifting the hold removes the reason as well; a completed receipt does not carry it
             // along.
             EXPECT_EQ(find_member(*p.receipt(), "recovery_reason"), nullptr) << name;
         },
         true},
        {"the shipped typed records job without its resources stops start-up in its own words",
         [](Place& p) {
             p.plant_tamber();
             p.seams.peers = default_channel_migration_seams().peers;
         },
         "TWIN_TYPED_RESOURCE_CUSTODY_INVALID",
         [](Place& p, const std::string& name) {
             // The untouched base receipt shows that it is written before the typed job runs, and
             // that the failed job recorded no phase.
             EXPECT_TRUE(json_equal(*p.receipt(), base_receipt("IN_PROGRESS")))
                 << name << ": " << p.receipt()->dump();
         }},
        {"a pending typed job leaves the migration unfinished",
         [](Place& p) {
             p.plant_tamber();
             test::ScriptedTypedJob job;
             // With the export pending the start still succeeds, but counts 8 instead of 10, and
             // "archive" is missing from the phases below.
             job.export_pending = true;
             job.install(p.seams.peers);
         },
         "ok:8",
         [](Place& p, const std::string& name) {
             expect_member(*p.receipt(), "status", "IN_PROGRESS", name);
             expect_member(*p.receipt(), "phases", {"bound", "records", "state"}, name);
             // Installs a job with nothing pending in place of the first; the next start picks it
             // up because `start()` passes `p.seams` each time.
             test::ScriptedTypedJob{}.install(p.seams.peers);
             EXPECT_EQ(p.start(), "ok:10") << name;
             expect_member(*p.receipt(), "status", "COMPLETE", name);
         }},
        {"a marker that disagrees with a completed typed migration", [](Place& p) { p.plant_tamber(); },
         "ok:10",
         [](Place& p, const std::string& name) {
             Json marker = *read_json(test::read_file(p.world.marker()));
             // The migration counted 10 files, so 11 sets the marker against the receipt.
             marker["files"] = 11;
             test::write_file(p.world.marker(), marker.dump());
             EXPECT_EQ(p.start(), "TWIN_TYPED_COMPLETION_RECEIPT_CONFLICT") << name;
             Json receipt = *p.receipt();
             // The marker still says 11 here, yet the error changes: an invalid result in the
             // receipt is reported ahead of the conflict between the two files.
             receipt["rebind"]["family"] = "write_failed";
             test::write_file(p.world.receipt(), receipt.dump());
             EXPECT_EQ(p.start(), "TWIN_TYPED_COMPLETION_RESULTS_INVALID") << name;
         }},
    };
    for (const Case& c : cases) {
        // A new user and new seams for each row, so no files or replaced peers carry over to the
        // next.
        Place place;
        c.plant(place);
        // Taken after planting and before the first start, then compared after `check`, so the
        // later starts a check makes are covered too.
        const test::TreeSnapshot source_before = test::snapshot_tree(place.world.source_dir());
        const test::TreeSnapshot state_before = test::snapshot_tree(place.world.source_state_dir());
        EXPECT_EQ(place.start(), c.expected) << c.name;
        c.check(place, c.name);
        // In these rows the check removes parts of the Tamber tree itself, so a comparison would
        // report the test's own changes.
        if (c.test_changes_source) continue;
        EXPECT_EQ(test::tree_changes(source_before, test::snapshot_tree(place.world.source_dir())), "")
            << c.name;
        EXPECT_EQ(test::tree_changes(state_before, test::snapshot_tree(place.world.source_state_dir())), "")
            << c.name;
    }
}

TEST(ChannelMigration, ALockHeldByAnotherProcessStopsStartUp) {
    Place place;
    place.plant_tamber();
    // Two pipes order the processes without timed waits: a byte on `ready` says the lock is held,
    // and closing `release` tells the holder to end.
    test::Pipe ready = test::make_pipe();
    test::Pipe release = test::make_pipe();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child leaves through `_exit` on each path, so it does not run the destructors of its
    // copy of `place` or go on into the test framework.
    if (holder == 0) {
        // Another process of this edition in the middle of its own migration. It keeps
        // only its own ends, so the test's closing of `release` reaches it.
        ready.read.reset();
        // If the child kept this end open, its read on `release` would wait for ever, because end
        // of file comes only when the last write end is closed.
        release.write.reset();
        auto data = open_custody_dir(place.world.data_dir().string(), false, CustodyMode::Private);
        if (!data) ::_exit(2);
        // `held` stays in scope until the process exits, so the lock lasts through the wait below.
        // The name has to be the one the driver locks, or the start would not be refused.
        auto held = lock_custody_file(*data, ".channel-migration.lock", std::chrono::nanoseconds(0));
        if (!held) ::_exit(3);
        const char byte = 'L';
        if (::write(ready.write.get(), &byte, 1) != 1) ::_exit(4);
        char end = 0;
        (void)::read(release.read.get(), &end, 1); // until the test lets go
        ::_exit(0);
    }
    // With the parent's copy closed, a child that exits early leaves no write end open. The read
    // below then returns 0 and fails the assertion instead of blocking.
    ready.write.reset();
    release.read.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready.read.get(), &byte, 1), 1) << "the other process did not take the lock";
    EXPECT_EQ(place.start(), "TWIN_MIGRATION_BUSY");
    // A start that finds the lock taken ends before it writes a receipt.
    EXPECT_FALSE(place.receipt());
    release.write.reset();
    int status = 0;
    // Waits for the holder to be gone, and its lock with it; otherwise the last start could still
    // find the migration busy.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(place.start(), "ok:10") << "once the other process is done";
}

TEST(ChannelMigration, DisabledTouchesNothing) {
    Place place;
    place.plant_tamber();
    // The snapshot covers the whole user's root, so a lock file, receipt or directory created in
    // either edition's place would show as a change.
    const test::TreeSnapshot before = test::snapshot_tree(place.user.root());
    // This overload takes the switch as its first argument and no seams. With false it succeeds
    // with a count of 0, although a Tamber tree is there to migrate.
    auto result = run_channel_migration(false, place.world.data_dir().string(), place.world.home(),
                                        place.this_device, "/res");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0u);
    EXPECT_EQ(test::tree_changes(before, test::snapshot_tree(place.user.root())), "");
}

} // namespace
} // namespace selka
