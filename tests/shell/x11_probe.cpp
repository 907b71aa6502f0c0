#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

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
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display.get(), children[i], &attributes) == 0) continue;
        if (attributes.map_state != IsViewable || window_title(display.get(), children[i]) != title) continue;
        found = X11Window{children[i], attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children != nullptr) XFree(children);
    return found;
}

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
    if (image->bits_per_pixel == 32) {
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(image->data), CAIRO_FORMAT_RGB24, image->width, image->height,
            image->bytes_per_line);
        written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
    }
    XDestroyImage(image);
    return written;
}

} // namespace selka::test
