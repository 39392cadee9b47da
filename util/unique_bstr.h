// Owning wrapper for a BSTR (SysAllocString / SysFreeString).
#pragma once

#include <oleauto.h>
#include <windows.h>

#include <string_view>
#include <utility>

namespace util {

class UniqueBstr {
public:
    UniqueBstr() noexcept = default;
    explicit UniqueBstr(BSTR owned) noexcept : value_(owned) {}
    // Copies text; on exhausted memory the result is empty (check with valid()).
    static UniqueBstr Copy(std::wstring_view text) noexcept {
        return UniqueBstr(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    }
    UniqueBstr(UniqueBstr&& other) noexcept : value_(other.release()) {}
    UniqueBstr& operator=(UniqueBstr&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    ~UniqueBstr() { reset(); }

    BSTR get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != nullptr; }
    BSTR* put() noexcept {
        reset();
        return &value_;
    }
    BSTR release() noexcept { return std::exchange(value_, nullptr); }
    void reset(BSTR value = nullptr) noexcept {
        BSTR old = std::exchange(value_, value);
        if (old) ::SysFreeString(old);
    }
    // The text without its length prefix; empty for a null BSTR.
    std::wstring_view view() const noexcept {
        return value_ ? std::wstring_view(value_, ::SysStringLen(value_)) : std::wstring_view();
    }

private:
    BSTR value_ = nullptr;
};

// A non-owning view of a BSTR's text (its length prefix counts); empty for null.
inline std::wstring_view BstrView(BSTR text) noexcept {
    return text ? std::wstring_view(text, ::SysStringLen(text)) : std::wstring_view();
}

}  // namespace util
