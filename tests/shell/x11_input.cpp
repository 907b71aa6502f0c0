/*
 * Drives the keyboard and pointer over a connection to the X server separate from the toolkit's,
 * so the input reaches the toolkit as events from outside. Requests may wait in Xlib's buffer
 * until a flush or sync, and even then the toolkit sees them only once its main loop runs. Text is
 * checked whole, turned into key symbols and pressed key by key.
 */
#include "x11_input.hpp"

#include "shell_fixture.hpp"

#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace selka::test {

struct DisplayInput::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display != nullptr) XCloseDisplay(display);
    }
};

std::unique_ptr<DisplayInput> DisplayInput::open() {
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(nullptr);
    if (connection->display == nullptr) return nullptr;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(connection->display, &event_base, &error_base, &major, &minor)) return nullptr;
    return std::unique_ptr<DisplayInput>(new DisplayInput(std::move(connection)));
}

DisplayInput::DisplayInput(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defined here because deleting the connection needs Connection's full definition, which the
// header lacks.
DisplayInput::~DisplayInput() = default;

bool DisplayInput::focus(GtkWidget* toplevel) {
    XSetInputFocus(connection_->display, gdk_x11_window_get_xid(gtk_widget_get_window(toplevel)),
                   RevertToParent, CurrentTime);
    // The toolkit hears of the focus on its own connection, so the server must have the request
    // before the main loop waits for the news.
    sync();
    return pump_until([toplevel] { return gtk_window_is_active(GTK_WINDOW(toplevel)) != FALSE; });
}

// Only queues the event, so a sequence of calls must end in a flush or sync.
bool DisplayInput::key(unsigned long keysym, bool press) {
    KeyCode code = XKeysymToKeycode(connection_->display, keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(connection_->display, code, press ? True : False, CurrentTime);
    return true;
}

namespace {

// The highest key code the server maps to nothing, or 0.
KeyCode spare_key_code(Display* display) {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map =
        XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return 0;
    KeyCode spare = 0;
    for (int code = max_code; code >= min_code && spare == 0; --code) {
        // Each code owns per_code entries, counted from min_code: with min_code 8 and per_code 7,
        // code 10 owns entries 14 to 20.
        bool empty = true;
        for (int level = 0; level < per_code; ++level)
            if (map[(code - min_code) * per_code + level] != NoSymbol) empty = false;
        if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    return spare;
}

} // namespace

bool DisplayInput::press_symbols(const std::vector<unsigned long>& keysyms) {
    Display* display = connection_->display;
    for (unsigned long keysym : keysyms) {
        const auto symbol = static_cast<KeySym>(keysym);
        KeyCode code = XKeysymToKeycode(display, symbol);
        if (code == 0) {
            code = spare_key_code(display);
            if (code == 0) return false;
            // On both levels, so the key gives the symbol whether or not Shift is held.
            KeySym levels[2] = {symbol, symbol};
            XChangeKeyboardMapping(display, code, 2, levels, 1);
            XSync(display, False);
            // The toolkit reads the new map from the server's notice before the key.
            g_usleep(50'000);
        }
        // A symbol that is not on the key's first level is taken to need Shift: 'A' sits above
        // 'a', so Shift is held around its press.
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
        if (shifted) key(XK_Shift_L, true);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted) key(XK_Shift_L, false);
    }
    XFlush(display);
    return true;
}

bool DisplayInput::type(std::string_view text) {
    std::vector<unsigned long> keysyms;
    for (char ch : text) {
        const auto symbol = static_cast<unsigned char>(ch);
        // Codes 0x20 to 0x7e equal their key symbols. A newline or a byte of a multi-byte UTF-8
        // character refuses the whole text before any key is pressed.
        if (symbol < 0x20 || symbol > 0x7e) return false;
        keysyms.push_back(symbol);
    }
    return press_symbols(keysyms);
}

void DisplayInput::move_to(int x, int y) {
    XTestFakeMotionEvent(connection_->display, DefaultScreen(connection_->display), x, y, CurrentTime);
    XFlush(connection_->display);
}

void DisplayInput::button(unsigned int number, bool press) {
    XTestFakeButtonEvent(connection_->display, number, press ? True : False, CurrentTime);
    XFlush(connection_->display);
}

void DisplayInput::close_window(GtkWidget* toplevel) {
    Display* display = connection_->display;
    const Window window = gdk_x11_window_get_xid(gtk_widget_get_window(toplevel));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // With format 32 Xlib reads the data as longs: the protocol's atom first, then the time.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

void DisplayInput::sync() {
    XSync(connection_->display, False);
}

} // namespace selka::test
