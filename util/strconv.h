// Conversions between UTF-16 and the multi-byte code pages (the system ANSI code
// page by default). Invalid input never overruns: it converts as the platform does.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace util {

std::string WideToMultiByte(std::wstring_view text, UINT codePage = CP_ACP);
std::wstring MultiByteToWide(std::string_view text, UINT codePage = CP_ACP);

inline std::string WideToAnsi(std::wstring_view text) { return WideToMultiByte(text, CP_ACP); }
inline std::wstring AnsiToWide(std::string_view text) { return MultiByteToWide(text, CP_ACP); }
inline std::string WideToUtf8(std::wstring_view text) { return WideToMultiByte(text, CP_UTF8); }
inline std::wstring Utf8ToWide(std::string_view text) { return MultiByteToWide(text, CP_UTF8); }

}  // namespace util
