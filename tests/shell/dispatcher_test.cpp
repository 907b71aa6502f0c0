// The command dispatcher without a window: the table and its exact names, argument
// extraction, the main-window rule with every command's own refusal, the reply forms,
// and the road of a command's work through the runtime.
#include "command/dispatcher.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "dispatch_fixture.hpp"
#include "hub/manor_state.hpp"
#include "hub/unsent_composer.hpp"
#include "platform/crypto.hpp"
#include "platform/shell/ipc_request.hpp"
#include "records/local_records_store.hpp"
#include "routing/routing_stores.hpp"
#include "shell/command_table.hpp"

namespace selka {
namespace {

using test::CallProbe;
using test::parse_json;

// A valid argument object for each command, so that only the window decides.
Json valid_args(std::string_view command) {
    // Holds the arguments as JSON text and parses them on each lookup, so every caller gets an
    // object of its own to move from.
    static const std::pair<std::string_view, std::string_view> kArgs[] = {
        {"pair", R"({"url":"http://127.0.0.1:7433","fingerprint":"abcd-0123-4567-89ef"})"},
        {"poll", R"({"since":0})"},
        {"ask_manor", R"({"url":"http://127.0.0.1:7433"})"},
        {"save_draft", R"({"text":""})"},
        {"thread_page", R"({"threadId":"t","limit":20})"},
        {"discard_draft", R"({"draftId":"d-1"})"},
        {"keep_composer_text", R"({"text":"","revision":1})"},
        {"keep_outgoing_text", R"({"text":"","revision":1})"},
        {"approval_decide", R"({"proposal":{"proposal_id":"p"},"approve":true})"},
        {"open_quarry_approval", R"({"proposalId":"p-1"})"},
        {"selka_module_transition", R"({"moduleId":"selka.weather","state":"READY"})"},
        {"selka_local_records_list", R"({"limit":10})"},
        {"selka_local_records_read", R"({"conversationId":"c","offset":0,"limit":4})"},
        {"selka_recovered_mail",
         R"({"request":{"action":"list","expected_view":null,"offset":0,"selector":null}})"},
    };
    for (const auto& [name, args] : kArgs)
        if (name == command) return parse_json(args);
    // Commands missing from the table above are served by their first declared key, "request" or
    // "input". A command that gains another required argument needs its own entry above, or its
    // calls end in an argument rejection before the window rule is reached.
    const CommandSpec* spec = find_command(command_table(), command);
    if (spec != nullptr && !spec->args.empty() && spec->args.front().key == "request")
        return parse_json(R"({"request":{"action":"state"}})");
    if (spec != nullptr && !spec->args.empty() && spec->args.front().key == "input")
        return parse_json(R"({"input":{}})");
    // Suits commands that declare no arguments, and unknown names, for which spec is null.
    return Json::object();
}

// Sends one call through the application's dispatcher and waits for its answer. Without an answer
// the test is marked failed and a default Answer comes back (not resolved, empty JSON), so the
// callers' comparisons still run on a defined value.
test::Answer call(std::string_view command, std::string_view label, Json args,
                  shell::AppHandle app = shell::AppHandle::detached()) {
    CallProbe probe{std::string(command), std::string(label), std::move(args), std::move(app)};
    EXPECT_TRUE(dispatch_invoke(probe.invoke())) << command;
    auto answer = probe.answer();
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer.value_or(test::Answer{});
}

// Refusals are compared as text, so keys must stand here in the sorted order in which the probe
// writes them: "error" before "ok", with no spaces.
constexpr std::string_view kHubRefusal =
    R"({"error":"This command is available only in the main Selka window.","ok":false})";
constexpr std::string_view kRoutingRefusal =
    R"({"code":"OWNER_WINDOW_REQUIRED","message":"Routing controls are available only in the main Selka window.",)"
    R"("outcome_ambiguous":false,"retry_allowed":false})";

// The field resolves tells whether the refusal reaches the page as a resolved value or as a
// rejection; the two forms are not interchangeable for the caller. The field json is the written
// value, so a plain text refusal includes its quotes.
struct Refusal {
    std::string_view command;
    bool resolves;
    std::string_view json;
};

// Every command's answer to a window that is not the main one.
constexpr std::array<Refusal, 44> kRefusals{{
    {"pair", true, kHubRefusal},
    {"poll", true, kHubRefusal},
    {"app_state", true, kHubRefusal},
    {"ask_manor", true, kHubRefusal},
    {"ormin_kill", false, R"("Owner stop is available only in the main window.")"},
    {"save_draft", true, kHubRefusal},
    {"manor_brain", true, R"({"error":"Brain view unavailable in this window.","ok":false})"},
    {"selka_gmail", false, R"("Gmail setup is available only in the main Selka window.")"},
    {"thread_page", true, kHubRefusal},
    {"selka_family", false, R"("FAMILY_OWNER_WINDOW_REQUIRED")"},
    {"selka_office", false, R"("Office is available only in the main Selka window.")"},
    {"poll_pairing", true, kHubRefusal},
    {"selka_weather", false, R"("Weather is available only in the main Selka window.")"},
    {"discard_draft", true, kHubRefusal},
    {"composer_text", true, kHubRefusal},
    {"keep_composer_text", true, kHubRefusal},
    {"outgoing_text", true, kHubRefusal},
    {"keep_outgoing_text", true, kHubRefusal},
    {"selka_postwell", false, R"("POSTWELL_MAIN_WINDOW_REQUIRED")"},
    {"approval_state", true, R"({"error":"Approval queue is unavailable in this window.","ok":false})"},
    {"selka_turn_send", false, kRoutingRefusal},
    {"approval_decide", true, R"({"error":"Decision refused outside the main app.","ok":false})"},
    {"selka_onboarding", false, R"("ONBOARDING_OWNER_WINDOW_REQUIRED")"},
    {"ormin_kill_ready", true, "false"},
    {"selka_session_end", false, kRoutingRefusal},
    {"selka_core_request", true, R"({"error":"CORE_OWNER_WINDOW_REQUIRED","ok":false})"},
    {"selka_modules_list", false, R"("Modules are available only in the main Selka window.")"},
    {"selka_brain_rotate", false, kRoutingRefusal},
    {"workspace_snapshot", true, kHubRefusal},
    {"selka_local_profile", false, R"("LOCAL_PROFILE_OWNER_WINDOW_REQUIRED")"},
    {"open_cairn_approval", true, kHubRefusal},
    {"selka_recent_commits", false, R"("Commits are available only in the main Selka window.")"},
    // Its worker applies the window rule after checking the request, and answers a view.
    {"selka_recovered_mail", true,
     R"({"code":"RECOVERED_CUSTODY_HELD","message":"Recovered mail custody is held.","ok":false,)"
     R"("schema":"SELKA_RECOVERED_MAIL_VIEW_V1"})"},
    {"open_quarry_approval", true,
     R"({"error":"Only the main Selka window may open the approval surface.","ok":false})"},
    {"selka_turn_status_get", false, kRoutingRefusal},
    {"selka_project_explorer", false,
     R"("The project explorer is available only in the main Selka window.")"},
    {"selka_module_transition", false, R"("Modules are available only in the main Selka window.")"},
    {"selka_routing_state_get", false, kRoutingRefusal},
    {"selka_owner_display_name", false, R"("The owner name is available only in the main Selka window.")"},
    {"selka_local_records_list", false, R"("RECORDS is available only in the main Selka window.")"},
    {"selka_local_records_read", false, R"("RECORDS is available only in the main Selka window.")"},
    {"selka_routing_consent_set", false, kRoutingRefusal},
    {"selka_local_records_catalog", false, R"("RECORDS is available only in the main Selka window.")"},
    {"selka_routing_consent_revoke", false, kRoutingRefusal},
}};

TEST(CommandTable, HoldsTheFortyFourCommandsInLengthsFourNineToTwentyFiveTwentySevenAndTwentyEight) {
    std::set<std::string_view> names;
    // Collects the distinct name lengths, for example 4 for "poll", 27 for
    // "selka_local_records_catalog" and 28 for "selka_routing_consent_revoke". No name has 5 to 8
    // or 26 characters. A new command of another length changes this set and the test's name.
    std::set<std::size_t> lengths;
    for (const CommandSpec& command : command_table()) {
        names.insert(command.name);
        lengths.insert(command.name.size());
    }
    EXPECT_EQ(names.size(), 44U);
    std::set<std::size_t> expected{4, 27, 28};
    for (std::size_t length = 9; length <= 25; ++length)
        expected.insert(length);
    EXPECT_EQ(lengths, expected);
    // The refusal list has 44 different names and so has the table, so finding each of them there
    // means that the two cover the same commands.
    for (const Refusal& refusal : kRefusals)
        EXPECT_TRUE(names.count(refusal.command)) << refusal.command;
}

// Comparing the two booleans checks both directions: ormin_kill_ready must be synchronous, and
// every other command must not be.
TEST(CommandTable, OnlyOrminKillReadyIsSynchronous) {
    for (const CommandSpec& command : command_table())
        EXPECT_EQ(command.road == Road::Synchronous, command.name == "ormin_kill_ready") << command.name;
}

TEST(DispatchInvoke, FindsEveryNameExactlyAndNoNearMiss) {
    for (const CommandSpec& command : command_table()) {
        std::string name(command.name);
        // Compares addresses, not content: the lookup must return the entry inside the table, and
        // command_table() must hand out the same storage on each call.
        EXPECT_EQ(find_command(command_table(), name), &command) << name;
        std::string upper = name;
        for (std::size_t i = 0; i < upper.size(); ++i) {
            // The shift from lower to upper case below has meaning for letters only, so
            // underscores are passed over.
            if (upper[i] == '_') continue;
            std::string variant = upper;
            // Raises one letter at a time, so "poll" is tried as "Poll", "pOll", "poLl" and
            // "polL". A lookup that ignores case at any position would be caught.
            variant[i] = static_cast<char>(variant[i] - 'a' + 'A');
            EXPECT_EQ(find_command(command_table(), variant), nullptr) << variant;
        }
        // name + '\0' is one character longer than the name, though a comparison that stops at the
        // terminator would take them as equal. The shortened form guards against prefix matching,
        // the "x" and blank forms against matching only the start of the input.
        for (const std::string& near : {name + " ", " " + name, name + "\n", name + "x",
                                        name.substr(0, name.size() - 1), name + '\0', "selka_" + name})
            EXPECT_EQ(find_command(command_table(), near), nullptr) << "[" << near << "]";
    }
}

TEST(DispatchInvoke, UnknownNamesAreLeftToTheShellUntouched) {
    // Some names have a length that no command has (0, 3, 5 to 8, 26), and others have a length in
    // use but differ in a character, such as "selka_local_records_catalo_" with 27. Both ways to
    // miss are covered, whether or not a lookup looks at the length first.
    const std::string names[] = {"App_state",
                                 "app_state ",
                                 "app-state",
                                 "selka_unknown_thing",
                                 "sel",
                                 "abcde",
                                 "abcdef",
                                 "abcdefg",
                                 "abcdefgh",
                                 "selka_local_records_catalo_",
                                 "selka_local_records_catalogx",
                                 "abcdefghijklmnopqrstuvwxyz",
                                 "",
                                 "Command"};
    for (const auto& name : names) {
        // The label is "main", so the window rule cannot be the reason why the call is not taken.
        CallProbe probe{name, "main"};
        EXPECT_FALSE(dispatch_invoke(probe.invoke())) << name;
        // The call is still the shell's to answer.
        EXPECT_TRUE(probe.invoke().responder.pending()) << name;
    }
    // The name is put into the text as it came, so its trailing blank gives two blanks before "not
    // found".
    EXPECT_EQ(shell::command_not_found_text("app_state "), "Command app_state  not found");
}

// A hub session whose device identity reaches no Manor and no file: enough for the
// bodies that must refuse before they touch it.
Manor unreachable_manor() {
    Store store;
    store.device_id = "dev-0000000000000000";
    auto key = Ed25519KeyPair::from_seed(std::array<std::uint8_t, 32>{});
    return make_manor(
        ManorClient("/nonexistent/selka-dispatch-test", std::move(store), std::move(*key), nullptr));
}

// The shell hands a command its managed objects before the body applies the window
// rule, so the refusals are heard from an application that manages them.
shell::AppHandle app_with_managed_state() {
    // Builds a new handle on each call, so nothing that one command leaves in its managed objects
    // can reach the next case.
    shell::AppHandle app = shell::AppHandle::detached();
    // Managed objects are found by their type, as managed_state<Manor> does further down. A
    // command that comes to need another managed type must have it added here, or its refusal is
    // replaced by the shell's "is not managed" rejection.
    app.state().manage(unreachable_manor());
    app.state().manage(make_routing_stores(RoutingState{}));
    app.state().manage(RecoveredMailLocal{"/nonexistent/selka-dispatch-test", "dev-0000000000000000"});
    app.state().manage(CoreSetup{"/nonexistent/selka-dispatch-test/core"});
    app.state().manage(MailWindowEpoch{});
    app.state().manage(FamilyGate{});
    // The composer and the outgoing text both use an UnsentComposer; the two wrapper types keep
    // them apart in a store that is searched by type.
    app.state().manage(ComposerKeep{std::make_shared<UnsentComposer>("/nonexistent/selka-dispatch-test")});
    app.state().manage(OutgoingKeep{std::make_shared<UnsentComposer>("/nonexistent/selka-dispatch-test")});
    app.state().manage(LocalRecordsStore{std::make_shared<const RecordsStoreLocation>(RecordsStoreLocation{
                                             "/nonexistent/records_store.py", "/nonexistent/records"}),
                                         RecordsRunLimits{}});
    return app;
}

TEST(DispatchInvoke, EveryCommandRefusesAnyWindowButMain) {
    // The labels try an extra character, other letter case, a trailing blank, an empty label and
    // an unrelated word: only the exact text "main" may pass as the main window.
    for (std::string_view label : {"mainx", "Main", "main ", "", "MAIN", "secondary"}) {
        for (const Refusal& refusal : kRefusals) {
            // Arguments are checked before the window, so they must be valid here; with a missing
            // key the answer would be an "invalid args" rejection and not the command's own
            // refusal.
            test::Answer answer =
                call(refusal.command, label, valid_args(refusal.command), app_with_managed_state());
            EXPECT_EQ(answer.resolved, refusal.resolves) << refusal.command << " from [" << label << "]";
            EXPECT_EQ(answer.json, refusal.json) << refusal.command << " from [" << label << "]";
        }
    }
}

// Commands whose subsystems are not built answer the main window with an honest failure
// in their own form, never with a success.
TEST(DispatchInvoke, CommandsWithoutTheirSubsystemAnswerUnavailableInTheirOwnForm) {
    for (const Refusal& refusal : kRefusals) {
        // Uses the default detached application, which manages nothing, so commands that need
        // managed state cannot get as far as their work.
        test::Answer answer = call(refusal.command, "main", valid_args(refusal.command));
        Json value = parse_json(answer.json);
        std::string name(refusal.command);
        // This command answers false to every window, so its answer equals its entry in the
        // refusal list and the inequality below would fail for it.
        if (name == "ormin_kill_ready") {
            EXPECT_TRUE(answer.resolved);
            EXPECT_EQ(answer.json, "false");
            continue;
        }
        // Built commands are tested with their subsystems, against their managed state.
        if (name == "selka_core_request" || name == "app_state" || name == "ormin_kill" ||
            name == "selka_owner_display_name")
            continue;
        if (name == "poll" || name == "workspace_snapshot" || name == "thread_page" ||
            name == "manor_brain" || name == "approval_state" || name == "approval_decide")
            continue;
        if (name == "pair" || name == "ask_manor" || name == "poll_pairing" || name == "save_draft" ||
            name == "discard_draft" || name == "open_cairn_approval" || name == "open_quarry_approval" ||
            name == "composer_text" || name == "keep_composer_text" || name == "outgoing_text" ||
            name == "keep_outgoing_text")
            continue;
        // The prefix covers the list, read and catalog commands.
        if (name.starts_with("selka_local_records_")) continue;
        // The prefix covers reading the routing state and setting or revoking consent; the four
        // names beside it are the other commands that share the routing refusal.
        if (name.starts_with("selka_routing_") || name == "selka_turn_send" || name == "selka_brain_rotate" ||
            name == "selka_session_end" || name == "selka_turn_status_get")
            continue;
        if (name == "selka_recent_commits" || name == "selka_project_explorer" || name == "selka_office")
            continue;
        // From the main window the missing managed object is reported before the body can answer
        // with its view, so the text is the shell's rejection, written as a JSON string with its
        // quotes.
        if (name == "selka_recovered_mail") {
            EXPECT_EQ(
                answer.json,
                R"("state `ormin_selka::RecoveredMailLocal` is not managed for command `selka_recovered_mail`")");
            continue;
        }
        // Eight commands get this far. Their answer must differ from the window refusal, so that
        // the two causes can be told apart, yet keep the same resolved or rejected form, so that
        // the page can treat both in one way.
        EXPECT_NE(answer.json, refusal.json) << name << ": the main window got the refusal";
        EXPECT_EQ(answer.resolved, refusal.resolves) << name << " keeps its refusal's form";
        // Three forms are allowed: an object with "ok" set to false and an error text, the routing
        // record without "ok", or a bare string.
        if (value.is_object() && value.contains("ok")) {
            EXPECT_EQ(value["ok"], false) << name;
            EXPECT_TRUE(value["error"].is_string()) << name;
        } else if (value.is_object()) {
            // The four members are code, message, outcome_ambiguous and retry_allowed. Both flags
            // must be false, since nothing was started that could be in doubt or be worth
            // repeating.
            EXPECT_EQ(value.size(), 4U) << name << ": the routing error record";
            EXPECT_EQ(value["retry_allowed"], false) << name;
            EXPECT_EQ(value["outcome_ambiguous"], false) << name;
        } else {
            EXPECT_TRUE(value.is_string()) << name;
        }
    }
    // The loop above passes over this command, so its answer without managed state is checked
    // here. The rejection names both the missing type and the command.
    EXPECT_EQ(call("selka_core_request", "main", valid_args("selka_core_request")).json,
              R"("state `ormin_selka::CoreSetup` is not managed for command `selka_core_request`")");
}

TEST(DispatchInvoke, RepliesAreWrittenWithTheirKeysInByteOrder) {
    // The first three checks write the helpers' values directly, without a dispatch; the last one
    // follows a refusal through the dispatcher to show the same key order there.
    EXPECT_EQ(shell::ipc_reply_body(hub_refusal("No.").value.get()), R"({"error":"No.","ok":false})");
    EXPECT_EQ(shell::ipc_reply_body(hub_hold("LOCAL_STATE_POISONED", "Held.").value.get()),
              R"({"code":"LOCAL_STATE_POISONED","error":"Held.","ok":false})");
    // The two flags have different values to expose a swap: the third argument lands in
    // retry_allowed and the fourth in outcome_ambiguous, although the written order is the
    // reverse.
    EXPECT_EQ(shell::ipc_reply_body(routing_error("C", "M", true, false).value.get()),
              R"({"code":"C","message":"M","outcome_ambiguous":false,"retry_allowed":true})");
    EXPECT_EQ(call("app_state", "mainx", Json::object(), app_with_managed_state()).json,
              R"({"error":"This command is available only in the main Selka window.","ok":false})");
}

TEST(DispatchInvoke, OrminKillReadyAnswersFalseOnTheCallingThreadBeforeReturning) {
    for (std::string_view label : {"main", "mainx", "anything"}) {
        // The command declares no arguments, so the extra key must neither cause a rejection nor
        // change the answer.
        CallProbe probe{"ormin_kill_ready", std::string(label), parse_json(R"({"ignored":[1]})")};
        ASSERT_TRUE(dispatch_invoke(probe.invoke()));
        // A wait of zero finds only an answer that is already there, which shows that the body ran
        // before dispatch_invoke returned.
        auto answer = probe.answer(std::chrono::seconds(0));
        ASSERT_TRUE(answer) << label << ": answered before dispatch returned";
        EXPECT_TRUE(answer->resolved);
        EXPECT_EQ(answer->json, "false");
        // The responder records the thread that answers. Equality with the test's own thread rules
        // out a detour through a worker.
        EXPECT_EQ(answer->thread, std::this_thread::get_id());
    }
}

// One call described as text: args is parsed afresh for its case, and rejection is the full
// message without JSON quotes or escapes.
struct ArgumentCase {
    const char* name;
    const char* command;
    const char* label;
    const char* args;
    const char* rejection; // empty: the arguments pass
};

TEST(ExtractArguments, ChecksDeclaredKeysAndTypesBeforeTheWindowRule) {
    // The pairs mark the limits: 65535 passes as u16 and 65536 does not, and 1e3 is refused as
    // floating point although it is whole. Null is refused for a required number, accepted for an
    // optional one, and counts as a value for "proposal". With two keys missing, the first
    // declared one is named: thread_page given {} reports threadId, not limit.
    const ArgumentCase cases[] = {
        {"missing required", "poll", "main", R"({})",
         "invalid args `since` for command `poll`: command poll missing required key since"},
        {"null for a required number", "poll", "main", R"({"since":null})",
         "invalid args `since` for command `poll`: invalid type: null, expected u64"},
        {"negative", "poll", "main", R"({"since":-1})",
         "invalid args `since` for command `poll`: invalid value: integer `-1`, expected u64"},
        {"fraction", "poll", "main", R"({"since":1.5})",
         "invalid args `since` for command `poll`: invalid type: floating point `1.5`, expected u64"},
        {"exponent form", "poll", "main", R"({"since":1e3})",
         "invalid args `since` for command `poll`: invalid type: floating point `1000.0`, expected u64"},
        {"text for a number", "poll", "main", R"({"since":"4"})",
         "invalid args `since` for command `poll`: invalid type: string \"4\", expected u64"},
        {"largest u64", "poll", "main", R"({"since":18446744073709551615})", ""},
        {"u16 at its limit", "thread_page", "main", R"({"threadId":"t","limit":65535})", ""},
        {"u16 above its limit", "thread_page", "main", R"({"threadId":"t","limit":65536})",
         "invalid args `limit` for command `thread_page`: invalid value: integer `65536`, expected u16"},
        {"optional number as null", "thread_page", "main", R"({"threadId":"t","before":null,"limit":1})", ""},
        {"optional number negative", "thread_page", "main", R"({"threadId":"t","before":-2,"limit":1})",
         "invalid args `before` for command `thread_page`: invalid value: integer `-2`, expected u64"},
        {"first missing key in declared order", "thread_page", "main", R"({})",
         "invalid args `threadId` for command `thread_page`: command thread_page missing required key "
         "threadId"},
        {"boolean as text", "approval_decide", "main", R"({"proposal":{},"approve":"yes"})",
         "invalid args `approve` for command `approval_decide`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"proposal missing", "approval_decide", "main", R"({"approve":true})",
         "invalid args `proposal` for command `approval_decide`: command approval_decide missing required "
         "key proposal"},
        {"proposal null is a value", "approval_decide", "main", R"({"proposal":null,"approve":false})", ""},
        {"optional text as number", "approval_decide", "main",
         R"({"proposal":{},"approve":true,"papaNote":5})",
         "invalid args `papaNote` for command `approval_decide`: invalid type: integer `5`, expected a "
         "string"},
        {"optional texts null", "approval_decide", "main",
         R"({"proposal":[],"approve":true,"papaNote":null,"routeToken":null})", ""},
        {"text as array", "save_draft", "main", R"({"text":[]})",
         "invalid args `text` for command `save_draft`: invalid type: sequence, expected a string"},
        {"text as object", "discard_draft", "main", R"({"draftId":{}})",
         "invalid args `draftId` for command `discard_draft`: invalid type: map, expected a string"},
        {"request missing", "selka_family", "main", R"({})",
         "invalid args `request` for command `selka_family`: command selka_family missing required key "
         "request"},
        {"request of any kind", "selka_family", "main", R"({"request":7})", ""},
        {"routing input may be missing", "selka_turn_send", "main", R"({})", ""},
        {"other keys are ignored", "app_state", "main", R"({"x":1})", ""},
        {"quarry id of another type", "open_quarry_approval", "main", R"({"proposalId":3})",
         "invalid args `proposalId` for command `open_quarry_approval`: invalid type: integer `3`, expected "
         "a string"},
        {"arguments come before the window", "poll", "mainx", R"({})",
         "invalid args `since` for command `poll`: command poll missing required key since"},
        {"records offset negative from another window", "selka_local_records_read", "Main",
         R"({"conversationId":"c","offset":-1,"limit":4})",
         "invalid args `offset` for command `selka_local_records_read`: invalid value: integer `-1`, "
         "expected u64"},
    };
    for (const auto& c : cases) {
        // No managed state is supplied, so a case whose arguments pass may still end in some other
        // failure.
        test::Answer answer = call(c.command, c.label, parse_json(c.args));
        if (std::string_view(c.rejection).empty()) {
            // For that reason a passing case asserts only that the answer is no argument
            // rejection, and says nothing about whether the command succeeded.
            EXPECT_EQ(answer.json.find("invalid args"), std::string::npos) << c.name << ": " << answer.json;
        } else {
            EXPECT_FALSE(answer.resolved) << c.name;
            // Writing the expected text as JSON adds the outer quotes and escapes the inner ones,
            // as in the message about string "4", so it can be compared with the answer as
            // written.
            EXPECT_EQ(answer.json, Json(c.rejection).dump()) << c.name;
        }
    }
}

TEST(CommandArgs, HandsOutDeclaredValuesAndRefusesUndeclaredOnes) {
    static constexpr ArgSpec kArgs[] = {{"threadId", ArgType::Text},
                                        {"before", ArgType::U64, Presence::Optional},
                                        {"limit", ArgType::U16},
                                        {"input", ArgType::Value, Presence::Optional}};
    // The body is null because only the extraction is tested; this spec must not be dispatched.
    CommandSpec spec{"thread_page", kArgs, nullptr};
    auto args = extract_arguments(spec, parse_json(R"({"threadId":"t-1","limit":50})"));
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->text("threadId"), "t-1");
    // "before" is optional and was not sent, so it reads as no value, not as zero. The optional
    // "input" below reads as null in the same situation.
    EXPECT_EQ(args->optional_u64("before"), std::nullopt);
    EXPECT_EQ(args->u16("limit"), 50);
    EXPECT_TRUE(args->value("input").is_null());
    // "limit" is declared as u16, so reading it as text is a mistake in the command's code and not
    // in the page's input. It therefore throws instead of giving a rejection, as does reading a
    // key that was never declared.
    EXPECT_THROW((void)args->text("limit"), std::logic_error);
    EXPECT_THROW((void)args->text("undeclared"), std::logic_error);
}

TEST(ManagedStateOfACommand, IsHandedOutOrRejectedByTheShell) {
    shell::AppHandle app = shell::AppHandle::detached();
    shell::WindowRef window("main", app);
    CommandArgs args;
    // The call is built before anything is managed and is used again after the Manor is added, so
    // the window must see the same state as app, not a copy taken at construction.
    CommandCall call{"app_state", window, args};
    auto missing = managed_state<Manor>(call);
    ASSERT_FALSE(missing);
    // The error is a complete rejection, which a body can return as its own result.
    EXPECT_FALSE(missing.error().resolved());
    EXPECT_EQ(missing.error().value.get(),
              Json("state `ormin_selka::Manor` is not managed for command `app_state`"));
    Manor manor = unreachable_manor();
    // Keeps the shared mutex pointer before the Manor is moved away. Finding the same pointer
    // later shows that the command locks the session that was put in, not a new one.
    std::shared_ptr<ManorMutex> shared = manor.shared;
    app.state().manage(std::move(manor));
    auto found = managed_state<Manor>(call);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->shared, shared);
}

// --- the road of a command's work, over a table of the test's own ---

std::string thread_name() {
    // The buffer is zeroed, so a failed read gives an empty name. 32 bytes are enough for Linux,
    // where a thread name has at most 15 characters and a terminator.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Lets the test hold the slow work at a known point. The mutex guards open, work_started and
// work_thread while the work runs. body_thread is written without it, before the work is handed
// over, and the test reads it only after the answer has arrived.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Nothing sets this back to false, so once the gate has been opened a further "slow" call in
    // the same process would run through without holding.
    bool open = false;
    bool work_started = false;
    std::string body_thread;
    std::string work_thread;
};

Gate& gate() {
    // One instance per process, so the pool threads and the test meet at the same gate without
    // passing it through the command's signature.
    static Gate instance;
    return instance;
}

CommandResult slow_command(const CommandCall& call) {
    gate().body_thread = thread_name();
    // The label is copied out because the work may run after the body has returned, when the call
    // and its window can no longer be relied on.
    std::string label = call.window.label();
    return run_blocking([label] {
        Gate& g = gate();
        std::unique_lock lock(g.mutex);
        g.work_thread = thread_name();
        g.work_started = true;
        g.changed.notify_all();
        // The lock is released during the wait, so the test can take it to open the gate. The
        // predicate covers a gate opened early and false wake-ups. The limit of 60 seconds lets
        // the thread finish even if the test gave up before opening it.
        g.changed.wait_for(lock, std::chrono::seconds(60), [&] { return g.open; });
        return CommandResult::resolve(Json(label));
    });
}

// Fails in the body itself, before any blocking work has been handed over.
CommandResult throwing_body(const CommandCall&) {
    throw std::runtime_error("a bug in the body");
}

CommandResult throwing_work(const CommandCall&) {
    // The return type is written out because a lambda that only throws would otherwise be deduced
    // to return void.
    return run_blocking([]() -> CommandResult { throw std::runtime_error("a bug in the work"); });
}

CommandResult throwing_work_with_own_text(const CommandCall&) {
    // Hands run_blocking a failure text of its own, which has to win over the one declared in the
    // table entry.
    return run_blocking([]() -> CommandResult { throw std::runtime_error("again"); }, "WORK_FAILED");
}

// The outer work returns the result of a second run_blocking, so the dispatcher has to follow the
// chain to its end. Rejecting there shows that the last step decides the reply.
CommandResult chained_work(const CommandCall&) {
    return run_blocking(
        [] { return run_blocking([] { return CommandResult::reject(Json("second step")); }); });
}

// The fourth member is the text for a failed task. "body_fails" leaves it out to get the general
// sentence, and "work_fails_own" declares one that must not appear.
constexpr std::array<CommandSpec, 5> kTestTable{{
    {"slow", {}, slow_command},
    {"body_fails", {}, throwing_body},
    {"work_fails", {}, throwing_work, "Owner name read failed."},
    {"work_fails_own", {}, throwing_work_with_own_text, "not this one"},
    {"chained", {}, chained_work},
}};

test::Answer call_test_table(std::string_view command) {
    CallProbe probe{std::string(command), "main"};
    // Only the table is replaced; the runtime is the application's own, so the work runs on the
    // real pools.
    EXPECT_TRUE(dispatch_invoke_with(kTestTable, async_runtime(), probe.invoke()));
    // A missing answer becomes an unresolved one with empty JSON, which matches none of the
    // expected texts, so the case fails without a second check.
    return probe.answer().value_or(test::Answer{});
}

TEST(CommandRoad, DispatchReturnsWhileTheBlockingWorkRuns) {
    CallProbe probe{"slow", "main"};
    ASSERT_TRUE(dispatch_invoke_with(kTestTable, async_runtime(), probe.invoke()));
    Gate& g = gate();
    {
        std::unique_lock lock(g.mutex);
        // Waits until the work has really begun. Otherwise the missing answer below could just
        // mean that the task was still queued.
        ASSERT_TRUE(g.changed.wait_for(lock, test::kAnswerDeadline, [&] { return g.work_started; }));
    }
    // The work holds; no answer yet, and dispatch has long returned.
    EXPECT_FALSE(probe.answer(std::chrono::milliseconds(0)));
    {
        // Set under the mutex so that the change cannot fall between the work's test of the
        // predicate and its going to sleep, where the notification would be lost.
        std::lock_guard lock(g.mutex);
        g.open = true;
    }
    g.changed.notify_all();
    auto answer = probe.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->json, R"("main")");
    // These names are read without the lock, which is sound here because both were written before
    // the answer was sent. The two prefixes show that the body and the blocking work run on
    // different kinds of thread.
    EXPECT_TRUE(g.body_thread.starts_with("selka-worker-")) << g.body_thread;
    EXPECT_TRUE(g.work_thread.starts_with("selka-b")) << g.work_thread;
}

TEST(CommandRoad, AFailedTaskRejectsWithItsCommandsText) {
    struct Case {
        const char* command;
        const char* rejection;
    };
    // The order of precedence for a thrown exception: the text given to run_blocking, then the
    // command's declared text, then the general sentence. The exception's own message does not
    // reach the page. The chained case is a deliberate rejection, so its value passes through
    // unchanged.
    const Case cases[] = {
        {"body_fails", R"("The command's work failed before it could answer.")"},
        {"work_fails", R"("Owner name read failed.")"},
        {"work_fails_own", R"("WORK_FAILED")"},
        {"chained", R"("second step")"},
    };
    for (const auto& c : cases) {
        test::Answer answer = call_test_table(c.command);
        EXPECT_FALSE(answer.resolved) << c.command;
        EXPECT_EQ(answer.json, c.rejection) << c.command;
    }
    // The pools go on after failed tasks.
    EXPECT_EQ(call("ormin_kill_ready", "main", Json::object()).json, "false");
    // ormin_kill_ready answers on the calling thread, so this second call is the one that shows
    // the pools still take work.
    EXPECT_TRUE(call("selka_owner_display_name", "main", Json::object()).resolved);
}

// The precedence test above uses a table of its own, so this check ties the same text to the entry
// in the real command table.
TEST(CommandRoad, OwnerNameTaskFailureTextIsDeclared) {
    const CommandSpec* owner_name = find_command(command_table(), "selka_owner_display_name");
    ASSERT_NE(owner_name, nullptr);
    EXPECT_EQ(owner_name->failed_task_text, "Owner name read failed.");
}

} // namespace
} // namespace selka
