// The hub event model inside the real window: the application's own page with its
// dispatcher and the managed state the setup step registers, paired with the stand-in
// Manor. The page's own workspace snapshot and poll replies go through the model's
// stream cursor and conversation derivation in WebKitGTK's engine, the way the page
// controller uses them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::find_webview;
using test::pump_until;
using test::run_in_page;

// Reads the page's own snapshot and starts a stream cursor at it, as a valid snapshot
// does for the page controller.
constexpr std::string_view kStartFromSnapshot = R"(
    const reply = await window.__SELKA_SHELL__.invoke('workspace_snapshot', {});
    if (reply.ok !== true) return { reply };
    const workspace = reply.workspace;
    window.modelUnderTest = {
        cursor: window.OrminSelkaUI.createStreamCursor(workspace.subscription_id, workspace.stream_seq),
        thread: workspace.thread_heads[0].id,
        events: [],
    };
    return { last: window.modelUnderTest.cursor.last };
)";

// One poll through the cursor; only an accepted batch reaches the conversation.
constexpr std::string_view kPollOnce = R"(
    const held = window.modelUnderTest;
    const reply = await window.__SELKA_SHELL__.invoke('poll', { since: held.cursor.last });
    if (reply.ok !== true) return { reply };
    const batch = held.cursor.acceptBatch(reply.subscription_id, reply.events);
    if (batch.ok) held.events.push(...batch.events);
    const conversation = window.OrminSelkaUI.deriveConversation(held.events, Date.now(), held.thread);
    return {
        ok: batch.ok,
        reason: batch.reason,
        missing: batch.missing === undefined ? null : batch.missing,
        last: held.cursor.last,
        messages: conversation.messages.map((m) => ({
            role: m.role,
            text: m.text,
            responseSeconds: m.responseSeconds === undefined ? null : m.responseSeconds,
        })),
        active: conversation.activity.active,
    };
)";

class HubModelWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-hub-model");
        // The throwaway user keeps the virtual display and its private bus.
        user_->env().set("DISPLAY", display);
        if (bus != nullptr) user_->env().set("DBUS_SESSION_BUS_ADDRESS", bus);

        auto built = shell::Builder().invoke_handler(dispatch_invoke).build(shell_config_for(context_));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        data_dir_ = user_->config_home() / "org.ormin.selka.sprig";
        auto prepared = prepare_managed_state(app_->handle().state(), data_dir_);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(open_main_window(*app_, context_, data_dir_));
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(page_loaded()) << "the main page did not finish loading";
        ASSERT_EQ(page("return typeof window.OrminSelkaUI;"), "object") << "ui-model.js did not load";
    }

    bool page_loaded() {
        return pump_until([&] {
            const char* uri = webkit_web_view_get_uri(view_);
            if (uri == nullptr || std::string_view(uri) != "selka://localhost/index.html" ||
                webkit_web_view_is_loading(view_))
                return false;
            auto ready =
                run_in_page(view_, "return document.readyState === 'complete';", std::chrono::seconds(10));
            return ready && ready->is_boolean() && ready->get<bool>();
        });
    }

    json page(std::string_view body) {
        auto value = run_in_page(view_, body);
        EXPECT_TRUE(value) << value.error();
        return value ? json::parse(write_sorted_compact(*value)) : json();
    }

    // The page's own call: the reply it resolves with, or {"rejected": value}.
    json invoke(const std::string& command, const json& args = json::object()) {
        return page("try { return await window.__SELKA_SHELL__.invoke(" + json(command).dump() + ", " +
                    args.dump() + "); } catch (e) { return {rejected: e}; }");
    }

    json control(const std::string& action, const json& body) {
        auto reply = test::http_post_json(manor_->url("/__control/" + action), body.dump());
        EXPECT_TRUE(reply && reply->status == 200) << action << ": " << (reply ? reply->body : reply.error());
        return reply ? json::parse(reply->body) : json();
    }

    // The owner finishes setup and pairs this device from the page; the stand-in
    // approves.
    void pair_from_the_page() {
        auto started = test::StandinProcess::start(
            {.module = "manor", .port = 7433, .extra_args = {"--state", (user_->root() / "manor").string()}});
        ASSERT_TRUE(started) << started.error();
        manor_.emplace(std::move(*started));
        Core core = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
        auto saved = save_core_record(app_->handle().state().get<CoreSetup>().dir, core);
        ASSERT_TRUE(saved) << saved.error();

        json asked = invoke("ask_manor", {{"url", "http://127.0.0.1:7433"}});
        ASSERT_EQ(asked["ok"], true) << asked;
        json paired =
            invoke("pair", {{"url", "http://127.0.0.1:7433"}, {"fingerprint", asked["fingerprint"]}});
        ASSERT_EQ(paired["ok"], true) << paired;
        control("pairings/approve", json::object());
        ASSERT_EQ(invoke("poll_pairing"), (json{{"ok", true}, {"conn", "Connected"}}));
    }

    std::optional<test::IsolatedUser> user_;
    AppContext context_ = build_app_context(embedded_asset_set());
    std::optional<shell::App> app_;
    std::optional<test::StandinProcess> manor_;
    std::filesystem::path data_dir_;
    WebKitWebView* view_ = nullptr;
};

TEST_F(HubModelWindow, ThePagesOwnRepliesBecomeTheConversationAndAGapHoldsTheStream) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_EQ(page(kStartFromSnapshot), (json{{"last", 0}}));

    // The owner speaks; Selka replies 42 seconds later by the Manor's clock.
    json asked = control("thread/say", {{"from", "owner"}, {"text", "Plan my Saturday"}});
    control("clock", {{"offset_seconds", 42}});
    json answered = control("thread/say", {{"from", "selka"}, {"text", "A walk, then the market."}});
    const double asked_at = asked["event"]["at"].get<double>();
    const double answered_at = answered["event"]["at"].get<double>();
    const auto response_seconds = static_cast<std::int64_t>(std::floor(answered_at - asked_at));
    ASSERT_GE(response_seconds, 42);

    EXPECT_EQ(
        page(kPollOnce),
        (json{{"ok", true},
              {"reason", "APPLIED"},
              {"missing", nullptr},
              {"last", 2},
              {"messages",
               json::array({{{"role", "user"}, {"text", "Plan my Saturday"}, {"responseSeconds", nullptr}},
                            {{"role", "selka"},
                             {"text", "A walk, then the market."},
                             {"responseSeconds", response_seconds}}})},
              {"active", false}}));
    // Nothing new: the cursor stays and the conversation is the same.
    json again = page(kPollOnce);
    EXPECT_EQ(again["reason"], "NO_NEW_EVENTS");
    EXPECT_EQ(again["messages"].size(), 2u);

    // The Manor's journal skips sequence 3: the whole batch is refused and nothing of
    // it reaches the transcript.
    control("thread/events",
            {{"raw", true},
             {"events",
              json::array({{{"seq", 4}, {"type", "user.message.committed"}, {"text", "Out of turn"}}})}});
    json gap = page(kPollOnce);
    EXPECT_EQ(gap["ok"], false);
    EXPECT_EQ(gap["reason"], "STREAM_GAP");
    EXPECT_EQ(gap["missing"], json::array({3}));
    EXPECT_EQ(gap["last"], 2);
    EXPECT_EQ(gap["messages"].size(), 2u);
}

TEST_F(HubModelWindow, TheWindowsEngineReadsEventsAsTheTestsDo) {
    // Times are read by the model's own grammar, so WebKit's engine must agree with
    // the node tests on texts its Date.parse would take differently.
    json read = page(R"(
        const UI = window.OrminSelkaUI;
        return {
            frozen: Object.isFrozen(UI),
            offset: UI.eventTimeSeconds({ emitted_at: '2026-01-01T10:00:00.999+01:00' }),
            rolledOver: UI.eventTimeSeconds({ emitted_at: '2026-02-30T10:00:00Z' }),
            leapSecond: UI.eventTimeSeconds({ emitted_at: '2026-01-01T10:00:60Z' }),
            commonYear: UI.eventTimeSeconds({ emitted_at: '2025-02-29T00:00:00Z' }),
            clock: UI.formatEventTime(1767258300, { locale: 'en-US', timeZone: 'UTC' }).replace(/\s/g, ' '),
            link: UI.safeLink('https://example.org/a b'),
            script: UI.safeLink('javascript:alert(1)'),
            gapFrom: UI.createStreamCursor('s').acceptBatch('s', [{ stream_seq: 103 }]).missing,
        };
    )");
    EXPECT_EQ(read, (json{{"frozen", true},
                          {"offset", 1767258000},
                          {"rolledOver", nullptr},
                          {"leapSecond", nullptr},
                          {"commonYear", nullptr},
                          {"clock", "9:05 AM"},
                          {"link", "https://example.org/a%20b"},
                          {"script", nullptr},
                          {"gapFrom", {{"from", 1}, {"to", 102}, {"count", 102}}}}));
}

} // namespace
} // namespace selka
