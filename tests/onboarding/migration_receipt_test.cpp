// The migration receipt: its saved form, the phase record, the completion with its
// marker, and the checks made before a completed migration is trusted.
#include "onboarding/migration_receipt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edition/twin_home.hpp"
#include "manor_client/custody_fixtures.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// A migration that finished, with the typed records job's state.
Json finished_receipt() {
    // The three stores carry three different outcomes (imported, absent, present), and the
    // unchanged receipt passes with all of them. Both typed_records and windows_records_binding
    // are there, so the typed check applies until a case removes them.
    return Json{{"schema", "SELKA_CHANNEL_MIGRATION_V2"},
                {"status", "COMPLETE"},
                {"from", std::string(kTamberAppIdentifier)},
                {"to", std::string(kAppIdentifier)},
                {"files", 12},
                {"phases", {"bound", "records", "state", "archive"}},
                {"rebind", {{"family", "imported"}, {"onboarding", "absent"}, {"profile", "present"}}},
                {"typed_records", {{"state", "ABSENT"}}},
                {"windows_records_binding", {{"type", "T"}}}};
}

// Folds success and failure into one string, so a single comparison covers both and a failing test
// prints the error code it got.
std::string outcome(const MigrationResult<void>& result) {
    return result ? "ok" : result.error();
}

// Each case alters a fresh receipt and checks two things: the result, and whether the job's
// callback was reached. A receipt refused for its own content must be refused before the callback
// is asked.
TEST(MigrationReceipt, TypedCompletionCheck) {
    struct Case {
        std::string name;
        // Edits the receipt in place; an empty lambda leaves it finished.
        std::function<void(Json&)> change;
        std::string expected;
        bool verified = true; // whether the job's own check was asked
    };
    // Three cases keep verified at true: the untouched receipt, the reordered phases and the
    // IMPORTING state. The others have to end before the callback, either refused or passed at
    // once.
    const Case cases[] = {
        {"a finished migration", [](Json&) {}, "ok"},
        {"phases in another order",
         [](Json& r) {
             // The four names are still there, so membership counts and order does not.
             r["phases"] = {"state", "bound", "archive", "records"};
         },
         "ok"},
        {"a phase twice",
         [](Json& r) {
             // Still four entries, but "records" is gone; a check of the length alone would let
             // this through.
             r["phases"] = {"bound", "bound", "state", "archive"};
         },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"three phases",
         [](Json& r) {
             r["phases"] = {"bound", "records", "state"};
         },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"a fifth phase", [](Json& r) { r["phases"].push_back("extra"); },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"a store that failed", [](Json& r) { r["rebind"]["profile"] = "write_failed"; },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"a fourth store", [](Json& r) { r["rebind"]["other"] = "imported"; },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"a store missing", [](Json& r) { r["rebind"].erase("family"); },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"a count that is not a whole number", [](Json& r) { r["files"] = 1.5; },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"a negative count", [](Json& r) { r["files"] = -1; }, "TWIN_TYPED_COMPLETION_RESULTS_INVALID",
         false},
        {"from another edition", [](Json& r) { r["from"] = "org.ormin.selka.sprig"; },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"another schema", [](Json& r) { r["schema"] = "SELKA_CHANNEL_MIGRATION_V1"; },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"phases not a list", [](Json& r) { r["phases"] = "bound"; }, "TWIN_TYPED_COMPLETION_RESULTS_INVALID",
         false},
        {"only the binding is enough to be checked",
         [](Json& r) {
             // windows_records_binding stays behind and is enough to keep the check in force, so
             // the refused family store is noticed.
             r.erase("typed_records");
             r["rebind"]["family"] = "binding_refused";
         },
         "TWIN_TYPED_COMPLETION_RESULTS_INVALID", false},
        {"without typed records state it passes at once",
         [](Json& r) {
             // With both members gone the typed check does not apply, so neither the empty phases
             // nor the failed family store is held against the receipt.
             r.erase("typed_records");
             r.erase("windows_records_binding");
             r["phases"] = Json::array();
             r["rebind"]["family"] = "write_failed";
         },
         "ok", false},
        {"the job's own check decides last", [](Json& r) { r["typed_records"]["state"] = "IMPORTING"; },
         "TWIN_TYPED_WINDOWS_JOB_INVALID"},
    };
    for (const Case& c : cases) {
        Json receipt = finished_receipt();
        c.change(receipt);
        // Declared inside the loop, since a shared flag would let one case's call count for the
        // next.
        bool asked = false;
        const TypedRecordsVerify verify = [&asked](std::string_view resource, std::string_view tamber,
                                                   std::string_view data, std::string_view device,
                                                   const Json& checked) -> MigrationResult<void> {
            asked = true;
            // The four texts all differ, so two arguments swapped on the way to the callback would
            // fail here.
            EXPECT_EQ(resource, "/res");
            EXPECT_EQ(tamber, "/t");
            EXPECT_EQ(data, "/d");
            EXPECT_EQ(device, "dev-0123456789abcdef");
            const std::string* state = string_member(member_or_null(checked, "typed_records"), "state");
            // The finished receipt's "ABSENT" falls through to success; the last case sets
            // "IMPORTING" and its code must come out of the check unchanged.
            if (state != nullptr && *state == "IMPORTING")
                return tl::make_unexpected(std::string("TWIN_TYPED_WINDOWS_JOB_INVALID"));
            return {};
        };
        EXPECT_EQ(
            outcome(check_typed_completion(verify, "/res", "/t", "/d", "dev-0123456789abcdef", receipt)),
            c.expected)
            << c.name;
        // An "ok" can come from a callback that agreed or from a check that never asked it; this
        // tells the two apart.
        EXPECT_EQ(asked, c.verified) << c.name;
    }
}

TEST(MigrationReceipt, CompletenessOfAValue) {
    struct Case {
        std::string name;
        std::string text;
        bool complete;
    };
    const Case cases[] = {
        {"complete", R"({"schema":"SELKA_CHANNEL_MIGRATION_V2","status":"COMPLETE"})", true},
        {"in progress", R"({"schema":"SELKA_CHANNEL_MIGRATION_V2","status":"IN_PROGRESS"})", false},
        {"another schema", R"({"schema":"SELKA_CHANNEL_MIGRATION_V1","status":"COMPLETE"})", false},
        {"status in lower case", R"({"schema":"SELKA_CHANNEL_MIGRATION_V2","status":"complete"})", false},
        {"not an object", R"(["SELKA_CHANNEL_MIGRATION_V2","COMPLETE"])", false},
        {"not JSON", R"({"schema":"SELKA_CHANNEL_MIGRATION_V2","status":"COMPLETE")", false},
    };
    for (const Case& c : cases) {
        auto parsed = read_json(c.text);
        // The last text lacks its closing brace, so parsed holds no value there; testing it first
        // keeps it from being dereferenced.
        EXPECT_EQ(parsed && is_complete_migration_receipt(*parsed), c.complete) << c.name;
        // Takes the read result as a whole, so a failed read goes in too and must come back
        // without a status.
        auto status = read_migration_receipt_status(parsed);
        EXPECT_EQ(status.has_value(), c.complete) << c.name;
        if (status) {
            EXPECT_TRUE(json_equal(*status, *parsed)) << c.name;
        }
    }
}

TEST(MigrationReceipt, SavedCompactWithItsMembersInByteOrder) {
    test::TempDir dir("selka-receipt");
    const fs::path path = dir.path() / "migrated-from-tamber.json";
    Json receipt = {{"status", "IN_PROGRESS"}, {"files", 0}, {"completion_pending", false}, {"at", 1}};
    receipt["phases"] = Json::array();
    // Recording a phase twice succeeds without adding it again: these three calls leave
    // ["bound","records"]. They also update the receipt in memory, which the lookups below read.
    ASSERT_EQ(outcome(record_migration_phase(path.string(), receipt, "bound")), "ok");
    ASSERT_EQ(outcome(record_migration_phase(path.string(), receipt, "bound")), "ok");
    ASSERT_EQ(outcome(record_migration_phase(path.string(), receipt, "records")), "ok");
    EXPECT_EQ(
        test::read_file(path),
        R"({"at":1,"completion_pending":false,"files":0,"phases":["bound","records"],"status":"IN_PROGRESS"})");
    EXPECT_EQ(test::permissions_of(path), 0600u);
    EXPECT_TRUE(has_migration_phase(receipt, "records"));
    EXPECT_FALSE(has_migration_phase(receipt, "state"));
    // Here phases is a text equal to the name, not a list holding it, and that does not count as
    // recorded.
    EXPECT_FALSE(has_migration_phase(Json{{"phases", "records"}}, "records"));

    // Text that is not UTF-8 cannot be saved as it is, and nothing is written.
    Json broken = receipt;
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but the text ends right after it, which
    // makes the string invalid.
    broken["quarantined"] = {std::string("caf\xe9")};
    EXPECT_EQ(outcome(save_migration_receipt(path.string(), broken)), "TWIN_MIGRATION_RECEIPT");
    EXPECT_EQ(test::read_file(path).find("quarantined"), std::string::npos);
}

// A marker that cannot be written is no error of the call: it answers ok in both cases, and the
// receipt shows the unfinished step by staying IN_PROGRESS with completion_pending true.
TEST(MigrationReceipt, CompletionWritesTheMarkerBeforeTheReceiptSaysComplete) {
    struct Case {
        std::string name;
        bool marker_blocked; // a directory stands at the marker's name
        std::string status;
        bool pending;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"marker written", false, "COMPLETE", false, {"marker", "receipt"}},
        {"marker write failed", true, "IN_PROGRESS", true, {"receipt"}},
    };
    for (const Case& c : cases) {
        test::TempDir dir("selka-receipt");
        const fs::path receipt_path = dir.path() / "migrated-from-tamber.json";
        const fs::path marker_path = dir.path() / "migrated-from-tamber.done";
        // A plain file cannot take the place of a directory, which forces the marker write to fail
        // while the receipt beside it can still be saved.
        if (c.marker_blocked) test::make_dir(marker_path);
        Json receipt = finished_receipt();
        receipt["status"] = "IN_PROGRESS";
        std::vector<std::string> steps;
        const MigrationStepObserver observe = [&steps](std::string_view step) { steps.emplace_back(step); };
        ASSERT_EQ(outcome(complete_migration_receipt(receipt_path.string(), marker_path.string(), receipt,
                                                     observe)),
                  "ok")
            << c.name;
        EXPECT_EQ(steps, c.steps) << c.name;
        // Read back from disk, because the saved file and not the object in memory is what has to
        // be right.
        auto saved = read_json(test::read_file(receipt_path));
        ASSERT_TRUE(saved) << c.name;
        EXPECT_EQ((*saved)["status"], c.status) << c.name;
        EXPECT_EQ((*saved)["completion_pending"], c.pending) << c.name;
        if (!c.marker_blocked) {
            // The marker is written first and still matches the final receipt byte for byte, so it
            // already holds the COMPLETE form at a moment when the receipt on disk does not.
            EXPECT_EQ(test::read_file(marker_path), test::read_file(receipt_path)) << c.name;
        }
    }
}

} // namespace
} // namespace selka
