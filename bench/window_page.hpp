#pragma once

// What the benchmarks that drive a page in the real WebKitGTK window share: a main loop
// that blocks between events (so no sleep adds to a sample), the main window's webview,
// one script call into the page, a percentile, and a run on a virtual display of its own
// when there is no display.
//
// Header-only: each benchmark is one program, and the display wrapper's path comes from
// the program's own SELKA_WITH_DISPLAY definition.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace selka::bench {

using namespace std::chrono_literals;

inline constexpr auto kPageDeadline = 120s;
inline constexpr std::string_view kWrappedMark = "SELKA_BENCH_ON_VIRTUAL_DISPLAY";

// Runs the main loop until `done` holds; a watchdog wakes the loop so the deadline is
// seen even when no event comes.
inline bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPageDeadline;
    guint watchdog = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reached = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(watchdog);
    return reached;
}

inline WebKitWebView* main_webview() {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (std::string_view(gtk_widget_get_name(GTK_WIDGET(item->data))) == "main" &&
            WEBKIT_IS_WEB_VIEW(child))
            view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return view;
}

struct ScriptResult {
    bool done = false;
    std::string json;
    std::string error;
};

// Runs `body` as an async function in the page and waits for its value as JSON.
inline ScriptResult run_in_page(WebKitWebView* view, const std::string& body) {
    ScriptResult result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value != nullptr) {
                char* json = jsc_value_to_json(value, 0);
                out->json = json != nullptr ? json : "null";
                g_free(json);
                g_object_unref(value);
            } else {
                out->error = error != nullptr ? error->message : "failed";
                if (error != nullptr) g_error_free(error);
            }
            out->done = true;
        },
        &result);
    if (!pump_until([&] { return result.done; })) result.error = "the page did not answer in time";
    return result;
}

inline double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// True when this run is the one the virtual display's wrapper started.
inline bool on_virtual_display() {
    return std::getenv(kWrappedMark.data()) != nullptr;
}

// A window's data directory made for one run, gone with the run whichever way it ends;
// empty when it could not be made. The engine's network process may still write the
// page's storage after this program has removed the directory, so on the virtual display
// it lies in the wrapper's runtime folder, which the wrapper removes once the engine's
// helper processes are gone.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& prefix) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::filesystem::path parent = on_virtual_display() && runtime != nullptr
                                           ? std::filesystem::path(runtime)
                                           : std::filesystem::temp_directory_path();
        std::string name = (parent / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Without a display, runs this program again, with its arguments, on a virtual display
// of its own; returns only when that could not be done (the exit status to give).
inline int rerun_on_virtual_display(const char* name, int argc, char** argv, const char* wrapper) {
    if (on_virtual_display()) {
        std::fprintf(stderr, "%s: no display\n", name);
        return 1;
    }
    ::setenv(kWrappedMark.data(), "1", 1);
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<char*> command{const_cast<char*>("sh"), const_cast<char*>(wrapper), self.data()};
    for (int i = 1; i < argc; ++i)
        command.push_back(argv[i]);
    command.push_back(nullptr);
    ::execv("/bin/sh", command.data());
    std::fprintf(stderr, "%s: cannot start the virtual display\n", name);
    return 1;
}

} // namespace selka::bench
