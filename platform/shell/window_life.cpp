#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell/app_core.hpp"
#include "platform/shell/ipc_request.hpp"

// The window's life with its page: the close that asks the page for what it holds
// before the window goes, the watch that loads the page again when its web process
// ends (a crash, a kill, the memory limit), and the one program of an owner, to which a
// second start hands over.
namespace selka::shell::detail {
namespace {

void add_top_frame_script(WebKitUserContentManager* content, std::string_view source) {
    GRefPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

// The page's count of the key presses it has seen, from the start of each top-level
// document, before any script of the page: the close compares it with the presses the
// window handed the engine, which hands them on one at a time.
constexpr std::string_view kKeysSeenScript = R"js((() => {
  let seen = 0;
  window.addEventListener('keydown', (event) => { if (event.isTrusted) seen += 1; }, true);
  Object.defineProperty(window, '__selkaKeysSeen', { get: () => seen });
})();)js";
constexpr std::string_view kKeysSeenQuery =
    "typeof window.__selkaKeysSeen === 'number' ? window.__selkaKeysSeen : -1";
// How often a closing window asks whether its page has seen every key.
constexpr guint kKeysSeenPollMs = 10;

// A close the page is asked about, found again by the window's label: the window may be
// gone by the time the page answers or the wait ends, and whichever comes first settles it.
struct CloseAsk {
    std::weak_ptr<AppCore> core;
    std::string label;
    bool settled = false;
    guint wait = 0;
};
using SharedCloseAsk = std::shared_ptr<CloseAsk>;

void release_close_ask(gpointer data) {
    std::unique_ptr<SharedCloseAsk> owned(static_cast<SharedCloseAsk*>(data));
}

// The page's answer is handed on (none when the wait ended first), then the window goes.
void settle_close(CloseAsk& ask, const std::optional<std::string>& answer) {
    if (std::exchange(ask.settled, true)) return;
    auto core = ask.core.lock();
    if (!core) return;
    WindowRecord* window = core->find_window_labelled(ask.label);
    if (window == nullptr || !window->closing) return;
    if (answer && window->on_close_answer) {
        try {
            window->on_close_answer(*answer);
        } catch (...) {
            // What the page answered is lost; the window still closes.
        }
    }
    gtk_widget_destroy(window->window);
}

// The value a script gave, or nothing when it failed.
GObjectPtr<JSCValue> script_value(GObject* view, GAsyncResult* result) {
    GError* error = nullptr;
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    if (error != nullptr) g_error_free(error);
    return value;
}

void on_close_answered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SharedCloseAsk> ask(static_cast<SharedCloseAsk*>(data));
    auto value = script_value(view, result);
    std::optional<std::string> answer;
    if (value && jsc_value_is_string(value.get())) {
        char* text = jsc_value_to_string(value.get());
        answer = text;
        g_free(text);
    }
    if ((*ask)->wait != 0) g_source_remove(std::exchange((*ask)->wait, 0));
    settle_close(**ask, answer);
}

// The window of a close still waiting for its page, or null once it is settled or gone.
WindowRecord* waiting_window(const CloseAsk& ask) {
    if (ask.settled) return nullptr;
    auto core = ask.core.lock();
    WindowRecord* window = core ? core->find_window_labelled(ask.label) : nullptr;
    return window != nullptr && window->closing ? window : nullptr;
}

void ask_keys_seen(WindowRecord& window, SharedCloseAsk ask);

gboolean on_keys_poll(gpointer data) {
    std::unique_ptr<SharedCloseAsk> ask(static_cast<SharedCloseAsk*>(data));
    if (WindowRecord* window = waiting_window(**ask)) ask_keys_seen(*window, *ask);
    return G_SOURCE_REMOVE;
}

// Once the page has seen every key the window handed on, it is asked the close script;
// until then it is asked again shortly (the wait's end settles it either way).
void on_keys_seen(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SharedCloseAsk> ask(static_cast<SharedCloseAsk*>(data));
    auto value = script_value(view, result);
    WindowRecord* window = waiting_window(**ask);
    if (window == nullptr) return;
    const double seen = value && jsc_value_is_number(value.get()) ? jsc_value_to_double(value.get()) : -1;
    const std::uint64_t keys = window->counts_keys_made ? window->keys_made : window->keys_handed;
    if (seen >= 0 && seen < static_cast<double>(keys)) {
        g_timeout_add(kKeysSeenPollMs, on_keys_poll, ask.release());
        return;
    }
    webkit_web_view_evaluate_javascript(window->view, window->close_script.c_str(),
                                        static_cast<gssize>(window->close_script.size()), nullptr, nullptr,
                                        nullptr, on_close_answered, ask.release());
}

void ask_keys_seen(WindowRecord& window, SharedCloseAsk ask) {
    webkit_web_view_evaluate_javascript(window.view, kKeysSeenQuery.data(),
                                        static_cast<gssize>(kKeysSeenQuery.size()), nullptr, nullptr, nullptr,
                                        on_keys_seen, new SharedCloseAsk(std::move(ask)));
}

// The key presses the display server sends the window are counted as they arrive,
// before the toolkit makes events of them and before the window's input order may hold
// them: a key typed just before the close and still held there is waited for too. Where
// the display is no X server, the presses handed to the view are counted instead.
// A press comes as the core event, or as the input extension's, the toolkit's way (the
// toolkit hands a window's filters only its own extension's generic events).
GdkFilterReturn count_key_made(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<XEvent*>(native);
    if (event->type == KeyPress || (event->type == GenericEvent && event->xcookie.evtype == XI_KeyPress))
        static_cast<WindowRecord*>(data)->keys_made += 1;
    return GDK_FILTER_CONTINUE;
}

void watch_keys_made(GtkWidget* widget, gpointer data) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
        static_cast<WindowRecord*>(data)->counts_keys_made = true;
        gdk_window_add_filter(window, count_key_made, data);
    }
}

gboolean count_key_handed(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowRecord*>(data)->keys_handed += 1;
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<WindowRecord*>(data);
    window->keys_handed = 0;
    window->keys_made = 0;
}

gboolean on_close_wait_over(gpointer data) {
    CloseAsk& ask = **static_cast<SharedCloseAsk*>(data);
    ask.wait = 0;
    settle_close(ask, std::nullopt);
    return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    if (window->closing) return TRUE; // already asked: the window goes with that answer
    window->core->notify(*window, WindowEventKind::CloseRequested);
    if (window->close_script.empty() || window->core->tearing_down) return FALSE; // the window closes
    // The page is asked first; its answer comes after every key it was handed, since the
    // engine hands it the script behind them.
    window->closing = true;
    auto ask = std::make_shared<CloseAsk>(CloseAsk{window->core->weak_from_this(), window->label});
    ask->wait = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kCloseAnswerWait.count()),
                                   on_close_wait_over, new SharedCloseAsk(ask), release_close_ask);
    ask_keys_seen(*window, std::move(ask));
    return TRUE;
}

// ---- The watch on the page

// A page whose process ends again this soon after it was started again is not started
// a third time by itself: the window says so and offers a button instead, so that a
// page that ends at every start never becomes a loop.
constexpr std::chrono::seconds kPageRestartSpan{60};
constexpr std::string_view kRestartedLine = "The page stopped and was started again.";
constexpr std::string_view kDismissLabel = "Dismiss";
constexpr std::string_view kStoppedLine =
    "The page stopped again within a minute, so it was not started again.";
constexpr std::string_view kStartAgainLabel = "Start the page again";
// Tests and tools find the window's own words by these names.
constexpr const char* kRestartedLineName = "page-restarted-line";
constexpr const char* kStoppedNoticeName = "page-stopped-notice";
constexpr std::string_view kWindowWordsCss =
    ".selka-page-words { background-color: #0b1a2e; color: #e9eef6; padding: 10px 14px; }"
    ".selka-page-words.line { border-radius: 10px; margin: 12px; }";

void style_window_words(GtkWidget* box, bool line) {
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), kWindowWordsCss.data(),
                                    static_cast<gssize>(kWindowWordsCss.size()), nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(box);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "selka-page-words");
    if (line) gtk_style_context_add_class(style, "line");
}

GtkWidget* words_label(std::string_view text) {
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    return label;
}

void load_page_again(WindowRecord& window) {
    webkit_web_view_load_uri(window.view, window.page_uri.c_str());
}

// The page keeps where the owner is in it in its own address; the window follows the
// address while the page lives (the engine may go back to an older one once the page's
// process has ended), and loads the page again there.
void on_address_changed(GObject*, GParamSpec*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    if (window->page_gone) return;
    const char* address = webkit_web_view_get_uri(window->view);
    if (address != nullptr && is_app_page_uri(address, window->core->origins.app)) window->page_uri = address;
}

void on_page_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowRecord*>(data)->page_gone = false;
}

gboolean on_restart_due(gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->page_restart = 0;
    load_page_again(*window);
    gtk_widget_show(window->restarted_line);
    return G_SOURCE_REMOVE;
}

void on_dismiss(GtkButton*, gpointer data) {
    gtk_widget_hide(static_cast<WindowRecord*>(data)->restarted_line);
}

void on_start_again(GtkButton*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    gtk_widget_hide(window->stopped_notice);
    gtk_widget_set_sensitive(GTK_WIDGET(window->view), TRUE);
    // An end within the span after this start shows the notice again.
    window->page_ended = std::chrono::steady_clock::now();
    load_page_again(*window);
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
}

void show_stopped_notice(WindowRecord& window) {
    gtk_widget_hide(window.restarted_line);
    gtk_widget_set_sensitive(GTK_WIDGET(window.view), FALSE);
    gtk_widget_show(window.stopped_notice);
    GList* children = gtk_container_get_children(GTK_CONTAINER(window.stopped_notice));
    for (GList* child = children; child != nullptr; child = child->next)
        if (GTK_IS_BUTTON(child->data)) gtk_widget_grab_focus(GTK_WIDGET(child->data));
    g_list_free(children);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    // The program ended it itself; a closing window goes without its page (the close
    // settles without an answer).
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window->closing || window->core->tearing_down)
        return;
    window->page_gone = true;
    const auto now = std::chrono::steady_clock::now();
    const bool again = window->page_ended && now - *window->page_ended < kPageRestartSpan;
    window->page_ended = now;
    if (window->page_restart != 0) g_source_remove(std::exchange(window->page_restart, 0));
    if (again) {
        show_stopped_notice(*window);
        return;
    }
    // Started from the loop, not from within the engine's own report of the end.
    window->page_restart = g_idle_add(on_restart_due, window);
}

// The window's words over its page: the line that says the page was started again, at
// the bottom, and the notice with its button that covers the page once it stopped twice.
GtkWidget* make_restarted_line(WindowRecord& window) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_name(line, kRestartedLineName);
    gtk_widget_set_halign(line, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(line, GTK_ALIGN_END);
    style_window_words(line, true);
    GtkWidget* dismiss = gtk_button_new_with_label(std::string(kDismissLabel).c_str());
    g_signal_connect(dismiss, "clicked", G_CALLBACK(on_dismiss), &window);
    gtk_box_pack_start(GTK_BOX(line), words_label(kRestartedLine), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(line), dismiss, FALSE, FALSE, 0);
    // Shown only when it has something to say, not with the window.
    gtk_widget_show_all(line);
    gtk_widget_hide(line);
    gtk_widget_set_no_show_all(line, TRUE);
    return line;
}

GtkWidget* make_stopped_notice(WindowRecord& window) {
    GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(notice, kStoppedNoticeName);
    gtk_widget_set_halign(notice, GTK_ALIGN_FILL);
    gtk_widget_set_valign(notice, GTK_ALIGN_FILL);
    style_window_words(notice, false);
    GtkWidget* label = words_label(kStoppedLine);
    gtk_widget_set_valign(label, GTK_ALIGN_END);
    gtk_widget_set_vexpand(label, TRUE);
    GtkWidget* start = gtk_button_new_with_label(std::string(kStartAgainLabel).c_str());
    gtk_widget_set_halign(start, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(start, GTK_ALIGN_START);
    gtk_widget_set_vexpand(start, TRUE);
    g_signal_connect(start, "clicked", G_CALLBACK(on_start_again), &window);
    gtk_box_pack_start(GTK_BOX(notice), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(notice), start, TRUE, TRUE, 0);
    gtk_widget_show_all(notice);
    gtk_widget_hide(notice);
    gtk_widget_set_no_show_all(notice, TRUE);
    return notice;
}

// ---- The one program

void on_instance_activated(GApplication*, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    for (const auto& window : core->windows) {
        gtk_widget_show(window->window);
        gtk_window_present(GTK_WINDOW(window->window));
    }
}

} // namespace

void prepare_window_life(WebKitUserContentManager* content, bool asks_at_close) {
    if (asks_at_close) add_top_frame_script(content, kKeysSeenScript);
}

void watch_window_life(WindowRecord& window) {
    if (!window.close_script.empty()) {
        // Connected after the window's own key handlers: a key one of them keeps never
        // reaches the engine, and is not counted.
        g_signal_connect(window.view, "key-press-event", G_CALLBACK(count_key_handed), &window);
        g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
        g_signal_connect(window.window, "realize", G_CALLBACK(watch_keys_made), &window);
    }
    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete_event), &window);
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
    g_signal_connect(window.view, "notify::uri", G_CALLBACK(on_address_changed), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_page_committed), &window);
    // The page fills the window; the window's own words lie over it when they show, so
    // the page keeps its size either way.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(window.view));
    window.restarted_line = make_restarted_line(window);
    window.stopped_notice = make_stopped_notice(window);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window.restarted_line);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window.stopped_notice);
    gtk_container_add(GTK_CONTAINER(window.window), overlay);
}

void release_window_life(WindowRecord& window) {
    if (window.page_restart != 0) g_source_remove(std::exchange(window.page_restart, 0));
}

tl::expected<bool, ShellError> claim_instance(AppCore& core, const std::string& application_id) {
    if (!g_application_id_is_valid(application_id.c_str()))
        return tl::make_unexpected(ShellError{"not an application name: " + application_id});
    auto application = GObjectPtr<GApplication>::adopt(
        g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GError* error = nullptr;
    if (g_application_register(application.get(), nullptr, &error) == FALSE) {
        std::string reason = error != nullptr ? error->message : "no answer";
        g_clear_error(&error);
        return tl::make_unexpected(ShellError{"the session bus did not take the name: " + reason});
    }
    // Where no session bus answers at all the application registers as its own, alone:
    // that is no claim.
    if (g_application_get_dbus_connection(application.get()) == nullptr &&
        g_application_get_is_remote(application.get()) == FALSE)
        return tl::make_unexpected(ShellError{"no session bus"});
    if (g_application_get_is_remote(application.get()) != FALSE) {
        g_application_activate(application.get());
        // The request leaves before this process does.
        if (GDBusConnection* bus = g_application_get_dbus_connection(application.get()))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        else if (auto session =
                     GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)))
            g_dbus_connection_flush_sync(session.get(), nullptr, nullptr);
        return true;
    }
    g_signal_connect(application.get(), "activate", G_CALLBACK(on_instance_activated), &core);
    core.instance = std::move(application);
    return false;
}

} // namespace selka::shell::detail
