// Comparing without regard to case, the way this system does it everywhere: the ASCII
// letters fold, every other code unit compares exactly.
#pragma once

#include <string_view>

namespace util {

constexpr wchar_t AsciiToLower(wchar_t c) noexcept {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

constexpr char AsciiToLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

template <typename Char>
constexpr bool EqualsIgnoreAsciiCase(std::basic_string_view<Char> a,
                                     std::basic_string_view<Char> b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
    }
    return true;
}
constexpr bool EqualsIgnoreAsciiCase(std::wstring_view a, std::wstring_view b) noexcept {
    return EqualsIgnoreAsciiCase<wchar_t>(a, b);
}
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
    return EqualsIgnoreAsciiCase<char>(a, b);
}

// Lower-cases the ASCII letters of text in place.
template <typename String>
void LowerAsciiInPlace(String& text) noexcept {
    for (auto& c : text) c = AsciiToLower(c);
}

}  // namespace util
