#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/shell/app_core.hpp"
#include "platform/shell/input_order.hpp"

// The window's side of the input order (input_order.hpp): every event of the display
// passes through one handler before the toolkit sees it, which holds a window's input
// while its page has not yet taken the keys handed to it, and delivers what waits, in
// order, as the page reports the keys it takes.
namespace selka::shell::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The page's report runs in a script world of its own: the page's scripts cannot see the
// channel, so only the engine's own key events count.
constexpr const char* kInputWorld = "selka-input-order";
constexpr const char* kKeysTakenChannel = "selkaKeysTaken";
constexpr const char* kKeysTakenSignal = "script-message-received::selkaKeysTaken";
constexpr const char* kPressesTakenChannel = "selkaPressesTaken";
constexpr const char* kPressesTakenSignal = "script-message-received::selkaPressesTaken";

// Registered at the start of every document, frames included (a key goes to the focused
// frame's document, a press to the frame under the pointer), before any script of the
// page: the window's own listeners are the first of the capture phase, so no listener of
// the page can keep an event from them. A button press or release is a pointer event
// (its mouse event is left out when the page cancels the pointer event): a pointer down
// or up, or, for a button pressed or released while another is held, a pointer move that
// names the button.
constexpr std::string_view kTakenScript = R"js((() => {
  const handlers = window.webkit.messageHandlers;
  const keys = handlers.selkaKeysTaken;
  const presses = handlers.selkaPressesTaken;
  const key = (event) => { if (event.isTrusted) keys.postMessage(1); };
  const press = (event) => { if (event.isTrusted) presses.postMessage(1); };
  window.addEventListener('keydown', key, true);
  window.addEventListener('keyup', key, true);
  window.addEventListener('pointerdown', press, true);
  window.addEventListener('pointerup', press, true);
  window.addEventListener('pointermove', (event) => { if (event.button !== -1) press(event); }, true);
})();)js";

struct GdkEventFree {
    void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

// An event waiting in the window: an owned copy, and whether it is a press the toolkit
// followed with a double or triple press of its own.
struct HeldEvent {
    std::unique_ptr<GdkEvent, GdkEventFree> event;
    bool superseded = false;
};

// The toolkit puts a double (or triple) press right after the press that made it, and
// the engine then takes only the double press: it passes over a press whose next event
// in the toolkit's queue is one. A press that waited here is delivered with that next
// event still waiting here, where the engine cannot see it, so whether it was followed
// so is noted as it arrives.
bool superseded_press(const GdkEvent* event) {
    if (event->type != GDK_BUTTON_PRESS) return false;
    std::unique_ptr<GdkEvent, GdkEventFree> next(gdk_event_peek());
    return next && (next->type == GDK_2BUTTON_PRESS || next->type == GDK_3BUTTON_PRESS);
}

InputKind input_kind(const GdkEvent* event) {
    switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
        return InputKind::Key;
    case GDK_MOTION_NOTIFY:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
    case GDK_PROXIMITY_IN:
    case GDK_PROXIMITY_OUT:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
        return InputKind::Pointer;
    default:
        return InputKind::Other;
    }
}

} // namespace

struct WindowInput {
    InputOrder<HeldEvent> order;
    guint stall_timer = 0;
    bool draining = false;
    // The release of the last right press reached the page's view, counted as handed.
    bool right_release_handed = false;

    WindowInput() = default;
    WindowInput(const WindowInput&) = delete;
    WindowInput& operator=(const WindowInput&) = delete;
    ~WindowInput() {
        if (stall_timer != 0) g_source_remove(stall_timer);
    }
};

namespace {

WindowRecord* window_of_event(const AppCore& core, const GdkEvent* event) {
    if (event->any.window == nullptr) return nullptr;
    GdkWindow* top = gdk_window_get_toplevel(event->any.window);
    gpointer widget = nullptr;
    gdk_window_get_user_data(top, &widget);
    if (widget == nullptr) return nullptr;
    for (const auto& window : core.windows)
        if (window->window == widget) return window.get();
    return nullptr;
}

bool still_open(const AppCore& core, const WindowRecord* window) {
    return std::any_of(core.windows.begin(), core.windows.end(),
                       [window](const auto& record) { return record.get() == window; });
}

// Gives an event to the toolkit as the display's own: a key that reaches a webview now
// counts as handed to its page. (The engine gives a key its page left unhandled back to
// the toolkit by itself; that second pass is not a key handed to the page.)
void deliver(AppCore& core, GdkEvent* event, bool superseded) {
    GdkEvent* outer = std::exchange(core.delivering, event);
    bool outer_superseded = std::exchange(core.delivering_superseded, superseded);
    gtk_main_do_event(event);
    core.delivering = outer;
    core.delivering_superseded = outer_superseded;
}

void arm_stall_timer(WindowRecord& window);

// Delivers what may go now, in order, then waits again for the page if something is
// left.
void drain(WindowRecord& window) {
    WindowInput& input = *window.input;
    if (input.draining) return; // a delivery's own nested loop: the outer drain goes on
    input.draining = true;
    AppCore& core = *window.core;
    while (auto held = input.order.next(Clock::now())) {
        deliver(core, held->event.get(), held->superseded);
        // What the event did may have closed the window.
        if (!still_open(core, &window)) return;
    }
    input.draining = false;
    arm_stall_timer(window);
}

gboolean on_stall(gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->input->stall_timer = 0;
    drain(*window);
    return G_SOURCE_REMOVE;
}

void arm_stall_timer(WindowRecord& window) {
    WindowInput& input = *window.input;
    if (input.stall_timer != 0) {
        g_source_remove(input.stall_timer);
        input.stall_timer = 0;
    }
    auto deadline = input.order.deadline();
    if (!deadline) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    input.stall_timer =
        g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0) + 1), on_stall, &window);
}

void on_display_event(GdkEvent* event, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    WindowRecord* window = window_of_event(core, event);
    const bool superseded = superseded_press(event);
    if (window == nullptr || !window->input) {
        deliver(core, event, superseded);
        return;
    }
    const InputKind kind = input_kind(event);
    if (!window->input->order.must_hold(kind, Clock::now())) {
        deliver(core, event, superseded);
        return;
    }
    window->input->order.hold(kind,
                              {std::unique_ptr<GdkEvent, GdkEventFree>(gdk_event_copy(event)), superseded});
    arm_stall_timer(*window);
}

gboolean on_key_event(GtkWidget*, GdkEventKey* key, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    if (reinterpret_cast<GdkEvent*>(key) == window->core->delivering)
        window->input->order.key_handed(Clock::now());
    return FALSE; // the engine takes the key as it would anyway
}

// A press or release of a button. A double or triple press stands for the press it
// followed, which the engine passes over, and is counted in its place.
gboolean on_button_event(GtkWidget*, GdkEventButton* button, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    if (reinterpret_cast<GdkEvent*>(button) != window->core->delivering) return FALSE;
    // The engine passes over such a press by itself when it can see what follows; when
    // it waited here, it is passed over here as the engine would.
    if (window->core->delivering_superseded) return TRUE;
    window->input->order.press_handed(Clock::now());
    if (button->button == GDK_BUTTON_SECONDARY)
        window->input->right_release_handed = button->type == GDK_BUTTON_RELEASE;
    return FALSE;
}

} // namespace

// The engine asks the window for the menu of a right press once the page has taken the
// press, and a release of the button that reaches the engine before that question is
// answered never reaches the page: the engine is still opening its menu (or learning
// that there is none). A person's quick right press ends that way, so the page never
// reports the release, and every key and press after it waited for the page's whole
// stall bound (about 5 s, the menu or none). So when the question comes after the
// release was handed, the release counts as taken: the page has all it will ever get of
// that press. A release that comes after the question reaches the page and is reported
// as any other; one the open menu takes never reached the page's view.
void right_press_answered(WindowRecord& window, const GdkEvent* press) {
    if (!window.input || press == nullptr || press->type != GDK_BUTTON_PRESS) return;
    if (!std::exchange(window.input->right_release_handed, false)) return;
    window.input->order.presses_taken(1, Clock::now());
    drain(window);
}

namespace {

void on_keys_taken(WebKitUserContentManager*, gpointer /*message*/, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->input->order.keys_taken(1, Clock::now());
    drain(*window);
}

void on_presses_taken(WebKitUserContentManager*, gpointer /*message*/, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->input->order.presses_taken(1, Clock::now());
    drain(*window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    if (load_event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<WindowRecord*>(data);
    window->input->order.reset();
    drain(*window);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    window->input->order.reset();
    drain(*window);
}

} // namespace

WindowRecord::WindowRecord() = default;
WindowRecord::~WindowRecord() = default;

namespace {
// The core whose gate the display's events pass through: the toolkit has one handler.
AppCore* gate_owner = nullptr;
} // namespace

void install_input_gate(AppCore& core) {
    gate_owner = &core;
    gdk_event_handler_set(on_display_event, &core, nullptr);
}

void remove_input_gate(AppCore& core) {
    if (gate_owner != &core) return;
    gate_owner = nullptr;
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
}

void prepare_input_order(WebKitUserContentManager* content) {
    GRefPtr<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
        kTakenScript.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kInputWorld, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    webkit_user_content_manager_register_script_message_handler_in_world(content, kKeysTakenChannel,
                                                                         kInputWorld);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kPressesTakenChannel,
                                                                         kInputWorld);
}

void order_window_input(WindowRecord& window, WebKitUserContentManager* content) {
    window.input = std::make_unique<WindowInput>();
    g_signal_connect(content, kKeysTakenSignal, G_CALLBACK(on_keys_taken), &window);
    g_signal_connect(content, kPressesTakenSignal, G_CALLBACK(on_presses_taken), &window);
    g_signal_connect(window.view, "key-press-event", G_CALLBACK(on_key_event), &window);
    g_signal_connect(window.view, "key-release-event", G_CALLBACK(on_key_event), &window);
    g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_event), &window);
    g_signal_connect(window.view, "button-release-event", G_CALLBACK(on_button_event), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
}

void release_window_input(WindowRecord& window) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.view), &window);
    window.input.reset();
}

} // namespace selka::shell::detail
