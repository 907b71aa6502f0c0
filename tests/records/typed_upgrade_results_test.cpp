// The typed answers of the upgrade's actions: canned answers printed by an upgrade script
// under the shipped interpreter, through the real runner, judged by each wrapper.
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "records/typed_upgrade_windows.hpp"
#include "support/files.hpp"
#include "upgrade_fixtures.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Prints the canned answer left in the Sprig directory, after noting that it started; the
// answer "hang" never ends and "refuse" exits 1.
constexpr std::string_view kCannedScript = "import os, sys, time\n"
                                           "sprig = sys.argv[sys.argv.index('--sprig-app') + 1]\n"
                                           "open(os.path.join(sprig, 'started'), 'a').write('x')\n"
                                           "canned = open(os.path.join(sprig, 'canned.json')).read()\n"
                                           "if canned == 'hang':\n"
                                           "    while True: time.sleep(60)\n"
                                           "if canned == 'refuse': sys.exit(1)\n"
                                           "sys.stdout.write(canned)\n";

// Long enough for the interpreter to start, short enough to wait for.
constexpr std::chrono::milliseconds kHangDeadline{500};

// Sixty-four lower-case hex digits have the shape the wrappers take for a SHA-256 digest. The two
// constants use different letters, so a manifest digest read into the snapshot's place would show
// in the compared text.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The `outcome` overloads flatten a typed result into one string, so a single table column can
// hold either the accepted values or the error text, and one comparison judges both.
std::string outcome(const TypedResult<void>& result) {
    return result ? "ok" : result.error();
}
// The order is manifest digest, snapshot digest, records, payload bytes. With the default payload
// size, `export_answer(7)` read back gives the two digests followed by "7 4096".
std::string outcome(const TypedResult<SpoolResult>& result) {
    if (!result) return result.error();
    return result->manifest_sha256 + " " + result->snapshot_sha256 + " " + std::to_string(result->records) +
           " " + std::to_string(result->payload_bytes);
}
// The order is snapshot digest, imported, existing. The authority flag has no place here because
// the result carries the counts and the digest only; a wrong flag has to surface as an error.
std::string outcome(const TypedResult<ImportResult>& result) {
    if (!result) return result.error();
    return result->snapshot_sha256 + " " + std::to_string(result->imported) + " " +
           std::to_string(result->existing);
}

// The counts are `Json` and not integers, so a case can pass a value past the bound or of another
// kind. The five members here are the exact set; one more, or one under another name, makes the
// wrapper refuse the answer.
Json export_answer(Json records, Json payload_bytes = 4096) {
    return Json{{"type", "SELKA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"},
                {"manifest_sha256", kDigestA},
                {"snapshot_sha256", kDigestB},
                {"records", std::move(records)},
                {"payload_bytes", std::move(payload_bytes)}};
}

// False is the accepted value for `authority`. A case that passes true keeps the other members
// valid, so the refusal can come from that flag alone.
Json import_answer(Json imported, Json existing, Json authority = false) {
    return Json{{"type", "SELKA_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1"},
                {"snapshot_sha256", kDigestB},
                {"imported", std::move(imported)},
                {"existing", std::move(existing)},
                {"source_authority_imported", std::move(authority)}};
}

// The wrapper compares both arguments with the digest and count it was called with, so a
// well-formed answer about something else is still refused.
Json verify_answer(std::string snapshot, Json records) {
    return Json{{"type", "SELKA_FINALIZED_CONVERSATIONS_VERIFY_RESULT_V1"},
                {"snapshot_sha256", std::move(snapshot)},
                {"records", std::move(records)},
                {"source_authority_imported", false}};
}

// Both members count: "READY" with `ok` false is refused, and so is `ok` true with a code that
// differs by a trailing space or by letter case.
Json preflight_answer(Json code, Json ok = true) {
    return Json{
        {"type", "SELKA_TYPED_RECORDS_UPGRADE_STATUS_V1"}, {"ok", std::move(ok)}, {"code", std::move(code)}};
}

// Works on its own copy, so the base object can be reused by the next case. An existing name is
// overwritten and a new one is added: "comment" turns the five export members into six.
Json with(Json object, std::string_view name, Json value) {
    object[std::string(name)] = std::move(value);
    return object;
}

// `at` throws when `from` is not there, so a misspelt name in a case stops the test instead of
// leaving an answer that was never altered. The number of members stays the same; only the name
// differs.
Json renamed(Json object, std::string_view from, std::string_view to) {
    Json value = object.at(std::string(from));
    object.erase(std::string(from));
    object[std::string(to)] = std::move(value);
    return object;
}

TEST(TypedUpgradeResults, WrappersAcceptOnlyTheExactAnswerOfTheirAction) {
    using Call = std::function<std::string(const TypedUpgradeRun&, const std::string&, const std::string&)>;
    auto exporting = [](const TypedUpgradeRun& run, const std::string& tamber, const std::string& sprig) {
        return outcome(export_finalized_conversations("resources", tamber, sprig, run));
    };
    // The digest is captured by value because the returned closure is stored in the table and runs
    // long after this lambda's parameter is gone.
    auto importing = [](std::string manifest) -> Call {
        return [manifest](const TypedUpgradeRun& run, const std::string& tamber, const std::string& sprig) {
            return outcome(import_finalized_conversations("resources", tamber, sprig, manifest, run));
        };
    };
    auto verifying = [](std::string snapshot, std::uint64_t records) -> Call {
        return [snapshot, records](const TypedUpgradeRun& run, const std::string& tamber,
                                   const std::string& sprig) {
            return outcome(
                verify_finalized_conversations("resources", tamber, sprig, snapshot, records, run));
        };
    };
    auto preflight = [](const TypedUpgradeRun& run, const std::string& tamber, const std::string& sprig) {
        return outcome(run_typed_records_preflight("resources", tamber, sprig, run));
    };
    // `starts` has three meanings. True requires the script's marker file, false requires its
    // absence because the wrapper must refuse its own input before a process is run, and no value
    // skips the check. The hang case has no value, since its short deadline may pass before the
    // interpreter reaches the line that writes the marker.
    struct Case {
        std::string name;
        Call call;
        std::string canned; // what the script prints
        std::string expected;
        std::optional<bool> starts; // nothing: whether the interpreter got going does not matter
    };
    const std::string invalid = typed_error(kMetadataInvalid);
    const std::string spooled = kDigestA + " " + kDigestB + " ";
    // Bounds are tested on both sides: 10,000 records and 64 * 1024 * 1024 = 67,108,864 bytes
    // pass, one more of either fails. For an import the bound is on the sum, so 6,000 + 4,001
    // fails, and the largest 64-bit value plus 1 wraps to 0 and must fail too. The 10.0 and 1e1
    // answers are raw text to keep that spelling: both equal ten, yet neither is written as an
    // integer. Where `starts` is false the canned answer would be acceptable, so the error must
    // come from the input.
    const Case cases[] = {
        {"export, exact", exporting, export_answer(7).dump(), spooled + "7 4096", true},
        {"export, a sixth member", exporting, with(export_answer(7), "comment", "fine").dump(), invalid,
         true},
        {"export, 10,000 records", exporting, export_answer(10'000).dump(), spooled + "10000 4096", true},
        {"export, 10,001 records", exporting, export_answer(10'001).dump(), invalid, true},
        {"export, records 10.0", exporting,
         R"({"manifest_sha256":")" + kDigestA + R"(","payload_bytes":1,"records":10.0,"snapshot_sha256":")" +
             kDigestB + R"(","type":"SELKA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"})",
         invalid, true},
        {"export, records 1e1", exporting,
         R"({"manifest_sha256":")" + kDigestA + R"(","payload_bytes":1,"records":1e1,"snapshot_sha256":")" +
             kDigestB + R"(","type":"SELKA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"})",
         invalid, true},
        {"export, 64 MiB of payload", exporting, export_answer(1, 67'108'864).dump(), spooled + "1 67108864",
         true},
        {"export, one byte more", exporting, export_answer(1, 67'108'865).dump(), invalid, true},
        {"export, manifest in upper case", exporting,
         with(export_answer(1), "manifest_sha256", std::string(64, 'A')).dump(), invalid, true},
        {"export, a member renamed", exporting, renamed(export_answer(1), "payload_bytes", "payload").dump(),
         invalid, true},
        {"export, payload_bytes null", exporting, with(export_answer(1), "payload_bytes", nullptr).dump(),
         invalid, true},
        {"import, 6,000 + 4,000", importing(kDigestA), import_answer(6'000, 4'000).dump(),
         kDigestB + " 6000 4000", true},
        {"import, 6,000 + 4,001", importing(kDigestA), import_answer(6'000, 4'001).dump(), invalid, true},
        {"import, a sum that wraps", importing(kDigestA),
         import_answer(std::numeric_limits<std::uint64_t>::max(), 1).dump(), invalid, true},
        {"import, source authority imported", importing(kDigestA), import_answer(1, 0, true).dump(), invalid,
         true},
        {"import, a 63-character manifest digest", importing(std::string(63, 'a')),
         import_answer(1, 0).dump(), invalid, false},
        {"import, an upper-case manifest digest", importing(std::string(64, 'A')), import_answer(1, 0).dump(),
         invalid, false},
        {"verify, exact", verifying(kDigestB, 9), verify_answer(kDigestB, 9).dump(), "ok", true},
        {"verify, digest in upper case", verifying(kDigestB, 9),
         verify_answer(std::string(64, 'B'), 9).dump(), invalid, true},
        {"verify, count one more", verifying(kDigestB, 9), verify_answer(kDigestB, 10).dump(), invalid, true},
        {"verify, count one less", verifying(kDigestB, 9), verify_answer(kDigestB, 8).dump(), invalid, true},
        {"verify, a count of 10,001", verifying(kDigestB, 10'001), verify_answer(kDigestB, 10'001).dump(),
         invalid, false},
        {"preflight, ready", preflight, preflight_answer("READY").dump(), "ok", true},
        {"preflight, trailing space", preflight, preflight_answer("READY ").dump(), invalid, true},
        {"preflight, letter case", preflight, preflight_answer("Ready").dump(), invalid, true},
        {"preflight, not ok", preflight, preflight_answer("READY", false).dump(), invalid, true},
        {"preflight, an array", preflight, "[1,2,3]", invalid, true},
        {"a runner timeout passes through", exporting, "hang", typed_error(kTimeout), std::nullopt},
        {"a refusing process passes through", importing(kDigestA), "refuse", typed_error(kComponentRefused),
         true},
    };
    // One copy of the runtime serves the whole table, because the script itself does not change:
    // what it prints comes from `canned.json` in the Sprig directory of the case at hand.
    const test::ResourceCopy resources(kCannedScript);
    // Captured by reference in `run` below, so the deadline the loop sets for a case is the one
    // the next run uses.
    UpgradeProcessOptions options;
    // The first argument, the resource directory, is dropped and the copy's own directory is used.
    // That is why the wrappers can be called with "resources", which need not exist.
    const TypedUpgradeRun run = [&](std::string_view, std::string_view action, std::string_view tamber,
                                    std::string_view sprig, const std::optional<std::string>& manifest,
                                    const std::optional<UpgradeSnapshot>& snapshot) {
        return resources.run(action, tamber, sprig, manifest, snapshot, options);
    };
    for (const Case& c : cases) {
        // New directories for each case. The script's `started` marker is left on disk, so a
        // shared Sprig directory would let an earlier case satisfy a later one.
        const test::Editions editions;
        // The stream is a temporary that closes at the end of this statement, so the whole answer
        // is on disk before the script opens it. Binary mode keeps the bytes as they are in the
        // table.
        std::ofstream(editions.sprig / "canned.json", std::ios::binary) << c.canned;
        // The hanging script gets the short deadline; the others keep the regular one, so that a
        // slow interpreter start is not mistaken for a timeout.
        options.deadline = c.canned == "hang" ? kHangDeadline : kUpgradeRunDeadline;
        EXPECT_EQ(c.call(run, editions.tamber.string(), editions.sprig.string()), c.expected) << c.name;
        // This asks whether a value is present, not whether it is true. A case with `starts` false
        // enters here as well and requires the marker to be missing.
        if (c.starts) {
            EXPECT_EQ(fs::exists(editions.sprig / "started"), *c.starts) << c.name;
        }
    }
}

// The request side of the wrappers, without a process: a recording runner takes the place of the
// real one, and the answers are ignored.
TEST(TypedUpgradeResults, WrappersHandTheirActionAndInputsToTheRunner) {
    // Holds owned copies, because the action reaches the runner as a view that need not outlive
    // the call.
    struct Seen {
        std::string action;
        std::optional<std::string> manifest;
        std::optional<UpgradeSnapshot> snapshot;
    };
    struct Case {
        std::string name;
        std::function<void(const TypedUpgradeRun&)> call;
        std::string action;
        std::optional<std::string> manifest;
        // The first part is compared with the snapshot's `sha256` and the second with its
        // `records`. Nothing here means the wrapper must hand over no snapshot at all.
        std::optional<std::pair<std::string, std::uint64_t>> snapshot;
    };
    const Case cases[] = {
        {"preflight",
         [](const TypedUpgradeRun& run) { (void)run_typed_records_preflight("r", "t", "s", run); },
         "preflight", std::nullopt, std::nullopt},
        {"export",
         [](const TypedUpgradeRun& run) { (void)export_finalized_conversations("r", "t", "s", run); },
         "export", std::nullopt, std::nullopt},
        {"import",
         [](const TypedUpgradeRun& run) {
             (void)import_finalized_conversations("r", "t", "s", kDigestA, run);
         },
         "import", kDigestA, std::nullopt},
        {"verify",
         [](const TypedUpgradeRun& run) {
             (void)verify_finalized_conversations("r", "t", "s", kDigestB, 10'000, run);
         },
         "verify", std::nullopt, std::pair<std::string, std::uint64_t>{kDigestB, 10'000}},
    };
    for (const Case& c : cases) {
        std::vector<Seen> seen;
        c.call([&seen](std::string_view resources, std::string_view action, std::string_view tamber,
                       std::string_view sprig, const std::optional<std::string>& manifest,
                       const std::optional<UpgradeSnapshot>& snapshot) -> TypedResult<Json> {
            // Each directory is a single distinct letter, so the joined text proves both the
            // values and their order: swapping the last two would give "rst".
            EXPECT_EQ(std::string(resources) + std::string(tamber) + std::string(sprig), "rts");
            seen.push_back(Seen{std::string(action), manifest, snapshot});
            // An empty object is no valid answer to these actions, but it lets the wrapper return.
            // The cases discard the result.
            return Json::object();
        });
        // Fatal, because the lines below index the first entry. It also holds a wrapper to a
        // single run per call.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].action, c.action) << c.name;
        EXPECT_EQ(seen[0].manifest, c.manifest) << c.name;
        // Fatal as well: once both sides agree on presence, the expected snapshot alone decides
        // whether the two may be dereferenced.
        ASSERT_EQ(seen[0].snapshot.has_value(), c.snapshot.has_value()) << c.name;
        if (c.snapshot) {
            EXPECT_EQ(seen[0].snapshot->sha256, c.snapshot->first) << c.name;
            EXPECT_EQ(seen[0].snapshot->records, c.snapshot->second) << c.name;
        }
    }
}

TEST(TypedUpgradeResults, SmallTestsOfStoredValues) {
    // Every value goes through all three functions, so a row also states what the other two must
    // say about it. A spool object, for example, is no digest text and carries no typed state.
    struct Case {
        std::string name;
        Json value;
        bool spool_result;
        bool typed_state;
        std::string sha256_field; // the text, or the error
    };
    // Both numbers sit exactly on their upper bound, so adding 1 to either is enough to fail.
    // There is no `type` member, as `check_spool_result` is expected to accept the object without
    // it.
    const Json spool{{"manifest_sha256", kDigestA},
                     {"snapshot_sha256", kDigestB},
                     {"records", 10'000},
                     {"payload_bytes", 67'108'864}};
    const std::string invalid = typed_error(kMetadataInvalid);
    // Unlike the export wrapper, the stored spool check tolerates further members, since `state`
    // is kept beside them. For the typed state the presence of a name decides and not its value: a
    // null binding and a plain 7 both count.
    const Case cases[] = {
        {"spool members and others", with(spool, "state", "EXPORTED"), true, false, invalid},
        {"records over the bound", with(spool, "records", 10'001), false, false, invalid},
        {"payload over the bound", with(spool, "payload_bytes", 67'108'865), false, false, invalid},
        {"records as 10.0", with(spool, "records", 10.0), false, false, invalid},
        {"records negative", with(spool, "records", -1), false, false, invalid},
        {"a digest in upper case", with(spool, "snapshot_sha256", std::string(64, 'B')), false, false,
         invalid},
        {"a member missing",
         Json{{"manifest_sha256", kDigestA}, {"snapshot_sha256", kDigestB}, {"records", 1}}, false, false,
         invalid},
        {"a binding only", Json{{"windows_records_binding", nullptr}}, false, true, invalid},
        {"typed records only", Json{{"typed_records", 7}}, false, true, invalid},
        {"neither member", Json{{"typed", 1}, {"binding", 2}}, false, false, invalid},
        {"a digest text", kDigestA, false, false, kDigestA},
        {"63 characters", std::string(63, 'a'), false, false, invalid},
        {"65 characters", std::string(65, 'a'), false, false, invalid},
        {"not hex", std::string(63, 'a') + "g", false, false, invalid},
        {"a number", 1, false, false, invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_spool_result(c.value), c.spool_result) << c.name;
        EXPECT_EQ(has_typed_records_state(c.value), c.typed_state) << c.name;
        // Success and error are both strings, so one column serves for the two.
        auto field = read_sha256_field(c.value);
        EXPECT_EQ(field ? *field : field.error(), c.sha256_field) << c.name;
    }
}

} // namespace
} // namespace selka
