/*
 * Parses and checks requests for the loopback server. It looks up URL-decoded query variables,
 * splits a "method" value into module and method names, and percent-decodes the UTF-16 parameter
 * string. It also decides from the Host, Origin, Referer and Sec-Fetch-Site headers whether a
 * request may reach the local functions. The helpers in the anonymous namespace feed the public
 * functions: HexDigitValue serves both decoders, UrlDecode serves FindQueryVariable, and
 * ParseHttpAuthority and HostIsListed serve IsAllowedPageRequest. The functions keep no state of
 * their own, so the order of calls does not matter.
 */
#include "bridge/web_query.h"

#include "util/ascii.h"

namespace bridge {
namespace {

// Takes unsigned so that both a byte (cast through unsigned char) and a UTF-16 unit fit; any value
// outside the three digit ranges gives -1.
int HexDigitValue(unsigned ch) {
    if (ch >= '0' && ch <= '9')
        return static_cast<int>(ch - '0');
    if (ch >= 'a' && ch <= 'f')
        return static_cast<int>(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F')
        return static_cast<int>(ch - 'A' + 10);
    return -1;
}

std::string UrlDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // An escape needs two characters after the "%", so a trailing "%4" is kept as text. For
        // "a%2Eb+c" the result is "a.b c". A decoded byte may have any value, zero included.
        if (ch == '%' && i + 2 < text.size()) {
            const int high = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
            const int low = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(ch == '+' ? ' ' : ch);
    }
    return decoded;
}

// host is a view into the parsed text and is valid only while that text lives.
struct UrlAuthority {
    bool https = false;
    std::string_view host;
    int port = -1;  // -1 when the URL names none
};

// Scheme, host and port of an http or https URL; empty for any other text, for a user part
// and for a bracketed (IPv6) host.
std::optional<UrlAuthority> ParseHttpAuthority(std::string_view url) {
    const size_t separator = url.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    UrlAuthority result;
    const std::string_view scheme = url.substr(0, separator);
    if (util::EqualsIgnoreAsciiCase(scheme, "https"))
        result.https = true;
    else if (!util::EqualsIgnoreAsciiCase(scheme, "http"))
        return std::nullopt;
    std::string_view authority = url.substr(separator + 3);
    // The authority ends at the first "/", "?", "#" or backslash. An authority of "localhost:8080"
    // gives host "localhost" and port 8080.
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.front() == '[') {
        return std::nullopt;
    }
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // At most five digits keep the sum within int; a second ":" fails the digit check below.
        if (digits.empty() || digits.size() > 5)
            return std::nullopt;
        int port = 0;
        for (const char ch : digits) {
            if (ch < '0' || ch > '9')
                return std::nullopt;
            port = port * 10 + (ch - '0');
        }
        result.port = port;
        authority = authority.substr(0, colon);
    }
    if (authority.empty())
        return std::nullopt;
    result.host = authority;
    return result;
}

// Matches whole names only: "a.example.com" does not match a listed "example.com", and an empty
// list matches nothing.
bool HostIsListed(std::string_view host, const std::vector<std::wstring>& domains) {
    std::wstring wide;
    for (const char ch : host) {
        if (static_cast<unsigned char>(ch) > 0x7F)
            return false;  // a browser sends a listed name in its ASCII form
        wide.push_back(static_cast<wchar_t>(ch));
    }
    for (const std::wstring& domain : domains) {
        if (util::EqualsIgnoreAsciiCase(std::wstring_view(domain), std::wstring_view(wide)))
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> FindQueryVariable(std::string_view query, std::string_view name) {
    size_t start = 0;
    // The "<=" visits one empty pair for an empty query or after a trailing "&". A pair without
    // "=" is skipped, so "method&method=a.b" still finds "a.b". The key is compared before
    // decoding.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos &&
            util::EqualsIgnoreAsciiCase(pair.substr(0, equals), name)) {
            return UrlDecode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<CallTarget> SplitMethodValue(std::string_view value) {
    // The length cap is checked before the split. The module name may be empty (".x" gives "" and
    // "x"), and the method keeps any later dots ("a.b.c" gives "a" and "b.c").
    if (value.size() > kMaxMethodValueBytes)
        return std::nullopt;
    const size_t dot = value.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const std::string_view module = value.substr(0, dot);
    const std::string_view method = value.substr(dot + 1);
    if (method.empty() || module.size() > kMaxCallNameBytes || method.size() > kMaxCallNameBytes)
        return std::nullopt;
    if (value.find('\0') != std::string_view::npos)
        return std::nullopt;
    return CallTarget{std::string(module), std::string(method)};
}

std::wstring DecodeParamString(std::wstring_view query) {
    std::wstring decoded;
    decoded.reserve(query.size());
    size_t i = 0;
    for (; i < query.size(); ++i) {
        const wchar_t ch = query[i];
        if (ch == L'?' || ch == L'#')
            break;
        // Each escape becomes one unit of at most 0xFF, so "%E4" gives U+00E4 rather than starting
        // a UTF-8 sequence. A "?" produced by "%3F" does not stop decoding, because the stop test
        // reads the raw input.
        if (ch == L'%' && i + 2 < query.size()) {
            const int high = HexDigitValue(query[i + 1]);
            const int low = HexDigitValue(query[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<wchar_t>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(ch);
    }
    // Appends the unread rest, starting at the "?" or "#" itself, or nothing when the loop reached
    // the end.
    decoded.append(query.substr(i));
    return decoded;
}

bool IsLoopbackHost(const char* hostHeader) {
    if (!hostHeader)
        return true;
    std::string_view host(hostHeader);
    const size_t colon = host.find(':');
    // Everything after the first ":" must be digits. An empty port passes ("localhost:"), while
    // "localhost:80:81" and "[::1]:9090" fail.
    if (colon != std::string_view::npos) {
        for (const char ch : host.substr(colon + 1)) {
            if (ch < '0' || ch > '9')
                return false;
        }
        host = host.substr(0, colon);
    }
    return util::EqualsIgnoreAsciiCase(host, "127.0.0.1") ||
           util::EqualsIgnoreAsciiCase(host, "localhost");
}

bool IsAllowedPageRequest(const char* origin, const char* referer, const char* secFetchSite,
                          const std::vector<std::wstring>& pageDomains, int ownPort) {
    // A Sec-Fetch-Site other than "none" without Origin or Referer counts as a page request with
    // no source and is refused below.
    const bool fromPage =
        origin || referer || (secFetchSite && !util::EqualsIgnoreAsciiCase(secFetchSite, "none"));
    if (!fromPage)
        return true;
    const char* source = origin ? origin : referer;
    if (!source)
        return false;
    const std::optional<UrlAuthority> url = ParseHttpAuthority(source);
    if (!url)
        return false;
    // The own origin must be plain http with exactly ownPort. A localhost source without a port
    // has port -1, so it passes only if its host is listed.
    if (!url->https && url->port == ownPort &&
        (util::EqualsIgnoreAsciiCase(url->host, "127.0.0.1") ||
         util::EqualsIgnoreAsciiCase(url->host, "localhost"))) {
        return true;
    }
    return HostIsListed(url->host, pageDomains);
}

}  // namespace bridge
