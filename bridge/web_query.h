// Parsing helpers for the loopback server's requests: query variables, the "method"
// value, the parameter string handed to the dispatcher, and the Host header rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Longest "method" value the /CallLocal handler accepts, and the longest module or
// method name in it (bytes, after URL decoding).
constexpr size_t kMaxMethodValueBytes = 259;
constexpr size_t kMaxCallNameBytes = 25;
// Longest "filename" value /GetIcon looks at; longer values are cut.
constexpr size_t kMaxIconFileNameBytes = 519;

// The value of the first pair of the query whose key equals name (ASCII case ignored),
// running to the next "&" or the end, URL-decoded: "%" and two hex digits give that
// byte, "+" gives a space, any other "%" stays. Empty when no pair has that key.
std::optional<std::string> FindQueryVariable(std::string_view query, std::string_view name);

struct CallTarget {
    std::string module;
    std::string method;
};

// Splits a decoded "method" value at its first "." into module and method names.
// Empty when the value is too long, has no "." or an empty method name, when either
// name is longer than kMaxCallNameBytes, or when a name holds a zero byte.
std::optional<CallTarget> SplitMethodValue(std::string_view value);

// Decodes the percent escapes of a query already converted to UTF-16: "%" and two hex
// digits become the one UTF-16 unit with that value; "+" and malformed escapes stay;
// decoding stops at the first "?" or "#" and the rest is kept as it is.
std::wstring DecodeParamString(std::wstring_view query);

// True when the request may reach the local functions: no Host header at all, or one
// naming 127.0.0.1 or localhost (ASCII case ignored) with an optional numeric port.
bool IsLoopbackHost(const char* hostHeader);

}  // namespace bridge
