// Prints the handle count, thread count and private bytes of the running processes with a
// given program name, one line each: "<pid> <handles> <threads> <private bytes>". Exit
// code 1 when none runs.
//
//   process_figures.exe quillhost.exe
//
// The counts come from the system's process list: Wine answers GetProcessHandleCount with 0.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "util/ascii.h"
#include "util/unique_handle.h"

namespace {

// The system's process list, or empty.
std::vector<unsigned char> ProcessList() {
    std::vector<unsigned char> buffer(256 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status = ::NtQuerySystemInformation(
            SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (NT_SUCCESS(status))
            return buffer;
        buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 64 * 1024));
    }
    return {};
}

// Wine leaves PrivateUsage at 0 for other processes; its PagefileUsage is the process's
// anonymous resident memory.
unsigned long long PrivateBytes(DWORD processId) {
    util::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (!process.valid() ||
        !::GetProcessMemoryInfo(process.get(),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof(counters))) {
        return 0;
    }
    return std::max(counters.PrivateUsage, counters.PagefileUsage);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: process_figures.exe <program name>\n");
        return 2;
    }
    const std::vector<unsigned char> list = ProcessList();
    int found = 0;
    for (size_t offset = 0; offset < list.size();) {
        const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&list[offset]);
        const std::wstring_view name(entry->ImageName.Buffer ? entry->ImageName.Buffer : L"",
                                     entry->ImageName.Length / sizeof(wchar_t));
        if (util::EqualsIgnoreAsciiCase(name, argv[1])) {
            const DWORD id =
                static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId));
            std::printf("%lu %lu %lu %llu\n", id, entry->HandleCount, entry->NumberOfThreads,
                        PrivateBytes(id));
            ++found;
        }
        if (!entry->NextEntryOffset)
            break;
        offset += entry->NextEntryOffset;
    }
    return found ? 0 : 1;
}
