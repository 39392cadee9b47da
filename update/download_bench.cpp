// Downloads one URL with MDownloadTask and prints the throughput.
//   download_bench.exe <url> <target path> [ranges]
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "update/download_task.h"

namespace {

struct Result {
    HANDLE done;
    int code = 0;
    int value = 0;
};

void OnEvent(void* context, int code, int value) {
    if (code == update::kDownloadProgress)
        return;
    auto* result = static_cast<Result*>(context);
    result->code = code;
    result->value = value;
    ::SetEvent(result->done);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_bench <url> <target path> [ranges]\n");
        return 2;
    }
    Result result;
    result.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    update::DownloadRequest request;
    request.url = argv[1];
    request.targetPath = argv[2];
    request.callback = &OnEvent;
    request.context = &result;
    request.threads = argc > 3 ? std::atoi(argv[3]) : 10;
    request.attempts = 3;
    request.retryDelaySeconds = 1;

    LARGE_INTEGER frequency, started, ended;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&started);
    {
        update::MDownloadTask task;
        task.Start(request);
        ::WaitForSingleObject(result.done, INFINITE);
    }
    ::QueryPerformanceCounter(&ended);
    ::CloseHandle(result.done);

    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ::GetFileAttributesExA(request.targetPath.c_str(), GetFileExInfoStandard, &data);
    const double bytes = static_cast<double>(
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    const double seconds = static_cast<double>(ended.QuadPart - started.QuadPart) /
                           static_cast<double>(frequency.QuadPart);
    std::printf("download_bench: code %d, %.0f bytes, %d ranges, %.3f s, %.1f MiB/s\n", result.code,
                bytes, request.threads, seconds, bytes / seconds / (1024.0 * 1024.0));
    return result.code == update::kDownloadComplete ? 0 : 1;
}
