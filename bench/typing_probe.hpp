#pragma once

// The window side of `typing_bench`: a window program (the application's own start with
// its real page, or the bare engine floor) serves the benchmark over its standard input
// and output, one line each way:
//
//   in:  "show" / "hide"      the window mapped or unmapped        out: "ok"
//   in:  "arm <script>"       <script>, the body of an async function, run in the probe's
//                             script world: it finds the field, gives it the focus,
//                             selects its text and sets `globalThis.selkaWant` to the
//                             text about to be typed          out: "armed <JSON value>"
//                                                                  or "failed <why>"
//   out: "ready <window id>"  once the page has loaded
//   out: "done <ns>"          the first moment the field held the whole text (the
//                             monotonic clock, in nanoseconds, as this process saw the
//                             page's message)
//
// The probe's script lives in a script world of its own, so the page's scripts neither
// see it nor its channel; it listens to `input` in the capture phase on the document and
// compares the field's value with the awaited text, nothing else.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace selka::bench {

inline constexpr const char* kTypingProbeWorld = "selka-typing-probe";

// Installed into the world once the page is there. A field whose value is the awaited
// text reports once; the next arm sets a new text.
inline constexpr std::string_view kTypingProbeScript = R"js(
  if (!globalThis.selkaProbeInstalled) {
    globalThis.selkaProbeInstalled = true;
    document.addEventListener('input', (event) => {
      const want = globalThis.selkaWant;
      if (typeof want === 'string' && event.target && event.target.value === want) {
        globalThis.selkaWant = undefined;
        window.webkit.messageHandlers.selkaTypingDone.postMessage(1);
      }
    }, true);
  }
  return true;)js";

class TypingProbe {
public:
    explicit TypingProbe(WebKitWebView* view) : view_(view) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
        webkit_user_content_manager_register_script_message_handler_in_world(content, "selkaTypingDone",
                                                                             kTypingProbeWorld);
        g_signal_connect(content, "script-message-received::selkaTypingDone", G_CALLBACK(on_done), this);
        GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
        g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_line, this);
        g_io_channel_unref(input);
        if (webkit_web_view_is_loading(view_))
            g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        else
            ready();
    }

private:
    static void say(const std::string& line) {
        std::string out = line + "\n";
        std::size_t written = 0;
        while (written < out.size()) {
            ssize_t n = ::write(STDOUT_FILENO, out.data() + written, out.size() - written);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    }

    static long long now_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
    }

    GtkWidget* toplevel() const { return gtk_widget_get_toplevel(GTK_WIDGET(view_)); }

    void ready() {
        if (announced_) return;
        announced_ = true;
        run(std::string(kTypingProbeScript), [](TypingProbe* probe, const std::string&, bool) {
            GdkWindow* window = gtk_widget_get_window(probe->toplevel());
            say("ready " + std::to_string(window != nullptr ? gdk_x11_window_get_xid(window) : 0));
        });
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<TypingProbe*>(data)->ready();
    }

    static gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* probe = static_cast<TypingProbe*>(data);
        g_signal_handler_disconnect(widget, probe->map_handler_);
        say("ok");
        return FALSE;
    }

    static void on_done(WebKitUserContentManager*, gpointer, gpointer) {
        say("done " + std::to_string(now_ns()));
    }

    using Answer = void (*)(TypingProbe*, const std::string& json, bool ok);

    struct Call {
        TypingProbe* probe;
        Answer answer;
    };

    void run(const std::string& body, Answer answer) {
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, kTypingProbeWorld, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), async, &error);
                std::string text;
                if (value != nullptr) {
                    char* json = jsc_value_to_json(value, 0);
                    text = json != nullptr ? json : "null";
                    g_free(json);
                    g_object_unref(value);
                } else {
                    text = error != nullptr ? error->message : "failed";
                    if (error != nullptr) g_error_free(error);
                }
                call->answer(call->probe, text, value != nullptr);
                delete call;
            },
            new Call{this, answer});
    }

    static gboolean on_line(GIOChannel* channel, GIOCondition condition, gpointer data) {
        auto* probe = static_cast<TypingProbe*>(data);
        // The benchmark has gone: the window closes as the owner would close it.
        const auto close = [probe] {
            gtk_window_close(GTK_WINDOW(probe->toplevel()));
            return G_SOURCE_REMOVE;
        };
        if ((condition & G_IO_IN) == 0) return close();
        gchar* raw = nullptr;
        gsize length = 0;
        if (g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
            g_free(raw);
            return close();
        }
        std::string line(raw, length);
        g_free(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        probe->command(line);
        return G_SOURCE_CONTINUE;
    }

    void command(const std::string& line) {
        if (line == "show") {
            // Answered once the window is on the screen, so that it can take the focus.
            if (gtk_widget_get_mapped(toplevel())) {
                say("ok");
            } else {
                map_handler_ = g_signal_connect(toplevel(), "map-event", G_CALLBACK(on_mapped), this);
                gtk_widget_show(toplevel());
            }
        } else if (line == "hide") {
            gtk_widget_hide(toplevel());
            say("ok");
        } else if (line.starts_with("arm ")) {
            run(line.substr(4), [](TypingProbe*, const std::string& json, bool ok) {
                say((ok ? "armed " : "failed ") + json);
            });
        } else {
            say("failed unknown command");
        }
    }

    WebKitWebView* view_;
    bool announced_ = false;
    gulong map_handler_ = 0;
};

} // namespace selka::bench
