#include "bridge/local_web_server.h"

#include <civetweb.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "bridge/core_local.h"
#include "bridge/get_icon.h"
#include "bridge/web_query.h"
#include "common/core_context.h"
#include "util/hresult.h"
#include "util/strconv.h"
#include "util/trace.h"
#include "util/unique_bstr.h"

namespace {

constexpr char kCallLocalUri[] = "/CallLocal";
constexpr char kGetIconUri[] = "/GetIcon";
constexpr char kTextHeaders[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
constexpr char kBmpHeaders[] = "HTTP/1.1 200 OK\r\nContent-Type: image/bmp\r\n\r\n";
// A file asked for under a foreign Host name (a page of another site whose name was made to
// point at 127.0.0.1).
constexpr char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
// The local functions answer GET alone: any other method (HEAD and POST included) runs no call.
constexpr char kCallMethodNotAllowed[] =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Type: text/plain\r\n"
    "Content-Length: 0\r\n\r\n";
// The pages are only read.
constexpr char kFileMethodNotAllowed[] =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain\r\n"
    "Content-Length: 0\r\n\r\n";

// A connection reaches a worker once its first request bytes arrived (the patched master
// thread holds idle ones); a client that stalls in the middle of its request holds one
// worker until the request time-out, and a few workers keep the others served meanwhile.
// Every thread costs about 1 MiB of private memory under Wine (the top of its stack stays
// resident), and the handlers run one at a time anyway: four are enough.
constexpr char kWorkerThreads[] = "4";
constexpr char kRequestTimeoutMs[] = "10000";
// Refused at accept: every peer but 127.0.0.1.
constexpr char kLoopbackOnly[] = "-0.0.0.0/0,+127.0.0.1";

// Writes the whole reply in one piece, or the empty text reply when it would be longer
// than kMaxReplyBytes or memory runs out. The connection closes after it: the body
// ends there.
void WriteReply(mg_connection* connection, std::string_view headers, std::string_view body) {
    mg_disable_keep_alive(connection);
    if (!body.empty() && headers.size() + body.size() <= CLocalWebServer::kMaxReplyBytes) {
        try {
            std::string reply;
            reply.reserve(headers.size() + body.size());
            reply.append(headers).append(body);
            mg_write(connection, reply.data(), reply.size());
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    mg_write(connection, kTextHeaders, sizeof(kTextHeaders) - 1);
}

void WriteStatus(mg_connection* connection, std::string_view reply) {
    mg_disable_keep_alive(connection);
    mg_write(connection, reply.data(), reply.size());
}

// Connects to 127.0.0.1:port and hangs up.
void KnockOnce(int port) {
    const SOCKET knock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (knock == INVALID_SOCKET)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::connect(knock, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::closesocket(knock);
}

// The request is for exactly this path (not a path below it).
bool IsExactPath(const mg_request_info* info, const char* path) {
    return info && info->local_uri && std::strcmp(info->local_uri, path) == 0;
}

std::string_view QueryOf(const mg_request_info* info) {
    return info->query_string ? std::string_view(info->query_string) : std::string_view();
}

}  // namespace

CLocalWebServer::CLocalWebServer(int firstPort, int lastPort)
    : firstPort_(firstPort), lastPort_(lastPort) {}

CLocalWebServer::~CLocalWebServer() {
    Stop();
}

HRESULT CLocalWebServer::Start(CCoreContext* context, ICoreSvrEventsFire* owner, int* port) {
    if (!context || !port)
        return E_POINTER;
    return util::GuardHResult([&]() -> HRESULT {
        Microsoft::WRL::ComPtr<ICoreLocal> core;
        RETURN_IF_FAILED(CreateCoreLocal(context, owner, &core));
        return StartServing(core.Get(), context->GetModuleDir() + L"webpage", port,
                            context->InstalledManifest().Domains());
    });
}

HRESULT CLocalWebServer::StartServing(ICoreLocal* core, std::wstring_view documentRoot, int* port,
                                      std::vector<std::wstring> pageDomains) {
    if (!core || !port)
        return E_POINTER;
    if (core_ || stopped_)
        return E_UNEXPECTED;
    return util::GuardHResult([&]() -> HRESULT {
        core_ = core;
        pageDomains_ = std::move(pageDomains);
        *port = bridge::ChooseLoopbackPort(firstPort_, lastPort_);
        port_ = *port;

        const std::string root = util::WideToUtf8(documentRoot);
        // Bound to the loopback address alone: no other machine can connect, and no
        // firewall asks about the program. The access list still refuses other loopback
        // peers (127.0.0.2) at accept.
        const std::string listeningPort = "127.0.0.1:" + std::to_string(*port);
        // clang-format off
        const char* options[] = {
            "document_root", root.c_str(),
            "listening_ports", listeningPort.c_str(),
            "enable_directory_listing", "no",
            "num_threads", kWorkerThreads,
            "request_timeout_ms", kRequestTimeoutMs,
            "access_control_list", kLoopbackOnly,
            // No cross-origin reads: no Access-Control-Allow-Origin on any reply, and no
            // answer to a preflight.
            "access_control_allow_origin", "",
            "access_control_allow_methods", "",
            "access_control_allow_headers", "",
            nullptr};
        // clang-format on
        libraryStarted_ = mg_init_library(0) != 0;
        mg_callbacks callbacks{};
        callbacks.begin_request = &CLocalWebServer::OnBeginRequest;
        callbacks.log_message = &CLocalWebServer::OnLogMessage;
        startError_ = ERROR_SUCCESS;
        startingThread_ = ::GetCurrentThreadId();
        ::SetLastError(ERROR_SUCCESS);
        server_ = mg_start(&callbacks, this, options);
        startingThread_ = 0;
        if (!server_) {
            const DWORD startError = startError_;
            return startError != ERROR_SUCCESS ? HRESULT_FROM_WIN32(startError) : E_FAIL;
        }
        mg_set_request_handler(server_, kCallLocalUri, &CLocalWebServer::HandleCallLocal, this);
        mg_set_request_handler(server_, kGetIconUri, &CLocalWebServer::HandleGetIcon, this);
        return S_OK;
    });
}

HRESULT CLocalWebServer::Stop() {
    if (server_) {
        // The server's accept loop waits up to two seconds between looks at its stop flag;
        // connections while it stops wake it at once.
        std::atomic<bool> stopped{false};
        std::thread waker([this, &stopped] {
            while (!stopped) {
                KnockOnce(port_);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        mg_stop(server_);
        stopped = true;
        waker.join();
        server_ = nullptr;
    }
    if (libraryStarted_) {
        mg_exit_library();
        libraryStarted_ = false;
    }
    if (core_ && !stopped_)
        core_->UninitModules();
    stopped_ = true;
    return S_OK;
}

BOOL CLocalWebServer::IsBusy() {
    return core_ ? core_->HasPendingAsync() : FALSE;
}

HRESULT CLocalWebServer::Call(BSTR module, BSTR method, BSTR param, IJsonBase** result) {
    if (!result)
        return E_POINTER;
    *result = nullptr;
    if (!core_)
        return E_UNEXPECTED;
    return core_->Call(module, method, param, result);
}

std::string CLocalWebServer::AnswerCallLocal(std::string_view query) {
    const std::optional<std::string> value = bridge::FindQueryVariable(query, "method");
    if (!value)
        return std::string();
    const std::optional<bridge::CallTarget> target = bridge::SplitMethodValue(*value);
    if (!target)
        return std::string();

    const util::UniqueBstr module = util::UniqueBstr::Copy(util::AnsiToWide(target->module));
    const util::UniqueBstr method = util::UniqueBstr::Copy(util::AnsiToWide(target->method));
    const util::UniqueBstr param =
        util::UniqueBstr::Copy(bridge::DecodeParamString(util::AnsiToWide(query)));
    if (!module.valid() || !method.valid() || !param.valid())
        return std::string();

    Microsoft::WRL::ComPtr<IJsonBase> result;
    core_->Call(module.get(), method.get(), param.get(), &result);
    if (!result)
        return std::string();
    util::UniqueBstr text;
    if (FAILED(result->AppendTo(text.put())))
        return std::string();
    return util::WideToAnsi(text.view());
}

// Every request passes here first; what is refused is answered here and goes no further.
int CLocalWebServer::OnBeginRequest(mg_connection* connection) {
    const mg_request_info* info = mg_get_request_info(connection);
    if (!info || !info->user_data)
        return 0;
    Admission admission = Admission::kEmptyText;
    try {
        admission = static_cast<const CLocalWebServer*>(info->user_data)->Admit(connection);
    } catch (...) {
    }
    switch (admission) {
        case Admission::kServe:
            return 0;
        case Admission::kForbidden:
            WriteStatus(connection, kForbidden);
            return 403;
        case Admission::kCallMethodNotAllowed:
            WriteStatus(connection, kCallMethodNotAllowed);
            return 405;
        case Admission::kFileMethodNotAllowed:
            WriteStatus(connection, kFileMethodNotAllowed);
            return 405;
        case Admission::kEmptyText:
            break;
    }
    WriteStatus(connection, kTextHeaders);
    return 200;
}

// The Host rule holds for every path: a page of another site whose name points at 127.0.0.1
// (DNS rebinding) reads nothing. Files are read with GET or HEAD; the local functions run
// for GET alone, and for a browser page only when it is one of the listed domains' or this
// server's own.
CLocalWebServer::Admission CLocalWebServer::Admit(mg_connection* connection) const {
    const mg_request_info* info = mg_get_request_info(connection);
    const bool call = IsExactPath(info, kCallLocalUri) || IsExactPath(info, kGetIconUri);
    const char* method = info->request_method ? info->request_method : "";
    if (!bridge::IsLoopbackHost(mg_get_header(connection, "Host")))
        return call ? Admission::kEmptyText : Admission::kForbidden;
    if (!call) {
        return std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0
                   ? Admission::kServe
                   : Admission::kFileMethodNotAllowed;
    }
    if (std::strcmp(method, "GET") != 0)
        return Admission::kCallMethodNotAllowed;
    if (!bridge::IsAllowedPageRequest(
            mg_get_header(connection, "Origin"), mg_get_header(connection, "Referer"),
            mg_get_header(connection, "Sec-Fetch-Site"), pageDomains_, port_)) {
        return Admission::kEmptyText;
    }
    return Admission::kServe;
}

// The library's messages go to the debugger trace. A failure reported while the library
// starts keeps the system error code that stood then: the cause Start reports.
int CLocalWebServer::OnLogMessage(const mg_connection* connection, const char* message) {
    const DWORD lastError = ::GetLastError();
    const mg_context* context = mg_get_context(connection);
    auto* self = context ? static_cast<CLocalWebServer*>(mg_get_user_data(context)) : nullptr;
    DWORD noError = ERROR_SUCCESS;
    if (self && self->startingThread_ == ::GetCurrentThreadId())
        self->startError_.compare_exchange_strong(noError, lastError);
    util::Trace("loopback server", message, HRESULT_FROM_WIN32(lastError));
    return 1;  // no log file
}

int CLocalWebServer::HandleCallLocal(mg_connection* connection, void* server) {
    const mg_request_info* info = mg_get_request_info(connection);
    if (!IsExactPath(info, kCallLocalUri))
        return 0;  // served as a file, if there is one
    std::string body;
    try {
        auto* self = static_cast<CLocalWebServer*>(server);
        std::lock_guard<std::mutex> lock(self->handlerLock_);
        body = self->AnswerCallLocal(QueryOf(info));
    } catch (...) {
        body.clear();
    }
    WriteReply(connection, kTextHeaders, body);
    return 200;
}

int CLocalWebServer::HandleGetIcon(mg_connection* connection, void* server) {
    const mg_request_info* info = mg_get_request_info(connection);
    if (!IsExactPath(info, kGetIconUri))
        return 0;
    std::string picture;
    try {
        if (std::strcmp(info->remote_addr, "127.0.0.1") == 0) {
            std::string fileName =
                bridge::FindQueryVariable(QueryOf(info), "filename").value_or("");
            if (fileName.size() > bridge::kMaxIconFileNameBytes)
                fileName.resize(bridge::kMaxIconFileNameBytes);
            auto* self = static_cast<CLocalWebServer*>(server);
            std::lock_guard<std::mutex> lock(self->handlerLock_);
            picture = bridge::RenderFileIconBmp(util::AnsiToWide(fileName));
        }
    } catch (...) {
        picture.clear();
    }
    WriteReply(connection, kBmpHeaders, picture);
    return 200;
}
