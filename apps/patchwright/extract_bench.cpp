// Times ExtractArchive on one archive and prints the throughput.
//   extract_bench.exe ARCHIVE FOLDER [ROUNDS]
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "apps/patchwright/extract_archive.h"

// Takes the archive and the target folder from the command line, extracts the archive a given
// number of rounds and prints each round's time.
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fwprintf(stderr, L"usage: extract_bench.exe ARCHIVE FOLDER [ROUNDS]\n");
        return 1;
    }
    // Three rounds by default. _wtoi returns 0 for a non-number, which runs no round at all.
    const int rounds = argc > 3 ? _wtoi(argv[3]) : 3;
    std::uintmax_t bytes = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::error_code ignored;
        // Each round extracts into a freshly emptied folder, so every round writes every file
        // anew.
        std::filesystem::remove_all(argv[2], ignored);
        LARGE_INTEGER frequency, start, end;
        ::QueryPerformanceFrequency(&frequency);
        ::QueryPerformanceCounter(&start);
        const bool ok = ExtractArchive(argv[2], argv[1]);
        ::QueryPerformanceCounter(&end);
        if (!ok) {
            std::fwprintf(stderr, L"extraction failed\n");
            return 1;
        }
        // The unpacked size is summed once, after the first round, and reused for each later
        // round.
        if (bytes == 0) {
            for (auto& entry : std::filesystem::recursive_directory_iterator(argv[2])) {
                if (entry.is_regular_file())
                    bytes += entry.file_size();
            }
        }
        // Converts the performance-counter ticks into seconds using the counter frequency.
        const double seconds = double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
        std::wprintf(L"ExtractArchive round %d: %.1f MiB unpacked in %.3f s, %.1f MiB/s\n", round,
                     bytes / 1048576.0, seconds, bytes / 1048576.0 / seconds);
    }
    return 0;
}
