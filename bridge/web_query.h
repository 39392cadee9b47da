// Parsing helpers for the loopback server's requests: query variables, the "method"
// value, the parameter string handed to the dispatcher, and the Host header rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when a request to the local functions may be served as far as the page behind it
// goes. A request without a sign of a browser page (no Origin, no Referer, Sec-Fetch-Site
// absent or "none"), as the control sends it, may. One from a page may only when its Origin,
// or without one its Referer, is an http or https URL whose host equals one of pageDomains
// (ASCII case ignored, any port), or is the server's own origin: http://127.0.0.1 or
// http://localhost with ownPort. Any argument may be null.
bool IsAllowedPageRequest(const char* origin, const char* referer, const char* secFetchSite,
                          const std::vector<std::wstring>& pageDomains, int ownPort);

}  // namespace bridge
