/*
 * Lists the ids of running processes whose image name equals exeName, with ASCII letters compared
 * without regard to case, by walking a Toolhelp process snapshot.
 */
#include "util/process_list.h"

#include <tlhelp32.h>

#include <string_view>

#include "util/ascii.h"
#include "util/unique_handle.h"

namespace util {

std::vector<DWORD> ProcessesNamed(const wchar_t* exeName) {
    std::vector<DWORD> ids;
    UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return ids;
    PROCESSENTRY32W entry{};
    // Toolhelp requires dwSize to be set before Process32FirstW is called.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (EqualsIgnoreAsciiCase(std::wstring_view(entry.szExeFile), exeName))
            ids.push_back(entry.th32ProcessID);
    }
    return ids;
}

}  // namespace util
