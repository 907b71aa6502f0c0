// The hub commands' frame and the local commands, driven through the real dispatcher
// without a window and without a Manor: the window rule, the setup gate and the address
// rule in their order, the poisoned hub session, the drafts outbox, the proposal focus.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/runtime.hpp"
#include "hub/hub_commands.hpp"
#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "hub/unsent_composer.hpp"
#include "hub_world.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/bytes.hpp"
#include "platform/json_full.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::HubWorld;
using test::SetupState;

// The default nlohmann object keeps its keys sorted, so this dumps as {"error":...,"ok":false}
// although "ok" is written first. The tests compare that text character for character with the
// command's answer.
std::string refusal(std::string_view error) {
    return json{{"ok", false}, {"error", error}}.dump();
}

// Every hub request the client would send goes through a recorder with no peer behind it.
std::shared_ptr<test::RecordingTransport> record_traffic(HubWorld& world) {
    // The client and the test share this recorder, so the test can still read its count after the
    // calls have gone through the client.
    auto recorder = std::make_shared<test::RecordingTransport>(nullptr);
    (*world.manor().lock())->set_transport(recorder);
    // The guard taken to set the transport is a temporary that ended with its statement, so the
    // session is free again when the test makes its first call.
    return recorder;
}

// One call as the dispatcher takes it: the command's name and its arguments as a JSON object.
struct HubCall {
    std::string command;
    json args;
};

// One call per hub command, with arguments of the right names and types. A refusal seen with these
// therefore comes from a check inside the command and not from the reading of its arguments.
const std::vector<HubCall>& seven_calls() {
    static const std::vector<HubCall> calls = {
        {"ask_manor", {{"url", "http://127.0.0.1:7433"}}},
        {"pair", {{"url", "http://127.0.0.1:7433"}, {"fingerprint", "0000-0000-0000-0000"}}},
        {"poll_pairing", json::object()},
        {"save_draft", {{"text", "hello"}}},
        {"discard_draft", {{"draftId", "draft-1"}}},
        {"open_cairn_approval", json::object()},
        {"open_quarry_approval", {{"proposalId", "p-1"}}},
    };
    return calls;
}

TEST(HubFrame, AnotherWindowGetsEachCommandsOwnRefusalAndNothingIsTouched) {
    HubWorld world;
    auto recorder = record_traffic(world);
    for (const HubCall& call : seven_calls()) {
        SCOPED_TRACE(call.command);
        auto answer = world.call(call.command, call.args, "settings");
        // A refusal is an ordinary resolved reply with "ok" false. A rejection is a different
        // outcome, which the tests below expect for bad arguments or a missing window.
        EXPECT_TRUE(answer.resolved);
        // Six of the commands share one refusal text; only the approval surface for a proposal has
        // its own.
        EXPECT_EQ(answer.json, refusal(call.command == "open_quarry_approval"
                                           ? "Only the main Selka window may open the approval surface."
                                           : test::kHubWindowRefusalText));
    }
    // The three traces a command could leave are checked: a request sent, a drafts file written, a
    // pin file written.
    EXPECT_EQ(recorder->count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "drafts.json"));
    EXPECT_FALSE(std::filesystem::exists(world.pin_file()));
}

TEST(HubFrame, TheWindowRefusalDoesNotWaitForTheHeldHubSession) {
    HubWorld world;
    // The guard lives until the end of the test, so a command that took the session before
    // checking its window would wait here for a lock that is not released in time.
    auto held = world.manor().lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(world.call("save_draft", {{"text", "x"}}, "other").json, refusal(test::kHubWindowRefusalText));
    // "x" is no acceptable address either, yet the window's answer comes back, so nothing later in
    // the frame was consulted.
    EXPECT_EQ(world.call("pair", {{"url", "x"}, {"fingerprint", "y"}}, "other").json,
              refusal(test::kHubWindowRefusalText));
}

// Window first, then the setup gate, then the address: a call that fails several gets
// the first one's answer, and none of them reaches the Manor.
TEST(HubFrame, ChecksRunWindowThenSetupGateThenAddress) {
    // One case: the calling window, the setup state and the address, with the answer that the
    // first failing check must give.
    struct Row {
        const char* label;
        SetupState setup;
        const char* url;
        std::string expected;
    };
    // Each stage removes one failure. The first row breaks all three rules and gets the window's
    // answer; the next two break the gate and the address and get the gate's; the last breaks the
    // address alone. An unfinished setup and an absent one are answered alike.
    const std::vector<Row> rows = {
        {"other", SetupState::Incomplete, "http://localhost:7433", refusal(test::kHubWindowRefusalText)},
        {"main", SetupState::Incomplete, "http://localhost:7433", refusal("CORE_SETUP_INCOMPLETE")},
        {"main", SetupState::Missing, "http://localhost:7433", refusal("CORE_SETUP_INCOMPLETE")},
        {"main", SetupState::Complete, "http://localhost:7433", refusal("TWIN_LOCAL_MANOR_REQUIRED")},
    };
    HubWorld world;
    auto recorder = record_traffic(world);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.label) + " " + row.url);
        // The same world serves all the rows, so the gate has to read the setup state on each
        // call: a result remembered from an earlier row would give the last row the wrong answer.
        world.set_setup(row.setup);
        EXPECT_EQ(world.call("ask_manor", {{"url", row.url}}, row.label).json, row.expected);
        EXPECT_EQ(world.call("pair", {{"url", row.url}, {"fingerprint", "f"}}, row.label).json, row.expected);
        // Polling takes no address, so it joins only the rows where the window or the gate
        // refuses. In the last row both of those pass and it would go on to the Manor.
        if (row.expected != refusal("TWIN_LOCAL_MANOR_REQUIRED")) {
            EXPECT_EQ(world.call("poll_pairing", json::object(), row.label).json, row.expected);
        }
    }
    EXPECT_EQ(recorder->count(), 0u);
}

TEST(HubFrame, AnUnreadableSetupStateIsAnsweredWithTheGatesOwnText) {
    HubWorld world(SetupState::Missing);
    // A state file that exists but does not parse is told apart from one that is absent: absence
    // reads as CORE_SETUP_INCOMPLETE, this as CORE_STATE_CORRUPT.
    test::plant_state_file(world.core_dir().string(), "{not json");
    EXPECT_EQ(world.call("ask_manor", {{"url", "http://127.0.0.1:7433"}}).json,
              refusal("CORE_STATE_CORRUPT"));
    EXPECT_EQ(world.call("poll_pairing").json, refusal("CORE_STATE_CORRUPT"));
    // The draft commands have no gate.
    EXPECT_EQ(world.reply("save_draft", {{"text", "kept"}})["ok"], true);
}

TEST(HubFrame, OnlyTheExactLocalManorAddressIsAcceptedAndOthersSendNothing) {
    // The address is compared as text, not by where it leads. A trailing slash, an upper-case
    // scheme, the short form 127.1 or a leading space is enough for a refusal, just as another
    // port or scheme is.
    const std::vector<std::string> refused = {
        "http://127.0.0.1:7433/", "https://127.0.0.1:7433",
        "http://localhost:7433",  "http://127.0.0.1:7434",
        "HTTP://127.0.0.1:7433",  "http://127.1:7433",
        "http://127.0.0.1",       " http://127.0.0.1:7433",
        "http://[::1]:7433",      "",
    };
    HubWorld world;
    auto recorder = record_traffic(world);
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(world.call("ask_manor", {{"url", url}}).json, refusal("TWIN_LOCAL_MANOR_REQUIRED"));
        EXPECT_EQ(world.call("pair", {{"url", url}, {"fingerprint", "0000-0000-0000-0000"}}).json,
                  refusal("TWIN_LOCAL_MANOR_REQUIRED"));
    }
    EXPECT_EQ(recorder->count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(world.pin_file()));
    // A refused address must not be remembered either: the client's store still holds no Manor
    // address after twenty refused calls.
    EXPECT_FALSE((*world.manor().lock())->store().manor_url.has_value());
}

// Once a session is poisoned, each command that needs its lock answers with the fixed hold text in
// place of doing its work. This covers the draft commands too, although they never speak to the
// Manor.
TEST(HubFrame, APoisonedHubSessionHoldsEveryCommandThatTakesIt) {
    HubWorld world;
    auto recorder = record_traffic(world);
    world.poison();
    for (const HubCall& call : seven_calls()) {
        if (call.command == "open_quarry_approval") continue; // takes no lock
        SCOPED_TRACE(call.command);
        EXPECT_EQ(world.call(call.command, call.args).json, test::kPoisonedHold);
        // Still so on the next call: the poison is never cleared.
        EXPECT_EQ(world.call(call.command, call.args).json, test::kPoisonedHold);
    }
    // The pairing worker takes the lock before its address rule.
    EXPECT_EQ(world.call("pair", {{"url", "http://localhost:7433"}, {"fingerprint", "f"}}).json,
              test::kPoisonedHold);
    EXPECT_EQ(recorder->count(), 0u);
    // The save_draft calls above were held before their work began, so no outbox was created.
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "drafts.json"));
}

TEST(HubFrame, AWorkerThatFailsAnswersAFailedTaskAndPoisonsTheSession) {
    HubWorld world;
    // Stands in for a command's locked part: it is handed the client while the session lock is
    // held, and fails there.
    HubWorker worker = [](ManorClient&) -> Json { throw std::runtime_error("fault in the worker"); };
    // The exception does not travel to the caller. It is turned into a normal refusal carrying
    // kFailedTaskDescription, so the reply can be compared like any other.
    Json reply = run_locked_hub_worker(world.manor(), worker);
    EXPECT_EQ(write_sorted_compact(reply), refusal(kFailedTaskDescription));
    EXPECT_TRUE(world.manor().is_poisoned());
    // The damage outlasts the failing call: an unrelated command that comes later meets the
    // poisoned lock and gets the hold.
    EXPECT_EQ(world.call("save_draft", {{"text", "x"}}).json, test::kPoisonedHold);
}

TEST(HubFrame, AMissingArgumentOrAnotherTypeIsTheDispatchersRejection) {
    HubWorld world;
    // The name is right but the value is a number, so the call fails while its arguments are read
    // and no draft is looked up.
    auto answer = world.call("discard_draft", {{"draftId", 7}});
    // The rejection's value is a JSON string, which is why the expected text below carries its own
    // pair of double quotes.
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(
        answer.json,
        R"("invalid args `draftId` for command `discard_draft`: invalid type: integer `7`, expected a string")");
    // Here the address is valid and the fingerprint is absent; a missing required argument is
    // rejected in the same way as a wrongly typed one.
    answer = world.call("pair", {{"url", "http://127.0.0.1:7433"}});
    EXPECT_FALSE(answer.resolved);
    answer = world.call("open_quarry_approval", {{"proposalId", 12}});
    EXPECT_FALSE(answer.resolved);
}

// Each kind of hub-client failure reports where the connection stands, with the
// error's display text; only REVOKED carries no text after its word.
TEST(HubFrame, AHubClientFailureNamesTheConnectionStateOfItsKind) {
    struct Row {
        ManorError error;
        std::string expected;
    };
    // Refused, protocol and local failures all report Degraded, so only the word before the colon
    // tells them apart. The expected texts have their keys in sorted order, as
    // write_sorted_compact writes them.
    const std::vector<Row> rows = {
        {ManorError::manor_offline("connection refused"),
         R"({"conn":"Offline","error":"MANOR_OFFLINE: connection refused","ok":false})"},
        {ManorError::fake_manor("Manor did not sign the challenge"),
         R"({"conn":"FakeManor","error":"FAKE_MANOR: Manor did not sign the challenge","ok":false})"},
        {ManorError::revoked(), R"({"conn":"Revoked","error":"REVOKED","ok":false})"},
        {ManorError::repair_required("BAD_SCOPE"),
         R"({"conn":"RepairRequired","error":"REPAIR_REQUIRED: BAD_SCOPE","ok":false})"},
        {ManorError::refused("403 nope"), R"({"conn":"Degraded","error":"REFUSED: 403 nope","ok":false})"},
        {ManorError::protocol("no sig"), R"({"conn":"Degraded","error":"PROTOCOL: no sig","ok":false})"},
        {ManorError::local("device not paired"),
         R"({"conn":"Degraded","error":"LOCAL: device not paired","ok":false})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(write_sorted_compact(manor_error_reply(row.error)), row.expected);
    }
    // The failures above reach only five of the states. This table adds Unpaired, Pairing and
    // Connected, which no failure kind there yields, and holds each state to its exact word.
    const std::vector<std::pair<ManorConnState, std::string>> states = {
        {ManorConnState::Unpaired, "Unpaired"},
        {ManorConnState::Pairing, "Pairing"},
        {ManorConnState::Connected, "Connected"},
        {ManorConnState::Degraded, "Degraded"},
        {ManorConnState::Offline, "Offline"},
        {ManorConnState::Revoked, "Revoked"},
        {ManorConnState::RepairRequired, "RepairRequired"},
        {ManorConnState::FakeManor, "FakeManor"},
    };
    for (const auto& [state, text] : states)
        EXPECT_EQ(conn_state_value(state), Json(text));
}

// ---- drafts ------------------------------------------------------------------------

// The composer's unsent words through the two commands: a keep older than the newest kept
// is passed over (the close's words stay), an empty text removes them, the close's answer
// keeps only a well-formed {text, revision}, and another window is refused.
TEST(ComposerCommands, KeepsTheNewestWordsReadsThemBackAndRefusesAnotherWindow) {
    HubWorld world;
    // The keeper is shared between the test and the command state, so words given to it directly
    // by keep_answer_at_close are the ones composer_text reads back.
    auto unsent = std::make_shared<UnsentComposer>(world.data_dir().string());
    world.app().state().manage(ComposerKeep{unsent});
    const json kept = json{{"ok", true}};
    auto text = [&] { return world.reply("composer_text")["text"]; };
    EXPECT_EQ(world.reply("composer_text"), (json{{"ok", true}, {"text", ""}}));

    struct Step {
        const char* name;
        std::string keep; // a command's keep, or the close's answer when `at_close`
        // Left at 0 for a close's answer, which carries its revision inside its own JSON text.
        std::uint64_t revision;
        bool at_close;
        std::string after;
    };
    // The order matters, since each row builds on the words left by the one before. Revision 10 is
    // kept, the close brings 12, and the waiting keep with 11 is then older and changes nothing.
    // The three malformed answers leave the words alone, 13 clears them, and 14 shows that typing
    // works again after a clear.
    const Step steps[] = {
        {"typed", "Half a thought", 10, false, "Half a thought"},
        {"the close's newer words", R"({"text":"Half a thought and more","revision":12})", 0, true,
         "Half a thought and more"},
        {"a keep that waited", "Half a", 11, false, "Half a thought and more"},
        {"an answer without a revision", R"({"text":"lost"})", 0, true, "Half a thought and more"},
        {"an answer that is no object", R"("words")", 0, true, "Half a thought and more"},
        {"an empty page's answer", "", 0, true, "Half a thought and more"},
        {"cleared", "", 13, false, ""},
        {"typed again", "x", 14, false, "x"},
    };
    for (const Step& step : steps) {
        // A keep that is passed over answers "ok" just like one that is taken, so only the text
        // read back afterwards shows which of the two happened.
        if (step.at_close)
            keep_answer_at_close(*unsent, step.keep);
        else
            EXPECT_EQ(world.reply("keep_composer_text", {{"text", step.keep}, {"revision", step.revision}}),
                      kept)
                << step.name;
        EXPECT_EQ(text(), step.after) << step.name;
    }
    const json refused = {{"error", "This command is available only in the main Selka window."},
                          {"ok", false}};
    EXPECT_EQ(world.reply("composer_text", json::object(), "secondary"), refused);
    // Revision 99 is newer than the 14 already kept, so the words would change if this call got as
    // far as the keeper. The "x" read below shows that it did not.
    EXPECT_EQ(world.reply("keep_composer_text", {{"text", "y"}, {"revision", 99}}, "secondary"), refused);
    EXPECT_EQ(text(), "x");
}

// The outgoing editor's unsent words through their own two commands, apart from the
// composer's: each keeper passes over its own older keeps only, the window's close hands
// each its part of one answer (a part that is not a well-formed {text, revision} keeps
// nothing), an empty text removes them, and another window is refused.
TEST(OutgoingEditorCommands, KeepTheNewestWordsApartFromTheComposersAndTheCloseKeepsBoth) {
    HubWorld world;
    auto composer = std::make_shared<UnsentComposer>(world.data_dir().string());
    // Both keepers work in the same directory; the file name given here is what separates the
    // outgoing editor's words from the composer's.
    auto outgoing = std::make_shared<UnsentComposer>(world.data_dir().string(), kOutgoingUnsentFileName);
    world.app().state().manage(ComposerKeep{composer});
    world.app().state().manage(OutgoingKeep{outgoing});
    // Both texts are read after each step, so a keep that landed in the wrong keeper would show at
    // once.
    auto texts = [&] {
        return std::pair<json, json>{world.reply("composer_text")["text"],
                                     world.reply("outgoing_text")["text"]};
    };
    // Builds the close's answer as it arrives: an object whose two members are themselves JSON
    // text, so an object part is encoded twice. {"text":"lost"} becomes the string
    // "{\"text\":\"lost\"}", while a part that is already a string, such as the empty one, goes in
    // unchanged.
    const auto at_close = [](const json& composer_part, const json& outgoing_part) {
        return json{{"composer", composer_part.is_string() ? composer_part : json(composer_part.dump())},
                    {"outgoing", outgoing_part.is_string() ? outgoing_part : json(outgoing_part.dump())}}
            .dump();
    };
    EXPECT_EQ(world.reply("outgoing_text"), (json{{"ok", true}, {"text", ""}}));

    struct Step {
        const char* name;
        std::string command; // a command's keep, or empty for the close's answer
        json args;           // the command's arguments, or the close's answer
        std::pair<json, json> after;
    };
    // The composer's revision 5 is taken although the outgoing editor already stands at 10,
    // because revisions are compared within one keeper. The close then moves them to 6 and 12, so
    // the outgoing keep with 11 comes too late. The last row clears the outgoing words and leaves
    // the composer's.
    const Step steps[] = {
        {"a reply typed", "keep_outgoing_text", {{"text", "Re: lunch"}, {"revision", 10}}, {"", "Re: lunch"}},
        {"the composer's own, older",
         "keep_composer_text",
         {{"text", "hello"}, {"revision", 5}},
         {"hello", "Re: lunch"}},
        {"the close keeps both",
         "",
         at_close(json{{"text", "hello there"}, {"revision", 6}},
                  json{{"text", "Re: lunch at one"}, {"revision", 12}}),
         {"hello there", "Re: lunch at one"}},
        {"a keep that waited",
         "keep_outgoing_text",
         {{"text", "Re: lun"}, {"revision", 11}},
         {"hello there", "Re: lunch at one"}},
        {"a page that keeps no editor",
         "",
         at_close("", json{{"text", "lost"}}),
         {"hello there", "Re: lunch at one"}},
        {"an answer that is no object", "", "\"words\"", {"hello there", "Re: lunch at one"}},
        {"sent", "keep_outgoing_text", {{"text", ""}, {"revision", 13}}, {"hello there", ""}},
    };
    for (const Step& step : steps) {
        if (step.command.empty())
            keep_answers_at_close(*composer, *outgoing, step.args.get<std::string>());
        else
            EXPECT_EQ(world.reply(step.command, step.args), (json{{"ok", true}})) << step.name;
        EXPECT_EQ(texts(), step.after) << step.name;
    }
    // The empty text of the last step removes the file itself; it does not leave an empty one
    // behind.
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / std::string(kOutgoingUnsentFileName)));
    const json refused = {{"error", "This command is available only in the main Selka window."},
                          {"ok", false}};
    EXPECT_EQ(world.reply("outgoing_text", json::object(), "secondary"), refused);
    EXPECT_EQ(world.reply("keep_outgoing_text", {{"text", "y"}, {"revision", 99}}, "secondary"), refused);
    EXPECT_EQ(texts().second, "");
}

TEST(DraftCommands, SavedDraftsAreListedInOrderEachWithItsOwnId) {
    HubWorld world;
    // An empty text is accepted as a draft like any other; unlike in the unsent keepers, it does
    // not mean removal.
    json first = world.reply("save_draft", {{"text", ""}});
    ASSERT_EQ(first["ok"], true) << first;
    ASSERT_EQ(first["drafts"].size(), 1u);
    EXPECT_EQ(first["drafts"][0]["text"], "");
    EXPECT_EQ(first["drafts"][0]["state"], "LOCAL_DRAFT_NOT_SENT");

    // Saving the same words twice makes two entries. Equal texts are not merged, so the id is the
    // only thing that tells them apart and the only handle for discarding one of them.
    world.reply("save_draft", {{"text", "same"}});
    json third = world.reply("save_draft", {{"text", "same"}});
    ASSERT_EQ(third["drafts"].size(), 3u);
    EXPECT_EQ(third["drafts"][1]["text"], "same");
    EXPECT_EQ(third["drafts"][2]["text"], "same");
    EXPECT_NE(third["drafts"][1]["client_msg_id"], third["drafts"][2]["client_msg_id"]);
    EXPECT_EQ(third.size(), 2u) << third; // ok and drafts, nothing else
}

TEST(DraftCommands, DiscardSaysWhetherAnEntryWentAndListsTheRest) {
    HubWorld world;
    world.reply("save_draft", {{"text", "one"}});
    json two = world.reply("save_draft", {{"text", "two"}});
    // The list runs in the order of saving, so entry 0 of the second reply is the draft "one".
    std::string first_id = two["drafts"][0]["client_msg_id"];

    // An unknown id is not a failure: the reply is still "ok", with "removed" false and the list
    // unchanged.
    json unknown = world.reply("discard_draft", {{"draftId", "draft-unknown"}});
    EXPECT_EQ(unknown["ok"], true);
    EXPECT_EQ(unknown["removed"], false);
    EXPECT_EQ(unknown["drafts"], two["drafts"]);

    json removed = world.reply("discard_draft", {{"draftId", first_id}});
    EXPECT_EQ(removed["removed"], true);
    ASSERT_EQ(removed["drafts"].size(), 1u);
    EXPECT_EQ(removed["drafts"][0]["text"], "two");
}

// A drafts file that cannot be read as the outbox: both draft commands answer a local
// failure and leave the file byte for byte as it was. An unsealed file fails to open; a
// well-sealed one whose payload is not one JSON array is "invalid drafts.json".
TEST(DraftCommands, AnUnreadableDraftsFileIsALocalFailureAndStaysAsItWas) {
    struct Case {
        std::string payload;
        bool sealed;
        // Only the start of the error is fixed here; what follows it is the detail of the
        // particular failure.
        std::string error_prefix;
    };
    const Case cases[] = {
        {"not a sealed file", false, "LOCAL: "},
        {"{not json", true, "LOCAL: invalid drafts.json: "},
        {"{}", true, "LOCAL: invalid drafts.json: "},
        {"[] []", true, "LOCAL: invalid drafts.json: "},
        {"\"text\"", true, "LOCAL: invalid drafts.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new world for each case, so that no drafts file or session state carries over from the
        // previous one.
        HubWorld world;
        const auto drafts_file = world.data_dir() / "drafts.json";
        if (c.sealed) {
            ASSERT_TRUE(write_private_store(drafts_file.string(), as_bytes(c.payload)));
        } else {
            // Written straight to disk without the seal. The stream closes at the end of this
            // block, so the content is complete before the bytes are read below.
            std::ofstream out(drafts_file, std::ios::binary | std::ios::trunc);
            out << c.payload;
        }
        // Reads the file as it lies on disk, seal included, without opening it.
        auto bytes = [&] {
            std::ifstream in(drafts_file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        const std::string before = bytes();
        // Both commands run against the same file in turn. The save must not replace the
        // unreadable file with a fresh list holding "after", as that would lose what was there.
        for (const HubCall& call :
             {HubCall{"save_draft", {{"text", "after"}}}, HubCall{"discard_draft", {{"draftId", "x"}}}}) {
            SCOPED_TRACE(call.command);
            json reply = world.reply(call.command, call.args);
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["conn"], "Degraded");
            EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_prefix)) << reply;
            // Exactly "ok", "conn" and "error": a failure brings no drafts list that could be
            // taken for an empty outbox.
            EXPECT_EQ(reply.size(), 3u) << reply;
            EXPECT_EQ(bytes(), before);
        }
    }
}

// ---- the proposal focus --------------------------------------------------------------

TEST(QuarryApproval, TheFocusScriptCarriesTheIdAsAJsonValue) {
    // The part before && lets the script do nothing on a page that has not defined the function,
    // where a bare call would throw.
    EXPECT_EQ(focus_proposal_script("p-1"), R"(window.__focusProposal && window.__focusProposal("p-1"))");
    // No id becomes the JavaScript value null, not the quoted word "null".
    EXPECT_EQ(focus_proposal_script(std::nullopt), "window.__focusProposal && window.__focusProposal(null)");
    // The id is written with JSON's escapes, so a quote, a backslash or a line break cannot end
    // the string early. The expected text is a raw literal: its \n is a backslash and a letter,
    // where the input has a real line break.
    EXPECT_EQ(focus_proposal_script("a\"b\\c\n</script>"),
              R"(window.__focusProposal && window.__focusProposal("a\"b\\c\n</script>"))");
}

TEST(QuarryApproval, WithoutAWindowToRunTheScriptTheCallIsRejectedWithNull) {
    HubWorld world;
    // The window rule and the argument both pass here, so the call gets as far as running the
    // script and fails for want of a window. The rejection carries null and no error text.
    auto answer = world.call("open_quarry_approval", {{"proposalId", "p-1"}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, "null");
    answer = world.call("open_quarry_approval", json::object());
    EXPECT_FALSE(answer.resolved);
}

// ---- the device name -----------------------------------------------------------------

TEST(PairingDeviceName, TheVariableThenTheFileThenTheLastResort) {
    test::TempDir dir("selka-hostname");
    // The stream is a temporary that closes at the end of its statement, so the content is on disk
    // before the path is returned.
    auto file = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
        return dir.path() / name;
    };
    // The last two bytes are a no-break space in UTF-8, so trimming has to know more than ASCII
    // blanks to arrive at "desk-7".
    const auto padded = file("padded", "\t desk-7 \n\xC2\xA0");
    const auto empty = file("empty", "  \n");
    // A lone E9 byte followed by "s" is not valid UTF-8, so this file cannot be read as text and
    // the last resort is used.
    const auto latin1 = file("latin1", "d\xE9sk");
    const auto missing = dir.path() / "missing";
    struct Row {
        std::optional<std::string> variable;
        std::filesystem::path file;
        std::string expected;
    };
    // The variable wins as it stands, and only the file's content is trimmed. A file of nothing
    // but blanks still counts as an answer and gives an empty name; "ubuntu-desktop" appears only
    // when the file cannot be read as text at all.
    const std::vector<Row> rows = {
        {"desk", padded, "desk"},
        {"", padded, ""}, // set but empty counts, untrimmed
        {" spaced ", padded, " spaced "},
        {std::string("bad\xFF"), padded, "desk-7"}, // not UTF-8: as if unset
        {std::nullopt, padded, "desk-7"},
        {std::nullopt, empty, ""},
        {std::nullopt, latin1, "ubuntu-desktop"},
        {std::nullopt, missing, "ubuntu-desktop"},
        {std::nullopt, dir.path(), "ubuntu-desktop"}, // a directory cannot be read as text
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.filename().string() + " / " + row.variable.value_or("<unset>"));
        EXPECT_EQ(device_name_from(
                      row.variable ? std::optional<std::string_view>(*row.variable) : std::nullopt, row.file),
                  row.expected);
    }
}

} // namespace
} // namespace selka
