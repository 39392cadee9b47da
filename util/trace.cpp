/*
 * Formats one line into a 512-byte stack buffer, where snprintf cuts off anything longer, and
 * passes it to OutputDebugStringA only when formatting produced characters.
 */
#include "util/trace.h"

#include <cstdio>

namespace util {

void Trace(const char* where, const char* what, HRESULT code) noexcept {
    char line[512];
    const int length =
        std::snprintf(line, sizeof(line), "quill: %s: %s (0x%08lX)\n", where ? where : "?",
                      what ? what : "", static_cast<unsigned long>(code));
    if (length > 0)
        ::OutputDebugStringA(line);
}

}  // namespace util
