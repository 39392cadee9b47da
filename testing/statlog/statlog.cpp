// A telemetry library for tests and the demo: instead of sending, it appends every record as
// one UTF-8 line to statlog.log beside the DLL (format in statlog_log.h).
#include "common/telemetry_interfaces.h"
#include "testing/statlog/statlog_log.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

#include <atomic>
#include <string>

namespace {

// DllMain sets this at process attach; LogPath reads it so the log lands beside this DLL, not
// beside the program that loaded it.
HMODULE g_module = nullptr;
// Counts the collectors made by this loaded DLL; the atomic increment gives each new collector a
// distinct number, starting at 1.
std::atomic<int> g_collectorCount{0};

// Builds the folder of this DLL plus kStatlogLogName, so C:\dir\statlog.dll gives
// C:\dir\statlog.log; returns empty when the module path cannot be read, and AppendLine then
// returns E_FAIL.
std::wstring LogPath() {
    std::wstring path(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    // A length equal to the buffer size means the path was cut short.
    if (length == 0 || length >= path.size())
        return {};
    path.resize(length);
    path.erase(path.find_last_of(L'\\') + 1);
    return path + kStatlogLogName;
}

// A field of the line: tabs and line breaks would split the record, so they become blanks.
std::string Field(const wchar_t* text) {
    // A null text becomes an empty field, so the line keeps its fixed number of tabs.
    std::wstring copy = text ? text : L"";
    for (wchar_t& c : copy) {
        if (c == L'\t' || c == L'\r' || c == L'\n')
            c = L' ';
    }
    return util::WideToUtf8(copy);
}

// Appends one line whole, also when several threads or processes write at once: the
// writers serialise on a lock of a byte range far beyond any real end of the file.
HRESULT AppendLine(const std::string& line) {
    const std::wstring path = LogPath();
    if (path.empty())
        return E_FAIL;
    // OPEN_ALWAYS creates the log on the first write; the broad sharing lets other writers and
    // readers hold their own handles at the same time.
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return HRESULT_FROM_WIN32(::GetLastError());
    OVERLAPPED lockRange{};
    lockRange.OffsetHigh = 0x7fff0000;
    // Without LOCKFILE_FAIL_IMMEDIATELY, this waits until no other handle holds the byte; the byte
    // is never written, so the lock only orders the writers.
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockRange)) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    HRESULT hr = S_OK;
    DWORD written = 0;
    // Seeking to the end while locked puts the line after anything another writer appended since
    // this handle opened; a fresh handle starts at offset 0 and would overwrite.
    if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END) ||
        !::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
        hr = E_FAIL;
    }
    ::UnlockFileEx(file.get(), 0, 1, 0, &lockRange);
    // The unlock also runs on failure; hr reports a failed seek, a failed write or a short write.
    return hr;
}

class Reporter final : public TelemetryReporter {
  public:
    Reporter(std::string identity, int collectorNumber, int reporterNumber)
        : identity_(std::move(identity)),
          collectorNumber_(collectorNumber),
          reporterNumber_(reporterNumber) {}

    // There is no reference count: Release deletes the reporter at once.
    void STDMETHODCALLTYPE Release() override { delete this; }

    HRESULT STDMETHODCALLTYPE Send(const wchar_t* action, const wchar_t* detail,
                                   const wchar_t* data, int value1, int value2, int value3,
                                   int value4, int value5, int value6) override {
        try {
            // Five identity fields, three texts, six integers and the collector and reporter
            // numbers make the sixteen tab-separated fields that ReadStatlogLog requires.
            std::string line =
                identity_ + Field(action) + '\t' + Field(detail) + '\t' + Field(data);
            for (int value : {value1, value2, value3, value4, value5, value6}) {
                line += '\t' + std::to_string(value);
            }
            line += '\t' + std::to_string(collectorNumber_) + '\t' +
                    std::to_string(reporterNumber_) + '\n';
            return AppendLine(line);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

  private:
    const std::string identity_;  // product .. server URL, each followed by a tab
    const int collectorNumber_;
    const int reporterNumber_;
};

class Collector final : public TelemetryCollector {
  public:
    // Numbered on construction: 1 for the first collector of this loaded DLL, 2 for the second.
    Collector() : number_(++g_collectorCount) {}

    void STDMETHODCALLTYPE Release() override { delete this; }

    HRESULT STDMETHODCALLTYPE CreateReporter(const wchar_t* product, const wchar_t* channel,
                                             const wchar_t* version, const wchar_t* machineId,
                                             const wchar_t* serverUrl,
                                             TelemetryReporter** reporter) override {
        if (!reporter)
            return E_POINTER;
        *reporter = nullptr;
        try {
            std::string identity;
            for (const wchar_t* field : {product, channel, version, machineId, serverUrl}) {
                identity += Field(field) + '\t';
            }
            *reporter = new Reporter(std::move(identity), number_, ++reporterCount_);
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    // Ignores both arguments and always succeeds.
    HRESULT STDMETHODCALLTYPE SetUp(int, int) override { return S_OK; }

  private:
    const int number_;
    int reporterCount_ = 0;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateStatlogCollector(TelemetryCollector** collector) {
    if (!collector)
        return E_POINTER;
    *collector = new (std::nothrow) Collector();
    return *collector ? S_OK : E_OUTOFMEMORY;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // Only process attach is handled; thread attach and detach notices are switched off, as this
    // DLL keeps no per-thread state.
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
