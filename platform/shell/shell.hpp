#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/shell/invoke.hpp"

// The webview shell: one GTK window per application window, each holding one WebKit
// webview that shows pages of the application's own scheme, a command bridge on a
// second scheme, native events pushed to the pages, a guard that keeps every frame on
// the application's origin, and a per-type state registry. GTK and WebKit stay inside
// the shell's sources; this header is all an application sees.
namespace selka::shell {

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
};

struct LogicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowOptions {
    std::string label;
    std::string page; // a path below the app origin, without its leading "/"
    std::string title;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    bool centered = true;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    Rgba background{255, 255, 255, 255}; // painted until the page paints
    // Where the webview keeps its storage (local storage, caches), below a folder of its
    // own; created owner-only when missing. Empty: nothing is kept on disk.
    std::filesystem::path data_directory;
    // Run at the start of every top-level document of the window, after the script API
    // and before any page script; never in child frames.
    std::vector<std::string> top_frame_scripts;
    // Asked of the page when the owner closes the window (the window manager's close):
    // the script runs in the page, after every key the page was handed, and its answer,
    // a string, goes to `on_close_answer` on the loop's thread before the window goes.
    // The window goes once the page answered, or after kCloseAnswerWait without an
    // answer (no answer is then handed on). Empty: the window goes at once.
    std::string close_script;
    std::function<void(const std::string& answer)> on_close_answer;
};

// How long a closing window waits for its page's answer to the close script.
inline constexpr std::chrono::milliseconds kCloseAnswerWait{4000};

// One answer of the app scheme.
struct ServedAsset {
    std::string bytes;
    std::string media_type;
    std::optional<std::string> content_security_policy;
};

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba; // 8-bit RGBA, rows top to bottom
};

struct ShellConfig {
    std::string program_name;     // the program's class for the desktop
    std::string application_name; // the name the desktop shows
    std::string app_scheme;       // pages are served from "<app_scheme>://localhost/"
    std::string ipc_scheme;       // commands are posted to "<ipc_scheme>://localhost/<name>"
    // The asset of a path ("/index.html"), or nothing; called on the main thread.
    std::function<std::optional<ServedAsset>(std::string_view path)> serve_asset;
    // Injected first into every top-level document: publishes the page's API.
    std::string script_api;
    WindowIcon icon;
    // Receives the links the owner opens outside the application; empty: the desktop's
    // default browser.
    std::function<void(const std::string& uri)> open_in_browser;
    // Tests only: told of every right-press menu as the window decides it, with the
    // engine's stock actions as it built the menu and the names of the items shown
    // (window_menu.hpp); an empty list of names: no menu was shown.
    std::function<void(const std::vector<int>& engine_actions, const std::vector<std::string>& shown)>
        window_menu_seen;
    // The label of the window whose page may save files it made (an anchor download of
    // one of its own blob addresses) into the owner's download directory, under a safe
    // file name, owner-only, never replacing a file; the page then hears the native event
    // "download-saved" {name}. Empty: every download is cancelled, as are all downloads of
    // other windows and of other addresses.
    std::string download_window;
    // How long a visibility question asked off the loop's thread waits for the loop's
    // answer (see AppHandle::query_window_visible). The program keeps kWindowQueryWait;
    // a test's window, whose loop turns between the test's own steps on a loaded
    // machine, may give it longer.
    std::chrono::milliseconds window_query_wait = kWindowQueryWait;
};

enum class WindowEventKind {
    CloseRequested, // the owner asked to close the window; it closes
    Destroyed,      // the window is gone
    Focused,
    Unfocused,
};

struct WindowEvent {
    WindowEventKind kind;
};

class App;

namespace detail {
struct AppCore;
}

using WindowEventListener = std::function<void(const WindowRef& window, const WindowEvent& event)>;
using SetupHandler = std::function<tl::expected<void, std::string>(App& app)>;
// Takes a call on the main loop's thread. True: the handler took the call and answers
// it through its responder (now or later, from any thread). False: the name is unknown
// and the shell rejects the call with "Command <name> not found".
using CommandHandler = std::function<bool(Invoke& call)>;

struct ShellError {
    std::string message;
};

// Before the setup error's own text in the fatal stop of a failed setup.
inline constexpr std::string_view kSetupFailedPrefix =
    "Failed to setup app: error encountered during setup hook: ";

class Builder {
public:
    Builder& add_window_event_listener(WindowEventListener listener);
    Builder& setup(SetupHandler handler);
    Builder& invoke_handler(CommandHandler handler);

    // Initialises GTK on the calling thread, which becomes the event loop's thread, and
    // makes the application. Fails when no display can be opened.
    tl::expected<App, ShellError> build(ShellConfig config);

private:
    std::vector<WindowEventListener> listeners_;
    SetupHandler setup_;
    CommandHandler invoke_;
};

// The application: windows, the event loop and the state registry. Every member is for
// the event loop's thread only; AppHandle is the handle for other threads.
class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    AppHandle handle() const;

    // Opens a window and starts loading its page. Fails for a label already in use and
    // for a data directory that cannot be created.
    tl::expected<void, ShellError> create_window(WindowOptions options);

    // Makes this process the owner's one program under `application_id` (a name on the
    // session bus, held until the process ends), or hands over to the process that holds
    // the name, whose windows are then shown and raised: true when handed over. Fails
    // when no session bus answers.
    tl::expected<bool, ShellError> hand_over_to_running(const std::string& application_id);

    // Ends the event loop with exit code 0 (every window closes).
    void quit();

    // Runs the event loop. The setup handler runs once, first, before any command can
    // arrive. The loop ends with exit code 0 when the last window has closed. A setup
    // error closes every window and ends the loop with the fatal text
    // kSetupFailedPrefix + the error.
    tl::expected<int, ShellError> run();

private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::AppCore> core);

    std::shared_ptr<detail::AppCore> core_;
};

} // namespace selka::shell
