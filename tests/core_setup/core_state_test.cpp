// The setup state store and the setup-complete gate, on a temporary directory.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_state.hpp"
#include "core_setup_fixtures.hpp"
#include "platform/json_full.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

// Runs the setup state store against real files: each case saves or plants a state.json under a
// temporary directory, then checks the loaded core, the stored bytes or the error code. States
// reach the disk by two routes, as raw text from plant_state_file, which goes round the store's
// own checks, and as Core values or JSON through the store's save functions. The gate cases use a
// CoreSetup over the same directory, so its answers follow whatever file was left there last. The
// constant below is compared byte for byte, so its key order and lack of spaces matter.
constexpr const char* kDefaultStateText =
    R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],"machine":null,"phase":"WELCOME","schema":"SELKA_CORE_ONBOARDING_V1"})";

// The members depend on their order: dir is built from temp, and setup from dir. The "core"
// subdirectory is named but not created, so every case starts with no state directory at all.
class CoreStateStore : public ::testing::Test {
protected:
    test::TempDir temp{"selka-core-state"};
    std::string dir = (temp.path() / "core").string();
    CoreSetup setup{dir};

    // Gives the error code, or "(loaded)" when there was none, so a load that wrongly succeeds
    // shows up as a plain string mismatch. A missing file also gives "(loaded)", because absence
    // is not an error.
    std::string failure_of_load() {
        auto loaded = load_core_state(dir);
        return loaded ? std::string("(loaded)") : loaded.error();
    }

    // The state as text, with `change` applied to its JSON first.
    template <typename Change>
    static std::string state_text(Core core, Change change) {
        // write_core does not judge the state, which lets a case turn an unsound Core into text as
        // well as break a sound one through `change`.
        Json value = write_core(core);
        change(value);
        return write_sorted_compact(value);
    }
};

// The result has two layers: the outer one says whether loading failed, the inner optional whether
// a state exists. Both kinds of absence must succeed with an empty inner value.
TEST_F(CoreStateStore, AbsentDirectoryOrFileIsNoState) {
    auto no_dir = load_core_state(dir);
    ASSERT_TRUE(no_dir);
    EXPECT_FALSE(no_dir->has_value());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto no_file = load_core_state(dir);
    ASSERT_TRUE(no_file);
    EXPECT_FALSE(no_file->has_value());
}

TEST_F(CoreStateStore, WritesTheDefaultStateSortedAndCompactAndReadsItBack) {
    // The directory does not exist yet, so this save also has to create it.
    ASSERT_TRUE(save_core_record(dir, default_core_state()));
    EXPECT_EQ(test::read_state_file(dir), kDefaultStateText);
    auto loaded = load_core_state(dir);
    // Both layers are tested before the double dereference below: no error, and a state present.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE(core_states_equal((*loaded)->core, default_core_state()));
}

TEST_F(CoreStateStore, ReadsAFileOfExactlyTheBoundAndRefusesOneByteMore) {
    std::string text = kDefaultStateText;
    // Trailing spaces keep the JSON valid, so size is the one thing that differs between the two
    // halves. The subtraction is unsigned and relies on the default text being shorter than the
    // bound.
    std::string at_bound = text + std::string(kCoreStateBound - text.size(), ' ');
    test::plant_state_file(dir, at_bound);
    auto loaded = load_core_state(dir);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->has_value());

    test::plant_state_file(dir, at_bound + " ");
    EXPECT_EQ(failure_of_load(), kCoreStateCustody)
        << "an oversize file is a custody failure, not corruption";
}

TEST_F(CoreStateStore, RefusesEveryStateThatIsNotASoundSetupState) {
    // One record above the accepted 32. The loop gives them the ids m0 to m32, so the count is
    // what is wrong with the list and not a repeated id.
    std::vector<Json> thirty_three(33, test::module_record("m"));
    for (std::size_t i = 0; i < thirty_three.size(); ++i)
        thirty_three[i]["module_id"] = "m" + std::to_string(i);
    Core welcome = default_core_state();
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{"},
        {"null", "null"},
        {"an extra member", state_text(welcome, [](Json& v) { v["complete"] = false; })},
        {"no bundled", state_text(welcome, [](Json& v) { v.erase("bundled"); })},
        {"no array", state_text(welcome, [](Json& v) { v.erase("array"); })},
        {"another schema version",
         state_text(welcome, [](Json& v) { v["schema"] = "SELKA_CORE_ONBOARDING_V2"; })},
        {"phase in lower case", state_text(welcome, [](Json& v) { v["phase"] = "welcome"; })},
        {"a machine at WELCOME",
         state_text(welcome, [](Json& v) { v["machine"] = write_machine(test::sample_machine()); })},
        {"no machine at DEVICE_CHECKED", state_text(welcome, [](Json& v) { v["phase"] = "DEVICE_CHECKED"; })},
        {"nothing reviewed at DISCLOSURES_ACCEPTED",
         state_text(test::state_in_phase(Phase::DisclosuresAccepted, {}), [](Json&) {})},
        {"33 reviewed modules",
         state_text(test::state_in_phase(Phase::ArrayReviewed, thirty_three), [](Json&) {})},
        {"a reviewed module with 3.0 assets", state_text(welcome,
                                                         [](Json& v) {
                                                             Json record = test::module_record("weather");
                                                             // The fixture's record holds the integer 3; here the
                                                             // value stays the same and its kind becomes floating
                                                             // point.
                                                             record["asset_count"] = 3.0;
                                                             v["bundled"] = Json::array({record});
                                                         })},
        {"a device under LOCAL_ONLY",
         state_text(welcome,
                    [](Json& v) {
                        // The default array has mode LOCAL_ONLY and an empty device list, so a
                        // single device is enough to contradict the mode.
                        v["array"]["devices"] =
                            Json::array({Json{{"kind", "router"}, {"label", "r"}, {"address", ""}}});
                    })},
    };
    // Planting truncates the file, so each text fully replaces the one before it. All of them are
    // under the size bound and must fail as corrupt, not as a custody failure.
    for (const auto& c : cases) {
        test::plant_state_file(dir, c.text);
        EXPECT_EQ(failure_of_load(), kCoreStateCorrupt) << c.name;
    }
}

TEST_F(CoreStateStore, AcceptsTheOtherFormsASoundStateMayTake) {
    // The largest reviewed list that loads; the case with 33 records above marks the other side of
    // the limit.
    std::vector<Json> thirty_two(32, test::module_record("m"));
    for (std::size_t i = 0; i < thirty_two.size(); ++i)
        thirty_two[i]["module_id"] = "m" + std::to_string(i);
    Core welcome = default_core_state();
    // Each text differs from what the store writes yet must load. The array form is positional:
    // schema, phase, machine, array, bundled. The repeated member gives COMPLETE first and WELCOME
    // last, and the expected phase is WELCOME.
    struct Case {
        const char* name;
        std::string text;
        Phase phase;
    } cases[] = {
        {"no machine member at WELCOME", state_text(welcome, [](Json& v) { v.erase("machine"); }),
         Phase::Welcome},
        {"a phase given as a word object",
         state_text(test::state_in_phase(Phase::Complete, {test::module_record("weather")}),
                    [](Json& v) {
                        // The phase becomes an object whose one key is the phase word and whose
                        // value is null.
                        v["phase"] = Json{{"COMPLETE", nullptr}};
                    }),
         Phase::Complete},
        {"nothing reviewed at ARRAY_REVIEWED",
         state_text(test::state_in_phase(Phase::ArrayReviewed, {}), [](Json&) {}), Phase::ArrayReviewed},
        {"32 reviewed modules",
         state_text(test::state_in_phase(Phase::ArrayReviewed, thirty_two), [](Json&) {}),
         Phase::ArrayReviewed},
        {"the array form",
         R"(["SELKA_CORE_ONBOARDING_V1","WELCOME",null,{"mode":"LOCAL_ONLY","devices":[]},[]])",
         Phase::Welcome},
        {"a repeated member counts with its later value",
         R"({"phase":"COMPLETE","array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],"machine":null,)"
         R"("schema":"SELKA_CORE_ONBOARDING_V1","phase":"WELCOME"})",
         Phase::Welcome},
    };
    for (const auto& c : cases) {
        test::plant_state_file(dir, c.text);
        auto loaded = load_core_state(dir);
        ASSERT_TRUE(loaded && *loaded) << c.name << ": " << (loaded ? "none" : loaded.error());
        EXPECT_EQ((*loaded)->core.phase, c.phase) << c.name;
    }
}

TEST_F(CoreStateStore, RefusedWritesLeaveThePreviousFile) {
    ASSERT_TRUE(save_core_record(dir, default_core_state()));
    // 32 records of twenty 250-byte permissions: a sound state too large to store.
    std::vector<Json> heavy;
    // The number in front keeps the permissions of a record distinct. Each record carries 4,990
    // bytes of them, so 32 records hold 159,680 bytes before any other field is counted.
    for (int i = 0; i < 32; ++i) {
        Json permissions = Json::array();
        for (int p = 0; p < 20; ++p)
            permissions.push_back(std::to_string(p) + std::string(248, 'p'));
        heavy.push_back(test::module_record("m" + std::to_string(i), "1.0.0", permissions));
    }
    auto too_large = save_core_record(dir, test::state_in_phase(Phase::ArrayReviewed, heavy));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), kCoreStateStorage);

    // DISCLOSURES_ACCEPTED needs at least one reviewed module. This state is small, so the refusal
    // comes from its content and carries a different code from the one above.
    Core unsound = test::state_in_phase(Phase::DisclosuresAccepted, {});
    auto refused = save_core_state(dir, write_core(unsound));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCoreStateCorrupt);
    // Checked after both refusals: a save that truncated the file before judging the state would
    // lose the default text here.
    EXPECT_EQ(test::read_state_file(dir), kDefaultStateText);
}

TEST(CoreStateEquality, KeepsPermissionOrderAndNumberKindsApart) {
    Core a =
        test::state_in_phase(Phase::ArrayReviewed, {test::module_record("w", "1", Json::array({"a", "b"}))});
    Core b =
        test::state_in_phase(Phase::ArrayReviewed, {test::module_record("w", "1", Json::array({"b", "a"}))});
    EXPECT_FALSE(core_states_equal(a, b));
    Json three_point_oh = test::module_record("w", "1", Json::array({"a", "b"}));
    // A plain numeric comparison would call 3 and 3.0 equal; state equality must not.
    three_point_oh["asset_count"] = 3.0;
    Core c = test::state_in_phase(Phase::ArrayReviewed, {three_point_oh});
    EXPECT_FALSE(core_states_equal(a, c));
    // Built afresh from the same values, so equality rests on content.
    EXPECT_TRUE(
        core_states_equal(a, test::state_in_phase(Phase::ArrayReviewed,
                                                  {test::module_record("w", "1", Json::array({"a", "b"}))})));
    // The machine is present because state_in_phase fills it for every phase but Welcome, and the
    // flag is the only difference from `a`.
    Core legacy = a;
    legacy.machine->converted_from_legacy = true;
    EXPECT_FALSE(core_states_equal(a, legacy))
        << "a converted record must be written back in the current form";
}

TEST_F(CoreStateStore, GateAnswersFromTheStoredPhase) {
    std::vector<Json> reviewed{test::module_record("weather"), test::module_record("clocks")};
    auto complete = is_core_setup_complete(setup);
    ASSERT_TRUE(complete);
    EXPECT_FALSE(*complete) << "no setup state directory: not complete";
    // With no state the yes-or-no question succeeds with false, while asking for the list is an
    // error, so a caller cannot mistake "not set up" for an empty list.
    auto before = load_completed_bundled_modules(setup);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), kCoreSetupIncomplete);

    // The reviewed list is already in the file at this phase, but it is not handed out before
    // COMPLETE.
    ASSERT_TRUE(save_core_record(dir, test::state_in_phase(Phase::DisclosuresAccepted, reviewed)));
    complete = is_core_setup_complete(setup);
    ASSERT_TRUE(complete);
    EXPECT_FALSE(*complete);
    EXPECT_EQ(load_completed_bundled_modules(setup).error(), kCoreSetupIncomplete);

    // The save goes through dir and not through setup, so the changed answer shows that the gate
    // reads the file again on each call.
    ASSERT_TRUE(save_core_record(dir, test::state_in_phase(Phase::Complete, reviewed)));
    complete = is_core_setup_complete(setup);
    ASSERT_TRUE(complete);
    EXPECT_TRUE(*complete);
    auto list = load_completed_bundled_modules(setup);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Weather before clocks is not alphabetical, so a sorted list would fail here.
    EXPECT_EQ((*list)[0].get()["module_id"], "weather") << "in stored order";
    EXPECT_EQ((*list)[1].get()["module_id"], "clocks");
}

// A broken store must surface as an error and not as false, which would read as setup merely being
// unfinished.
TEST_F(CoreStateStore, GateFailsWithTheStoresCode) {
    struct Case {
        const char* name;
        std::string text;
        std::string_view code;
    } cases[] = {
        {"not JSON", "not json", kCoreStateCorrupt},
        {"over the bound", std::string(kCoreStateBound + 1, ' '), kCoreStateCustody},
    };
    // The oversize text is all spaces, which is not JSON either. Expecting the custody code fixes
    // the order: size is judged before content.
    for (const auto& c : cases) {
        test::plant_state_file(dir, c.text);
        auto complete = is_core_setup_complete(setup);
        ASSERT_FALSE(complete) << c.name;
        EXPECT_EQ(complete.error(), c.code) << c.name;
        auto list = load_completed_bundled_modules(setup);
        ASSERT_FALSE(list) << c.name;
        EXPECT_EQ(list.error(), c.code) << c.name;
    }
}

TEST_F(CoreStateStore, GateRefusesAStateDirectoryOthersMayReach) {
    ASSERT_TRUE(
        save_core_record(dir, test::state_in_phase(Phase::Complete, {test::module_record("weather")})));
    // The saved state is complete and sound, so the refusal can come only from the mode, which now
    // lets group and others list and enter the directory.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto complete = is_core_setup_complete(setup);
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error(), kCoreStateCustody);
}

} // namespace
} // namespace selka
