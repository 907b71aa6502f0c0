// The typed records job: its states over temporary data directories and receipt files
// with a scripted port for the four actions, then the whole job through the real runner
// and the shipped upgrade script, its result read back through the records commands.
#include "records/windows_records_job.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "onboarding/migration_receipt.hpp"
#include "platform/json_full.hpp"
#include "records/local_records_store.hpp"
#include "records/records_archive.hpp"
#include "records_fixtures.hpp"
#include "selka_tree_paths.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/files.hpp"
#include "upgrade_fixtures.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The job is bound to this device unless a case names another. `kOtherDevice` serves the cases in
// which a saved binding must be refused because the device has changed.
constexpr std::string_view kDevice = "dev-0123456789abcdef";
constexpr std::string_view kOtherDevice = "dev-fedcba9876543210";
constexpr std::string_view kReceiptName = "migrated-from-tamber.json";
// The manifest and snapshot digests differ on purpose: an import answer that carries `kManifest`
// as its snapshot is well formed but speaks of the wrong snapshot.
const std::string kManifest(64, 'a');
const std::string kSnapshot(64, 'b');
// The job's own error, as opposed to the errors of the four actions, which it passes on with their
// own text.
const std::string kInvalid = typed_error(kTypedJobInvalid);

// ---- the states, with a scripted port ----

// What each action answers, in order of the calls; every call is logged.
struct Script {
    // A default-constructed result is a success, so an empty `Script` lets the preflight and the
    // verify pass.
    TypedResult<void> preflight{};
    // Answers are used up from the front. An empty list means the call is not expected: `at(0)`
    // then throws and the case fails instead of running on with an invented answer.
    std::vector<TypedResult<SpoolResult>> exports;
    std::vector<TypedResult<ImportResult>> imports;
    TypedResult<void> verify{};
};

// Stands in for the four actions. The closures made by `peers` hold `this`, so the port must stay
// alive and in place until the job has returned.
struct ScriptedPort {
    Script script;
    std::vector<std::string> calls;

    TypedRecordsJobPeers peers() {
        TypedRecordsJobPeers peers;
        peers.preflight = [this](std::string_view, std::string_view, std::string_view) {
            calls.push_back("preflight");
            return script.preflight;
        };
        peers.export_conversations = [this](std::string_view, std::string_view, std::string_view) {
            calls.push_back("export");
            // The answer is copied out before the entry is erased, so a second call would get the
            // next one.
            auto answer = script.exports.at(0);
            script.exports.erase(script.exports.begin());
            return answer;
        };
        peers.import_conversations = [this](std::string_view, std::string_view, std::string_view,
                                            std::string_view manifest) {
            // The digest is part of the log entry, so comparing the logs also proves that the
            // import was given the manifest from the receipt or from the export just made.
            calls.push_back("import " + std::string(manifest));
            auto answer = script.imports.at(0);
            script.imports.erase(script.imports.begin());
            return answer;
        };
        peers.verify_conversations = [this](std::string_view, std::string_view, std::string_view,
                                            std::string_view snapshot, std::uint64_t records) {
            // Digest and count are both logged; a job that verified against other numbers than the
            // recorded spool's would fail on the log.
            calls.push_back("verify " + std::string(snapshot) + " " + std::to_string(records));
            return script.verify;
        };
        // Saving is not scripted. The real writer is used, so the tests can judge the file on disk
        // and the writer's own refusals.
        peers.save_receipt = save_migration_receipt;
        return peers;
    }
};

struct JobWorld {
    // Must stay before `receipt_path`, whose initialiser reads `editions.sprig`; members are
    // initialised in the order of their declaration.
    test::Editions editions;
    fs::path receipt_path = editions.sprig / kReceiptName;

    // Built by the production function from the directories as they are at the moment of the call,
    // so no expected binding has to be spelled out. `value()` throws if the directories are
    // refused.
    Json binding(std::string_view device = kDevice) const {
        return build_windows_records_binding(editions.tamber.string(), editions.sprig.string(), device)
            .value();
    }
    // Without an entry the folder exists but is empty, which the job must treat like a missing
    // folder and record as ABSENT. With an entry it has to export.
    void make_source_records(bool with_entry) const {
        const fs::path folder = editions.tamber / "local-records-v1";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0700));
        // One byte is no database, but the scripted port does not open it; the presence of an
        // entry is what matters here.
        if (with_entry) std::ofstream(folder / "records.sqlite3") << "x";
    }
};

// The migration's own members, which the job must keep as they are.
Json migration_receipt() {
    return Json{{"schema", "SELKA_CHANNEL_MIGRATION_V2"}, {"status", "IN_PROGRESS"}, {"files", 3}};
}

// Members of the second object win over those of the same name in the first. Merging `records`
// 10.0 into a spool state therefore replaces the 300 and leaves the rest, while new names are
// simply added.
Json merged(Json receipt, const Json& members) {
    for (const auto& [name, value] : members.items())
        receipt[name] = value;
    return receipt;
}

// The spool members match `kSpool` one for one, so a state saved after a scripted export compares
// equal to one built here. EXPORTED and IMPORTING carry the same members and differ in the state
// alone.
Json spool_state(std::string_view state) {
    return Json{{"state", std::string(state)},
                {"manifest_sha256", kManifest},
                {"snapshot_sha256", kSnapshot},
                {"records", 300},
                {"payload_bytes", 4096}};
}

// The two counts add up to the 300 records of the spool, 280 + 20, which is the condition the job
// puts on an import.
Json imported_state() {
    return merged(spool_state("IMPORTED"), Json{{"imported", 280}, {"existing", 20}});
}

const SpoolResult kSpool{kManifest, kSnapshot, 300, 4096};
const ImportResult kImport{kSnapshot, 280, 20};

// True means the typed records are settled, whether imported or absent. False means that the job
// recorded a reason and must be run again; an error is shown by its text.
std::string answer_text(const TypedResult<bool>& answer) {
    if (!answer) return answer.error();
    return *answer ? "completed" : "pending";
}

// Follows the receipt through EXPORTING, EXPORTED, IMPORTING and IMPORTED. EXPORTING and IMPORTING
// are saved before their action runs, so a run that ends midway leaves a state from which the next
// one repeats that action; IMPORTED is reached after a successful verify.
TEST(TypedRecordsJob, StatesResumeFromTheSavedReceipt) {
    using Build = std::function<Json(const JobWorld&)>;
    struct Case {
        std::string name;
        std::function<void(const JobWorld&)> arrange;
        // A function and not a plain value, because the binding depends on the temporary
        // directories, which do not exist until the case runs.
        Build receipt;
        bool saved_before; // the receipt is on disk before the run
        Script script;
        // Empty stands for `kDevice`.
        std::string device;
        std::string expected;
        std::vector<std::string> calls;
        Build saved_after; // nullptr: the file is as before the run (or absent)
    };
    auto none = [](const JobWorld&) {};
    // Builds a whole receipt: the migration's members, the given ones and the current binding of
    // the world. It serves both as a starting receipt and as the expected one. `members` is copied
    // into the closure, which outlives this call.
    auto bound = [](Json members) -> Build {
        return [members](const JobWorld& w) {
            return merged(migration_receipt(),
                          merged(members, Json{{"windows_records_binding", w.binding()}}));
        };
    };
    auto fresh = [](const JobWorld&) { return migration_receipt(); };
    const std::string import_call = "import " + kManifest;
    const std::string verify_call = "verify " + kSnapshot + " 300";
    // A failed export or import is pending: the state stays and `recovery_reason` holds the error.
    // An answer that contradicts the spool, such as 280 + 19 = 299 of 300, is an error without a
    // reason, and so is a failed verify; both leave IMPORTING. The failed preflight shows that the
    // binding is saved before it runs. Finished receipts skip the preflight: IMPORTED goes
    // straight to the verify, ABSENT calls nothing.
    const Case cases[] = {
        {"fresh, no source records folder", none, fresh, false, {}, "", "completed", {"preflight"},
         bound(Json{{"typed_records", {{"state", "ABSENT"}}}})},
        {"fresh, an empty source records folder", [](const JobWorld& w) { w.make_source_records(false); }, fresh,
         false, {}, "", "completed", {"preflight"}, bound(Json{{"typed_records", {{"state", "ABSENT"}}}})},
        {"export fails", [](const JobWorld& w) { w.make_source_records(true); }, fresh, false,
         Script{{}, {tl::make_unexpected(typed_error(kComponentRefused))}, {}, {}}, "", "pending",
         {"preflight", "export"},
         bound(Json{{"typed_records", {{"state", "EXPORTING"}}}, {"recovery_reason", typed_error(kComponentRefused)}})},
        {"saved EXPORTING exports again and keeps the reason", none,
         bound(Json{{"typed_records", {{"state", "EXPORTING"}}}, {"recovery_reason", "TWIN_TYPED_TIMEOUT"}}), true,
         Script{{}, {kSpool}, {kImport}, {}}, "", "completed", {"preflight", "export", import_call, verify_call},
         bound(Json{{"typed_records", imported_state()}, {"recovery_reason", "TWIN_TYPED_TIMEOUT"}})},
        {"saved EXPORTED resumes with the import", none, bound(Json{{"typed_records", spool_state("EXPORTED")}}),
         true, Script{{}, {}, {kImport}, {}}, "", "completed", {"preflight", import_call, verify_call},
         bound(Json{{"typed_records", imported_state()}})},
        {"saved IMPORTING imports again", none, bound(Json{{"typed_records", spool_state("IMPORTING")}}), true,
         Script{{}, {}, {kImport}, {}}, "", "completed", {"preflight", import_call, verify_call},
         bound(Json{{"typed_records", imported_state()}})},
        {"import of another snapshot", none, bound(Json{{"typed_records", spool_state("EXPORTED")}}), true,
         Script{{}, {}, {ImportResult{kManifest, 280, 20}}, {}}, "", kInvalid, {"preflight", import_call},
         bound(Json{{"typed_records", spool_state("IMPORTING")}})},
        {"import one record short", none, bound(Json{{"typed_records", spool_state("EXPORTED")}}), true,
         Script{{}, {}, {ImportResult{kSnapshot, 280, 19}}, {}}, "", kInvalid, {"preflight", import_call},
         bound(Json{{"typed_records", spool_state("IMPORTING")}})},
        {"import fails", none, bound(Json{{"typed_records", spool_state("IMPORTING")}}), true,
         Script{{}, {}, {tl::make_unexpected(typed_error(kTimeout))}, {}}, "", "pending", {"preflight", import_call},
         bound(Json{{"typed_records", spool_state("IMPORTING")}, {"recovery_reason", typed_error(kTimeout)}})},
        {"verify fails after the import", none, bound(Json{{"typed_records", spool_state("EXPORTED")}}), true,
         Script{{}, {}, {kImport}, tl::make_unexpected(typed_error(kComponentRefused))}, "",
         typed_error(kComponentRefused), {"preflight", import_call, verify_call},
         bound(Json{{"typed_records", spool_state("IMPORTING")}})},
        {"spool members malformed at the import", none,
         bound(Json{{"typed_records", merged(spool_state("EXPORTED"), Json{{"records", 10.0}})}}), true, {}, "",
         kInvalid, {"preflight"}, nullptr},
        {"preflight fails", none, fresh, false, Script{tl::make_unexpected(typed_error(kChannelPathInvalid)), {}, {}, {}}, "",
         typed_error(kChannelPathInvalid), {"preflight"}, bound(Json::object())},
        {"IMPORTED later: verify only", none, bound(Json{{"typed_records", imported_state()}}), true, {}, "",
         "completed", {verify_call}, nullptr},
        {"IMPORTED later with another source", none,
         [](const JobWorld& w) {
             Json binding = w.binding();
             // Makes the recorded source another directory than the one present. Once the state is
             // IMPORTED this must not matter, as the verify is still reached; a changed device, by
             // contrast, is refused even then.
             binding["source"]["file"] = 1;
             return merged(migration_receipt(),
                           Json{{"typed_records", imported_state()}, {"windows_records_binding", binding}});
         },
         true, {}, "", "completed", {verify_call}, nullptr},
        {"IMPORTED later without `existing`",
         none,
         [](const JobWorld& w) {
             Json typed = imported_state();
             // A finished state must carry both counts. The empty call list shows that the gap is
             // found before the verify is run.
             typed.erase("existing");
             return merged(migration_receipt(),
                           Json{{"typed_records", typed}, {"windows_records_binding", w.binding()}});
         },
         true, {}, "", kInvalid, {}, nullptr},
        {"ABSENT later: nothing runs", none, bound(Json{{"typed_records", {{"state", "ABSENT"}}}}), true, {}, "",
         "completed", {}, nullptr},
        {"another device, unfinished", none, bound(Json{{"typed_records", spool_state("EXPORTED")}}), true, {},
         std::string(kOtherDevice), kInvalid, {}, nullptr},
        {"another device, IMPORTED", none, bound(Json{{"typed_records", imported_state()}}), true, {},
         std::string(kOtherDevice), kInvalid, {}, nullptr},
        {"typed records without a binding", none,
         [](const JobWorld&) { return merged(migration_receipt(), Json{{"typed_records", {{"state", "EXPORTING"}}}}); },
         true, {}, "", kInvalid, {}, nullptr},
        {"state \"imported\" in lower case", none, bound(Json{{"typed_records", {{"state", "imported"}}}}), true, {},
         "", kInvalid, {"preflight"}, nullptr},
        {"the other data directory not private",
         [](const JobWorld& w) { fs::permissions(w.editions.tamber, fs::perms(0755)); }, fresh, false, {}, "", kInvalid,
         {}, nullptr},
        {"receipt not an object", none, [](const JobWorld&) { return Json::array(); }, false, {}, "", kInvalid, {},
         nullptr},
    };
    for (const Case& c : cases) {
        const JobWorld world;
        // Comes before the receipt is built, since the binding is computed from the directories as
        // the case has arranged them.
        c.arrange(world);
        // Not const: the job updates the receipt in place, and the checks below compare that
        // object with the file.
        Json receipt = c.receipt(world);
        if (c.saved_before) {
            // Fatal, because the comparison with the bytes from before the run would mean nothing
            // without a saved file.
            ASSERT_TRUE(save_migration_receipt(world.receipt_path.string(), receipt)) << c.name;
        }
        const std::string before = c.saved_before ? test::read_file(world.receipt_path) : "";
        // The port gets its own copy of the script, since it erases answers as it gives them and
        // the table is const.
        ScriptedPort port{c.script, {}};
        const std::string device = c.device.empty() ? std::string(kDevice) : c.device;
        auto answer =
            run_typed_records_job("resources", world.editions.tamber.string(), world.editions.sprig.string(),
                                  device, receipt, world.receipt_path.string(), port.peers());
        EXPECT_EQ(answer_text(answer), c.expected) << c.name;
        // Compares the complete log, so an extra call, a missing one or a changed order fails the
        // case.
        EXPECT_EQ(port.calls, c.calls) << c.name;
        // Without an expected receipt the run must not have saved anything: a file that was there
        // keeps its exact bytes, and one that was not there must not appear.
        if (!c.saved_after) {
            if (c.saved_before)
                EXPECT_EQ(test::read_file(world.receipt_path), before) << c.name << ": receipt changed";
            else
                EXPECT_FALSE(fs::exists(world.receipt_path)) << c.name << ": receipt written";
            continue;
        }
        const Json saved = read_json(test::read_file(world.receipt_path)).value();
        // The expected receipt is built after the run, so its binding is computed afresh and must
        // equal the one the job stored.
        EXPECT_TRUE(json_equal(saved, c.saved_after(world))) << c.name << ": " << saved.dump();
        // A caller goes on with the object in memory, so it must not be ahead of the file or
        // behind it.
        EXPECT_TRUE(json_equal(saved, receipt)) << c.name << ": the receipt in memory is not the saved one";
        // Equal values are not enough: the bytes must be the sorted, compact form of the receipt.
        EXPECT_EQ(test::read_file(world.receipt_path), write_sorted_compact(saved)) << c.name;
    }
}

TEST(TypedRecordsJob, FailedSaveEndsTheJobAtOnce) {
    struct Case {
        std::string name;
        Script script;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the binding's save", {}, {}},
    };
    for (const Case& c : cases) {
        const JobWorld world;
        // Saves go to a folder others may enter, which the receipt's writer refuses.
        const fs::path open_dir = world.editions.root.path() / "shared-receipts";
        fs::create_directory(open_dir);
        // The mode is set explicitly because `create_directory` leaves it to the process's umask,
        // which might otherwise make the folder private and let the save succeed.
        fs::permissions(open_dir, fs::perms(0755));
        Json receipt = migration_receipt();
        ScriptedPort port{c.script, {}};
        auto answer =
            run_typed_records_job("resources", world.editions.tamber.string(), world.editions.sprig.string(),
                                  kDevice, receipt, (open_dir / kReceiptName).string(), port.peers());
        // The writer's error comes through unchanged as the job's answer. It is not turned into a
        // pending result, since the reason could not be saved either.
        EXPECT_EQ(answer_text(answer), kMigrationUnsafe) << c.name;
        // The expected log is empty: the binding is saved ahead of the preflight, so a failure
        // there ends the job before an action is called.
        EXPECT_EQ(port.calls, c.calls) << c.name;
        // The receipt in memory must also be without the binding, so the caller does not hold a
        // member that the file lacks.
        EXPECT_TRUE(json_equal(receipt, migration_receipt())) << c.name;
        EXPECT_FALSE(fs::exists(open_dir / kReceiptName)) << c.name;
    }
}

// The identity is taken from a directory that belongs to the user alone. Anything else, including
// a link to such a directory, gets the job's error and no value.
TEST(TypedRecordsJob, DirectoryIdentityIsThePrivateDirectoryItself) {
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path&)> make;
        bool valid;
    };
    // In the link case the target would pass on its own, being private with mode 0700, so
    // following the link would accept it. That leaves the link itself as the reason for the
    // refusal.
    const Case cases[] = {
        {"private directory",
         [](const fs::path& root) {
             fs::create_directory(root / "d");
             fs::permissions(root / "d", fs::perms(0700));
             return root / "d";
         },
         true},
        {"readable by others",
         [](const fs::path& root) {
             fs::create_directory(root / "d");
             fs::permissions(root / "d", fs::perms(0755));
             return root / "d";
         },
         false},
        {"missing", [](const fs::path& root) { return root / "missing"; }, false},
        {"a link to a private directory",
         [](const fs::path& root) {
             fs::create_directory(root / "d");
             fs::permissions(root / "d", fs::perms(0700));
             fs::create_directory_symlink(root / "d", root / "link");
             return root / "link";
         },
         false},
    };
    for (const Case& c : cases) {
        const test::TempDir root("records-identity");
        const fs::path directory = c.make(root.path());
        auto value = directory_identity_value(directory.string());
        if (!c.valid) {
            // An unexpected value is dumped in place of the error, so a failing case shows the
            // identity that was wrongly given.
            EXPECT_EQ(value ? value->dump() : value.error(), kInvalid) << c.name;
            continue;
        }
        ASSERT_TRUE(value) << c.name << ": " << value.error();
        struct stat info {};
        // The expected numbers come straight from the system: the device number for `volume` and
        // the inode number for `file`. `stat` follows links, which makes no difference here
        // because the valid case is a real directory.
        ASSERT_EQ(::stat(directory.c_str(), &info), 0);
        EXPECT_TRUE(json_equal(*value, Json{{"volume", static_cast<std::uint64_t>(info.st_dev)},
                                            {"file", static_cast<std::uint64_t>(info.st_ino)},
                                            {"owner", current_user_sid_sha256()}}))
            << c.name << ": " << value->dump();
    }
}

// ---- the whole job through the shipped upgrade script ----

constexpr std::size_t kArchiveConversations = 300;
// Steps from 0 to 290, which makes 11 reads of the 300 conversations. Since 29 leaves 1 when
// divided by 7, successive reads also step through the seven lengths of the text's tail.
constexpr std::size_t kReadEvery = 29;
// Direct reads of an archive wait longer than the commands do, for a loaded machine.
const RecordsRunLimits kPatientReads{60s, 10ms, kDefaultThreadStackBytes};

// The text is a function of the number alone, so a later read can be checked without keeping it.
// The tail has number % 7 plus signs: conversation 9 ends in two, conversation 14 in none. One
// case below relies on the plain "Gespr" at the start.
std::string conversation_text(std::size_t number) {
    return "Gespräch " + std::to_string(number) + ": 会话 · محادثة · 🗂️ " +
           std::string(number % 7, '+');
}

// An archive of a few hundred conversations with text in several scripts.
Json source_archive() {
    Json conversations = Json::array();
    // The offsets of 10 keep minutes and seconds at two digits without padding: minutes run from
    // 10 to 14 and seconds from 10 to 59. Number 125 gives 10:12:35. Times can repeat, as numbers
    // 0 and 50 both give 10:10:10; the identifiers come from a hash of the number and tell the
    // conversations apart.
    for (std::size_t number = 0; number < kArchiveConversations; ++number)
        conversations.push_back(
            Json{{"conversation_id", "recc1-" + wire_sha256_hex("c" + std::to_string(number))},
                 {"start_utc", "2026-02-01T10:" + std::to_string(10 + number / 60) + ":" +
                                   std::to_string(10 + number % 50) + "Z"},
                 {"text", conversation_text(number)}});
    return Json{{"snapshot_id", "snap-tamber"},
                {"captured_at_utc", "2026-03-01T12:00:00Z"},
                {"conversations", conversations}};
}

// Two editions with a real archive in the source one. The path members are built from `editions`
// and the constructor writes `archive` to `source_records`, so the order of declaration matters.
struct MigrationWorld {
    test::Editions editions;
    fs::path receipt_path = editions.sprig / kReceiptName;
    fs::path source_records = editions.tamber / "local-records-v1";
    fs::path records = editions.sprig / "local-records-v1";
    Json archive = source_archive();

    MigrationWorld() { test::write_records_archive(source_records, archive); }

    // Uses the folders laid beside the test program and the real actions. `save` can be replaced,
    // which is how a run is stopped at a chosen step.
    TypedResult<bool> run(Json& receipt, const ReceiptSave& save = save_migration_receipt) const {
        return run_typed_records_job(test::build_resources().string(), editions.tamber.string(),
                                     editions.sprig.string(), kDevice, receipt, receipt_path.string(),
                                     shipped_typed_records_job(save));
    }

    // Reads the file and not an object in memory, as a newly started process would have to.
    Json saved() const { return read_json(test::read_file(receipt_path)).value(); }

    RecordsStoreLocation store(const fs::path& folder) const {
        return RecordsStoreLocation{SELKA_RECORDS_STORE_SCRIPT, folder.string()};
    }
};

// A save that stops the run right after the step named `state` was saved (`after`) or
// just before it would be (`before`), as a process killed there would.
ReceiptSave stopping_at(std::string state, bool after) {
    // The state is captured by value, as the returned function is kept in a table of cases.
    return [state, after](std::string_view path, const Json& receipt) -> tl::expected<void, std::string> {
        const std::string* saved_state = string_member(member_or_null(receipt, "typed_records"), "state");
        // Saves of other steps go through to the real writer, including the first one, which holds
        // the binding but no `typed_records` yet and so gives a null state.
        if (saved_state == nullptr || *saved_state != state) return save_migration_receipt(path, receipt);
        if (after) {
            auto saved = save_migration_receipt(path, receipt);
            // A genuine write error is handed on, so it cannot pass for the planned "stopped".
            if (!saved) return saved;
        }
        // The job sees a failed save in both modes. The difference is on disk: with `after` the
        // file holds the named state, otherwise it still holds the one before, so stopping before
        // IMPORTED leaves IMPORTING.
        return tl::make_unexpected(std::string("stopped"));
    };
}

// Throws when the member is missing or is not a non-negative integer, which ends the test instead
// of comparing a made-up count.
std::uint64_t typed_member(const Json& receipt, std::string_view name) {
    return non_negative_integer(receipt.at("typed_records").at(std::string(name))).value();
}

// Counts what the migrated store itself lists, independently of the numbers in the receipt.
std::size_t catalogue_size(const MigrationWorld& world) {
    return read_local_records_catalog(world.store(world.records), kPatientReads)
        .value()
        .at("conversations")
        .size();
}

TEST(TypedRecordsJobIntegration, CarriesTheArchiveAcrossAndVerifiesItLater) {
    const MigrationWorld world;
    // Taken before the job so that the same measure afterwards can show that the source archive
    // was left as it was.
    const auto source_before = test::archive_state(world.source_records);
    Json receipt = migration_receipt();
    auto answer = world.run(receipt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer);
    EXPECT_TRUE(json_equal(world.saved(), receipt));
    EXPECT_EQ(*string_member(receipt.at("typed_records"), "state"), "IMPORTED");
    // The target starts without records, so all 300 count as imported and none as existing.
    EXPECT_EQ(typed_member(receipt, "imported"), kArchiveConversations);
    EXPECT_EQ(typed_member(receipt, "existing"), 0u);
    EXPECT_EQ(typed_member(receipt, "records"), kArchiveConversations);
    EXPECT_EQ(find_member(receipt, "recovery_reason"), nullptr);
    EXPECT_EQ(test::archive_state(world.source_records), source_before) << "the other edition was written";

    // A later start only verifies: nothing is saved.
    const std::string bytes = test::read_file(world.receipt_path);
    auto again = world.run(receipt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_EQ(test::read_file(world.receipt_path), bytes);

    // The migrated archive answers the records commands through the real dispatcher just
    // as the other edition's did: same catalogue, same texts.
    shell::AppHandle app = shell::AppHandle::detached();
    // Registers the migrated folder as the store the commands work on, with the default limits and
    // not the patient ones used for direct reads.
    app.state().manage(LocalRecordsStore{
        std::make_shared<const RecordsStoreLocation>(world.store(world.records)), RecordsRunLimits{}});
    // Sends a command through the dispatcher and parses its reply. A missing or rejected reply is
    // reported with the command's name, and an absent one yields a null value for the checks that
    // follow.
    auto call = [&app](std::string_view command, const Json& args) {
        test::CallProbe probe{std::string(command), "main", args, app};
        EXPECT_TRUE(dispatch_invoke(probe.invoke())) << command;
        auto reply = probe.answer();
        EXPECT_TRUE(reply && reply->resolved) << command << ": " << (reply ? reply->json : "no answer");
        return reply ? test::parse_json(reply->json) : Json();
    };
    const Json catalogue = call("selka_local_records_catalog", Json::object());
    // The reference is read directly from the source edition's store, so the comparison covers the
    // whole catalogue and not just its size.
    const Json source_catalogue =
        read_local_records_catalog(world.store(world.source_records), kPatientReads).value();
    EXPECT_TRUE(json_equal(catalogue, source_catalogue)) << catalogue.dump().substr(0, 400);
    // Fatal, so the reads below do not run against an incomplete store.
    ASSERT_EQ(catalogue.at("conversations").size(), kArchiveConversations);
    // A spread of conversations read back whole, multibyte text and all (each read starts
    // its own records-store process).
    const Json& written = world.archive.at("conversations");
    for (std::size_t number = 0; number < kArchiveConversations; number += kReadEvery) {
        const std::string id = written.at(number).at("conversation_id").get<std::string>();
        // One page from offset 0 at the largest limit has to hold the whole text, which the `eof`
        // check confirms; no second page is requested.
        const Json page =
            call("selka_local_records_read",
                 Json{{"conversationId", id}, {"offset", std::uint64_t{0}}, {"limit", kRecordsReadLimitMax}});
        EXPECT_EQ(page.at("text"), conversation_text(number)) << id;
        EXPECT_EQ(page.at("eof"), true) << id;
    }
}

TEST(TypedRecordsJobIntegration, AStoppedRunResumesWithoutImportingTwice) {
    struct Case {
        std::string name;
        ReceiptSave stopping;
        std::uint64_t imported_on_resume;
    };
    // The two stops lie on either side of the import. After EXPORTED nothing has been imported
    // yet, so the resumed run imports 300. Before IMPORTED is saved the records are already in the
    // store, so the repeated import finds 300 existing and adds 0.
    const Case cases[] = {
        {"stopped after EXPORTED was saved", stopping_at("EXPORTED", true), kArchiveConversations},
        {"stopped after the import, before IMPORTED was saved", stopping_at("IMPORTED", false), 0},
    };
    for (const Case& c : cases) {
        const MigrationWorld world;
        Json receipt = migration_receipt();
        auto stopped = world.run(receipt, c.stopping);
        // The stop has to be the planned one; a run that completes or fails for another reason
        // shows up by its text.
        EXPECT_EQ(stopped ? "ran through" : stopped.error(), "stopped") << c.name;

        // The next start reads the receipt as it was saved.
        Json resumed = world.saved();
        auto answer = world.run(resumed);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_TRUE(*answer) << c.name;
        EXPECT_EQ(typed_member(resumed, "imported"), c.imported_on_resume) << c.name;
        // Whatever the split, the two counts must cover the spool: 300 + 0 in the first case, 0 +
        // 300 in the second.
        EXPECT_EQ(typed_member(resumed, "imported") + typed_member(resumed, "existing"),
                  kArchiveConversations)
            << c.name;
        // The store's own catalogue shows that repeating the import did not add a conversation
        // twice.
        EXPECT_EQ(catalogue_size(world), kArchiveConversations) << c.name;
    }
}

TEST(TypedRecordsJobIntegration, TheShippedScriptRefusesWhatItCannotProve) {
    struct Case {
        std::string name;
        // Changes the world after one export; answers the outcome of the action it runs.
        std::function<std::string(const MigrationWorld&, const std::string& resources, const SpoolResult&)>
            act;
        std::string expected;
    };
    const std::string refused = typed_error(kComponentRefused);
    // The spool's file name contains the manifest digest, so a changed spool keeps its name and
    // can still be found by the import.
    auto spool_path = [](const MigrationWorld& w, const SpoolResult& spool) {
        return w.records / ("upgrade-spool-" + spool.manifest_sha256 + ".json");
    };
    const Case cases[] = {
        {"import of a spool that was never written",
         [](const MigrationWorld& w, const std::string& resources, const SpoolResult&) {
             // The digest is well formed, so the wrapper lets it through and the refusal has to
             // come from the script, which finds no such spool.
             auto imported = import_finalized_conversations(resources, w.editions.tamber.string(),
                                                            w.editions.sprig.string(), std::string(64, 'c'));
             return imported ? std::string("imported") : imported.error();
         },
         refused},
        {"import of a spool changed after its export",
         [&spool_path](const MigrationWorld& w, const std::string& resources, const SpoolResult& spool) {
             std::string bytes = test::read_file(spool_path(w, spool));
             // Five bytes are replaced by five others inside a text, so the size and the structure
             // of the file stay the same and only its content differs from what was exported. The
             // searched part stops before the first non-ASCII letter, so it does not depend on how
             // that letter is written.
             bytes.replace(bytes.find("Gespr"), 5, "Xespr");
             std::ofstream(spool_path(w, spool), std::ios::binary | std::ios::trunc) << bytes;
             auto imported = import_finalized_conversations(resources, w.editions.tamber.string(),
                                                            w.editions.sprig.string(), spool.manifest_sha256);
             return imported ? std::string("imported") : imported.error();
         },
         refused},
        {"verify of a snapshot never imported",
         [](const MigrationWorld& w, const std::string& resources, const SpoolResult& spool) {
             // Digest and count are the true ones from the export. What is missing is the import,
             // so the target cannot vouch for them.
             auto verified = verify_finalized_conversations(resources, w.editions.tamber.string(),
                                                            w.editions.sprig.string(), spool.snapshot_sha256,
                                                            spool.records);
             return verified ? std::string("verified") : verified.error();
         },
         refused},
        {"verify with a count one off after the import",
         [](const MigrationWorld& w, const std::string& resources, const SpoolResult& spool) {
             (void)import_finalized_conversations(resources, w.editions.tamber.string(),
                                                  w.editions.sprig.string(), spool.manifest_sha256)
                 .value();
             // The import above must succeed, or its `value()` throws; the refusal is therefore
             // due to the count, 299 in place of 300.
             auto verified = verify_finalized_conversations(resources, w.editions.tamber.string(),
                                                            w.editions.sprig.string(), spool.snapshot_sha256,
                                                            spool.records - 1);
             return verified ? std::string("verified") : verified.error();
         },
         refused},
        {"export of a store file that is a link",
         [](const MigrationWorld& w, const std::string& resources, const SpoolResult&) {
             // The store is moved and then linked back under its old name. Its content is
             // unchanged and reachable, which leaves the link as the reason for the refusal.
             fs::rename(w.source_records / "records.sqlite3", w.editions.root.path() / "elsewhere.sqlite3");
             fs::create_symlink(w.editions.root.path() / "elsewhere.sqlite3",
                                w.source_records / "records.sqlite3");
             auto exported = export_finalized_conversations(resources, w.editions.tamber.string(),
                                                            w.editions.sprig.string());
             return exported ? std::string("exported") : exported.error();
         },
         refused},
    };
    const std::string resources = test::build_resources().string();
    for (const Case& c : cases) {
        // A fresh world for each case, because the actions alter spools, stores and files that the
        // next case needs intact.
        const MigrationWorld world;
        // The export has to succeed before a case interferes; `value()` throws otherwise, so a
        // broken set-up cannot pass for the expected refusal.
        const SpoolResult spool = export_finalized_conversations(resources, world.editions.tamber.string(),
                                                                 world.editions.sprig.string())
                                      .value();
        EXPECT_EQ(spool.records, kArchiveConversations) << c.name;
        EXPECT_EQ(c.act(world, resources, spool), c.expected) << c.name;
    }
}

} // namespace
} // namespace selka
