/*
 * Looks at the X display from outside the toolkit: finds a window by its title, unmaps it or asks
 * it to close, and reads the screen's pixels. The calls that reach the server each open a
 * connection of their own and close it on return, so they need no setup and no order beyond having
 * found the window. A captured image is a plain copy that can be read or saved without the server.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace selka::test {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The program creates and destroys short-lived windows of its own while the probe walks
// the tree; a window gone between listing and asking is simply skipped, so Xlib's
// default handler (which ends the process) must not see that error.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// Xlib has one error handler for the whole process, so while this stands, errors on the toolkit's
// connection are swallowed too. The former handler comes back at the end of the scope.
struct IgnoreXErrors {
    IgnoreXErrors() : previous(XSetErrorHandler(ignore_x_errors)) {}
    ~IgnoreXErrors() { XSetErrorHandler(previous); }
    IgnoreXErrors(const IgnoreXErrors&) = delete;
    IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;
    int (*previous)(Display*, XErrorEvent*);
};

std::string window_title(Display* display, Window window) {
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so at most 4096 bytes of the title are read. A property that
    // is absent or of another type gives an empty title.
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &items, &remaining,
                           &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return title;
}

} // namespace

std::optional<X11Window> find_x11_window(std::string_view title) {
    // Declared before the connection so that it is destroyed after it: closing the display can
    // still deliver late errors, which must meet the ignoring handler.
    IgnoreXErrors ignore;
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    Window root = DefaultRootWindow(display.get());
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<X11Window> found;
    if (XQueryTree(display.get(), root, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    // Only the root's direct children are looked at, lowest in the stacking order first, and the
    // first match wins. Their x and y are relative to the root, hence to the screen.
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display.get(), children[i], &attributes) == 0) continue;
        if (attributes.map_state != IsViewable || window_title(display.get(), children[i]) != title) continue;
        found = X11Window{children[i], attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children != nullptr) XFree(children);
    return found;
}

bool withdraw_window(const X11Window& window) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return false;
    XUnmapWindow(display.get(), window.id);
    // Waits until the server has handled the unmapping; the window itself is not destroyed.
    XSync(display.get(), False);
    return true;
}

// Only asks: true means the event could be sent, not that the window closed, which its program
// decides.
bool request_close(const X11Window& window) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display.get(), window.id, False, NoEventMask, &event) != 0;
    XFlush(display.get());
    return sent;
}

bool save_screenshot(const std::filesystem::path& png) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return false;
    Window root = DefaultRootWindow(display.get());
    XWindowAttributes attributes{};
    XGetWindowAttributes(display.get(), root, &attributes);
    XImage* image = XGetImage(display.get(), root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool written = false;
    // Cairo's RGB24 takes 32-bit pixels and ignores the top byte, so the image is used in place.
    // With another pixel size no file is written and the result is false.
    if (image->bits_per_pixel == 32) {
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(image->data), CAIRO_FORMAT_RGB24, image->width, image->height,
            image->bytes_per_line);
        written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
        // The surface borrows the image's memory, so it goes before the image does.
        cairo_surface_destroy(surface);
    }
    XDestroyImage(image);
    return written;
}

std::array<int, 3> ScreenImage::rgb_at(int x, int y) const {
    // No colour has a negative part, so a point outside the image cannot match an expected colour.
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
    // Rows lie one after another: in an image 100 wide, (5, 2) is pixel 205. A value of 0xff8000
    // gives {255, 128, 0}.
    std::uint32_t pixel =
        pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff)};
}

bool ScreenImage::save_png(const std::filesystem::path& png) const {
    if (width <= 0 || height <= 0) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // Cairo sets its own row length in bytes, so rows are copied one at a time, between the flush
    // and mark_dirty it requires around direct writes.
    for (int row = 0; row < height; ++row)
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(row) * width, width,
                    reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride));
    cairo_surface_mark_dirty(surface);
    bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

std::optional<ScreenImage> capture_screen(int x, int y, int width, int height) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    Window root = DefaultRootWindow(display.get());
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display.get(), root, &attributes) == 0) return std::nullopt;
    // Cuts the rectangle to the screen: x -10 with width 50 gives columns 0 to 39, so the shot can
    // be smaller than asked and its first column is then the screen's, not x. The right edge is
    // never less than the left, so a rectangle wholly outside comes out empty and gives nullopt.
    int left = std::clamp(x, 0, attributes.width);
    int top = std::clamp(y, 0, attributes.height);
    int right = std::clamp(x + width, left, attributes.width);
    int bottom = std::clamp(y + height, top, attributes.height);
    if (right == left || bottom == top) return std::nullopt;
    XImage* image = XGetImage(display.get(), root, left, top, static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    ScreenImage shot;
    shot.width = image->width;
    shot.height = image->height;
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
    // XGetPixel deals with the image's byte order and pixel size; the mask keeps the 24 bits that
    // rgb_at reads.
    for (int row = 0; row < shot.height; ++row)
        for (int column = 0; column < shot.width; ++column)
            shot.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row)) & 0xffffffU);
    XDestroyImage(image);
    return shot;
}

} // namespace selka::test
