// The loopback HTTP server of quillhost. It serves the offline pages of the "webpage"
// folder beside the program, answers "/CallLocal" through the call dispatcher and
// "/GetIcon" with a small picture of a file's icon. Only peers at 127.0.0.1 are served.
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/local_module.h"
#include "bridge/port_probe.h"

class CCoreContext;
struct ICoreSvrEventsFire;
struct mg_connection;
struct mg_context;

class CLocalWebServer {
  public:
    // The port is the first free one of firstPort..lastPort, else kFallbackPort.
    explicit CLocalWebServer(int firstPort = bridge::kFirstProbedPort,
                             int lastPort = bridge::kLastProbedPort);
    ~CLocalWebServer();
    CLocalWebServer(const CLocalWebServer&) = delete;
    CLocalWebServer& operator=(const CLocalWebServer&) = delete;

    // Creates the dispatcher for context and owner (neither is counted; both must outlive
    // the server), chooses the port, stores it in *port and starts serving the folder
    // "webpage" of the context's module directory; pages of the installed manifest's
    // domains may call. Fails when the dispatcher cannot be made or the port cannot be
    // opened (with the cause of the failure); in the second case *port is set and the
    // dispatcher still serves Call.
    HRESULT Start(CCoreContext* context, ICoreSvrEventsFire* owner, int* port);
    // Start with a given dispatcher, document root and the domains whose pages may call.
    HRESULT StartServing(ICoreLocal* core, std::wstring_view documentRoot, int* port,
                         std::vector<std::wstring> pageDomains = {});
    // Stops serving (waits for requests in progress) and asks the dispatcher to stop
    // its modules. Later calls do nothing.
    HRESULT Stop();
    // The dispatcher made by Start (null before), for host settings such as its main window.
    ICoreLocal* Dispatcher() const { return core_.Get(); }
    // TRUE while a module call continues in the background.
    BOOL IsBusy();
    // An in-process call (from the tray) straight to the dispatcher.
    HRESULT Call(BSTR module, BSTR method, BSTR param, IJsonBase** result);

    // Longest reply, status line and headers included; a longer result is not sent.
    static constexpr size_t kMaxReplyBytes = 50000;

  private:
    enum class Admission {
        kServe,
        kEmptyText,
        kForbidden,
        kCallMethodNotAllowed,
        kFileMethodNotAllowed
    };

    static int OnBeginRequest(mg_connection* connection);
    static int OnLogMessage(const mg_connection* connection, const char* message);
    Admission Admit(mg_connection* connection) const;
    static int HandleCallLocal(mg_connection* connection, void* server);
    static int HandleGetIcon(mg_connection* connection, void* server);
    std::string AnswerCallLocal(std::string_view query);

    const int firstPort_;
    const int lastPort_;
    Microsoft::WRL::ComPtr<ICoreLocal> core_;
    mg_context* server_ = nullptr;
    bool libraryStarted_ = false;
    int port_ = 0;
    std::vector<std::wstring> pageDomains_;
    bool stopped_ = false;
    // While the library starts: the thread that starts it and the first system error code
    // that stood when the library reported a failure.
    std::atomic<DWORD> startingThread_{0};
    std::atomic<DWORD> startError_{ERROR_SUCCESS};
    std::mutex handlerLock_;  // the handlers run one request at a time
};
