/*
 * Converts between UTF-16 and a multi-byte code page in two calls to the platform converter. The
 * first call, with no output buffer, measures the result, and the second fills a string of exactly
 * that size. Empty input, input longer than INT_MAX or a failed measurement gives an empty string.
 */
#include "util/strconv.h"

#include <climits>

namespace util {

std::string WideToMultiByte(std::wstring_view text, UINT codePage) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int length = static_cast<int>(text.size());
    // With an explicit length the converter also converts embedded NULs and appends no terminator,
    // so needed is the exact size of the string.
    const int needed =
        ::WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

std::wstring MultiByteToWide(std::string_view text, UINT codePage) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring out(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), length, out.data(), needed);
    return out;
}

}  // namespace util
