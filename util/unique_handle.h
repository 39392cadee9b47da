// Owning wrappers for Win32 handles: one template, one line per kind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

namespace util {

template <typename Traits>
class UniqueResource {
public:
    using Type = typename Traits::Type;

    UniqueResource() noexcept = default;
    explicit UniqueResource(Type value) noexcept : value_(value) {}
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { reset(); }

    Type get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Traits::Invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    // Address for APIs that return a new handle through an out-parameter.
    Type* put() noexcept {
        reset();
        return &value_;
    }
    Type release() noexcept { return std::exchange(value_, Traits::Invalid()); }
    void reset(Type value = Traits::Invalid()) noexcept {
        Type old = std::exchange(value_, value);
        if (old != Traits::Invalid()) Traits::Close(old);
    }

private:
    Type value_ = Traits::Invalid();
};

// Traits for a handle kind: its type, its closing function and its "absent" value
// (0 for most kinds; -1 is INVALID_HANDLE_VALUE).
template <typename T, auto CloseFunction, intptr_t InvalidValue = 0>
struct HandleTraits {
    using Type = T;
    static Type Invalid() noexcept { return reinterpret_cast<Type>(InvalidValue); }
    static void Close(Type handle) noexcept { CloseFunction(handle); }
};

// Events, mutexes, threads, processes: null when absent.
using UniqueHandle = UniqueResource<HandleTraits<HANDLE, ::CloseHandle>>;
// CreateFileW and friends: INVALID_HANDLE_VALUE when absent.
using UniqueFile = UniqueResource<HandleTraits<HANDLE, ::CloseHandle, -1>>;
using UniqueFindHandle = UniqueResource<HandleTraits<HANDLE, ::FindClose, -1>>;
using UniqueRegKey = UniqueResource<HandleTraits<HKEY, ::RegCloseKey>>;
using UniqueModule = UniqueResource<HandleTraits<HMODULE, ::FreeLibrary>>;

}  // namespace util
