// Comparing without regard to case, the way this system does it everywhere: the ASCII
// letters fold, every other code unit compares exactly.
#pragma once

#include <string_view>

namespace util {

constexpr wchar_t AsciiToLower(wchar_t c) noexcept {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

constexpr bool EqualsIgnoreAsciiCase(std::wstring_view a, std::wstring_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
    }
    return true;
}

}  // namespace util
