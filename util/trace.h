// A trace of failures the program handles on purpose (a fallback taken, an error
// swallowed): one line to the debugger output, nothing else. Under Wine the lines show
// with WINEDEBUG=+debugstr; on Windows in a debugger or a debug-output viewer. There is no
// log file.
#pragma once

#include <windows.h>

namespace util {

// Writes "quill: <where>: <what> (0x<code>)" to the debugger output. Never fails, never
// throws; texts may be null.
void Trace(const char* where, const char* what, HRESULT code = S_OK) noexcept;

}  // namespace util
