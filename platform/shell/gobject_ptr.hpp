#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace selka::shell {

// Owns one reference of a GObject (or of anything released by g_object_unref). A
// GObjectPtr must be released on the thread that the object belongs to: for GTK and
// WebKit objects that is the main loop's thread.
template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static GObjectPtr adopt(T* object) noexcept { return GObjectPtr(object); }
    // Adds a reference of its own to an object the caller only borrows.
    static GObjectPtr retain(T* object) noexcept {
        if (object != nullptr) g_object_ref(object);
        return GObjectPtr(object);
    }

    GObjectPtr(const GObjectPtr& other) noexcept : object_(other.object_) {
        if (object_ != nullptr) g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    void reset() noexcept {
        if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

private:
    explicit GObjectPtr(T* object) noexcept : object_(object) {}

    T* object_ = nullptr;
};

// Owns one reference of a GLib value that is no GObject and has an unref function of
// its own (GBytes, GMainLoop, WebKitUserScript): `GRefPtr<GBytes, g_bytes_unref>`.
template <auto Unref>
struct GUnref {
    template <typename T>
    void operator()(T* value) const noexcept {
        Unref(value);
    }
};
template <typename T, auto Unref>
using GRefPtr = std::unique_ptr<T, GUnref<Unref>>;

} // namespace selka::shell
