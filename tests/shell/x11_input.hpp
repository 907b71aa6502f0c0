#pragma once

// The owner's keyboard and pointer as the display server makes them (the XTest
// extension): every event goes through the server, carries the server's time, and reaches
// the program the way a person's keys and presses do, through the toolkit's event queue.

#include <gtk/gtk.h>

#include <memory>
#include <string_view>
#include <vector>

namespace selka::test {

class DisplayInput {
public:
    // On $DISPLAY; null when it cannot be opened or has no XTest.
    static std::unique_ptr<DisplayInput> open();
    ~DisplayInput();
    DisplayInput(const DisplayInput&) = delete;
    DisplayInput& operator=(const DisplayInput&) = delete;

    // Gives the keyboard focus to the toolkit's top-level window and runs the main loop
    // until the toolkit knows it is active; false when it never became so.
    bool focus(GtkWidget* toplevel);
    // Presses and releases a key for each character (printable ASCII), with Shift where
    // the character needs it.
    bool type(std::string_view text);
    // A key by its key symbol (XK_Escape, XK_Shift_L …), pressed or released.
    bool key(unsigned long keysym, bool press);
    // A key pressed and released for each key symbol, as a keyboard whose layout has it
    // makes it: a symbol the server's layout lacks ("é", "ü", a dead accent) is given a
    // spare key code first, as an owner's layout would have it.
    bool press_symbols(const std::vector<unsigned long>& keysyms);
    // The pointer to (x, y) of the screen.
    void move_to(int x, int y);
    // A pointer button (1 left, 3 right) pressed or released where the pointer is.
    void button(unsigned int number, bool press);
    // The window manager's close of the toolkit's top-level window: the protocol message
    // WM_DELETE_WINDOW sent to it through the server, as a window manager sends it when
    // the owner presses the title bar's close.
    void close_window(GtkWidget* toplevel);
    // Sends what was asked to the server and waits until it has taken it.
    void sync();

private:
    struct Connection;
    explicit DisplayInput(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

} // namespace selka::test
