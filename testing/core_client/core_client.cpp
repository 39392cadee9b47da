// A COM client of quillhost that does what the browser control does: it finds the running
// CoreServer object (or has COM start it), initialises it with a module list, asks for the
// port and the domain check, connects an event sink, and can claim the pages the tray
// offers. Tests drive it from the command line and read what it saw from its log file.
//
//   core_client.exe LOG [options]
//     --find             take the object from the running object table (else CoCreateInstance)
//     --init a,b         Init with these module names
//     --domain d         CheckDomain(d)
//     --visible          SetVisable(true)
//     --update           Update()
//     --advise           connect the event sink
//     --claim            claim every OpenPage offer
//     --events N         wait until N OnCoreNotify events arrived
//     --pages N          wait until N OnOpenPage offers arrived
//     --hold-file F      keep everything until file F exists
//     --timeout MS       give up waiting after MS milliseconds (default 20000)
//     --call QUERY       after connecting the sink, GET /CallLocal?QUERY from the loopback
//                        server on this thread, as a page's control does: synchronously,
//                        taking no events until the reply is in
//     --hang-events      the sink never returns from an event (a page that hangs)
//     --crash            end the process abruptly at the end, without releasing anything
//
// Log lines: "port N", "version N", "domain D 0|1", "init 0xHR", "visible 0xHR",
// "update 0xHR", "advise 0xHR", "reply MS BODY" or "reply failed MS", "event MODULE METHOD
// TYPE PARAM", "page URL", "done".
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>
#include <wininet.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "coreserver.h"  // generated from coreserver.idl
#include "testing/event_sink/core_events_sink.h"
#include "util/com_object.h"
#include "util/strconv.h"
#include "util/unique_bstr.h"

using Microsoft::WRL::ComPtr;

namespace {

class Log {
  public:
    explicit Log(const wchar_t* path) { file_ = _wfopen(path, L"wb"); }
    ~Log() {
        if (file_)
            fclose(file_);
    }
    void Line(const std::wstring& text) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!file_)
            return;
        const std::string utf8 = util::WideToUtf8(text) + "\n";
        fwrite(utf8.data(), 1, utf8.size(), file_);
        fflush(file_);
    }

  private:
    std::mutex lock_;
    FILE* file_ = nullptr;
};

std::wstring Hex(HRESULT hr) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Counts what the event sink received and writes it to the log.
struct EventLog {
    std::atomic<int> events{0};
    std::atomic<int> pages{0};
};

core_events::Handlers LoggingHandlers(Log& log, EventLog& counts, bool claimPages, bool hang) {
    core_events::Handlers handlers;
    handlers.onNotify = [&log, &counts, hang](const core_events::Notification& event) {
        log.Line(L"event " + event.module + L" " + event.method + L" " +
                 std::to_wstring(event.type) + L" " + event.param);
        ++counts.events;
        if (hang)
            ::Sleep(INFINITE);
    };
    handlers.onOpenPage = [&log, &counts, claimPages](const std::wstring& url) {
        log.Line(L"page " + url);
        ++counts.pages;
        return claimPages;
    };
    handlers.onBreach = [&log](DISPID id, const wchar_t* what) {
        log.Line(L"breach " + std::to_wstring(id) + L" " + what);
    };
    return handlers;
}

struct Options {
    const wchar_t* logPath = nullptr;
    bool find = false;
    const wchar_t* init = nullptr;
    const wchar_t* domain = nullptr;
    bool visible = false;
    bool update = false;
    bool advise = false;
    bool claim = false;
    int events = 0;
    int pages = 0;
    const wchar_t* holdFile = nullptr;
    DWORD timeout = 20000;
    bool crash = false;
    const wchar_t* call = nullptr;
    bool hangEvents = false;
};

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    if (argc < 2)
        return false;
    options.logPath = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == L"--find") {
            options.find = true;
        } else if (arg == L"--init" && hasValue) {
            options.init = argv[++i];
        } else if (arg == L"--domain" && hasValue) {
            options.domain = argv[++i];
        } else if (arg == L"--visible") {
            options.visible = true;
        } else if (arg == L"--update") {
            options.update = true;
        } else if (arg == L"--advise") {
            options.advise = true;
        } else if (arg == L"--claim") {
            options.claim = true;
        } else if (arg == L"--events" && hasValue) {
            options.events = _wtoi(argv[++i]);
        } else if (arg == L"--pages" && hasValue) {
            options.pages = _wtoi(argv[++i]);
        } else if (arg == L"--hold-file" && hasValue) {
            options.holdFile = argv[++i];
        } else if (arg == L"--timeout" && hasValue) {
            options.timeout = static_cast<DWORD>(_wtoi(argv[++i]));
        } else if (arg == L"--call" && hasValue) {
            options.call = argv[++i];
        } else if (arg == L"--hang-events") {
            options.hangEvents = true;
        } else if (arg == L"--crash") {
            options.crash = true;
        } else {
            return false;
        }
    }
    return true;
}

HRESULT Connect(bool find, ComPtr<ICoreServer>& server) {
    if (find) {
        ComPtr<IUnknown> active;
        HRESULT hr = ::GetActiveObject(CLSID_CoreServer, nullptr, &active);
        if (FAILED(hr))
            return hr;
        return active.As(&server);
    }
    return ::CoCreateInstance(CLSID_CoreServer, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_PPV_ARGS(&server));
}

// A SAFEARRAY of BSTR from "a,b,c" (an empty text gives an empty array).
SAFEARRAY* NameArray(const std::wstring& list) {
    std::vector<std::wstring> names;
    size_t start = 0;
    while (!list.empty()) {
        const size_t comma = list.find(L',', start);
        names.push_back(list.substr(start, comma == std::wstring::npos ? comma : comma - start));
        if (comma == std::wstring::npos)
            break;
        start = comma + 1;
    }
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    for (LONG i = 0; array && i < static_cast<LONG>(names.size()); ++i) {
        util::UniqueBstr name = util::UniqueBstr::Copy(names[i]);
        ::SafeArrayPutElement(array, &i, name.get());
    }
    return array;
}

bool FileExists(const wchar_t* path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Pumps messages (events arrive through the apartment's window) until done() or time-out.
template <typename Done>
void PumpUntil(DWORD timeout, Done&& done) {
    const DWORD start = ::GetTickCount();
    while (!done() && ::GetTickCount() - start < timeout) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

// One GET of /CallLocal?query over HTTP/1.0 with WinINet, on this thread, without taking
// messages: what a page's control does while the page waits for the answer.
void CallLoopback(Log& log, int port, const wchar_t* query) {
    const DWORD start = ::GetTickCount();
    std::string body;
    bool ok = false;
    HINTERNET internet =
        ::InternetOpenW(L"core_client", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection =
        internet ? ::InternetConnectW(internet, L"127.0.0.1", static_cast<INTERNET_PORT>(port),
                                      nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)
                 : nullptr;
    const std::wstring object = std::wstring(L"/CallLocal?") + query;
    HINTERNET request =
        connection
            ? ::HttpOpenRequestW(connection, L"GET", object.c_str(), L"HTTP/1.0", nullptr, nullptr,
                                 INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD, 0)
            : nullptr;
    if (request) {
        DWORD timeout = 15000;
        ::InternetSetOptionW(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
        if (::HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
            char buffer[4096];
            DWORD read = 0;
            while (::InternetReadFile(request, buffer, sizeof(buffer), &read) && read > 0) {
                body.append(buffer, read);
            }
            ok = !body.empty();
        }
    }
    if (request)
        ::InternetCloseHandle(request);
    if (connection)
        ::InternetCloseHandle(connection);
    if (internet)
        ::InternetCloseHandle(internet);
    const std::wstring elapsed = std::to_wstring(::GetTickCount() - start);
    log.Line(ok ? L"reply " + elapsed + L" " + util::MultiByteToWide(body, CP_ACP)
                : L"reply failed " + elapsed);
}

int Run(const Options& options) {
    Log log(options.logPath);
    ComPtr<ICoreServer> server;
    HRESULT hr = Connect(options.find, server);
    log.Line(L"connect " + Hex(hr));
    if (FAILED(hr))
        return 2;

    int port = 0;
    if (SUCCEEDED(server->get_Port(&port)))
        log.Line(L"port " + std::to_wstring(port));
    int version = 0;
    if (SUCCEEDED(server->get_MainVersion(&version))) {
        log.Line(L"version " + std::to_wstring(version));
    }
    if (options.init) {
        VARIANT list;
        ::VariantInit(&list);
        V_VT(&list) = VT_ARRAY | VT_BSTR;
        V_ARRAY(&list) = NameArray(options.init);
        log.Line(L"init " + Hex(server->Init(list)));
        ::VariantClear(&list);
    }
    if (options.domain) {
        util::UniqueBstr domain = util::UniqueBstr::Copy(options.domain);
        VARIANT_BOOL legal = VARIANT_FALSE;
        server->CheckDomain(domain.get(), &legal);
        log.Line(std::wstring(L"domain ") + options.domain + (legal ? L" 1" : L" 0"));
    }

    EventLog counts;
    ComPtr<core_events::Sink> sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (options.advise) {
        sink = util::Adopt(core_events::CreateSink(
            LoggingHandlers(log, counts, options.claim, options.hangEvents)));
        ComPtr<IConnectionPointContainer> container;
        hr = server.As(&container);
        if (SUCCEEDED(hr))
            hr = container->FindConnectionPoint(DIID_CoreServerEvents, &point);
        if (SUCCEEDED(hr))
            hr = point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie);
        log.Line(L"advise " + Hex(hr));
    }
    if (options.visible)
        log.Line(L"visible " + Hex(server->SetVisable(VARIANT_TRUE)));
    if (options.update)
        log.Line(L"update " + Hex(server->Update()));
    if (options.call)
        CallLoopback(log, port, options.call);

    PumpUntil(options.timeout, [&] {
        const bool eventsDone = !sink || counts.events >= options.events;
        const bool pagesDone = !sink || counts.pages >= options.pages;
        const bool held = options.holdFile && !FileExists(options.holdFile);
        return eventsDone && pagesDone && !held;
    });
    log.Line(L"done");
    if (options.crash)
        ::TerminateProcess(::GetCurrentProcess(), 3);
    if (point && cookie)
        point->Unadvise(cookie);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fwprintf(stderr, L"usage: core_client.exe LOG [options]\n");
        return 1;
    }
    // The page's thread: a single-threaded apartment that pumps messages.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 1;
    const int code = Run(options);
    ::CoUninitialize();
    return code;
}
