// How the control turns a page's query into the request it sends to the loopback server:
// the module list it announces, the space escaping and the signature.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillgate {

// The comma-separated module list cut at every comma; an empty piece is an empty string,
// nothing is trimmed. An empty list has no pieces.
std::vector<std::wstring> SplitModuleList(std::wstring_view list);

// Every space becomes %20; nothing else changes.
std::wstring EscapeSpaces(std::wstring_view query);

// The value of "api_sign": MD5 over the UTF-16LE bytes of query followed by the salt, as 32
// lowercase hexadecimal digits. Empty when the platform's hash provider fails.
std::wstring SignQuery(std::wstring_view query);

// The query as sent: page query, "&main_wnd=" and the window text, spaces escaped, then
// "&api_sign=" and the signature of everything before it. Empty when signing failed.
std::wstring SignedQuery(std::wstring_view pageQuery, std::wstring_view mainWindow);

// True for a port the loopback server can listen on (1 to 65535).
inline bool UsablePort(int port) {
    return port > 0 && port <= 0xFFFF;
}

}  // namespace quillgate
