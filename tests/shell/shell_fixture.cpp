/*
 * Drives GTK windows and WebKit pages from a test by turning the default main context in the
 * calling thread. Waits for a condition share one polling loop; a script's asynchronous answer
 * lands in a record on the caller's stack, which that loop watches. The page waits look at the
 * view's address and loading state first and then run a script, so they turn the loop again from
 * inside a condition. Window lookups go by widget name and hand back pointers the toolkit still
 * owns.
 */
#include "shell_fixture.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "support/processes.hpp"

namespace selka::test {
namespace {

// done is kept apart from value because a value that holds an error may be a finished answer as
// well as one still awaited.
struct ScriptOutcome {
    bool done = false;
    tl::expected<Json, std::string> value = tl::make_unexpected(std::string("no answer"));
};

// Takes the engine's answer on the main context and fills the waiting record. done is set last,
// after the GLib objects and text are released, and it ends the caller's wait on every path,
// failures included.
void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* outcome = static_cast<ScriptOutcome*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        outcome->value = tl::make_unexpected(std::string(error != nullptr ? error->message : "failed"));
        if (error != nullptr) g_error_free(error);
    } else if (jsc_value_is_undefined(value)) {
        // undefined has no JSON text, so a script without a return value answers null.
        outcome->value = Json();
        g_object_unref(value);
    } else {
        char* json = jsc_value_to_json(value, 0);
        // A value with no JSON form gives a null pointer here, which is read as JSON null.
        auto parsed = read_json(json != nullptr ? json : "null");
        g_free(json);
        g_object_unref(value);
        if (parsed)
            outcome->value = std::move(*parsed);
        else
            outcome->value = tl::make_unexpected(parsed.error().message);
    }
    outcome->done = true;
}

} // namespace

std::chrono::milliseconds test_window_query_wait() {
    double load = 0;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // With a one-second base, load 12 on 4 allowed CPUs gives 3, so 30 seconds; load 2 on 4 gives
    // 0.5, raised to 1, so 10 seconds. If the load cannot be read the factor is 1, and an
    // unreadable CPU set counts as one CPU.
    const double per_cpu = getloadavg(&load, 1) == 1 ? load / std::max(allowed, 1) : 1.0;
    const std::chrono::duration<double, std::milli> bound =
        shell::kWindowQueryWait * 10 * std::max(1.0, per_cpu);
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound);
}

shell::ShellConfig for_test_window(shell::ShellConfig config) {
    config.window_query_wait = test_window_query_wait();
    return config;
}

bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits for the next event, but never long, so the deadline is seen.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

bool wait_for_engine_helpers_to_end(std::chrono::steady_clock::duration limit) {
    return pump_until(
        [] {
            // The list is taken afresh on each turn, and an empty one counts as ended, since
            // all_of is true for no elements.
            const auto helpers = children_named("WebKit");
            return std::all_of(helpers.begin(), helpers.end(), process_dead);
        },
        limit);
}

void pump_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A later match replaces an earlier one if two windows share the label. Freeing the list leaves
// the windows alone; the returned pointer is borrowed.
GtkWindow* find_window(std::string_view label) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (gtk_widget_get_name(widget) == label) found = GTK_WINDOW(widget);
    }
    g_list_free(toplevels);
    return found;
}

WebKitWebView* find_webview(std::string_view label) {
    GtkWindow* window = find_window(label);
    if (window == nullptr) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    // The page lies under the window's own words about it, in an overlay.
    if (child != nullptr && GTK_IS_OVERLAY(child)) child = gtk_bin_get_child(GTK_BIN(child));
    return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::optional<std::pair<int, int>> view_origin(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(toplevel);
    // A toplevel that is not realized has no GdkWindow, so its place is unknown. Otherwise a
    // window at (100, 50) with the view 30 pixels down gives (100, 80).
    if (window == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(window, &x, &y);
    int dx = 0;
    int dy = 0;
    if (!gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &dx, &dy)) return std::nullopt;
    return std::make_pair(x + dx, y + dy);
}

tl::expected<Json, std::string> run_in_page(WebKitWebView* view, std::string_view body,
                                            std::chrono::steady_clock::duration limit) {
    if (view == nullptr) return tl::make_unexpected(std::string("no webview"));
    ScriptOutcome outcome;
    std::string source(body);
    GCancellable* cancellable = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(view, source.c_str(), static_cast<gssize>(source.size()),
                                                   nullptr, nullptr, nullptr, cancellable, script_finished,
                                                   &outcome);
    if (!pump_until([&] { return outcome.done; }, limit)) {
        // The callback still comes, cancelled; it must find the outcome alive.
        g_cancellable_cancel(cancellable);
        pump_until([&] { return outcome.done; }, std::chrono::seconds(5));
        g_object_unref(cancellable);
        return tl::make_unexpected(std::string("the page did not answer in time"));
    }
    g_object_unref(cancellable);
    return std::move(outcome.value);
}

Json page_value(WebKitWebView* view, std::string_view body) {
    auto value = run_in_page(view, body);
    EXPECT_TRUE(value) << value.error() << "\nin: " << body;
    // Written out sorted and parsed again, so the members come in the same order whatever order
    // the script built them in.
    return value ? Json::parse(write_sorted_compact(*value)) : Json();
}

bool wait_for_page(WebKitWebView* view, std::string_view path) {
    std::string expected = std::string("selka://localhost") + std::string(path);
    return pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || expected != uri || webkit_web_view_is_loading(view)) return false;
        // The script is sent once the address matches and loading has ended, so the page shown
        // before cannot answer for this one.
        auto loaded =
            run_in_page(view, "return window.probeLoaded === true && document.readyState === 'complete';",
                        std::chrono::seconds(10));
        return loaded && loaded->is_boolean() && loaded->get<bool>();
    });
}

bool wait_for_document(WebKitWebView* view, std::string_view address) {
    return pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || std::string_view(uri) != address || webkit_web_view_is_loading(view))
            return false;
        auto ready =
            run_in_page(view, "return document.readyState === 'complete';", std::chrono::seconds(10));
        return ready && ready->is_boolean() && ready->get<bool>();
    });
}

bool engine_menu_shown() {
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP &&
            gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE)
            shown = true;
    }
    g_list_free(windows);
    // A menu is mapped, and its grab of the pointer and keyboard taken or given back, by
    // requests on the window's own connection to the display, which may still wait in
    // its buffer: input sent through another connection before the server has them
    // would miss the menu, or go to a grab already ended. So the answer holds at the
    // server once it is given.
    gdk_display_sync(gdk_display_get_default());
    return shown;
}

void use_desktop_without_browser(ScopedEnv& env, const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directory_symlink("/usr/share/glib-2.0", folder / "glib-2.0", ignored);
    // All four are set, since an unset directory list falls back to system folders that may hold a
    // browser's entry.
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
        env.set(name, folder.string());
}

} // namespace selka::test
