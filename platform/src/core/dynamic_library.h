// A library opened at run time, closed with its owner.
#pragma once

#include <string>
#include <utility>

#include <dlfcn.h>

#include "platform/result.h"

namespace platform::core {

// Owns a dlopen() handle: open() yields a loaded library or an Error with the loader's text,
// symbol() looks names up in it, and the destructor closes it. A null handle marks the empty
// state, left by default construction or by moving from the object. Pointers got from symbol() may
// dangle once the owner is gone.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    static Result<DynamicLibrary> open(const std::string& name, int flags = RTLD_NOW | RTLD_LOCAL) {
        void* handle = dlopen(name.c_str(), flags);
        if (handle == nullptr) {
            // Reading dlerror() also clears it, so the one result is kept.
            const char* reason = dlerror();
            return Error{reason != nullptr ? reason : name + ": cannot be loaded"};
        }
        return DynamicLibrary(handle);
    }

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
        if (this != &other) {
            // Without this the library held so far would stay open for good.
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~DynamicLibrary() { close(); }

    // The symbol as a function pointer of type F, null when the library lacks it.
    template <class F>
    F symbol(const char* name) const {
        return handle_ != nullptr ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void close() {
        if (void* old = std::exchange(handle_, nullptr)) dlclose(old);
    }
    void* handle_ = nullptr;
};

}  // namespace platform::core
