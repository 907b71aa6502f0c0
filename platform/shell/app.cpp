#include <glib/gstdio.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/shell/app_core.hpp"
#include "platform/shell/main_loop.hpp"
#include "platform/shell/script_api_events.hpp"
#include "platform/shell/webview_settings.hpp"

namespace selka::shell {
namespace detail {
namespace {

constexpr std::string_view kLocalHost = "://localhost";
// The webview's own stores sit in a folder of their own inside the data directory, so
// that they never mix with the application's files there.
constexpr std::string_view kWebviewStoreFolder = "webkitgtk";
constexpr int kPrivateDirectoryMode = 0700;

using WeakCore = std::weak_ptr<AppCore>;

void release_weak_core(gpointer data) {
    std::unique_ptr<WeakCore> owned(static_cast<WeakCore*>(data));
}

gpointer new_weak_core(AppCore& core) {
    return std::make_unique<WeakCore>(core.weak_from_this()).release();
}

tl::expected<void, ShellError> create_private_directory(const std::filesystem::path& directory) {
    if (g_mkdir_with_parents(directory.c_str(), kPrivateDirectoryMode) == 0) return {};
    return tl::make_unexpected(ShellError{fmt::format("cannot create the webview data directory {}: {}",
                                                      directory.string(), os_error_text(errno))});
}

GdkRGBA to_gdk(const Rgba& colour) {
    return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

GObjectPtr<GdkPixbuf> make_icon(const WindowIcon& icon) {
    std::size_t row_bytes = std::size_t{icon.width} * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != row_bytes * icon.height) return {};
    GRefPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(row_bytes)));
}

// Paints the window itself in the background colour, so that nothing white shows
// around or before the webview.
void paint_window_background(GtkWidget* window, const Rgba& colour) {
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", colour.r, colour.g,
                                  colour.b, colour.a / 255.0);
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
    GRefPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

// The focus the page moves with Tab and Shift+Tab goes round within the page. Past the
// page's last stop the engine would hand the focus to the window, which has nothing else
// to give it to and gives it back on the next Tab, with nothing on the page focused in
// between: a stop that shows nowhere. So a Tab on the last stop goes to the first, and a
// Shift+Tab on the first to the last, unless a script of the page moved the focus itself.
// A stop is what the page shows and can take: enabled, not inert, drawn, out of every
// closed fold but its summary, the positive tab indices first.
constexpr std::string_view kFocusRoundScript = R"js((() => {
  const selector = 'a[href], area[href], button, input:not([type="hidden"]), select, textarea, summary, iframe, [contenteditable=""], [contenteditable="true"], [tabindex]';
  const folded = (node) => {
    const fold = node.closest('details:not([open])');
    return fold !== null && !(node.localName === 'summary' && node.parentElement === fold);
  };
  const stop = (node) => node.tabIndex >= 0 && !node.disabled && !node.closest('[inert]') && !folded(node) &&
    node.getClientRects().length > 0 && getComputedStyle(node).visibility === 'visible';
  const stops = () => {
    const shown = Array.from(document.querySelectorAll(selector)).filter(stop);
    return shown.filter((node) => node.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex)
      .concat(shown.filter((node) => node.tabIndex === 0));
  };
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey || !event.isTrusted) return;
    const order = stops();
    if (order.length === 0) return;
    const [from, to] = event.shiftKey ? [order[0], order[order.length - 1]] : [order[order.length - 1], order[0]];
    if (document.activeElement !== from) return;
    event.preventDefault();
    to.focus();
  });
})();)js";

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->core->notify(*window, WindowEventKind::Focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->core->notify(*window, WindowEventKind::Unfocused);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->core->window_destroyed(window);
}

// One answer of the loop's thread to a waiting thread. The task that carries it gives
// "no answer" if it is dropped unrun, so a waiter learns at once when the loop is gone.
class LoopAnswer {
public:
    void give(std::optional<bool> value) {
        {
            std::lock_guard lock(mutex_);
            if (given_) return;
            given_ = true;
            value_ = value;
        }
        ready_.notify_all();
    }

    std::optional<bool> wait_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return given_; })) return std::nullopt;
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool given_ = false;
    std::optional<bool> value_;
};

class AnswerOnce {
public:
    explicit AnswerOnce(std::shared_ptr<LoopAnswer> answer) : answer_(std::move(answer)) {}
    AnswerOnce(AnswerOnce&&) noexcept = default;
    AnswerOnce& operator=(AnswerOnce&&) noexcept = default;
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    ~AnswerOnce() {
        if (answer_) answer_->give(std::nullopt);
    }
    void give(std::optional<bool> value) { std::exchange(answer_, nullptr)->give(value); }

private:
    std::shared_ptr<LoopAnswer> answer_;
};

} // namespace

AppCore::~AppCore() {
    if (instance) g_signal_handlers_disconnect_by_data(instance.get(), this);
    remove_input_gate(*this);
    close_all_windows();
    contexts.clear();
    loop.reset(); // after the windows and contexts that run on it
}

WindowRecord* AppCore::find_window(WebKitWebView* view) const {
    for (const auto& window : windows)
        if (window->view == view) return window.get();
    return nullptr;
}

tl::expected<WebKitWebContext*, ShellError>
AppCore::context_for(const std::filesystem::path& data_directory) {
    std::string key = data_directory.string();
    if (auto found = contexts.find(key); found != contexts.end()) return found->second.get();

    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (data_directory.empty()) {
        manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    } else {
        if (auto made = create_private_directory(data_directory); !made)
            return tl::make_unexpected(made.error());
        std::filesystem::path stores = data_directory / kWebviewStoreFolder;
        if (auto made = create_private_directory(stores); !made) return tl::make_unexpected(made.error());
        manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", stores.c_str(), "base-cache-directory", stores.c_str(), nullptr));
    }
    auto context =
        GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    // The one context per data directory is also the whole process model: a network
    // process for the context and a web process for each window's page (the engine no
    // longer offers a shared one).
    configure_web_context(context.get());
    webkit_web_context_register_uri_scheme(context.get(), config.app_scheme.c_str(), handle_asset_request,
                                           new_weak_core(*this), release_weak_core);
    webkit_web_context_register_uri_scheme(context.get(), config.ipc_scheme.c_str(), handle_ipc_request,
                                           new_weak_core(*this), release_weak_core);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, config.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, config.ipc_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.ipc_scheme.c_str());
    // The contexts go before the core (its destructor clears them), so the core outlives
    // every signal of theirs.
    g_signal_connect(context.get(), "download-started", G_CALLBACK(start_download), this);

    WebKitWebContext* raw = context.get();
    contexts.emplace(std::move(key), std::move(context));
    return raw;
}

tl::expected<void, ShellError> AppCore::create_window(WindowOptions options) {
    if (options.label.empty()) return tl::make_unexpected(ShellError{"a window needs a label"});
    for (const auto& window : windows)
        if (window->label == options.label)
            return tl::make_unexpected(
                ShellError{fmt::format("a window labelled {} already exists", options.label)});
    auto context = context_for(options.data_directory);
    if (!context) return tl::make_unexpected(context.error());

    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    prepare_input_order(content.get());
    prepare_window_presses(content.get());
    add_top_frame_script(content.get(), config.script_api);
    add_top_frame_script(content.get(), std::string(kFocusRoundScript));
    prepare_window_life(content.get(), !options.close_script.empty());
    for (const auto& script : options.top_frame_scripts)
        add_top_frame_script(content.get(), script);
    auto settings = webview_settings();

    auto record = std::make_unique<WindowRecord>();
    record->core = this;
    record->label = options.label;
    record->close_script = std::move(options.close_script);
    record->on_close_answer = std::move(options.on_close_answer);
    record->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager",
                                     content.get(), "settings", settings.get(), nullptr));
    GdkRGBA background = to_gdk(options.background);
    webkit_web_view_set_background_color(record->view, &background);
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(decide_policy), record.get());
    g_signal_connect(record->view, "create", G_CALLBACK(refuse_new_webview), record.get());
    handle_window_presses(*record);
    order_window_input(*record, content.get());

    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(record->window);
    // Tests and tools find a window by its label.
    gtk_widget_set_name(record->window, options.label.c_str());
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(options.size.width),
                                static_cast<int>(options.size.height));
    if (options.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(options.min_size->width);
        geometry.min_height = static_cast<int>(options.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, options.resizable);
    gtk_window_set_decorated(window, options.decorations);
    if (icon) gtk_window_set_icon(window, icon.get());
    paint_window_background(record->window, options.background);
    record->page_uri = origins.app + "/" + options.page;
    // After the window's own key handlers: a key one of them keeps never reaches the
    // engine.
    watch_window_life(*record);
    g_signal_connect(record->window, "focus-in-event", G_CALLBACK(on_focus_in), record.get());
    g_signal_connect(record->window, "focus-out-event", G_CALLBACK(on_focus_out), record.get());
    g_signal_connect(record->window, "destroy", G_CALLBACK(on_destroy), record.get());

    WindowRecord* opened = record.get();
    windows.push_back(std::move(record));
    webkit_web_view_load_uri(opened->view, opened->page_uri.c_str());
    if (options.visible) {
        gtk_widget_show_all(opened->window);
        if (options.focus) gtk_window_present(window);
    }
    return {};
}

void AppCore::notify(const WindowRecord& window, WindowEventKind kind) {
    if (tearing_down) return;
    WindowRef ref(window.label, handle());
    WindowEvent event{kind};
    for (const auto& listener : listeners) {
        try {
            listener(ref, event);
        } catch (...) {
            // A listener that fails must not keep the event from the others or stop
            // the loop.
        }
    }
}

void AppCore::window_destroyed(WindowRecord* window) {
    notify(*window, WindowEventKind::Destroyed);
    g_signal_handlers_disconnect_by_data(window->window, window);
    g_signal_handlers_disconnect_by_data(window->view, window);
    release_window_input(*window);
    release_window_life(*window);
    std::erase_if(windows, [window](const auto& record) { return record.get() == window; });
    if (windows.empty() && loop && g_main_loop_is_running(loop.get()) && !tearing_down)
        g_main_loop_quit(loop.get());
}

void AppCore::close_all_windows() {
    bool was_tearing_down = std::exchange(tearing_down, true);
    while (!windows.empty())
        gtk_widget_destroy(windows.back()->window);
    tearing_down = was_tearing_down;
}

void AppCore::run_script_in_windows(const std::string& script) {
    for (const auto& window : windows)
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppCore::emit_to_window(std::string_view label, std::string_view event, const Json& payload) {
    WindowRecord* window = find_window_labelled(label);
    if (window == nullptr) return;
    std::string script = native_event_script(event, payload);
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

WindowRecord* AppCore::find_window_labelled(std::string_view label) const {
    for (const auto& window : windows)
        if (window->label == label) return window.get();
    return nullptr;
}

std::optional<bool> AppCore::window_visible(std::string_view label) const {
    WindowRecord* window = find_window_labelled(label);
    if (window == nullptr) return std::nullopt;
    // An iconified window is still shown: only hiding takes it off the desktop.
    return gtk_widget_get_visible(window->window) != FALSE;
}

void AppCore::run_setup(App& app) {
    tl::expected<void, std::string> outcome;
    try {
        outcome = setup ? setup(app) : tl::expected<void, std::string>{};
    } catch (const std::exception& error) {
        outcome = tl::make_unexpected(std::string(error.what()));
    } catch (...) {
        outcome = tl::make_unexpected(std::string("the setup handler failed"));
    }
    if (outcome) return;
    setup_error = ShellError{std::string(kSetupFailedPrefix) + outcome.error()};
    tearing_down = true;
    close_all_windows();
    g_main_loop_quit(loop.get());
}

} // namespace detail

Builder& Builder::add_window_event_listener(WindowEventListener listener) {
    listeners_.push_back(std::move(listener));
    return *this;
}

Builder& Builder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

tl::expected<App, ShellError> Builder::build(ShellConfig config) {
    if (!config.program_name.empty() && g_get_prgname() == nullptr)
        g_set_prgname(config.program_name.c_str());
    if (!config.application_name.empty() && g_get_application_name() == nullptr)
        g_set_application_name(config.application_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        return tl::make_unexpected(
            ShellError{fmt::format("cannot open display: {}", display != nullptr ? display : "")});
    }
    if (config.app_scheme.empty() || config.ipc_scheme.empty() || config.app_scheme == config.ipc_scheme)
        return tl::make_unexpected(ShellError{"the shell needs two distinct schemes"});

    auto core = std::make_shared<detail::AppCore>();
    core->origins = IpcOrigins{config.app_scheme + std::string(detail::kLocalHost),
                               config.ipc_scheme + std::string(detail::kLocalHost)};
    core->icon = detail::make_icon(config.icon);
    core->config = std::move(config);
    core->listeners = std::move(listeners_);
    core->setup = std::move(setup_);
    core->invoke = std::move(invoke_);
    core->loop.reset(g_main_loop_new(nullptr, FALSE));
    core->loop_thread = std::this_thread::get_id();
    detail::install_input_gate(*core);
    core->shared = std::make_shared<detail::AppShared>();
    core->shared->deliver_script = [weak = std::weak_ptr<detail::AppCore>(core)](std::string script) {
        post_to_main_loop([weak, script = std::move(script)] {
            if (auto alive = weak.lock()) alive->run_script_in_windows(script);
        });
    };
    core->shared->run_script_in_window = [weak = std::weak_ptr<detail::AppCore>(core)](std::string label,
                                                                                       std::string script) {
        if (weak.expired()) return false;
        post_to_main_loop([weak, label = std::move(label), script = std::move(script)] {
            auto alive = weak.lock();
            if (!alive) return;
            if (detail::WindowRecord* window = alive->find_window_labelled(label))
                webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                                    static_cast<gssize>(script.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
        });
        return true;
    };
    core->shared->present_window = [weak = std::weak_ptr<detail::AppCore>(core)](std::string label) {
        if (weak.expired()) return false;
        post_to_main_loop([weak, label = std::move(label)] {
            auto alive = weak.lock();
            if (!alive) return;
            if (detail::WindowRecord* window = alive->find_window_labelled(label))
                gtk_window_present(GTK_WINDOW(window->window));
        });
        return true;
    };
    core->shared->query_window_visible = [weak = std::weak_ptr<detail::AppCore>(core),
                                          loop_thread = core->loop_thread,
                                          wait = core->config.window_query_wait](std::string label) {
        if (std::this_thread::get_id() == loop_thread) {
            // Asked on the loop's own thread: a posted question would wait behind its asker.
            auto alive = weak.lock();
            return alive ? alive->window_visible(label) : std::nullopt;
        }
        if (weak.expired()) return std::optional<bool>{};
        auto answer = std::make_shared<detail::LoopAnswer>();
        post_to_main_loop([weak, label = std::move(label), once = detail::AnswerOnce(answer)]() mutable {
            auto alive = weak.lock();
            once.give(alive ? alive->window_visible(label) : std::nullopt);
        });
        return answer->wait_for(wait);
    };
    return App(std::move(core));
}

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const {
    return core_->handle();
}

tl::expected<void, ShellError> App::create_window(WindowOptions options) {
    return core_->create_window(std::move(options));
}

tl::expected<bool, ShellError> App::hand_over_to_running(const std::string& application_id) {
    return detail::claim_instance(*core_, application_id);
}

void App::quit() {
    core_->close_all_windows();
    g_main_loop_quit(core_->loop.get());
}

tl::expected<int, ShellError> App::run() {
    // The setup handler is the first thing the loop runs once it turns.
    post_to_main_loop([this, weak = std::weak_ptr<detail::AppCore>(core_)] {
        if (auto alive = weak.lock()) alive->run_setup(*this);
    });
    g_main_loop_run(core_->loop.get());
    if (core_->setup_error) return tl::make_unexpected(*core_->setup_error);
    return 0;
}

} // namespace selka::shell
