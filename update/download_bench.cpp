// Download throughput under the platform's sockets and HTTP client.
//   download_bench.exe task <url> <target path> [ranges]
//       one download with MDownloadTask (10 ranges unless given)
//   download_bench.exe raw <url> [target path]
//       the same file with one plain GET over a Winsock socket with a 4 MiB receive buffer,
//       read 64 KiB per recv and dropped: what this machine's socket layer allows, the
//       limit for any HTTP client;
//       with a target path each block is written to that file as it comes: the limit for
//       a client that stores what it receives
// Each prints one line: "<mode>: code C, B bytes, S s, R MiB/s".
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "update/download_task.h"
#include "util/unique_handle.h"

namespace {

class Stopwatch {
  public:
    Stopwatch() {
        ::QueryPerformanceFrequency(&frequency_);
        ::QueryPerformanceCounter(&started_);
    }
    double Seconds() const {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart - started_.QuadPart) /
               static_cast<double>(frequency_.QuadPart);
    }

  private:
    LARGE_INTEGER frequency_, started_;
};

void PrintResult(const char* mode, int code, double bytes, double seconds) {
    std::printf("%s: code %d, %.0f bytes, %.3f s, %.1f MiB/s\n", mode, code, bytes, seconds,
                bytes / seconds / (1024.0 * 1024.0));
}

struct Result {
    HANDLE done;
    int code = 0;
};

void OnEvent(void* context, int code, int) {
    if (code == update::kDownloadProgress)
        return;
    auto* result = static_cast<Result*>(context);
    result->code = code;
    ::SetEvent(result->done);
}

int RunTask(const char* url, const char* target, int ranges) {
    Result result;
    result.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    update::DownloadRequest request;
    request.url = url;
    request.targetPath = target;
    request.callback = &OnEvent;
    request.context = &result;
    request.threads = ranges;
    request.attempts = 3;
    request.retryDelaySeconds = 1;

    Stopwatch stopwatch;
    {
        update::MDownloadTask task;
        task.Start(request);
        ::WaitForSingleObject(result.done, INFINITE);
    }
    const double seconds = stopwatch.Seconds();
    ::CloseHandle(result.done);

    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ::GetFileAttributesExA(target, GetFileExInfoStandard, &data);
    const double bytes = static_cast<double>(
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    PrintResult("task", result.code, bytes, seconds);
    return result.code == update::kDownloadComplete ? 0 : 1;
}

// One GET over a plain socket; the body is counted and dropped, or written to the target
// when there is one.
int RunRaw(const char* url, const char* target) {
    char host[256] = {}, path[2048] = {};
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    if (!::InternetCrackUrlA(url, 0, 0, &parts)) {
        std::fprintf(stderr, "bad url\n");
        return 2;
    }
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 1;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(parts.nPort);
    address.sin_addr.s_addr = ::inet_addr(host);
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";

    // Left to itself, the receive window of a loopback connection sometimes stays small, and
    // a read from the test server then runs at a fifth of its speed (about 300 against
    // 1,500-2,300 MiB/s, either way within one series); a fixed 4 MiB buffer keeps it at
    // its best.
    const int kReceiveBufferBytes = 4 * 1024 * 1024;
    if (s != INVALID_SOCKET) {
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kReceiveBufferBytes),
                     sizeof(kReceiveBufferBytes));
    }

    Stopwatch stopwatch;
    util::UniqueFile file;
    if (target != nullptr) {
        ::DeleteFileA(target);
        file.reset(::CreateFileA(target, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            std::fprintf(stderr, "cannot create the target file\n");
            return 1;
        }
    }
    const auto store = [&file](const char* data, size_t size) {
        DWORD written = 0;
        return !file ||
               (::WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr) &&
                written == size);
    };
    if (s == INVALID_SOCKET ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(s, request.data(), static_cast<int>(request.size()), 0) !=
            static_cast<int>(request.size())) {
        std::fprintf(stderr, "cannot send the request\n");
        return 1;
    }
    const int kBlock = 64 * 1024;
    const std::unique_ptr<char[]> block(new char[kBlock]);
    std::string head;
    double body = 0;
    bool inBody = false;
    bool stored = true;
    for (;;) {
        const int got = ::recv(s, block.get(), kBlock, 0);
        if (got <= 0)
            break;
        if (inBody) {
            body += got;
            stored = stored && store(block.get(), got);
            continue;
        }
        head.append(block.get(), got);
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            inBody = true;
            body = static_cast<double>(head.size() - end - 4);
            stored = store(head.data() + end + 4, head.size() - end - 4);
        }
    }
    file.reset();  // the close is part of storing the file
    const double seconds = stopwatch.Seconds();
    ::closesocket(s);
    ::WSACleanup();
    const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0 && stored;
    PrintResult(target != nullptr ? "raw+file" : "raw", ok ? 0 : 1, body, seconds);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "task") == 0)
        return RunTask(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 10);
    if (argc >= 3 && std::strcmp(argv[1], "raw") == 0)
        return RunRaw(argv[2], argc > 3 ? argv[3] : nullptr);
    std::fprintf(stderr,
                 "usage: download_bench task <url> <target path> [ranges]\n"
                 "       download_bench raw <url> [target path]\n");
    return 2;
}
