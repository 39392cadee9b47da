// The order of names that users see sorted: the user's default locale, case-sensitive.
// Strings the locale ranks equal but that differ in their characters (ignorable
// characters, for example) are told apart by code units, so two distinct names never
// collapse into one entry and a lookup matches only the same characters in the same case.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Negative, zero or positive as left sorts before, equal to or after right.
int CompareInUserLocale(std::wstring_view left, std::wstring_view right) noexcept;

struct UserLocaleLess {
    bool operator()(std::wstring_view left, std::wstring_view right) const noexcept {
        return CompareInUserLocale(left, right) < 0;
    }
};

}  // namespace util
