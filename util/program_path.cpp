/*
 * Finds the running program's full path through GetModuleFileNameW and derives its folder by
 * cutting after the last backslash.
 */
#include "util/program_path.h"

#include <windows.h>

namespace util {

std::wstring RunningProgramPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was truncated.
    if (length == 0 || length >= MAX_PATH)
        return {};  // failed or cut short
    return std::wstring(path, length);
}

std::wstring RunningProgramFolder() {
    std::wstring path = RunningProgramPath();
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return {};
    path.erase(slash + 1);
    return path;
}

}  // namespace util
