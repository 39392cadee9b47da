/*
 * Helpers for tests that drive real quillhost processes: Linux build paths as Wine paths,
 * whole-file reads and writes, owned child processes, loopback HTTP probing, tray window lookup,
 * manifest XML and a throw-away program folder. StartServingQuillhost ties them together: it
 * starts a ChildProcess, then polls until TrayWindowOf finds the host's window and FindServingPort
 * finds a port whose page contains the token. Each socket helper starts and stops Winsock around
 * its own call, so none needs setup beforehand. Installation runs its copy of quillhost through a
 * ChildProcess, so a hung run is killed when RunToEnd returns.
 */
#include "testing/process_support/process_support.h"

#include <winsock2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tray/tray_window_ids.h"

namespace quillhost_test {

// Each byte is widened as it stands and each slash becomes a backslash, e.g. "/build/out/q.exe"
// gives "Z:\build\out\q.exe".
std::wstring BuiltFile(const char* linuxPath) {
    std::wstring path = L"Z:";
    for (const char* c = linuxPath; *c; ++c)
        path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

std::string ReadText(const std::wstring& path) {
    // When the file cannot be opened the iterator range is empty, so the result is "".
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteText(const std::wstring& path, const std::string& content) {
    std::error_code ignored;
    // Folder errors are ignored here; a missing folder makes the open fail, and that shows in the
    // returned stream state.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// --- child processes -------------------------------------------------------------------------

ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Start(const std::wstring& commandLine) {
    // Ends any process started earlier, so a reused ChildProcess never leaves its previous program
    // running.
    Kill();
    // The inheritable handle and bInheritHandles TRUE below give the child its own copy of NUL;
    // ours closes when nul leaves scope.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    util::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr));
    if (!nul)
        return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = nul.get();
    startup.hStdError = nul.get();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command-line buffer, so it gets a writable copy.
    std::wstring mutableLine = commandLine;
    if (!::CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &info)) {
        return false;
    }
    ::CloseHandle(info.hThread);
    process_.reset(info.hProcess);
    id_ = info.dwProcessId;
    return true;
}

bool ChildProcess::Wait(DWORD timeoutMs) {
    // False when no process is held, on timeout, and when the wait fails.
    return process_ && ::WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0;
}

bool ChildProcess::Running() const {
    return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

DWORD ChildProcess::ExitCode() const {
    // With no process held this returns STILL_ACTIVE, the same as for a process that still runs.
    DWORD code = STILL_ACTIVE;
    if (process_)
        ::GetExitCodeProcess(process_.get(), &code);
    return code;
}

void ChildProcess::Kill() {
    // The wait of up to 10 s lets the terminated process actually go before its handle is
    // released.
    if (Running()) {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), 10000);
    }
    // Runs whether or not the process still ran, so a finished process's handle is released too.
    process_.reset();
    id_ = 0;
}


void KillProcessesNamed(std::initializer_list<const wchar_t*> exeNames) {
    for (const wchar_t* name : exeNames) {
        for (DWORD id : ProcessesNamed(name)) {
            util::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
            // Processes that cannot be opened, for example ones already gone, are skipped.
            if (!process)
                continue;
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 10000);
        }
    }
}

// --- loopback HTTP ---------------------------------------------------------------------------

namespace {

// Pairs WSAStartup with WSACleanup; cleanup only follows a startup that succeeded.
class SocketLayer {
  public:
    SocketLayer() {
        WSADATA data;
        ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketLayer() {
        if (ok_)
            ::WSACleanup();
    }
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// Owns one TCP socket, created in the constructor, so Winsock must already be started; copying is
// deleted so closesocket runs once.
class Socket {
  public:
    Socket() : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    ~Socket() {
        if (socket_ != INVALID_SOCKET)
            ::closesocket(socket_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return socket_; }

    bool Connect(int port) {
        if (socket_ == INVALID_SOCKET)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

  private:
    SOCKET socket_;
};

bool Listening(int port) {
    // The layer is declared before the socket, so the socket is created after startup and closed
    // before cleanup.
    SocketLayer layer;
    Socket probe;
    return layer.ok() && probe.Connect(port);
}

}  // namespace

std::string HttpGet(int port, const std::string& target) {
    // HTTP/1.0 makes the server close the connection after replying, which is what ends the read
    // loop in HttpExchange.
    return HttpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string HttpExchange(int port, const std::string& request) {
    SocketLayer layer;
    // Rejecting port <= 0 lets FindServingPort's -1 be passed straight in and give an empty reply.
    if (!layer.ok() || port <= 0)
        return {};
    Socket connection;
    if (!connection.Connect(port))
        return {};
    // Windows takes this option as a DWORD of milliseconds; a timeout makes recv fail and ends the
    // loop with what was read.
    const DWORD timeoutMs = 20000;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
    if (::send(connection.get(), request.data(), static_cast<int>(request.size()), 0) !=
        static_cast<int>(request.size())) {
        return {};
    }
    std::string reply;
    char buffer[4096];
    // Reads until the peer closes (0) or an error or timeout (below 0).
    for (;;) {
        const int received = ::recv(connection.get(), buffer, sizeof(buffer), 0);
        if (received <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(received));
    }
    return reply;
}

std::string ReplyBody(const std::string& reply) {
    // "HTTP/1.0 200 OK\r\n\r\nhi" gives "hi"; a reply without a blank line gives "".
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

int FindServingPort(const std::string& token) {
    std::vector<int> ports;
    for (int port = 9090; port <= 9199; ++port)
        ports.push_back(port);
    ports.push_back(9500);
    // The cheap connect probe comes first, so only listening ports get a full request; the first
    // match wins.
    for (int port : ports) {
        if (!Listening(port))
            continue;
        if (ReplyBody(HttpGet(port, "/offline.html")).find(token) != std::string::npos) {
            return port;
        }
    }
    return -1;
}

int FirstFreePort() {
    for (int port = 9090; port <= 9199; ++port) {
        if (!Listening(port))
            return port;
    }
    // Returned when all 110 ports are taken, without probing 9500 itself.
    return 9500;
}

// --- windows ---------------------------------------------------------------------------------

namespace {

struct TrayWindowSearch {
    DWORD processId;
    HWND found;
};

// An EnumWindows callback: a window procedure's calling convention, also on 32-bit Windows.
BOOL CALLBACK FindTrayWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<TrayWindowSearch*>(context);
    wchar_t className[64] = {};
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    // Stops the enumeration at the first top-level window of the process with the tray class.
    if (owner == search->processId && ::GetClassNameW(window, className, 64) &&
        wcscmp(className, tray::kTrayWindowClass) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HWND TrayWindowOf(DWORD processId) {
    TrayWindowSearch search{processId, nullptr};
    ::EnumWindows(&FindTrayWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int StartServingQuillhost(ChildProcess& host, const std::wstring& commandLine,
                          const std::string& token, DWORD timeoutMs) {
    if (!host.Start(commandLine))
        return -1;
    int port = -1;
    // The tray window is awaited first, so ports are not probed before the host has created it;
    // port keeps the last attempt's result.
    WaitUntil(timeoutMs, [&] {
        if (!TrayWindowOf(host.Id()))
            return false;
        port = FindServingPort(token);
        return port > 0;
    });
    return port;
}

bool EndRunningQuillhosts(DWORD timeoutMs) {
    // Hosts without a tray window get no quit message but still count in the wait below.
    for (DWORD id : ProcessesNamed(L"quillhost.exe")) {
        if (HWND tray = TrayWindowOf(id))
            ::PostMessageW(tray, tray::WM_APPQUIT, 0, 0);
    }
    return WaitUntil(timeoutMs, [] { return ProcessesNamed(L"quillhost.exe").empty(); });
}

// --- installation ----------------------------------------------------------------------------

std::string ManifestXml(const std::string& version, const std::vector<std::string>& domains,
                        const std::vector<ManifestModule>& modules) {
    // Values go in unescaped, so they must hold no quotes or angle brackets; elements are numbered
    // from 1, e.g. two domains give domain1 and domain2.
    std::string xml =
        "<registry><info sign=\"s\" date=\"2026.12.01\" version=\"" + version + "\"><domainlist>";
    for (size_t i = 0; i < domains.size(); ++i) {
        xml += "<domain" + std::to_string(i + 1) + " name=\"" + domains[i] + "\"/>";
    }
    xml += "</domainlist><modulelist>";
    for (size_t m = 0; m < modules.size(); ++m) {
        const std::string key = "module" + std::to_string(m + 1);
        xml += "<" + key + " name=\"" + modules[m].name + "\"><filelist>";
        const std::vector<ManifestFile>& files = modules[m].files;
        for (size_t f = 0; f < files.size(); ++f) {
            xml += "<file" + std::to_string(f + 1) + " path=\"" + files[f].path + "\" url=\"" +
                   files[f].url + "\" crc=\"" + files[f].crc + "\" proxy=\"" +
                   std::to_string(files[f].proxy) + "\"/>";
        }
        xml += "</filelist></" + key + ">";
    }
    return xml + "</modulelist></info></registry>";
}

Installation::Installation(const std::wstring& program) {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The process id separates concurrent test programs and the counter separates objects within
    // one, e.g. pid 412's second object uses quillhost-412-1.
    dir_ = std::wstring(temp) + L"quillhost-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++) + L"\\";
    std::error_code ignored;
    // Clears anything left in a folder of the same name by an earlier run.
    std::filesystem::remove_all(dir_, ignored);
    std::filesystem::create_directories(dir_ + L"webpage", ignored);
    // The copy's result is not checked; a failed copy shows when quillhost.exe is run.
    Copy(program, L"quillhost.exe");
}

Installation::~Installation() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool Installation::Write(const std::wstring& relative, const std::string& content) const {
    return WriteText(dir_ + relative, content);
}

bool Installation::Copy(const std::wstring& from, const std::wstring& relative) const {
    // FALSE overwrites an existing target.
    return ::CopyFileW(from.c_str(), (dir_ + relative).c_str(), FALSE) != FALSE;
}

DWORD Installation::RunToEnd(const std::wstring& arguments, DWORD timeoutMs) const {
    ChildProcess process;
    // Quoting keeps a temp path with spaces as one program name; ~0u is also returned when the
    // start fails.
    if (!process.Start(Quoted(Exe()) + L" " + arguments))
        return ~0u;
    // On timeout the process is killed when the ChildProcess goes out of scope.
    if (!process.Wait(timeoutMs))
        return ~0u;
    return process.ExitCode();
}

}  // namespace quillhost_test
