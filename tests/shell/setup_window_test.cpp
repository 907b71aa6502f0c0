// The setup step as start-up runs it, with the application's own page and dispatcher in
// a real window: the page finds its commands answered from the managed state the step
// registered.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "hub/manor_state.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell/start_up.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using test::find_webview;
using test::pump_until;
using test::run_in_page;

// State is registered before the window opens, because the page may call a command as soon as it
// loads and app_state is answered from that state. The test then compares the page's answer with
// the id read natively from the same session.
TEST(SetupWindow, ThePageReadsTheDevicesStatusFromTheRegisteredHubSession) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
    // Copied before the environment changes below: a pointer from getenv need not stay valid once
    // variables are set or removed.
    std::string display_name = display;
    test::IsolatedUser user("selka-setup-window");
    user.env().set("DISPLAY", display_name);

    AppContext context = build_app_context(embedded_asset_set());
    auto app = shell::Builder()
                   .invoke_handler(dispatch_invoke)
                   .build(test::for_test_window(shell_config_for(context)));
    ASSERT_TRUE(app) << app.error().message;
    std::filesystem::path data_dir = application_data_directory(context);
    EXPECT_EQ(data_dir, user.config_home() / "org.ormin.selka.sprig");
    auto prepared = prepare_managed_state(app->handle().state(), data_dir);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(open_main_window(*app, context, data_dir));
    WebKitWebView* view = find_webview("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(test::wait_for_document(view));

    // The id is copied out within one statement, so nothing lock() returned is kept in a variable
    // while the page's command runs below.
    std::string device_id = (*app->handle().state().get<Manor>().shared->lock())->store().device_id;
    auto state = run_in_page(view, "return await window.__SELKA_SHELL__.invoke('app_state', {});");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["device_id"], Json(device_id));
    EXPECT_EQ((*state)["conn"], Json("Unpaired"));
    EXPECT_EQ((*state)["client"]["channel"], Json("sprig"));
    // A resolved command gives the bare value, with no envelope that has an ok member around it.
    EXPECT_FALSE(state->contains("ok"));

    // The script is not in strict mode, so the assignment to the read-only global fails without an
    // exception and the return reads the original value.
    auto channel =
        run_in_page(view, "window.__selkaNativeChannel = 'tamber'; return window.__selkaNativeChannel;");
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_EQ(*channel, Json("sprig"));
}

} // namespace
} // namespace selka
