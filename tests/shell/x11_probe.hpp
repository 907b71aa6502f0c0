#pragma once

// The X11 display as the owner's desktop sees it, for tests that run the built program
// as a separate process: find its window by title, ask it to close as a window manager
// does, and take a picture of the screen.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace selka::test {

struct X11Window {
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The mapped top-level window whose title (_NET_WM_NAME) is `title`, on $DISPLAY.
std::optional<X11Window> find_x11_window(std::string_view title);

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
bool request_close(const X11Window& window);

// Writes the whole screen of $DISPLAY as a PNG.
bool save_screenshot(const std::filesystem::path& png);

} // namespace selka::test
