// The three records commands through the real dispatcher: the window rule, argument
// decoding and every bound, with a stand-in python3 first on PATH that logs each start
// and hands over to the real interpreter, so a refusal shows that nothing was started
// and an accepted call shows the shipped script's own answer.
#include "records/records_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "platform/json_full.hpp"
#include "records/local_records_store.hpp"
#include "records/records_archive.hpp"
#include "records_fixtures.hpp"
#include "selka_tree_paths.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "shell/setup.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::CallProbe;
using test::conversation_id_of;
using test::parse_json;

// Sends one invocation through dispatch_invoke and returns its answer. Both checks are EXPECT,
// since gtest's ASSERT cannot leave a function that returns a value. A missing answer is reported
// and then replaced with a default Answer, so the caller's own comparisons still run.
test::Answer call(std::string_view command, std::string_view label, const Json& args, shell::AppHandle app) {
    CallProbe probe{std::string(command), std::string(label), args, std::move(app)};
    EXPECT_TRUE(dispatch_invoke(probe.invoke())) << command;
    auto answer = probe.answer();
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer.value_or(test::Answer{});
}

// The JSON text of a rejection: dump adds the surrounding quotes and escapes inner ones, so a
// sentence holding "1" in quotes is compared as \"1\". Rows can therefore be compared with
// Answer::json character by character.
std::string rejection(std::string_view sentence) {
    return Json(std::string(sentence)).dump();
}

// A world with an archive of two conversations, a stand-in python3 that logs and runs
// the real one, and an application that manages the archive as the setup step would.
struct RecordsWorld {
    // Must stay ahead of bin and archive: members are initialised in declaration order, and both
    // paths are built from dir.path().
    test::TempDir dir{"selka-records-commands"};
    fs::path bin = dir.path() / "bin";
    fs::path archive = dir.path() / "archive";
    test::ScopedEnv env;
    // Holds no records store until the constructor body has called manage().
    shell::AppHandle app = shell::AppHandle::detached();

    RecordsWorld() {
        // exec replaces the shell, so the pid logged first stays the interpreter's, and "$@"
        // forwards each argument whole even when it contains spaces.
        test::write_fake_python(bin, "exec " SELKA_PYTHON3 " \"$@\"");
        // The writer is spawned as SELKA_PYTHON3 and before PATH is changed, so building the
        // archive adds no line to the starts log and every world begins with a count of 0.
        test::write_records_archive(
            archive, Json{{"conversations", Json::array({Json{{"conversation_id", conversation_id_of('a')},
                                                              {"start_utc", "2026-01-01T00:00:00Z"},
                                                              {"text", "first conversation"}},
                                                         Json{{"conversation_id", conversation_id_of('b')},
                                                              {"start_utc", "2026-01-02T00:00:00Z"},
                                                              {"text", "second"}}})}});
        // An unset PATH yields null, which must not reach the string concatenation below; the two
        // usual system folders take its place.
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        manage(archive.string());
    }

    // Replaces the application with a fresh one holding one store for store_dir, so a second call
    // does not add to the state of the first. A handle copied from app earlier keeps the old
    // store; take world.app after the last manage().
    void manage(std::string store_dir) {
        app = shell::AppHandle::detached();
        app.state().manage(
            LocalRecordsStore{std::make_shared<const RecordsStoreLocation>(
                                  RecordsStoreLocation{SELKA_RECORDS_STORE_SCRIPT, std::move(store_dir)}),
                              RecordsRunLimits{}});
    }

    // Counts the lines in the log. Before the first start the log does not exist, the read loop
    // ends at once and the result is 0.
    std::size_t starts() const { return test::fake_python_starts(bin).size(); }
};

// Fills the store column of the table below and says nothing about its starts column: an empty
// view makes the loop skip manage(), and rows that use it, such as page limit 1, may well start a
// child.
constexpr std::string_view kNoStart = "";

// Each row checks three things: whether the call resolved, the JSON it was answered with, and how
// many children were started. The last one tells a refusal by the command itself from one that
// came after a child had run.
TEST(RecordsCommands, WindowArgumentsAndBoundsRefuseBeforeAnythingStarts) {
    const std::string id_a = conversation_id_of('a');
    // A well-formed id has 70 characters: "recc1-" is 6, plus 64 digits. With 63 or 65 digits the
    // length becomes 69 or 71. id_upper is 6 + 1 + 63 = 70 long, so its capital A is the only
    // thing wrong with it.
    const std::string id_69 = "recc1-" + std::string(63, 'a');
    const std::string id_71 = "recc1-" + std::string(65, 'a');
    const std::string id_upper = "recc1-A" + std::string(63, 'a');
    // Takes unsigned numbers, so it can build only well-typed arguments; the rows with a negative
    // offset or a fractional limit go through parse_json instead.
    auto read_args = [](const std::string& id, std::uint64_t offset, std::uint64_t limit) {
        return Json{{"conversationId", id}, {"offset", offset}, {"limit", limit}};
    };
    // The answer for limit 1: conversation a fills the page and b remains, so next_after carries
    // a's id, the last one delivered. The text of a conversation is not part of the listing.
    const std::string first_page = R"({"conversations":[{"conversation_id":")" + conversation_id_of('a') +
                                   R"(","start_utc":"2026-01-01T00:00:00Z"}],"next_after":")" +
                                   conversation_id_of('a') + R"("})";
    // Both conversations fit into a page of 100, so nothing is left to fetch and next_after is
    // null.
    const std::string both_pages = R"({"conversations":[{"conversation_id":")" + conversation_id_of('a') +
                                   R"(","start_utc":"2026-01-01T00:00:00Z"},{"conversation_id":")" +
                                   conversation_id_of('b') +
                                   R"(","start_utc":"2026-01-02T00:00:00Z"}],"next_after":null})";
    // The cursor is exclusive: after a's id the page begins with b, and a is not repeated.
    const std::string after_a = R"({"conversations":[{"conversation_id":")" + conversation_id_of('b') +
                                R"(","start_utc":"2026-01-02T00:00:00Z"}],"next_after":null})";
    // Expected for offset 20,971,520, which passes the command's bound but lies far past the 18
    // bytes of a's text: the child is started and the call is still rejected.
    const std::string held = rejection(kRecordsCheckHeld);

    struct Case {
        const char* name;
        const char* command;
        const char* label;
        Json args;
        // Independent of starts: false means only that the call was rejected, possibly after a
        // child had run.
        bool resolves;
        // An empty string leaves the JSON uncompared. The two accepted read limits, 4 and 262,144,
        // use it, as only acceptance and the single start matter there; the content of a slice has
        // its own test below.
        std::string answer;     // the JSON the page receives
        bool starts;            // whether a records-store child was started
        std::string_view store; // the archive managed for the call; kNoStart: the world's
    };
    // The labels "mainx", "Main" and "" come with valid arguments, so the window is the only
    // ground for refusal, and a prefix or case-blind comparison would let one through. The two
    // badly typed reads carry the malformed id "c" yet expect the decoding error, which fixes
    // decoding ahead of the value checks. Numeric bounds are tried on both sides: 1 to 100 for a
    // page, 4 to 262,144 for a read.
    const Case cases[] = {
        {"catalogue from another window", "selka_local_records_catalog", "mainx", Json::object(), false,
         rejection(kRecordsWindowRefusal), false, kNoStart},
        {"page from another window", "selka_local_records_list", "Main", Json{{"limit", 1U}}, false,
         rejection(kRecordsWindowRefusal), false, kNoStart},
        {"read from another window", "selka_local_records_read", "", read_args(id_a, 0, 4), false,
         rejection(kRecordsWindowRefusal), false, kNoStart},
        {"limit missing", "selka_local_records_list", "main", Json::object(), false,
         rejection("invalid args `limit` for command `selka_local_records_list`: command "
                   "selka_local_records_list missing required key limit"),
         false, kNoStart},
        {"limit as text", "selka_local_records_list", "main", Json{{"limit", "1"}}, false,
         rejection("invalid args `limit` for command `selka_local_records_list`: invalid type: string \"1\", "
                   "expected u64"),
         false, kNoStart},
        {"offset negative", "selka_local_records_read", "main",
         parse_json(R"({"conversationId":"c","offset":-1,"limit":4})"), false,
         rejection(
             "invalid args `offset` for command `selka_local_records_read`: invalid value: integer `-1`, "
             "expected u64"),
         false, kNoStart},
        {"limit fractional", "selka_local_records_read", "main",
         parse_json(R"({"conversationId":"c","offset":0,"limit":4.5})"), false,
         rejection(
             "invalid args `limit` for command `selka_local_records_read`: invalid type: floating point "
             "`4.5`, expected u64"),
         false, kNoStart},
        {"page limit 0", "selka_local_records_list", "main", Json{{"limit", 0U}}, false,
         rejection(kRecordsPageLimitInvalid), false, kNoStart},
        {"page limit 1", "selka_local_records_list", "main", Json{{"limit", 1U}}, true, first_page, true,
         kNoStart},
        {"page limit 100", "selka_local_records_list", "main", Json{{"limit", 100U}}, true, both_pages, true,
         kNoStart},
        {"page limit 101", "selka_local_records_list", "main", Json{{"limit", 101U}}, false,
         rejection(kRecordsPageLimitInvalid), false, kNoStart},
        {"after null", "selka_local_records_list", "main", Json{{"limit", 100U}, {"after", nullptr}}, true,
         both_pages, true, kNoStart},
        {"after a cursor", "selka_local_records_list", "main", Json{{"limit", 100U}, {"after", id_a}}, true,
         after_a, true, kNoStart},
        {"after empty", "selka_local_records_list", "main", Json{{"limit", 100U}, {"after", ""}}, false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"after with an upper-case digit", "selka_local_records_list", "main",
         Json{{"limit", 100U}, {"after", id_upper}}, false, rejection(kRecordsReadInvalid), false, kNoStart},
        {"id of 69 characters", "selka_local_records_read", "main", read_args(id_69, 0, 4), false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"id of 71 characters", "selka_local_records_read", "main", read_args(id_71, 0, 4), false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"id with an upper-case digit", "selka_local_records_read", "main", read_args(id_upper, 0, 4), false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"offset 20,971,520", "selka_local_records_read", "main", read_args(id_a, 20'971'520, 4), false, held,
         true, kNoStart},
        {"offset 20,971,521", "selka_local_records_read", "main", read_args(id_a, 20'971'521, 4), false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"read limit 3", "selka_local_records_read", "main", read_args(id_a, 0, 3), false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"read limit 4", "selka_local_records_read", "main", read_args(id_a, 0, 4), true, "", true, kNoStart},
        {"read limit 262,144", "selka_local_records_read", "main", read_args(id_a, 0, 262'144), true, "",
         true, kNoStart},
        {"read limit 262,145", "selka_local_records_read", "main", read_args(id_a, 0, 262'145), false,
         rejection(kRecordsReadInvalid), false, kNoStart},
        {"archive without a store file", "selka_local_records_catalog", "main", Json::object(), false,
         rejection(kRecordsArchiveUnavailable), false, "/nonexistent/selka-records"},
    };
    for (const Case& c : cases) {
        // A new world per row gives each one an empty starts log, so the count below belongs to
        // that row alone.
        RecordsWorld world;
        if (!c.store.empty()) world.manage(std::string(c.store));
        test::Answer answer = call(c.command, c.label, c.args, world.app);
        EXPECT_EQ(answer.resolved, c.resolves) << c.name << ": " << answer.json;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.json, c.answer) << c.name;
        }
        // Compared exactly, so a second child for one call fails the test as surely as a missing
        // one.
        EXPECT_EQ(world.starts(), c.starts ? 1U : 0U) << c.name;
    }
}

// In "first conversation" the c is byte 6, so offset 6 and limit 4 cover bytes 6 to 9, "conv". The
// slice ends at 10 of 18 bytes, hence eof is false and the next read would continue at 10.
TEST(RecordsCommands, AReadAnswersTheScriptsSliceUnchanged) {
    RecordsWorld world;
    test::Answer answer =
        call("selka_local_records_read", "main",
             Json{{"conversationId", conversation_id_of('a')}, {"offset", 6U}, {"limit", 4U}}, world.app);
    // Stops here on a rejection, which is a plain JSON string and has none of the fields read
    // below.
    ASSERT_TRUE(answer.resolved) << answer.json;
    Json slice = parse_json(answer.json);
    EXPECT_EQ(slice["text"], Json("conv"));
    EXPECT_EQ(slice["offset"], Json(6));
    EXPECT_EQ(slice["end_offset"], Json(10));
    EXPECT_EQ(slice["next_offset"], Json(10));
    EXPECT_EQ(slice["eof"], Json(false));
}

TEST(RecordsCommands, ARelativeArchiveSettingIsIgnoredForTheEditionsOwn) {
    test::IsolatedUser user("selka-records-setup");
    RecordsWorld world;
    // The relative value names an archive that exists from the working directory; the
    // edition's own folder has none, so the call must find nothing and start nothing.
    const fs::path working = world.dir.path();
    const fs::path previous = fs::current_path();
    fs::current_path(working);
    user.env().set(kRecordsStoreEnvironment, "archive");
    // Not world.app, whose store was registered by hand: here the store has to come from
    // prepare_managed_state reading the environment.
    shell::AppHandle app = shell::AppHandle::detached();
    auto prepared = prepare_managed_state(app.state(), user.config_home() / "org.ormin.selka.sprig");
    // Restored before the ASSERT, which may return early: the working directory belongs to the
    // whole process, and later tests would inherit it.
    fs::current_path(previous);
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string& store_dir = app.state().get<LocalRecordsStore>().location->store_dir;
    // The store folder lies under the data home, although prepare_managed_state was handed a
    // folder under the config home.
    EXPECT_EQ(store_dir, (user.data_home() / "org.ormin.selka.sprig/local-records-v1").string());
    test::Answer answer = call("selka_local_records_catalog", "main", Json::object(), app);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, rejection(kRecordsArchiveUnavailable));
    EXPECT_EQ(world.starts(), 0U);
}

// Looks the sentences up in the command table and provokes no failure. The catalogue and the read
// share one sentence; the list has its own.
TEST(RecordsCommands, AFailedTaskIsAnsweredWithTheCommandsOwnSentence) {
    struct Case {
        const char* command;
        std::string_view failed;
    };
    const Case cases[] = {{"selka_local_records_catalog", kRecordReadFailed},
                          {"selka_local_records_list", kRecordsIndexReadFailed},
                          {"selka_local_records_read", kRecordReadFailed}};
    for (const Case& c : cases) {
        const CommandSpec* spec = find_command(command_table(), c.command);
        ASSERT_NE(spec, nullptr) << c.command;
        EXPECT_EQ(spec->failed_task_text, c.failed) << c.command;
    }
}

} // namespace
} // namespace selka
