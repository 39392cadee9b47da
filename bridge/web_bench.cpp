// Measures the loopback server: requests per second and latency of a core call
// (/CallLocal?method=core.GetFullVersion) beside a static file of the same body size,
// one connection per request, over 127.0.0.1.
//
//   web_bench [requests]     (default 1000 of each kind)
#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/local_web_server.h"
#include "testing/process_support/process_support.h"
#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "util/com_object.h"
#include "util/unique_handle.h"

namespace {

// Event sink handed to the server as its owner: both callbacks do nothing and report success, so
// core calls made during the run have no visible effect.
class CQuietOwner final
    : public util::ComObject<CQuietOwner, util::MultiThreaded, ICoreSvrEventsFire> {
  public:
    STDMETHODIMP Notify(BSTR, BSTR, LONG, IUnknown*) override { return S_OK; }
    STDMETHODIMP OpenPage(BSTR, LONG*) override { return S_OK; }
};

// Creates or truncates the file with no sharing. Returns true only when the handle opened and
// every byte was written; the && order keeps WriteFile from running on a failed handle.
bool WriteFileText(const std::wstring& path, const std::string& text) {
    const util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file &&
           ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) &&
           written == text.size();
}

// One request on its own connection; the reply's length, or -1.
long FetchOnce(int port, const std::string& request) {
    const std::string reply = quillhost_test::HttpExchange(port, request);
    // An empty exchange counts as a failure, so a reply is never reported as zero bytes.
    return reply.empty() ? -1 : static_cast<long>(reply.size());
}

struct Figures {
    double requestsPerSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
    long replyBytes = 0;
    int failures = 0;
};

// Times each request between two performance-counter reads, and the whole loop from start to the
// last end. requests must be at least 1, since the rate uses the last end and the indexes below
// need a sample.
Figures Measure(int port, const std::string& target, int requests) {
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    LARGE_INTEGER frequency, begin, end;
    ::QueryPerformanceFrequency(&frequency);
    std::vector<double> latencies;
    latencies.reserve(requests);
    Figures figures;
    LARGE_INTEGER start;
    ::QueryPerformanceCounter(&start);
    for (int i = 0; i < requests; ++i) {
        ::QueryPerformanceCounter(&begin);
        const long bytes = FetchOnce(port, request);
        ::QueryPerformanceCounter(&end);
        // A failed request still adds its latency; replyBytes keeps the size of the last
        // successful reply.
        if (bytes <= 0)
            ++figures.failures;
        if (bytes > 0)
            figures.replyBytes = bytes;
        latencies.push_back(1000.0 * (end.QuadPart - begin.QuadPart) / frequency.QuadPart);
    }
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
    std::sort(latencies.begin(), latencies.end());
    figures.requestsPerSecond = requests / seconds;
    // For 1000 requests the median is element 500 and the p99 element min(999, 990) = 990 of the
    // sorted latencies; for 10 requests they are elements 5 and 9.
    figures.medianMs = latencies[latencies.size() / 2];
    figures.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return figures;
}

void Print(const char* name, const Figures& f) {
    std::printf(
        "%-34s %9.0f req/s   median %6.3f ms   p99 %6.3f ms   reply %ld bytes   %d failed\n", name,
        f.requestsPerSecond, f.medianMs, f.p99Ms, f.replyBytes, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    // At least 10 requests, also when atoi gives 0 or less for a bad argument, so the warm-up
    // rounds of requests / 10 still send one request each.
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 1;

    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // A folder named after the process id keeps concurrent runs apart.
    const std::wstring dir =
        std::wstring(temp) + L"web_bench_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    const std::string version = "\"2026.12.01.7\"";  // the core call's reply body
    ::CreateDirectoryW(dir.c_str(), nullptr);
    ::CreateDirectoryW((dir + L"webpage").c_str(), nullptr);
    // The context needs a loadable manifest before the server starts; this one lists no domains
    // and no modules.
    bool ready =
        WriteFileText(dir + L"wardenhive.xml",
                      "<registry><info sign=\"s\" date=\"2026.12.01\" version=\"7\">"
                      "<domainlist></domainlist><modulelist></modulelist></info></registry>");
    // The static file is filled with 'x' to the length of the quoted version text, so both kinds
    // of reply carry bodies of equal size.
    ready =
        ready && WriteFileText(dir + L"webpage\\same_size.txt", std::string(version.size(), 'x'));

    // The exit status stays 1 when the files could not be written, the server did not start, or
    // any request failed.
    int status = 1;
    if (ready) {
        Microsoft::WRL::ComPtr<CQuietOwner> owner;
        owner = util::Adopt(util::ComObjectFactory<CQuietOwner>::Create());
        // Server and context are destroyed at the end of this block, before the files they use are
        // deleted below.
        CCoreContext context(dir);
        CLocalWebServer server;
        int port = 0;
        if (context.LoadInstalledManifest() &&
            SUCCEEDED(server.Start(&context, owner.Get(), &port))) {
            std::printf("port %d, %d requests of each kind, one connection each\n", port, requests);
            // Each kind first runs a tenth of the count as warm-up, and those figures are thrown
            // away.
            Measure(port, "/same_size.txt", requests / 10);  // warm-up
            Measure(port, "/CallLocal?method=core.GetFullVersion", requests / 10);
            const Figures file = Measure(port, "/same_size.txt", requests);
            const Figures call = Measure(port, "/CallLocal?method=core.GetFullVersion", requests);
            Print("static file (14-byte body)", file);
            Print("core.GetFullVersion (14-byte body)", call);
            // A rate below 1 means core calls are served more slowly than the static file.
            std::printf("bridge / static rate: %.2f\n",
                        call.requestsPerSecond / file.requestsPerSecond);
            status = (file.failures || call.failures) ? 1 : 0;
            server.Stop();
        } else {
            std::fprintf(stderr, "web_bench: the server did not start\n");
        }
    }
    ::DeleteFileW((dir + L"webpage\\same_size.txt").c_str());
    ::RemoveDirectoryW((dir + L"webpage").c_str());
    ::DeleteFileW((dir + L"wardenhive.xml").c_str());
    ::RemoveDirectoryW(dir.c_str());
    ::WSACleanup();
    return status;
}
