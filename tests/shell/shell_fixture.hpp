#pragma once

// Helpers of the window tests: they run the GTK main loop until a condition holds or a
// deadline passes (never asserting on time itself), reach a window's webview by its
// label, and run scripts in its page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/shell/shell.hpp"
#include "support/scoped_env.hpp"

namespace selka::test {

using namespace std::chrono_literals;

// Generous: the first page of a run starts the web and network processes.
inline constexpr std::chrono::seconds kWindowDeadline = 60s;

// A page body that sets the core setup dialog aside and gives the regions it holds back,
// as the dialog does once setup completes: for tests of what lies beneath it on an owner
// whose setup is not complete (the dialog's own tests walk it).
inline constexpr std::string_view kSetSetupAsideScript = R"js(
    const root = document.getElementById('selka-core-root');
    if (root) root.hidden = true;
    for (const selector of window.SelkaCoreSetup.heldRegions) {
        const region = document.querySelector(selector);
        if (region) region.inert = false;
    }
    return true;)js";

// How long a test window's visibility question, asked off the loop's thread, waits for
// the loop: ten times the program's second, times the load per CPU this process may run
// on where that is above one. The test's loop turns only between the test's own steps,
// and on a loaded machine it can miss the program's second; the answer still ends the
// wait as soon as the loop turns.
std::chrono::milliseconds test_window_query_wait();

// The shell's configuration as a test window takes it: the program's own, with the
// visibility question's wait above.
shell::ShellConfig for_test_window(shell::ShellConfig config);

// Runs the default main context until `done` holds; false when the deadline passed
// first.
bool pump_until(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = kWindowDeadline);

// Runs the main context for whatever is ready now, without waiting.
void pump_pending();

// Pumps until none of the engine's helper processes this process started still runs
// (the network process writes the page's local storage to disk as it ends, so a window
// opened again on the same data folder before then can read what it had before); false
// when the deadline passed first.
bool wait_for_engine_helpers_to_end(std::chrono::steady_clock::duration limit = kWindowDeadline);

GtkWindow* find_window(std::string_view label);
WebKitWebView* find_webview(std::string_view label);

// Where the view's top-left corner is on the screen.
std::optional<std::pair<int, int>> view_origin(WebKitWebView* view);

// Runs `body` as the body of an async function in the page's main world and gives the
// JSON of the value it returns (or the text of what it throws).
tl::expected<Json, std::string> run_in_page(WebKitWebView* view, std::string_view body,
                                            std::chrono::steady_clock::duration limit = kWindowDeadline);

// What `body` answers as run_in_page runs it; null, with a failed expectation naming
// the script, when it throws or the page does not answer.
Json page_value(WebKitWebView* view, std::string_view body);

// Waits until the page of the view has loaded and its probe script has run.
bool wait_for_page(WebKitWebView* view, std::string_view path);

// Waits until the view shows `address` (the whole URI, query included), finished
// loading, with its document complete.
bool wait_for_document(WebKitWebView* view, std::string_view address = "selka://localhost/index.html");

// Whether a menu the engine opened (a select list's, the right-press menu) is shown, as
// the display server has it.
bool engine_menu_shown();

// A desktop that knows no application, so no browser opens a link (and none the machine
// has is ever started): the desktop's data and configuration folders become `folder`,
// which holds only GLib's settings schemas, which the engine's processes need.
void use_desktop_without_browser(ScopedEnv& env, const std::filesystem::path& folder);

} // namespace selka::test
