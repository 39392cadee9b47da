// Prints how CManifest::Load scales with the number of files in one module, and how fast
// ComputeFileCrcText reads a large file compared with CRC-32 over the same bytes in memory.
#include "common/manifest.h"

#include "util/unique_handle.h"

#include <zlib.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time in seconds, as a double.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes in parts of at most 1 GiB because WriteFile takes a DWORD count. A write of zero bytes
// counts as failure, so the loop cannot spin.
bool WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD part = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes, part, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// Builds a manifest whose only module, "cleaner", lists file1 through file<files>, so Load walks
// every numbered file key. The crc attributes are decimal text that is only stored, never
// compared.
std::string ManifestWithFiles(int files) {
    std::string text =
        "<?xml version=\"1.0\"?>\r\n<registry>\r\n"
        "<info sign=\"c2lnbg\" date=\"20261201\" version=\"1204\">\r\n"
        "<domainlist><domain1 name=\"pages.example\"/></domainlist>\r\n"
        "<modulelist><module1 name=\"cleaner\"><filelist>\r\n";
    for (int f = 1; f <= files; ++f) {
        const std::string n = std::to_string(f);
        text += "<file" + n + " path=\"cleaner\\data\\part" + n +
                ".bin\" url=\"http://dl.example/cleaner/part" + n + ".bin\" crc=\"" +
                std::to_string(3000000000u - f) + "\" proxy=\"0\"/>\r\n";
    }
    text += "</filelist></module1></modulelist>\r\n</info>\r\n</registry>\r\n";
    return text;
}

// One load, in seconds; negative when the load failed or lost files.
double TimeLoad(const std::wstring& path, int files) {
    CManifest manifest;
    const Clock::time_point start = Clock::now();
    const HRESULT result = manifest.Load(path);
    const double seconds = SecondsSince(start);
    const std::vector<FILE_INFO>* module = manifest.FindModule(L"cleaner");
    // A run counts only when the load succeeded and kept every file, so a load that stopped early
    // cannot pass as a fast one.
    if (FAILED(result) || module == nullptr || module->size() != static_cast<size_t>(files)) {
        std::printf("load of %d files failed (0x%08lx)\n", files, result);
        return -1;
    }
    return seconds;
}

}  // namespace

int main() {
    wchar_t tempDir[MAX_PATH];
    // GetTempPathW returns a folder ending in a backslash, so file names are appended directly.
    if (::GetTempPathW(MAX_PATH, tempDir) == 0)
        return 1;
    const std::wstring dir = tempDir;
    int status = 0;

    // (a) Manifest load: 1,000 against 10,000 files in one module. The machine is shared, so
    // the two sizes take turns and the fastest run of each counts: the one least disturbed.
    const int fileCounts[2] = {1000, 10000};
    std::wstring paths[2];
    for (int i = 0; i < 2; ++i) {
        paths[i] = dir + L"manifest_bench_" + std::to_wstring(fileCounts[i]) + L".xml";
        const std::string text = ManifestWithFiles(fileCounts[i]);
        if (!WriteFileBytes(paths[i], text.data(), text.size()))
            return 1;
    }
    double loadSeconds[2] = {1e9, 1e9};
    // Twenty rounds alternate five small loads with two large ones. The minimums start at 1e9
    // seconds, above any real run, so the first run always replaces them.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 2; ++i) {
            for (int run = 0; run < (i == 0 ? 5 : 2); ++run) {
                const double seconds = TimeLoad(paths[i], fileCounts[i]);
                if (seconds < 0)
                    return 1;
                if (seconds < loadSeconds[i])
                    loadSeconds[i] = seconds;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        ::DeleteFileW(paths[i].c_str());
        std::printf("manifest load, %5d files: %8.2f ms\n", fileCounts[i], loadSeconds[i] * 1e3);
    }
    // Ten times the files should take about ten times as long. Above 12 the exit status becomes 2,
    // while the CRC part below only prints its ratio.
    const double loadRatio = loadSeconds[1] / loadSeconds[0];
    std::printf("manifest load ratio 10000/1000: %.2f (goal <= 12)\n", loadRatio);
    if (loadRatio > 12)
        status = 2;

    // (b) CRC text of a 256 MiB file against CRC-32 over the same bytes in memory.
    const size_t size = 256u << 20;
    // 256 MiB filled deterministically by a linear congruential generator, keeping the high byte
    // of each step.
    std::vector<unsigned char> bytes(size);
    unsigned int seed = 12345;
    for (unsigned char& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    const std::wstring path = dir + L"manifest_bench_crc.bin";
    if (!WriteFileBytes(path, bytes.data(), bytes.size()))
        return 1;

    double memorySeconds = 1e9;
    uLong memoryCrc = 0;
    for (int run = 0; run < 3; ++run) {
        const Clock::time_point start = Clock::now();
        // One crc32 call over the whole buffer; the 256 MiB length fits in uInt.
        memoryCrc = crc32(crc32(0, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size()));
        const double seconds = SecondsSince(start);
        if (seconds < memorySeconds)
            memorySeconds = seconds;
    }
    double fileSeconds = 1e9;
    std::wstring fileCrc;
    // Each run opens, sizes and reads the whole file, so the time covers the file handling as well
    // as the CRC.
    for (int run = 0; run < 3; ++run) {
        const Clock::time_point start = Clock::now();
        fileCrc = ComputeFileCrcText(path);
        const double seconds = SecondsSince(start);
        if (seconds < fileSeconds)
            fileSeconds = seconds;
    }
    ::DeleteFileW(path.c_str());
    wchar_t expected[16];
    // %lx gives lowercase hex without leading zeros, the form HexText produces, so the two texts
    // compare directly.
    swprintf(expected, 16, L"%lx", memoryCrc);
    if (fileCrc != expected) {
        std::printf("CRC mismatch: file %ls, memory %ls\n", fileCrc.c_str(), expected);
        return 1;
    }
    // Rates are in MiB per second. A file/memory ratio near 1 means the chunked reads add little
    // over CRC-32 itself.
    const double mib = static_cast<double>(size) / (1 << 20);
    const double fileRate = mib / fileSeconds;
    const double memoryRate = mib / memorySeconds;
    std::printf("CRC-32 in memory:       %8.1f MB/s\n", memoryRate);
    std::printf("ComputeFileCrcText:     %8.1f MB/s\n", fileRate);
    std::printf("file/memory ratio: %.2f (aim >= 0.7)\n", fileRate / memoryRate);
    return status;
}
