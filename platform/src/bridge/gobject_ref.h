// A strong reference to a GObject, released when the holder goes.
#pragma once

#include <utility>

#include <glib-object.h>

namespace platform::bridge {

template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already owns.
    static GRef adopt(T* object) { return GRef(object); }
    // Adds a reference of its own.
    static GRef retain(T* object) {
        if (object != nullptr) g_object_ref(object);
        return GRef(object);
    }

    GRef(const GRef& other) : object_(other.object_) {
        if (object_ != nullptr) g_object_ref(object_);
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GRef() {
        if (object_ != nullptr) g_object_unref(object_);
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit GRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace platform::bridge
