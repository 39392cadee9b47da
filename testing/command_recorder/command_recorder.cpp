// Stands in for the updater in hand-over tests: it writes the command line it was started
// with to "command_line.txt" beside itself and ends.
#include <windows.h>

#include <string>

#include "util/strconv.h"

int wmain() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1;
    std::wstring target(path, length);
    target.erase(target.find_last_of(L'\\') + 1);
    target += L"command_line.txt";

    const std::string text = util::WideToUtf8(::GetCommandLineW());
    HANDLE file = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    return ok && written == text.size() ? 0 : 1;
}
