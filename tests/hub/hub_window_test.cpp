// The hub commands from a real main window under a virtual display: the page pairs this
// device with the stand-in Manor through __SELKA_SHELL__.invoke, with the managed state
// the real setup step registers, and the window comes forward once the owner approved;
// the page's proposal hook is reached from a native command.
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "platform/json_full.hpp"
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
using test::find_window;
using test::pump_until;
using test::run_in_page;
using test::wait_for_page;

// Each test runs a real shell application for an isolated user and drives it from the page's
// script: a call goes from the page through the shell's invoke to dispatch_invoke, works on the
// managed state, and its answer comes back as JSON. SetUp leaves core setup unfinished, so a test
// that needs it finished calls complete_setup itself.
class HubWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables are read before the isolated user exists and then handed to keep_display.
        // Only the display is required; the bus address may be null and is passed on as it is.
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-hub-window");
        user_->keep_display(display, bus);

        shell::Builder builder;
        builder.invoke_handler([](shell::Invoke& call) { return dispatch_invoke(call); });
        auto built = std::move(builder).build(test::for_test_window(shell_config_for(context_)));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));

        data_dir_ = user_->config_home() / "org.ormin.selka.sprig";
        // The state has to be in place before the window opens, because the loaded page can invoke
        // commands that look it up.
        auto prepared = prepare_managed_state(app_->handle().state(), data_dir_);
        ASSERT_TRUE(prepared) << prepared.error();
        auto opened = open_main_window(*app_, context_, data_dir_);
        ASSERT_TRUE(opened) << opened.error();
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(wait_for_page(view_, "/index.html"));
    }

    // Saves a finished record in the directory the managed CoreSetup names. The running
    // application picks it up on a later command, with no restart.
    void complete_setup() {
        Core core = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
        auto saved = save_core_record(app_->handle().state().get<CoreSetup>().dir, core);
        ASSERT_TRUE(saved) << saved.error();
    }

    // The page's own call: the reply it resolves with, or {"rejected": value}.
    json invoke(const std::string& command, const json& args = json::object()) {
        // Dumping the command as JSON gives a quoted, escaped script literal. The catch turns a
        // rejected promise into an ordinary value, so a test can compare it like a reply.
        auto value =
            run_in_page(view_, "try { return await window.__SELKA_SHELL__.invoke(" + json(command).dump() +
                                   ", " + args.dump() + "); } catch (e) { return {rejected: e}; }");
        EXPECT_TRUE(value) << value.error();
        // A script that failed has already been recorded by the expectation above; the null
        // returned here makes the caller's comparison fail too.
        return value ? json::parse(write_sorted_compact(*value)) : json();
    }

    // The body must return the value it wants to hand back.
    json page(std::string_view body) { return test::page_value(view_, body); }

    // Members are destroyed in reverse order, so the application goes before the user's world it
    // runs in.
    std::optional<test::IsolatedUser> user_;
    // Initialised with the fixture, hence before SetUp creates the isolated user.
    AppContext context_ = build_app_context(embedded_asset_set());
    std::optional<shell::App> app_;
    std::filesystem::path data_dir_;
    WebKitWebView* view_ = nullptr;
};

TEST_F(HubWindow, ThePagePairsThisDeviceAndTheMainWindowComesForwardWhenApproved) {
    auto started = test::StandinProcess::start(
        {.module = "manor", .port = 7433, .extra_args = {"--state", (user_->root() / "manor").string()}});
    ASSERT_TRUE(started) << started.error();
    // A null result stands for a request that got no reply.
    auto control = [&](const std::string& action, bool post) {
        auto reply = post ? test::http_post_json(started->url("/__control/" + action), "{}")
                          : test::http_get(started->url("/__control/" + action));
        EXPECT_TRUE(reply && reply->status == 200);
        return reply ? json::parse(reply->body) : json();
    };

    // Before the owner finished setup the page is told so.
    EXPECT_EQ(invoke("ask_manor", {{"url", "http://127.0.0.1:7433"}}),
              (json{{"ok", false}, {"error", "CORE_SETUP_INCOMPLETE"}}));
    complete_setup();

    json asked = invoke("ask_manor", {{"url", "http://127.0.0.1:7433"}});
    ASSERT_EQ(asked["ok"], true) << asked;
    EXPECT_EQ(asked["fingerprint"], control("manor", false)["fingerprint"]);
    json paired = invoke("pair", {{"url", "http://127.0.0.1:7433"}, {"fingerprint", asked["fingerprint"]}});
    ASSERT_EQ(paired["ok"], true) << paired;
    EXPECT_EQ(invoke("poll_pairing"), (json{{"ok", true}, {"conn", "Pairing"}}));

    // Another window has the focus while the owner approves at the Manor.
    shell::WindowOptions other;
    // The main window must lose the focus first; otherwise the later check that it is active would
    // pass without anything having raised it.
    other.label = "other";
    other.page = "second.html";
    other.title = "other";
    ASSERT_TRUE(app_->create_window(other));
    GtkWindow* main_window = find_window("main");
    GtkWindow* other_window = find_window("other");
    ASSERT_NE(other_window, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(other_window); }));
    ASSERT_FALSE(gtk_window_is_active(main_window));

    control("pairings/approve", true);
    EXPECT_EQ(invoke("poll_pairing"), (json{{"ok", true}, {"conn", "Connected"}}));
    // Activation arrives through window events, so the loop is pumped until it shows.
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(main_window); }));
    EXPECT_EQ(invoke("poll_pairing"),
              (json{{"ok", false}, {"conn", "Degraded"}, {"error", "LOCAL: not pairing"}}));
}

TEST_F(HubWindow, TheProposalFocusReachesThePagesHook) {
    // The hook is replaced by a recorder that keeps the ids in call order.
    page("window.focused = []; window.__focusProposal = (id) => window.focused.push(id); return true;");
    EXPECT_EQ(invoke("open_quarry_approval", {{"proposalId", "p-1"}}), (json{{"ok", true}}));
    // Without a proposalId the hook still runs and receives null.
    EXPECT_EQ(invoke("open_quarry_approval"), (json{{"ok", true}}));
    json focused;
    // The command's answer does not wait for the hook, so the page is polled until both calls are
    // recorded.
    ASSERT_TRUE(pump_until([&] {
        focused = page("return window.focused;");
        return focused.size() >= 2;
    }));
    // This braced list is the array ["p-1", null], not an object: nlohmann builds an object only
    // when each element is itself a pair starting with a string.
    EXPECT_EQ(focused, (json{"p-1", nullptr}));

    // Without the hook the script does nothing and the answer is the same.
    page("delete window.__focusProposal; return true;");
    EXPECT_EQ(invoke("open_quarry_approval", {{"proposalId", "p-2"}}), (json{{"ok", true}}));
}

} // namespace
} // namespace selka
