/*
 * Runs a Python HTTP server under Wine as a Linux program for tests, and talks to it mostly
 * through files in a work folder that belongs to one instance. The constructor makes the folder.
 * Start passes Unix paths of the root, port, log and rules files on the command line, then polls
 * the port file. Stop deletes the port file and waits for port.ended. AddFile, AddRelease and
 * SetRules write files into that folder, Requests parses the tab-separated request log, and
 * BytesSent queries the server over a loopback socket. The key path that MakeSigningKey stores is
 * added to a release only if MakeSigningKey ran before AddRelease.
 */
#include <winsock2.h>

#include "testing/http_server/test_http_server.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/strconv.h"

namespace testsupport {
namespace {

// These Unix paths are converted to Windows paths before the programs are started.
const wchar_t kPython[] = L"/usr/bin/python3";
const wchar_t kLn[] = L"/bin/ln";

// Wine's own path converters, looked up at run time (kernel32 exports them under Wine).
std::string UnixPathOf(const std::wstring& windowsPath) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    // The export is looked up once per process; if kernel32 lacks it, the pointer stays null and
    // every call returns an empty string.
    static const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr)
        return {};
    char* unixPath = toUnix(windowsPath.c_str());
    if (unixPath == nullptr)
        return {};
    // The result is copied before the buffer is released to the process heap.
    std::string result(unixPath);
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return result;
}

std::wstring WindowsPathOf(const wchar_t* unixPath) {
    using ToDos = wchar_t*(CDECL*)(const char*);
    static const auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos == nullptr)
        return {};
    wchar_t* dosPath = toDos(util::WideToUtf8(unixPath).c_str());
    if (dosPath == nullptr)
        return {};
    std::wstring result(dosPath);
    ::HeapFree(::GetProcessHeap(), 0, dosPath);
    return result;
}

// Starts a Linux program. It comes without process or thread handles: callers watch
// a file it writes instead.
bool StartLinuxProgram(std::wstring commandLine) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // With no application name, the program is taken from the first quoted token. CreateProcessW
    // may write into the command line, which is why the string is taken by value.
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    if (process.hThread)
        ::CloseHandle(process.hThread);
    if (process.hProcess)
        ::CloseHandle(process.hProcess);
    return true;
}

}  // namespace

TestHttpServer::TestHttpServer() {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    workDir_ = std::wstring(temp) + L"httptest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(++counter) + L"\\";
    std::error_code ignored;
    // A leftover folder with the same name is cleared first. The error_code overloads keep these
    // calls from throwing.
    std::filesystem::remove_all(workDir_, ignored);
    std::filesystem::create_directories(RootDir(), ignored);
}

TestHttpServer::~TestHttpServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
}

bool TestHttpServer::Start() {
    if (running_)
        return true;
    // Old port and end-marker files are removed so that the poll below can't read a port from an
    // earlier run.
    const std::wstring portFile = workDir_ + L"port";
    ::DeleteFileW(portFile.c_str());
    ::DeleteFileW((portFile + L".ended").c_str());
    const std::wstring python = WindowsPathOf(kPython);
    if (python.empty())
        return false;

    // A Linux program takes its arguments as they are: hand it Unix paths.
    std::string command = "\"" + util::WideToUtf8(python) + "\" \"" TEST_HTTP_SERVER_SCRIPT "\"";
    // A path that can't be converted becomes an empty quoted argument.
    command += " --root \"" + UnixPathOf(RootDir()) + "\"";
    command += " --port-file \"" + UnixPathOf(portFile) + "\"";
    command += " --log \"" + UnixPathOf(workDir_ + L"requests.log") + "\"";
    command += " --rules \"" + UnixPathOf(workDir_ + L"rules.json") + "\"";

    // The server writes its port file; Stop deletes it to end the server.
    if (!StartLinuxProgram(util::Utf8ToWide(command)))
        return false;

    // Polls up to 200 times at 25 ms, about 5 seconds, and takes the first non-empty content as
    // the port.
    for (int i = 0; i < 200; ++i) {
        const std::string text = ReadWholeFile(portFile);
        if (!text.empty()) {
            // std::stoi reads the leading digits, so a trailing newline is accepted; text that
            // doesn't start with a number throws.
            port_ = static_cast<unsigned short>(std::stoi(text));
            running_ = true;
            return true;
        }
        ::Sleep(25);
    }
    Stop();
    return false;
}

void TestHttpServer::Stop() {
    if (!running_)
        return;
    // State is cleared before the wait, so Port and Url report 0 even if the server never
    // confirms.
    running_ = false;
    port_ = 0;
    // Deleting the port file tells the server to end; it answers with "port.ended".
    const std::wstring portFile = workDir_ + L"port";
    ::DeleteFileW(portFile.c_str());
    // Waits about 5 seconds for port.ended, then returns whether or not it appeared.
    for (int i = 0; i < 200 && !FileExists(portFile + L".ended"); ++i)
        ::Sleep(25);
}

std::string TestHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool TestHttpServer::AddFile(const std::string& name, const std::string& content) const {
    // An existing file is truncated. A name with folders needs those folders to exist already,
    // because ofstream creates none.
    std::ofstream out(std::filesystem::path(RootDir() + util::Utf8ToWide(name)),
                      std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Returns true only when both the open and the write succeeded.
    return static_cast<bool>(out);
}

namespace {

// Escapes only quote and backslash: a"b becomes "a\"b"; control characters pass through unchanged.
std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// {"a", "b"} becomes ["a", "b"], and an empty list becomes [].
std::string JsonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i)
        list += (i ? ", " : "") + JsonText(items[i]);
    return list + "]";
}

}  // namespace

bool TestHttpServer::AddRelease(const std::string& date, const std::string& version,
                                const std::vector<std::string>& domains,
                                const std::vector<ReleaseModule>& modules) const {
    std::string json = "{\"date\": " + JsonText(date) + ", \"version\": " + JsonText(version) +
                       ", \"domains\": " + JsonList(domains) + ", \"modules\": [";
    // The opening brace is replaced so that signing_key becomes the first member and the object
    // stays well formed.
    if (!signingKey_.empty())
        json = "{\"signing_key\": " + JsonText(signingKey_) + ", " + json.substr(1);
    for (size_t i = 0; i < modules.size(); ++i) {
        json += (i ? ", " : "") + std::string("{\"name\": ") + JsonText(modules[i].name) +
                ", \"files\": " + JsonList(modules[i].files) + "}";
    }
    return AddFile("release.json", json + "]}");
}

std::string TestHttpServer::MakeSigningKey() {
    const std::wstring pem = workDir_ + L"release-key.pem";
    const std::wstring hex = workDir_ + L"release-key.hex";
    const std::wstring python = WindowsPathOf(kPython);
    if (python.empty())
        return {};
    const std::string command = "\"" + util::WideToUtf8(python) +
                                "\" \"" SIGN_UPDATE_SCRIPT "\" genkey \"" + UnixPathOf(pem) +
                                "\" --public-out \"" + UnixPathOf(hex) + "\"";
    if (!StartLinuxProgram(util::Utf8ToWide(command)))
        return {};
    std::string key;
    // Polls up to 400 times at 25 ms, about 10 seconds, until the key file has content.
    for (int i = 0; i < 400 && key.empty(); ++i) {
        key = ReadWholeFile(hex);
        if (key.empty())
            ::Sleep(25);
    }
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    // Any other length after trimming, such as a partial read, returns empty and leaves
    // signingKey_ unchanged.
    if (key.size() != 128)
        return {};
    // Only the private key's Unix path is stored; later AddRelease calls write it into
    // release.json.
    signingKey_ = UnixPathOf(pem);
    return key;
}

bool TestHttpServer::SetRules(const std::string& json) const {
    std::ofstream out(std::filesystem::path(workDir_ + L"rules.json"),
                      std::ios::binary | std::ios::trunc);
    out << json;
    return static_cast<bool>(out);
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
    std::vector<RecordedRequest> requests;
    // Each log line is path, range and If-Modified-Since, separated by tabs; missing fields stay
    // empty. A missing or empty log gives an empty list.
    std::istringstream log(ReadWholeFile(workDir_ + L"requests.log"));
    for (std::string line; std::getline(log, line);) {
        RecordedRequest request;
        std::istringstream fields(line);
        std::getline(fields, request.path, '\t');
        std::getline(fields, request.range, '\t');
        std::getline(fields, request.ifModifiedSince, '\t');
        requests.push_back(request);
    }
    return requests;
}

int64_t TestHttpServer::BytesSent() const {
    // One plain GET; the server closes the connection after its answer.
    WSADATA wsa;
    // Winsock is started and cleaned up on each call. The result is -1 when the server isn't
    // running, the connection fails, or the answer isn't a 200 with a body.
    if (!running_ || ::WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return -1;
    std::string answer;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port_);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    const char request[] = "GET /.bytes-sent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (s != INVALID_SOCKET &&
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(s, request, sizeof(request) - 1, 0) == static_cast<int>(sizeof(request) - 1)) {
        char buffer[512];
        // Reads until the server closes the connection, which ends the answer.
        for (int got; (got = ::recv(s, buffer, sizeof(buffer), 0)) > 0;)
            answer.append(buffer, got);
    }
    if (s != INVALID_SOCKET)
        ::closesocket(s);
    ::WSACleanup();
    const size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos)
        return -1;
    // The body is the count in decimal; std::stoll throws if it isn't a number.
    return std::stoll(answer.substr(body + 4));
}

std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    // The i/251 term shifts the pattern every 251 bytes: i=1 gives 7, and i=251 gives
    // (1757+1)&0xFF = 222.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

std::string ReadWholeFile(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream content;
    // A file that can't be opened streams nothing, leaving an empty string.
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::wstring& path) {
    // Directories count too: any path with readable attributes exists.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace testsupport

namespace testsupport {

bool CreateLinuxSymlink(const std::wstring& target, const std::wstring& link) {
    const std::wstring ln = WindowsPathOf(kLn);
    if (ln.empty())
        return false;
    // ln receives Unix paths for both the target and the link.
    if (!StartLinuxProgram(L"\"" + ln + L"\" -s \"" + util::Utf8ToWide(UnixPathOf(target)) +
                           L"\" \"" + util::Utf8ToWide(UnixPathOf(link)) + L"\"")) {
        return false;
    }
    for (int i = 0; i < 200 && !FileExists(link); ++i)
        ::Sleep(25);
    // Waits about 5 seconds; the final check decides the result, so a link that appears late still
    // counts.
    return FileExists(link);
}

}  // namespace testsupport
