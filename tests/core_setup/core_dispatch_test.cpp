// The command `selka_core_request` and its dispatcher on a temporary setup state
// directory: the phase rules of every action, the lock, the module host's answers, the
// event, the legacy machine record, and the whole road through setup on a clean HOME.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/array_review.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_request.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_state.hpp"
#include "core_setup_fixtures.hpp"
#include "manor_client/probe_process.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

// Throws on text that does not parse, so a mistake in a test's JSON fails that test instead of
// passing for a refusal by the dispatcher.
Json parse(std::string_view text) {
    auto parsed = read_json(text, {.duplicates = DuplicateKeys::LaterWins});
    if (!parsed) throw std::runtime_error("test JSON does not parse: " + std::string(text));
    return *parsed;
}

const Json kWeather = test::module_record("weather");
// Clocks asks for a permission, so it shows up among the permission changes as well as the
// additions wherever just weather has been reviewed.
const Json kClocks = test::module_record("clocks", "2.0.0", Json::array({"time"}));

// Holds what one request needs: a state directory, a scripted module host and a fake machine to
// probe. Members are initialised in the order of declaration, so temp must stay above dir and
// machine above options. The directory in dir is not created here, which lets tests see whether a
// request created it.
class CoreDispatch : public ::testing::Test {
protected:
    test::TempDir temp{"selka-core-dispatch"};
    std::string dir = (temp.path() / "app" / "core").string();
    test::ScriptedModules host;
    std::shared_ptr<test::FakeMachineSource> machine = std::make_shared<test::FakeMachineSource>();
    // With no wait for the state lock, a lock held elsewhere is answered as busy at once instead
    // of slowing the test.
    CoreRequestOptions options{.state_lock_wait = 0s, .machine_source = machine};

    // The probed device differs from the one in the sample machine, so a refresh shows as a change
    // in the file.
    CoreDispatch() { machine->devices = {"Probed Adapter"}; }

    // The answer object of one request from the main window.
    Json request(std::string_view text) {
        // Reads dir and host at the moment of the call, so a test may point dir elsewhere or
        // change the host's list between requests.
        return handle_core_request(dir, "main", parse(text), host.modules, options).get();
    }
    // The `error` of a refused request, or "" when it was answered ok.
    std::string error_of(std::string_view text) {
        Json answer = request(text);
        return answer["ok"].get<bool>() ? std::string() : answer["error"].get<std::string>();
    }
    // Stores through the regular writer, so the file has the current form. Tests that need an
    // older form plant the text of the file instead.
    void seed(const Core& core) { ASSERT_TRUE(save_core_record(dir, core)); }
    // Empty when no state is stored; callers that dereference the result must have seeded one. An
    // unreadable state throws, so it cannot be mistaken for an absent one.
    std::optional<Core> stored() {
        auto loaded = load_core_record(dir);
        if (!loaded) throw std::runtime_error("stored state unreadable: " + loaded.error());
        return *loaded;
    }
};

// Every action in every phase. Each phase starts from a sound state whose reviewed list
// is [weather]; "complete" sees the host list [weather], the other host-list actions
// [weather, clocks]; the plan asked for differs from the stored one and the probe from
// the stored machine, so every "changed" cell is a real change on disk.
TEST_F(CoreDispatch, EachActionInEachPhase) {
    // The position of an action here is its column in every row below, so an action added or moved
    // must be added or moved in all five rows.
    struct Action {
        const char* name;
        const char* request;
        std::vector<Json> host_list;
    } actions[] = {
        {"status", R"({"action":"status"})", {}},
        {"check_machine", R"({"action":"check_machine"})", {}},
        {"refresh_machine", R"({"action":"refresh_machine"})", {}},
        {"configure_array",
         R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"router","label":"Hall","address":"10.0.0.1"}]})",
         {}},
        {"accept_disclosures", R"({"action":"accept_disclosures","acknowledged":true})", {}},
        {"prepare_bundled", R"({"action":"prepare_bundled"})", {kWeather, kClocks}},
        {"complete", R"({"action":"complete"})", {kWeather}},
        {"preview_additions", R"({"action":"preview_additions"})", {kWeather, kClocks}},
        {"review_additions", "", {kWeather, kClocks}}, // the reviewed list is the clocks record
    };
    // What a cell expects: a refusal code, or the phase after and whether the file changed.
    struct Cell {
        std::string_view code;
        Phase phase = Phase::Welcome;
        bool changed = false;
    };
    constexpr Phase W = Phase::Welcome, D = Phase::DeviceChecked, A = Phase::ArrayReviewed,
                    S = Phase::DisclosuresAccepted, C = Phase::Complete;
    const Cell required{kCorePhaseRequired};
    const Cell locked{kCorePhaseLocked};
    const Cell review_locked{kCoreBundledReviewLocked};
    // Read a row from left to right in the order of the actions. In the ARRAY_REVIEWED row,
    // accept_disclosures moves on to DISCLOSURES_ACCEPTED and writes, while complete is refused as
    // too early. prepare_bundled writes the reviewed list without moving the phase, and is allowed
    // until the disclosures are accepted. From then on, the plan and the reviewed list are locked,
    // and complete is the step that leads to COMPLETE.
    struct Row {
        Phase phase;
        Cell cells[9];
    } rows[] = {
        {W,
         {{"", W}, {"", D, true}, required, required, required, {"", W, true}, required, required, required}},
        {D,
         {{"", D},
          {"", D},
          {"", D, true},
          {"", A, true},
          required,
          {"", D, true},
          required,
          required,
          required}},
        {A,
         {{"", A},
          {"", A},
          {"", A, true},
          {"", A, true},
          {"", S, true},
          {"", A, true},
          required,
          required,
          required}},
        {S,
         {{"", S},
          {"", S},
          {"", S, true},
          locked,
          {"", S},
          review_locked,
          {"", C, true},
          required,
          required}},
        {C,
         {{"", C}, {"", C}, {"", C, true}, locked, {"", C}, review_locked, {"", C}, {"", C}, {"", C, true}}},
    };
    for (const Row& row : rows) {
        for (std::size_t a = 0; a < std::size(actions); ++a) {
            const Action& action = actions[a];
            const Cell& cell = row.cells[a];
            std::string label = std::string(phase_word(row.phase)) + " x " + action.name;
            // A directory for each cell keeps a change made by one action from reaching the next.
            // It is removed at the end of the iteration, so dir must be set again before any
            // further use.
            test::TempDir cell_dir{"selka-core-cell"};
            dir = (cell_dir.path() / "core").string();
            seed(test::state_in_phase(row.phase, {kWeather}));
            // Taken after seeding and before the request, so the comparisons below see just what
            // the request wrote.
            std::string before = test::read_state_file(dir);
            host.answer_list(action.host_list);
            std::string text = action.request;
            // The empty request stands for review_additions, whose text has to carry the clocks
            // record and is therefore built from it here.
            if (text.empty())
                text = Json{{"action", "review_additions"},
                            {"acknowledged", true},
                            {"reviewed", Json::array({kClocks})}}
                           .dump();

            Json answer = request(text);
            if (!cell.code.empty()) {
                // The whole answer is compared, so a refusal carries its code and nothing of the
                // stored state.
                EXPECT_EQ(answer, (Json{{"ok", false}, {"error", cell.code}})) << label;
                EXPECT_EQ(test::read_state_file(dir), before) << label << ": a refusal writes nothing";
                continue;
            }
            // Stops here on an unexpected refusal, because such an answer has no "core" to look
            // into.
            ASSERT_TRUE(answer["ok"].get<bool>()) << label << ": " << answer.dump();
            EXPECT_EQ(answer["core"]["phase"], phase_word(cell.phase)) << label;
            EXPECT_EQ(answer["core"]["complete"], cell.phase == Phase::Complete) << label;
            // Compared as text, so even a rewrite that left the phase alone counts as a change.
            EXPECT_EQ(test::read_state_file(dir) != before, cell.changed) << label;
        }
    }
}

TEST_F(CoreDispatch, StatusWithNoStateAnswersTheDefaultAndCreatesOnlyTheLock) {
    // Even a read takes the state lock first, which is why the directory and its lock file exist
    // afterwards.
    Json answer = request(R"({"action":"status"})");
    EXPECT_EQ(
        answer,
        parse(R"({"ok":true,"core":{"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],)"
              R"("complete":false,"machine":null,"phase":"WELCOME","schema":"SELKA_CORE_ONBOARDING_V1"}})"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "state.lock"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "state.json"));
}

TEST_F(CoreDispatch, RequestSizeIsBoundedOnTheCompactText) {
    // {"action":"review_additions","acknowledged":true,"reviewed":["..."]} padded to size.
    auto sized = [](std::size_t total) {
        // The keys already stand in sorted order without spaces, so the compact text is as long as
        // this one. Head and tail take 62 and 3 bytes, which leaves 32,703 letters for a total of
        // 32,768.
        std::string head = R"({"acknowledged":true,"action":"review_additions","reviewed":[")";
        std::string tail = R"("]})";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    seed(test::state_in_phase(Phase::Complete, {kWeather}));
    // The host offers just what was reviewed, so there are no additions and the padded "reviewed"
    // list cannot match them. At the bound the request gets as far as that comparison, which
    // proves it was read; one byte more and it is refused as invalid.
    host.answer_list({kWeather});
    EXPECT_EQ(error_of(sized(kCoreRequestBound)), kCoreBundledPreviewChanged) << "32,768 bytes are read";
    EXPECT_EQ(error_of(sized(kCoreRequestBound + 1)), kCoreRequestInvalid);
    EXPECT_EQ(error_of(R"({"action":"reboot"})"), kCoreRequestInvalid);
}

// Most cases could be refused on more than one ground, and the expected code tells which check
// comes first. With disclosures not acknowledged at WELCOME, the missing acknowledgement is named
// before the phase; with a faulty plan at COMPLETE, the plan is named before the lock.
TEST_F(CoreDispatch, RefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        Core seeded;
        std::vector<Json> host_list;
        const char* request;
        std::string_view code;
    } cases[] = {
        {"disclosures not acknowledged even at WELCOME",
         default_core_state(),
         {},
         R"({"action":"accept_disclosures","acknowledged":false})",
         kCoreDisclosuresRequired},
        {"disclosures with nothing reviewed",
         test::state_in_phase(Phase::ArrayReviewed, {}),
         {},
         R"({"action":"accept_disclosures","acknowledged":true})",
         kCoreBundleVerificationRequired},
        {"a plan failing its check after the disclosures",
         test::state_in_phase(Phase::Complete, {kWeather}),
         {},
         R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[["router","r",""]]})",
         kCoreArrayInvalid},
        {"a plan with one label changed after completion",
         [] {
             Core core = test::state_in_phase(Phase::Complete, {kWeather});
             // The request below differs from this plan by one space after "Hall". Labels are
             // compared as they stand, so that is a different plan, and a completed setup refuses
             // it.
             core.array = ArrayPlan{ArrayMode::PlanRemote, {{DeviceKind::Router, "Hall", ""}}};
             return core;
         }(),
         {},
         R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[["router","Hall ",""]]})",
         kCorePhaseLocked},
        {"preparing with an empty host list",
         default_core_state(),
         {},
         R"({"action":"prepare_bundled"})",
         kCoreBundleVerificationRequired},
        {"preparing a list no sound state can hold",
         default_core_state(),
         {[] {
             Json record = kWeather;
             // A count written as 3.0 is a floating number in JSON. The review of the host list
             // lets it pass, but the check of the state to be stored does not, hence the code for
             // a corrupt state rather than for a failed review.
             record["asset_count"] = 3.0;
             return record;
         }()},
         R"({"action":"prepare_bundled"})",
         kCoreStateCorrupt},
        {"completing after the host list changed",
         test::state_in_phase(Phase::DisclosuresAccepted, {kWeather}),
         {kWeather, kClocks},
         R"({"action":"complete"})",
         kCoreBundledReviewChanged},
        {"reviewing additions not acknowledged",
         test::state_in_phase(Phase::Complete, {kWeather}),
         {kWeather, kClocks},
         R"({"action":"review_additions","acknowledged":false,"reviewed":[]})",
         kCoreDisclosuresRequired},
        {"reviewing a host list that fails the review",
         test::state_in_phase(Phase::Complete, {kWeather}),
         {kWeather, kWeather},
         R"({"action":"preview_additions"})",
         kCoreBundleVerificationRequired},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, as its seeded state would otherwise replace or follow
        // that of another.
        test::TempDir case_dir{"selka-core-case"};
        dir = (case_dir.path() / "core").string();
        seed(c.seeded);
        host.answer_list(c.host_list);
        EXPECT_EQ(error_of(c.request), c.code) << c.name;
    }
}

TEST_F(CoreDispatch, CompleteBelowTheDisclosuresDoesNotAskTheModuleHost) {
    seed(test::state_in_phase(Phase::ArrayReviewed, {kWeather}));
    // If the host were asked, this text would come back as the error. The phase code below
    // therefore shows that the phase is checked before the host is reached.
    host.answer_failure("the host was asked");
    EXPECT_EQ(error_of(R"({"action":"complete"})"), kCorePhaseRequired);
    // An absent state counts as WELCOME, so the same refusal is due.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(error_of(R"({"action":"complete"})"), kCorePhaseRequired) << "no state at all";
}

// Once the disclosures are accepted, the reviewed list is fixed: a host with one more module
// blocks completion, and preparing again is locked too. Setup goes on when the host offers the
// reviewed list once more; the refusals in between leave the state as it was.
TEST_F(CoreDispatch, SetupCompletesOnlyOnceTheHostListIsTheReviewedOneAgain) {
    seed(test::state_in_phase(Phase::DisclosuresAccepted, {kWeather}));
    host.answer_list({kWeather, kClocks});
    EXPECT_EQ(error_of(R"({"action":"complete"})"), kCoreBundledReviewChanged);
    EXPECT_EQ(error_of(R"({"action":"prepare_bundled"})"), kCoreBundledReviewLocked);
    host.answer_list({kWeather});
    EXPECT_EQ(error_of(R"({"action":"complete"})"), "");
    EXPECT_EQ(stored()->phase, Phase::Complete);
}

TEST_F(CoreDispatch, ReviewTakesExactlyThePreviewedAdditions) {
    Json maps = test::module_record("maps");
    seed(test::state_in_phase(Phase::Complete, {kWeather}));
    host.answer_list({kWeather, kClocks, maps});

    Json preview = request(R"({"action":"preview_additions"})");
    ASSERT_TRUE(preview["ok"].get<bool>()) << preview.dump();
    // Additions come in the order of the host's list, without weather, which is already reviewed
    // and unchanged.
    EXPECT_EQ(preview["core"]["additions"], Json::array({kClocks, maps}));
    EXPECT_EQ(preview["core"]["permission_changes"], Json::array({"clocks", "maps"}));

    Json other_order{
        {"action", "review_additions"}, {"acknowledged", true}, {"reviewed", Json::array({maps, kClocks})}};
    // The list sent back must equal the previewed one in order as well as content, so the same two
    // records swapped are refused.
    EXPECT_EQ(error_of(other_order.dump()), kCoreBundledPreviewChanged);

    Json same_order{
        {"action", "review_additions"}, {"acknowledged", true}, {"reviewed", Json::array({kClocks, maps})}};
    Json reviewed = request(same_order.dump());
    ASSERT_TRUE(reviewed["ok"].get<bool>()) << reviewed.dump();
    // The answer describes the state after the review: the host's list has become the reviewed
    // one, so nothing is left to add.
    EXPECT_EQ(reviewed["core"]["additions"], Json::array());
    EXPECT_EQ(reviewed["core"]["permission_changes"], Json::array());
    EXPECT_EQ(reviewed["core"]["bundled"], Json::array({kWeather, kClocks, maps}));

    std::string after = test::read_state_file(dir);
    // An empty list is a valid review when the host offers nothing new. It equals the empty
    // additions, so the answer is ok, but the file stays untouched.
    Json nothing_new = request(R"({"action":"review_additions","acknowledged":true,"reviewed":[]})");
    ASSERT_TRUE(nothing_new["ok"].get<bool>()) << nothing_new.dump();
    EXPECT_EQ(nothing_new["core"]["additions"], Json::array());
    EXPECT_EQ(test::read_state_file(dir), after) << "no additions change nothing";
}

TEST_F(CoreDispatch, AStateLockHeldByAnotherProcessIsBusy) {
    seed(test::state_in_phase(Phase::DeviceChecked, {}));
    // The lock is held from a separate process, as it would be with a second running program. A
    // check within one process could miss a lock that does not exclude its own holder.
    test::ProbeLockHolder holder(dir, "state.lock");
    ASSERT_TRUE(holder.holding()) << holder.failure();
    EXPECT_EQ(error_of(R"({"action":"status"})"), kCoreBusy);
    EXPECT_EQ(error_of(R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})"), kCoreBusy);
    // This reads the file directly and not through the dispatcher, so it works while the lock is
    // held. The phase shows that the refused plan was not written.
    EXPECT_EQ(stored()->phase, Phase::DeviceChecked);
    holder.release();
    // The same request now succeeds, so the lock alone was the reason for the refusal.
    EXPECT_EQ(error_of(R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})"), "");
    EXPECT_EQ(stored()->phase, Phase::ArrayReviewed);
}

// Three ways in which the module host can fail, each against the four actions that ask it. Status
// does without the host and must keep answering in all three.
TEST_F(CoreDispatch, ModuleHostFailuresRefuseOnlyTheActionsThatNeedIt) {
    struct Case {
        const char* name;
        Modules modules;
        std::string_view code;
    };
    // The text of a failure to open is passed on unchanged as the error code of the answer.
    Modules failed_open = make_modules(tl::make_unexpected(std::string("REGISTRY_ROOT_REFUSED")));
    Modules poisoned = make_unavailable_modules();
    try {
        // The exception leaves the block while the registry is locked, and that poisons its mutex.
        // The modules underneath are the unavailable ones, yet the expected code is the one for
        // the lock, so the lock is tried before the registry is looked at.
        auto held = poisoned.shared->lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(poisoned.shared->is_poisoned());
    Case cases[] = {
        {"the module registry not built", make_unavailable_modules(), kCoreBundlesUnavailable},
        {"a host that failed to open", failed_open, "REGISTRY_ROOT_REFUSED"},
        {"a poisoned registry mutex", poisoned, kModuleRegistryLockFailed},
    };
    // At COMPLETE none of the four actions fails on its phase, so a refusal below can come from
    // the host alone.
    seed(test::state_in_phase(Phase::Complete, {kWeather}));
    for (const auto& c : cases) {
        for (const char* needs_host :
             {R"({"action":"complete"})", R"({"action":"prepare_bundled"})",
              R"({"action":"preview_additions"})",
              R"({"action":"review_additions","acknowledged":true,"reviewed":[]})"}) {
            // Calls the dispatcher directly because request() would use the fixture's own host.
            Json answer = handle_core_request(dir, "main", parse(needs_host), c.modules, options).get();
            EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.code}})) << c.name << ": " << needs_host;
        }
        Json status =
            handle_core_request(dir, "main", parse(R"({"action":"status"})"), c.modules, options).get();
        EXPECT_TRUE(status["ok"].get<bool>()) << c.name;
    }
}

TEST_F(CoreDispatch, AnswersTheLegacyGpuStatusWhileTheFileKeepsTheLegacyForm) {
    // A sound state of `phase` whose machine record is stored in the legacy GPU form.
    auto legacy_text = [](Phase phase) {
        Json legacy_machine = write_machine(test::sample_machine());
        legacy_machine["gpus"] =
            parse(R"([{"vendor":"nvidia","vendor_id":"10de","device_id":"2204","name":"GeForce",)"
                  R"("driver":"nvidia","memory_kind":"dedicated","vram_bytes":8589934592,)"
                  R"("vram_source":"driver"}])");
        legacy_machine["gpu_strength"] =
            parse(R"({"tier":"capable","basis":"dedicated_vram","gpu_index":0,"ruled":false})");
        Json state = write_core(test::state_in_phase(phase, {kWeather}));
        state["machine"] = legacy_machine;
        return write_sorted_compact(state);
    };
    // Gives empty text when the answer has no such field, which is how a machine record in the
    // current form looks. The states used here all hold a machine, as value() needs an object to
    // look in.
    auto legacy_status = [](const Json& answer) {
        return answer["core"]["machine"].value("gpu_observation_status", std::string());
    };

    test::plant_state_file(dir, legacy_text(Phase::Complete));
    // A status request reports the older form but does not convert it.
    EXPECT_EQ(legacy_status(request(R"({"action":"status"})")), kLegacyRefreshRequired);

    // Review of additions replaces only `bundled`: the legacy form stays in the file.
    host.answer_list({kWeather, kClocks});
    Json review{{"action", "review_additions"}, {"acknowledged", true}, {"reviewed", Json::array({kClocks})}};
    EXPECT_EQ(legacy_status(request(review.dump())), kLegacyRefreshRequired);
    Json after_patch = parse(test::read_state_file(dir));
    // The presence of "gpu_strength" tells whether the older record is still in the file.
    EXPECT_TRUE(after_patch["machine"].contains("gpu_strength"));
    EXPECT_EQ(after_patch["bundled"], Json::array({kWeather, kClocks}));

    // Any other change is written whole, in the current form; that answer still says so.
    test::plant_state_file(dir, legacy_text(Phase::ArrayReviewed));
    // The answer reflects the record as it was read, while the file has already been rewritten.
    // That is why the next status, which reads the new file, no longer reports the older form.
    Json configured = request(R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[]})");
    EXPECT_EQ(legacy_status(configured), kLegacyRefreshRequired);
    EXPECT_FALSE(parse(test::read_state_file(dir))["machine"].contains("gpu_strength"));
    EXPECT_EQ(legacy_status(request(R"({"action":"status"})")), "");

    // A probe replaces the record.
    test::plant_state_file(dir, legacy_text(Phase::Complete));
    Json refreshed = request(R"({"action":"refresh_machine"})");
    EXPECT_EQ(legacy_status(refreshed), "");
    // The name comes from the fake probe, so the record was replaced by a new reading and not
    // merely converted.
    EXPECT_EQ(refreshed["core"]["machine"]["gpus"][0]["model"], "Probed Adapter");
}

// A machine record stored without its GPU list (written before GPUs were probed) reads
// as a machine with none, rather than making the whole state unreadable.
TEST_F(CoreDispatch, ReadsAMachineRecordWithoutGpusAsHavingNoneAndWritesTheEmptyList) {
    Json stored_machine = write_machine(test::sample_machine());
    // The key is erased from the written JSON because saving the state would put the list back, as
    // the last check of this test shows.
    stored_machine.erase("gpus");
    Json state = write_core(test::state_in_phase(Phase::ArrayReviewed, {kWeather}));
    state["machine"] = stored_machine;
    test::plant_state_file(dir, write_sorted_compact(state));

    Json status = request(R"({"action":"status"})");
    ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
    EXPECT_EQ(status["core"]["machine"]["gpus"], Json::array());
    EXPECT_FALSE(parse(test::read_state_file(dir))["machine"].contains("gpus")); // a read writes nothing

    Json configured = request(R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[]})");
    ASSERT_TRUE(configured["ok"].get<bool>()) << configured.dump();
    // The list is added by the first request that changes something else; here that is the new
    // plan.
    EXPECT_EQ(parse(test::read_state_file(dir))["machine"]["gpus"], Json::array());
}

// A refusal is still an answer: the command returns a value that holds "ok": false, and its own
// error is kept for a task that failed. The event depends on the window and not on the outcome, so
// another window causes none, while the main window causes one for a refusal as well as for a
// success.
TEST_F(CoreDispatch, CommandRefusesOtherWindowsWithoutAnEventAndEmitsOnceForEveryAnswer) {
    CoreSetup setup{dir};
    std::vector<std::string> events;
    auto emit = [&events] { events.emplace_back(kModulesChangedEvent); };

    auto foreign =
        selka_core_request(setup, host.modules, "approval", parse(R"({"action":"status"})"), emit, options);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->get(), (Json{{"ok", false}, {"error", kCoreOwnerWindowRequired}}));
    EXPECT_TRUE(events.empty());
    // Not even the lock file was made, so the window is checked before the state directory is
    // touched.
    EXPECT_FALSE(std::filesystem::exists(dir)) << "nothing ran for another window";

    // Nothing is stored yet, so completing is refused for its phase, which gives a refused request
    // from the right window.
    auto refused =
        selka_core_request(setup, host.modules, "main", parse(R"({"action":"complete"})"), emit, options);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get()["error"], kCorePhaseRequired);
    EXPECT_EQ(events.size(), 1u) << "a refused request from the main window still announces";

    auto answered = selka_core_request(setup, host.modules, "main", parse(R"({"action":"check_machine"})"),
                                       emit, options);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->get()["ok"].get<bool>());
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(CoreDispatch, ATaskThatFailsRejectsWithoutAnEventAndPoisonsTheRegistry) {
    CoreSetup setup{dir};
    int events = 0;
    auto emit = [&events] { ++events; };
    {
        std::lock_guard<std::mutex> hold(host.script->mutex);
        // Makes the scripted host throw in place of answering, which breaks off the task instead
        // of producing a refusal.
        host.script->throw_instead = true;
    }
    auto failed = selka_core_request(setup, host.modules, "main", parse(R"({"action":"prepare_bundled"})"),
                                     emit, options);
    // A task that throws gives an error of the command itself and no event, unlike the refusals in
    // the test before.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kCoreRequestFailed);
    EXPECT_EQ(events, 0);

    auto after = selka_core_request(setup, host.modules, "main", parse(R"({"action":"prepare_bundled"})"),
                                    emit, options);
    ASSERT_TRUE(after);
    // The exception passed through the held registry lock and left it poisoned. The command
    // recovers, so this request is answered normally, but with the refusal for a registry that
    // cannot be locked.
    EXPECT_EQ(after->get()["error"], kModuleRegistryLockFailed);
}

// The road an owner takes on a fresh computer, through the command as the window calls
// it, with the gate asked after every step.
TEST(CoreSetupRoad, FromWelcomeThroughTheDisclosuresToCompletion) {
    // Must come before the folder lookup below, so that the state is stored under the temporary
    // user and not in the home of whoever runs the tests.
    test::IsolatedUser user("selka-core-road");
    auto roaming = roaming_app_data_folder();
    ASSERT_TRUE(roaming) << roaming.error().message;
    CoreSetup setup = core_setup_in(*roaming / "org.ormin.selka.sprig");
    test::ScriptedModules host;
    host.answer_list({kWeather, kClocks});
    auto machine = std::make_shared<test::FakeMachineSource>();
    // An X display without anything else set is what the probe turns into the "x11" backend
    // checked at the end.
    machine->x_display = ":0";
    machine->devices = {"Intel Graphics"};
    CoreRequestOptions options{.state_lock_wait = kCoreStateLockWait, .machine_source = machine};
    int events = 0;
    auto emit = [&events] { ++events; };

    // The order matters. The module list has to be prepared before the disclosures, since
    // accepting them needs a reviewed list and then locks it. Preparing leaves the phase at
    // ARRAY_REVIEWED, so that phase appears twice. The plan is sent in the positional array form,
    // which is read like the object form used by the other steps.
    struct Step {
        const char* request;
        Phase phase;
    } steps[] = {
        {R"({"action":"status"})", Phase::Welcome},
        {R"({"action":"check_machine"})", Phase::DeviceChecked},
        {R"(["configure_array","PLAN_REMOTE",[{"kind":"machine","label":"Study PC","address":"study.local"}]])",
         Phase::ArrayReviewed},
        {R"({"action":"prepare_bundled"})", Phase::ArrayReviewed},
        {R"({"action":"accept_disclosures","acknowledged":true})", Phase::DisclosuresAccepted},
        {R"({"action":"complete"})", Phase::Complete},
    };
    for (const Step& step : steps) {
        auto answer = selka_core_request(setup, host.modules, "main", parse(step.request), emit, options);
        ASSERT_TRUE(answer) << step.request;
        const Json& value = answer->get();
        ASSERT_TRUE(value["ok"].get<bool>()) << step.request << ": " << value.dump();
        EXPECT_EQ(value["core"]["phase"], phase_word(step.phase)) << step.request;
        // The gate reads the stored state for itself. It answers without an error from the first
        // step on and turns true with the last one.
        auto gate = is_core_setup_complete(setup);
        ASSERT_TRUE(gate) << gate.error();
        EXPECT_EQ(*gate, step.phase == Phase::Complete) << step.request;
    }
    // One event for each request, including the status that changed nothing: six in all.
    EXPECT_EQ(events, static_cast<int>(std::size(steps)));

    auto reviewed = load_completed_bundled_modules(setup);
    ASSERT_TRUE(reviewed) << reviewed.error();
    ASSERT_EQ(reviewed->size(), 2u);
    // The completed list keeps the host's order, so weather comes first.
    EXPECT_TRUE(json_equal((*reviewed)[0].get(), kWeather));
    EXPECT_TRUE(json_equal((*reviewed)[1].get(), kClocks));

    auto state = load_core_record(setup.dir);
    // Two checks in one: the state could be read, and there is one. The dereferences below need
    // both, and the machine in it comes from the check_machine step.
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->machine->display_backend, "x11");
    EXPECT_EQ((*state)->array.devices.at(0).label, "Study PC");
    struct stat info {};
    ASSERT_EQ(::stat(setup.dir.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits; 0700 leaves group and others
    // without access.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the setup state directory is owner-only";
}

} // namespace
} // namespace selka
