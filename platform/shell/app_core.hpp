#pragma once

// The shell's inside: GTK and WebKit types. Included only by the shell's own sources.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/ipc_request.hpp"
#include "platform/shell/shell.hpp"

namespace selka::shell::detail {

struct AppCore;
struct WindowInput; // input_gate.cpp

// One open window. Owned by the core's window list from creation until GTK destroys
// the window; the GTK objects belong to GTK's toplevel list.
struct WindowRecord {
    AppCore* core = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The order of the owner's input to the page (input_gate.cpp).
    std::unique_ptr<WindowInput> input;
    // What the page is asked as the owner closes the window, and who hears its answer;
    // `closing` once asked, so that a second close waits for the same answer.
    std::string close_script;
    std::function<void(const std::string& answer)> on_close_answer;
    bool closing = false;
    // The key presses made on the window since its page's document began (counted as the
    // display server sends them, where it is an X server), and those handed to the engine
    // for the page: the close waits until the page has seen as many, so that its answer
    // has every key.
    std::uint64_t keys_made = 0;
    bool counts_keys_made = false;
    std::uint64_t keys_handed = 0;
    // The page's address: where the window opened it, then as the page last had it.
    std::string page_uri;
    // The page's web process ended and no document of a new one has committed yet.
    bool page_gone = false;
    // The watch on the page's web process (window_life.cpp): when it last ended, the
    // pending load that starts it again, and the window's own words shown over the page.
    std::optional<std::chrono::steady_clock::time_point> page_ended;
    guint page_restart = 0;
    GtkWidget* restarted_line = nullptr;
    GtkWidget* stopped_notice = nullptr;

    WindowRecord();
    WindowRecord(const WindowRecord&) = delete;
    WindowRecord& operator=(const WindowRecord&) = delete;
    ~WindowRecord();
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    ShellConfig config;
    IpcOrigins origins;
    std::shared_ptr<AppShared> shared;
    std::vector<WindowEventListener> listeners;
    SetupHandler setup;
    CommandHandler invoke;

    std::vector<std::unique_ptr<WindowRecord>> windows;
    std::map<std::string, GObjectPtr<WebKitWebContext>> contexts; // by data directory
    GObjectPtr<GdkPixbuf> icon;
    GRefPtr<GMainLoop, g_main_loop_unref> loop;
    // The program's name on the session bus while this is the owner's one program.
    GObjectPtr<GApplication> instance;
    std::optional<ShellError> setup_error;
    bool tearing_down = false;
    // The thread that built the application and runs its loop.
    std::thread::id loop_thread;
    // The display's event the input gate is giving to the toolkit now, if any.
    GdkEvent* delivering = nullptr;
    // Whether that event is a press the engine passes over (input_gate.cpp).
    bool delivering_superseded = false;

    AppCore() = default;
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;
    ~AppCore();

    WindowRecord* find_window(WebKitWebView* view) const;
    AppHandle handle() { return AppHandle(shared); }

    tl::expected<void, ShellError> create_window(WindowOptions options);
    tl::expected<WebKitWebContext*, ShellError> context_for(const std::filesystem::path& data_directory);

    void notify(const WindowRecord& window, WindowEventKind kind);
    void window_destroyed(WindowRecord* window);
    void run_script_in_windows(const std::string& script);
    // Hands one native event to the page of the labelled window, if it is still open.
    void emit_to_window(std::string_view label, std::string_view event, const Json& payload);
    // Opens a link that leaves the application in the desktop's browser (or the test's
    // opener); when the desktop cannot, the labelled window's page hears it
    // (kLinkNotOpenedEvent) with the address, so the owner can copy it.
    void open_outside(const std::string& window_label, const std::string& uri);
    WindowRecord* find_window_labelled(std::string_view label) const;
    // On the loop's thread: nothing when no window has the label.
    std::optional<bool> window_visible(std::string_view label) const;
    void run_setup(App& app);
    void close_all_windows();
};

// The handlers of the two schemes (schemes.cpp). Their user data is a heap-held
// std::weak_ptr<AppCore>, released with the web context.
void handle_asset_request(WebKitURISchemeRequest* request, gpointer core);
void handle_ipc_request(WebKitURISchemeRequest* request, gpointer core);

// The navigation guard's GTK side (navigation.cpp).
gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer window_record);
GtkWidget* refuse_new_webview(WebKitWebView* view, WebKitNavigationAction* action, gpointer window_record);

// The owner's presses that are not the page's (presses.cpp): the right-press menu shows
// only what fits the place pressed, the mouse's back and forward buttons do nothing, the
// middle button away from a text field leaves the focus where it is, Ctrl+Z and
// Ctrl+Shift+Z the page leaves undo and redo the text being edited. The script goes in
// before the webview is made; the handlers before the input gate's.
void prepare_window_presses(WebKitUserContentManager* content);
void handle_window_presses(WindowRecord& window);

// The download path (downloads.cpp): a download the guard handed over is saved into the
// owner's download directory when it is an app blob of the download window's page;
// every other one is cancelled. The user data is the AppCore.
void start_download(WebKitWebContext* context, WebKitDownload* download, gpointer core);

// The input gate (input_gate.cpp): every event of the display passes through it, and a
// window's input waits there, in order, while its page has not taken the keys handed to
// it. Installed by the core that owns the windows, removed with it.
void install_input_gate(AppCore& core);
void remove_input_gate(AppCore& core);
// Before the window's webview is made: the page's report of the keys it takes.
void prepare_input_order(WebKitUserContentManager* content);
// Once the webview is made, and before the window goes.
void order_window_input(WindowRecord& window, WebKitUserContentManager* content);
void release_window_input(WindowRecord& window);
// The window's life cycle (window_life.cpp): the close that asks the page first, the
// watch that loads the page again when its web process ends, and the one program of an
// owner. The script goes in before the webview is made (`asks_at_close`: the window has
// a close script); the watch once the window is made and its own key handlers are
// connected (it puts the view into the window); the release before the window goes.
void prepare_window_life(WebKitUserContentManager* content, bool asks_at_close);
void watch_window_life(WindowRecord& window);
void release_window_life(WindowRecord& window);
// Takes `application_id` on the session bus for this process, or hands over to the
// process that holds it (its windows are raised): true when handed over. Fails when no
// session bus answers.
tl::expected<bool, ShellError> claim_instance(AppCore& core, const std::string& application_id);

// The engine asked for the menu of the right press `press` (the window answers with a
// menu or none): a release of it handed to the page before the question is one the page
// will never report.
void right_press_answered(WindowRecord& window, const GdkEvent* press);

} // namespace selka::shell::detail
