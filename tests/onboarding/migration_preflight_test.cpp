// The migration's preflight and existing-data scans over temporary trees laid out as
// the two editions' directories: the name tables, the reasons that hold the migration,
// what counts as this edition's own data, and the first-run store check. None of them
// may change the trees it scans.

#include "onboarding/migration_preflight.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "source_tree.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::make_dir;
using test::make_fifo;
using test::make_symlink;
using test::set_mode;
using test::snapshot_tree;
using test::tree_changes;
using test::write_file;

// Both editions' directories side by side in one temporary tree: the data directories
// under "roaming", the state directories under "local/state/ormin-selka", and this
// edition's records directory either inside its data directory (the layout the plain
// copy can serve) or under "local" as start-up places it.
struct EditionPlace {
    // Members initialise in declaration order, so root must stay first: roaming is built from it,
    // and the paths below are built from roaming and state_root in turn. Moving one above the
    // member it reads would use an object that is not yet constructed.
    test::TempDir root{"selka-preflight"};
    fs::path roaming = root.path() / "roaming";
    fs::path data = roaming / "org.ormin.selka.sprig";
    // Only a path. The constructor leaves the other edition's data directory uncreated, so a case
    // that wants that edition present has to make it, and a case that does not gets the "absent"
    // situation for free.
    fs::path source = roaming / "org.ormin.selka.tamber";
    fs::path state_root = root.path() / "local" / "state" / "ormin-selka";
    // Also left uncreated, which lets a case have the data directory without the state directory
    // or the other way round.
    fs::path source_state = state_root / "tamber";
    TwinLocal home;

    // The flag changes nothing but the path stored in home.records_dir; the directories created on
    // disk are the same in both layouts.
    explicit EditionPlace(bool startup_layout = false) {
        const fs::path local = root.path() / "local";
        const fs::path local_records = local / "org.ormin.selka.sprig" / "local-records-v1";
        // Each parent stands before its children in this list, so no make_dir call depends on a
        // missing parent being created. Keep that order when adding a directory.
        for (const fs::path& dir : {local, local / "state", state_root, state_root / "sprig",
                                    local / "org.ormin.selka.sprig", local_records, roaming, data})
            make_dir(dir);
        home.app_data_dir = data.string();
        home.state_dir = (state_root / "sprig").string();
        // These three are built from state_dir, so it has to be assigned first. None of the
        // folders is created here; a case that needs one makes it itself.
        home.logs_dir = home.state_dir + "/logs";
        home.route_receipts_dir = home.state_dir + "/route-receipts";
        home.experiments_dir = home.state_dir + "/experiments";
        // In the default layout this folder does not exist until a case creates it. The one under
        // local is already on disk in both layouts, but home points to it only when startup_layout
        // is true.
        home.records_dir = (startup_layout ? local_records : data / "local-records-v1").string();
    }

    // Both trees of the other edition, which no scan may change.
    std::string source_changes(const test::TreeSnapshot& data_before,
                               const test::TreeSnapshot& state_before) const {
        // Each half is empty when its tree is unchanged, so the joined text is empty only if both
        // are. The state tree is compared too because preflight reads it as well as the data
        // directory.
        return tree_changes(data_before, snapshot_tree(source)) +
               tree_changes(state_before, snapshot_tree(source_state));
    }
};

TEST(MigrationNames, KnownNamesInTableOrderWithTheWebviewFolder) {
    // The whole table in order, 23 names. The comparison is by position, so a name added, dropped
    // or moved in the table has to be changed here too.
    const std::vector<std::string_view> expected = {"device.json",
                                                    "gmail",
                                                    "google",
                                                    "skyweave",
                                                    "local-records-v1",
                                                    "CacheStorage",
                                                    "localstorage",
                                                    "storage",
                                                    "WebKitCache",
                                                    "hsts-storage.sqlite",
                                                    "mediakeys",
                                                    "state.lock",
                                                    "migrated-from-tamber.json",
                                                    "migrated-from-tamber.done",
                                                    ".family.lock",
                                                    ".onboarding.lock",
                                                    ".profile.lock",
                                                    ".channel-migration-v1.lock",
                                                    "family.json",
                                                    "onboarding-v1",
                                                    "local-profile-v1",
                                                    "core",
                                                    "webkitgtk"};
    const auto known = migration_known_names();
    EXPECT_EQ(std::vector<std::string_view>(known.begin(), known.end()), expected);

    // The entry names are the table without three stores, which leaves 20 in the same order, since
    // erase_if keeps the order of what remains. The names core and local-records-v1 stay in.
    std::vector<std::string_view> entries = expected;
    std::erase_if(entries, [](std::string_view name) {
        return name == "family.json" || name == "onboarding-v1" || name == "local-profile-v1";
    });
    EXPECT_EQ(migration_entry_names(known), entries);

    std::vector<std::string_view> skipped = expected;
    // The name is already fifth in the table, and the skip list carries it once more at the end,
    // 24 entries in all. The check compares sequences, not sets, so removing the duplicate or
    // moving it would fail here.
    skipped.push_back("local-records-v1");
    const auto source_skip = migration_source_skip_names();
    EXPECT_EQ(std::vector<std::string_view>(source_skip.begin(), source_skip.end()), skipped);
}

// Folds three outcomes into one string so that a single table column can expect any of them: a
// failed scan gives "code " and its error, a reason to hold gives its own text, and success
// without a reason gives "no reason". The prefix keeps an error from passing for a reason.
std::string reason_text(const MigrationResult<std::optional<std::string>>& result) {
    if (!result) return "code " + result.error();
    return result->value_or("no reason");
}

// Each case builds a fresh pair of editions, plants entries, runs preflight and compares the text
// from reason_text, then checks that the other edition's trees are as they were. Neighbouring
// cases often differ in one detail, which shows where the rule turns.
TEST(MigrationPreflight, Reasons) {
    struct Case {
        std::string name;
        bool startup_layout;
        // Runs after the constructor, so this edition's directories already exist. The const
        // reference lets a case change the disk but not the paths that preflight will be given.
        std::function<void(const EditionPlace&)> plant;
        std::string expected;
    };
    const std::string archive = std::string(kArchiveRootRequiresNativeBinding);
    const std::string typed = std::string(kTypedStoreImportRequired);
    const Case cases[] = {
        {"no other edition, start-up layout", true, [](const EditionPlace&) {}, "no reason"},
        {"no other edition, but its state directory", false,
         [](const EditionPlace& p) {
             // The same kind of folder holds the migration in the last case, where the data
             // directory exists. Here it does not, so the contents of the state directory give no
             // reason.
             make_dir(p.source_state);
             make_dir(p.source_state / "unknown");
         },
         "no reason"},
        {"the start-up layout with the other edition present", true,
         [](const EditionPlace& p) { make_dir(p.source); }, archive},
        {"only plain files", false,
         [](const EditionPlace& p) {
             // Neither name is in the table, yet both pass: an unknown plain file is no obstacle,
             // while an unknown folder is, as the "unknown subdirectory" case shows.
             make_dir(p.source);
             write_file(p.source / "notes.txt", "n");
             write_file(p.source / "settings.json", "{}");
         },
         "no reason"},
        {"known names, lock files and the webview folder with content", false,
         [](const EditionPlace& p) {
             // Known folders may have contents, even nested ones as in webkitgtk/storage. The
             // records folder passes here because this layout keeps this edition's records inside
             // its data directory too; the start-up layout above is held even with an empty
             // source.
             make_dir(p.source);
             write_file(p.source / "device.json", "sealed");
             write_file(p.source / ".device.lock", "");
             write_file(p.source / ".channel-migration.lock", "");
             make_dir(p.source / "gmail");
             write_file(p.source / "gmail" / "accounts.json", "{}");
             make_dir(p.source / "webkitgtk");
             make_dir(p.source / "webkitgtk" / "storage");
             write_file(p.source / "webkitgtk" / "storage" / "cache.db", "c");
             make_dir(p.source / "local-records-v1");
             write_file(p.source / "local-records-v1" / "r.json", "{}");
         },
         "no reason"},
        {"an unknown subdirectory", false,
         [](const EditionPlace& p) {
             // The folder is left empty, so its presence alone is the reason, whatever it might
             // contain.
             make_dir(p.source);
             make_dir(p.source / "attachments");
         },
         typed},
        {"the mail draft store", false,
         [](const EditionPlace& p) {
             // An exception to the rule for plain files: this name holds the migration although
             // notes.txt and settings.json do not.
             make_dir(p.source);
             write_file(p.source / "postwell-drafts-v1.json", "{}");
         },
         typed},
        {"onboarding folder with only its own files", false,
         [](const EditionPlace& p) {
             // These two files are accepted inside the folder. The next case adds draft.json in
             // place of the lock file and is held, so the contents are checked by name and not
             // just counted.
             make_dir(p.source);
             make_dir(p.source / "onboarding-v1");
             write_file(p.source / "onboarding-v1" / "preferences.json", "{}");
             write_file(p.source / "onboarding-v1" / ".onboarding.lock", "");
         },
         "no reason"},
        {"onboarding folder holding anything else", false,
         [](const EditionPlace& p) {
             make_dir(p.source);
             make_dir(p.source / "onboarding-v1");
             write_file(p.source / "onboarding-v1" / "preferences.json", "{}");
             write_file(p.source / "onboarding-v1" / "draft.json", "{}");
         },
         typed},
        {"profile folder holding a folder named like its store", false,
         [](const EditionPlace& p) {
             // The name is right but the type is wrong, a folder where a file belongs. That gives
             // an error code, not a reason to import.
             make_dir(p.source);
             make_dir(p.source / "local-profile-v1");
             make_dir(p.source / "local-profile-v1" / "profile.json");
         },
         "code " + std::string(kMigrationUnsafe)},
        {"an onboarding file where its folder belongs", false,
         [](const EditionPlace& p) {
             // The opposite mismatch, a file under a folder's name, ends in the same error code.
             make_dir(p.source);
             write_file(p.source / "onboarding-v1", "x");
         },
         "code " + std::string(kMigrationUnsafe)},
        // The copy never follows a link and passes over a name it cannot hold here, so
        // neither is a reason to stop the migration.
        {"a link in the data directory is passed over", false,
         [](const EditionPlace& p) {
             // One link leads to a file and the other to a directory. The second matters because
             // following it would make it look like an unknown folder, which would hold the
             // migration.
             make_dir(p.source);
             make_symlink("/etc/hostname", p.source / "hostname");
             make_symlink("/etc", p.source / "etc");
         },
         "no reason"},
        {"files named by another platform's reserved rules or too long to hold", false,
         [](const EditionPlace& p) {
             // Linux accepts all of these names, so the files can really be created: the 201-byte
             // name is below its limit of 255, and the bytes ff fe are not valid UTF-8. The hex
             // escape ends at the dot, as a dot is not a hex digit.
             make_dir(p.source);
             for (const std::string& name :
                  std::vector<std::string>{"meeting: notes.txt", "a*b?<c>|d\\\"e", "trailing dot.",
                                           "trailing ", std::string(201, 'n'), "\xff\xfe.txt"})
                 write_file(p.source / name, "x");
         },
         "no reason"},
        {"a folder of a name no store has", false,
         [](const EditionPlace& p) {
             // A colon in a file name was passed over in the case before, but a folder with one
             // still holds the migration, so the leniency covers files only.
             make_dir(p.source);
             make_dir(p.source / "old: folder");
         },
         typed},
        {"a FIFO in the data directory", false,
         [](const EditionPlace& p) {
             // A FIFO is neither a file nor a folder and makes preflight fail with a code. The
             // directory scan tested further down treats one differently and simply counts it as
             // an entry.
             make_dir(p.source);
             make_fifo(p.source / "pipe");
         },
         "code " + std::string(kMigrationUnsafe)},
        {"a data directory others may read", false, [](const EditionPlace& p) { make_dir(p.source, 0755); },
         "code " + std::string(kMigrationUnsafe)},
        {"a data directory that is a link", false,
         [](const EditionPlace& p) { make_symlink(p.data, p.source); },
         "code " + std::string(kMigrationUnsafe)},
        {"state directory with a non-empty route-receipts", false,
         [](const EditionPlace& p) {
             // A single file inside route-receipts is enough to hold. The next case has the same
             // folder empty and passes.
             make_dir(p.source);
             make_dir(p.source_state);
             make_dir(p.source_state / "route-receipts");
             write_file(p.source_state / "route-receipts" / "turns.json", "{}");
         },
         typed},
        {"state directory with empty allowed folders and full logs", false,
         [](const EditionPlace& p) {
             // Only logs may have contents here, including a subfolder. The other two folders pass
             // because they are empty, and settings.json passes as a plain file.
             make_dir(p.source);
             make_dir(p.source_state);
             make_dir(p.source_state / "route-receipts");
             make_dir(p.source_state / "experiments");
             make_dir(p.source_state / "logs");
             make_dir(p.source_state / "logs" / "old");
             write_file(p.source_state / "logs" / "app.log", "lines");
             write_file(p.source_state / "settings.json", "{}");
         },
         "no reason"},
        {"state directory with an unknown folder", false,
         [](const EditionPlace& p) {
             // Empty again, and held all the same: in the state directory a folder outside the
             // allowed ones is a reason by its name alone.
             make_dir(p.source);
             make_dir(p.source_state);
             make_dir(p.source_state / "cache");
         },
         typed},
    };
    for (const Case& c : cases) {
        EditionPlace place(c.startup_layout);
        c.plant(place);
        // Taken after planting and before the scan, so the planted entries belong to the baseline
        // and only changes made by preflight would show. In some cases the directory does not
        // exist at this point.
        const test::TreeSnapshot data_before = snapshot_tree(place.source);
        const test::TreeSnapshot state_before = snapshot_tree(place.source_state);
        EXPECT_EQ(reason_text(preflight_migration_source(place.data.string(), place.home)), c.expected)
            << c.name;
        EXPECT_EQ(place.source_changes(data_before, state_before), "") << c.name;
    }

    // Preflight is never given the other edition's path, only this edition's data directory and
    // home. With "/" as the data directory it returns the path code instead of a reason.
    EditionPlace place;
    EXPECT_EQ(reason_text(preflight_migration_source("/", place.home)),
              "code " + std::string(kMigrationPathCode));
}

// Like reason_text, but a code appears without a prefix, since "true" and "false" are the only
// other answers. Expected values in the tests below are therefore the bare code.
std::string answer_text(const MigrationResult<bool>& result) {
    if (!result) return result.error();
    return *result ? "true" : "false";
}

// Here the scan looks at this edition's own directories: "true" means there is data of its own,
// "false" that nothing found counts. No path is ignored in these cases.
TEST(MigrationExistingData, WhatCountsAsThisEditionsOwnData) {
    struct Case {
        std::string name;
        std::function<void(const EditionPlace&)> plant;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing at all", [](const EditionPlace&) {}, "false"},
        {"only known names, lock files and empty folders",
         [](const EditionPlace& p) {
             // An unknown file name counts as data, yet .device.lock does not, although it is
             // missing from the name table, so lock files are recognised in some other way than by
             // that list. Nested empty folders and an empty onboarding-v1 do not count either.
             write_file(p.data / "device.json", "sealed");
             write_file(p.data / "migrated-from-tamber.json", "{}");
             write_file(p.data / ".device.lock", "");
             write_file(p.data / "state.lock", "");
             make_dir(p.data / "gmail");
             write_file(p.data / "gmail" / "accounts.json", "{}");
             make_dir(p.data / "empty");
             make_dir(p.data / "empty" / "deeper");
             make_dir(p.data / "onboarding-v1");
         },
         "false"},
        {"a webview folder with files",
         [](const EditionPlace& p) {
             make_dir(p.data / "webkitgtk");
             write_file(p.data / "webkitgtk" / "cache.db", "c");
         },
         "false"},
        {"a file inside the onboarding folder",
         [](const EditionPlace& p) {
             // With the case before last this fixes the rule for the folder: empty it is ignored,
             // with one file in it the answer turns to "true".
             make_dir(p.data / "onboarding-v1");
             write_file(p.data / "onboarding-v1" / "preferences.json", "{}");
         },
         "true"},
        {"the family store", [](const EditionPlace& p) { write_file(p.data / "family.json", "{}"); }, "true"},
        {"a core file deep inside a folder is ignored like the top one",
         [](const EditionPlace& p) {
             // The name is ignored at both levels and for both types: a file two folders down, and
             // a top folder whose state.json would otherwise count as an unknown file.
             make_dir(p.data / "folder");
             make_dir(p.data / "folder" / "inner");
             write_file(p.data / "folder" / "inner" / "core", "dump");
             make_dir(p.data / "core");
             write_file(p.data / "core" / "state.json", "{}");
         },
         "false"},
        {"a link deep inside a folder",
         [](const EditionPlace& p) {
             // The target does not exist, so the link itself is what counts; a scan that resolved
             // links first could miss it.
             make_dir(p.data / "folder");
             make_symlink("/nowhere", p.data / "folder" / "link");
         },
         "true"},
        {"a link to a directory", [](const EditionPlace& p) { make_symlink("/tmp", p.data / "dirlink"); },
         "true"},
        {"a file of unknown name", [](const EditionPlace& p) { write_file(p.data / "notes.txt", "n"); },
         "true"},
        {"logs in the state directory",
         [](const EditionPlace& p) {
             // Logs never make the answer "true", and a receipts folder without files does not
             // either. The next case puts one file in that folder and gets "true".
             make_dir(p.home.logs_dir);
             write_file(fs::path(p.home.logs_dir) / "app.log", "lines");
             make_dir(p.home.route_receipts_dir);
         },
         "false"},
        {"routing receipts in the state directory",
         [](const EditionPlace& p) {
             make_dir(p.home.route_receipts_dir);
             write_file(fs::path(p.home.route_receipts_dir) / "turns.json", "{}");
         },
         "true"},
        {"a record in the records directory",
         [](const EditionPlace& p) {
             // In this layout the folder lies inside the data directory under a name from the
             // table, and known folders such as gmail are ignored with their contents. The record
             // still counts, so the records directory must be examined in its own right.
             make_dir(p.home.records_dir);
             write_file(fs::path(p.home.records_dir) / "r.json", "{}");
         },
         "true"},
        {"a data directory others may read", [](const EditionPlace& p) { set_mode(p.data, 0755); },
         std::string(kMigrationUnsafe)},
        {"a missing data directory", [](const EditionPlace& p) { fs::remove(p.data); }, "false"},
    };
    for (const Case& c : cases) {
        EditionPlace place;
        c.plant(place);
        // The snapshot covers the whole temporary root, not just the other edition's trees,
        // because this scan reads the data, state and records directories of this edition.
        const test::TreeSnapshot before = snapshot_tree(place.root.path());
        EXPECT_EQ(answer_text(has_existing_edition_data(place.data.string(), place.home, std::nullopt)),
                  c.expected)
            << c.name;
        EXPECT_EQ(tree_changes(before, snapshot_tree(place.root.path())), "") << c.name;
    }
}

TEST(MigrationExistingData, TheIgnoredPathIsPassedOverWhereverItIs) {
    EditionPlace place;
    // The name begins like the known migrated-from-tamber.json but has a suffix, and the first
    // case below shows that it counts as data unless its path is ignored. Names are thus not
    // matched by prefix.
    const fs::path copy = place.data / "migrated-from-tamber.json.corrupt-1700000000-0";
    write_file(copy, "not json");
    // The doubled slash names the same file with different text, so comparing the raw strings
    // would not find a match.
    const std::string spelled_apart =
        place.data.string() + "//migrated-from-tamber.json.corrupt-1700000000-0";

    struct Case {
        std::string name;
        std::optional<std::string_view> ignored;
        std::string expected;
    };
    // The table holds string views, so the text they point into needs a named string that outlives
    // the loop. Putting copy.string() straight into the table would leave a view of a destroyed
    // temporary.
    const std::string copy_text = copy.string();
    const Case cases[] = {
        {"no path ignored", std::nullopt, "true"},
        {"the copy ignored", copy_text, "false"},
        {"the copy ignored under another spelling", spelled_apart, "false"},
        {"another path ignored", std::string_view("/elsewhere"), "true"},
    };
    // The cases share one tree, as they differ only in the path to ignore. The "/elsewhere" case
    // makes sure that giving some path does not switch the check off for other files.
    for (const Case& c : cases)
        EXPECT_EQ(answer_text(has_existing_edition_data(place.data.string(), place.home, c.ignored)),
                  c.expected)
            << c.name;
}

// Calls the lower-level scan directly with its own list of ignored names, so the outcomes here do
// not depend on the table of known names.
TEST(MigrationExistingData, DirectoryScanOutcomes) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::vector<std::string_view> ignored_names;
        std::string expected;
    };
    const Case cases[] = {
        {"a missing directory", [](const fs::path&) {}, {}, "false"},
        {"empty folders only",
         [](const fs::path& d) {
             // Folders do not count by themselves at any depth; the scan has to go down into them
             // to find out that nothing else is there.
             make_dir(d);
             make_dir(d / "a");
             make_dir(d / "a" / "b");
         },
         {},
         "false"},
        {"an ignored name at depth",
         [](const fs::path& d) {
             // The ignored name applies below the top level too, so a/skip leaves nothing that
             // counts.
             make_dir(d);
             make_dir(d / "a");
             write_file(d / "a" / "skip", "x");
         },
         {"skip"},
         "false"},
        {"an ignored folder is not looked into",
         [](const fs::path& d) {
             // The link is a probe: if the scan entered the ignored folder, it would meet an entry
             // that is neither a folder nor an ignored name.
             make_dir(d);
             make_dir(d / "skip");
             make_symlink("/tmp", d / "skip" / "link");
         },
         {"skip"},
         "false"},
        {"a FIFO",
         [](const fs::path& d) {
             make_dir(d);
             make_fifo(d / "pipe");
         },
         {},
         "true"},
        {"a folder of another user below",
         [](const fs::path& d) {
             // The folder is empty, so an answer of "false" would be possible by contents alone;
             // the foreign owner makes it an error instead. Changing the owner normally takes root
             // rights on Linux, which this case relies on.
             make_dir(d);
             make_dir(d / "theirs");
             test::set_owner(d / "theirs", test::kNobody);
         },
         {},
         std::string(kMigrationUnsafe)},
        {"the directory is a link",
         [](const fs::path& d) { make_symlink("/tmp", d); },
         {},
         std::string(kMigrationUnsafe)},
    };
    for (const Case& c : cases) {
        test::TempDir root("selka-preflight");
        // The loop does not create this path, because one case needs it missing and another needs
        // to put a link in its place. The others start by making it themselves.
        const fs::path dir = root.path() / "d";
        c.plant(dir);
        EXPECT_EQ(answer_text(dir_has_other_entries(dir.string(), c.ignored_names, std::nullopt)), c.expected)
            << c.name;
    }
}

// A stricter question than the existing-data scan: here the mere presence of a store's name gives
// "false". An empty onboarding-v1 or a core folder is enough, though that scan ignores both. A
// link or wrong permissions at such a name give an error, not an answer.
TEST(MigrationFirstRun, EditionStoresAbsent) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty data directory", [](const fs::path&) {}, "true"},
        {"unrelated entries",
         [](const fs::path& d) {
             // Both names are in the table of known names but are not among the stores asked
             // about, so the answer stays "true".
             write_file(d / "device.json", "sealed");
             make_dir(d / "gmail");
         },
         "true"},
        {"the family store", [](const fs::path& d) { write_file(d / "family.json", "{}"); }, "false"},
        {"an empty onboarding folder", [](const fs::path& d) { make_dir(d / "onboarding-v1"); }, "false"},
        {"the profile folder", [](const fs::path& d) { make_dir(d / "local-profile-v1"); }, "false"},
        {"the core folder", [](const fs::path& d) { make_dir(d / "core"); }, "false"},
        {"the drafts store", [](const fs::path& d) { write_file(d / "drafts.json", "[]"); }, "false"},
        {"a link at a store name", [](const fs::path& d) { make_symlink("/tmp", d / "core"); },
         std::string(kMigrationUnsafe)},
        {"a store folder others may read", [](const fs::path& d) { make_dir(d / "onboarding-v1", 0755); },
         std::string(kMigrationUnsafe)},
    };
    for (const Case& c : cases) {
        EditionPlace place;
        // The data directory already exists from the constructor, so a case plants straight into
        // it, and the first case plants nothing to test it empty.
        c.plant(place.data);
        EXPECT_EQ(answer_text(edition_stores_absent(place.data.string())), c.expected) << c.name;
    }
}

} // namespace
} // namespace selka
