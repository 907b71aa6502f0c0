#pragma once

// The X11 display as the owner's desktop sees it, for tests that run the built program
// as a separate process: find its window by title, ask it to close as a window manager
// does, and take a picture of the screen.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Takes the window off the screen (unmaps it), as hiding or minimizing it does.
bool withdraw_window(const X11Window& window);

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
bool request_close(const X11Window& window);

// Writes the whole screen of $DISPLAY as a PNG.
bool save_screenshot(const std::filesystem::path& png);

// A rectangle of the screen as it is shown, for sampling pixels: 0x00RRGGBB per pixel,
// rows top to bottom.
struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::array<int, 3> rgb_at(int x, int y) const;
    bool save_png(const std::filesystem::path& png) const;
};

// The part of the screen of $DISPLAY at (x, y) of that size (clipped to the screen);
// nothing when the display cannot be read.
std::optional<ScreenImage> capture_screen(int x, int y, int width, int height);

} // namespace selka::test
