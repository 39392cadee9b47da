/*
 * Tests CLocalWebServer through raw loopback sockets against CRecordingCore, a dispatcher that
 * logs each call and answers with preset text. LocalWebServerTest starts one server for the whole
 * suite in SetUpTestSuite, with a temporary document root and two page domains. Each test's SetUp
 * clears the fake's answer and call log; the test then sends hand-written requests through Client
 * and compares the exact reply bytes and the recorded calls. The two plain TESTs start servers of
 * their own: one checks the cause a failed start reports, the other checks what Stop does.
 */
#include "bridge/local_web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/get_icon.h"
#include "util/com_object.h"
#include "bridge/free_port_fixture.h"
#include "util/strconv.h"
#include "util/unique_handle.h"
#include "util/unique_bstr.h"

namespace {

// These must match the server's own header constants byte for byte. Replies carry no
// Content-Length, so every check compares the whole byte stream up to the server's close.
const std::string kTextHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kBmpHeader = "HTTP/1.1 200 OK\r\nContent-Type: image/bmp\r\n\r\n";

// A JSON result that writes a fixed text.
class CFixedJson final : public util::ComObject<CFixedJson, util::MultiThreaded, IJsonBase> {
  public:
    explicit CFixedJson(std::wstring text) : text_(std::move(text)) {}
    // The old BSTR is wrapped in a temporary UniqueBstr and released at the end of the full
    // expression, after its text has been copied into joined. *text then receives a new string
    // holding the old text followed by text_.
    STDMETHODIMP AppendTo(BSTR* text) override {
        std::wstring joined(util::UniqueBstr(*text).view());
        joined += text_;
        *text = ::SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
        return *text ? S_OK : E_OUTOFMEMORY;
    }

  private:
    std::wstring text_;
};

// A dispatcher that records the calls it gets and answers with a preset text.
class CRecordingCore final
    : public util::ComObject<CRecordingCore, util::MultiThreaded, ICoreLocal> {
  public:
    struct Received {
        std::wstring module, method, param;
    };

    // Every call is logged, failing ones included. With no answer set (the state after Reset), it
    // returns E_INVALIDARG and a null result, and the server then sends the headers alone. param
    // is copied by its BSTR length, so embedded nulls survive, while module and method are copied
    // only up to their first null.
    STDMETHODIMP Call(BSTR module, BSTR method, BSTR param, IJsonBase** result) override {
        std::lock_guard<std::mutex> lock(lock_);
        calls_.push_back({module, method, std::wstring(param, ::SysStringLen(param))});
        *result = answer_.empty() ? nullptr : new CFixedJson(answer_);
        return answer_.empty() ? E_INVALIDARG : S_OK;
    }
    STDMETHODIMP GetMainWindow(LONG* handle) override {
        *handle = 0;
        return S_OK;
    }
    STDMETHODIMP SetEventSink(IUnknown*) override { return S_OK; }
    STDMETHODIMP ClearEventSink() override { return S_OK; }
    STDMETHODIMP_(BOOL) HasPendingAsync() override { return pending_; }
    STDMETHODIMP UninitModules() override {
        ++uninits_;
        return S_OK;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(lock_);
        answer_.clear();
        calls_.clear();
    }
    void Answer(std::wstring text) {
        std::lock_guard<std::mutex> lock(lock_);
        answer_ = std::move(text);
    }
    std::vector<Received> Calls() {
        std::lock_guard<std::mutex> lock(lock_);
        return calls_;
    }

    // Public, so tests can set pending_ (read back through IsBusy) and count UninitModules calls
    // across Stop and the destructor.
    std::atomic<BOOL> pending_{FALSE};
    std::atomic<int> uninits_{0};

  private:
    std::mutex lock_;
    std::wstring answer_;
    std::vector<Received> calls_;
};

struct Reply {
    bool connected = false;
    bool closedByServer = false;  // false: the read timed out or was reset
    std::string bytes;
};

class Client {
  public:
    // Connects to 127.0.0.1:port from sourceAddress (any when null).
    Client(int port, const char* sourceAddress = nullptr) {
        // The 5 s receive time-out bounds each recv. A server that never answers makes ReadToEnd
        // return with closedByServer false instead of hanging the test.
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const DWORD timeoutMs = 5000;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                     sizeof(timeoutMs));
        if (sourceAddress) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = ::inet_addr(sourceAddress);
            ::bind(socket_, reinterpret_cast<sockaddr*>(&source), sizeof(source));
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = ::htons(static_cast<u_short>(port));
        server.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
    }
    ~Client() { ::closesocket(socket_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool Send(const std::string& bytes) {
        return ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }
    // The server disables keep-alive and closes after each reply. A zero-byte recv therefore marks
    // a complete reply, while a negative result means the read timed out or the connection was
    // reset.
    Reply ReadToEnd() {
        Reply reply;
        reply.connected = connected_;
        char buffer[4096];
        for (;;) {
            const int got = ::recv(socket_, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                reply.closedByServer = got == 0;
                return reply;
            }
            reply.bytes.append(buffer, got);
        }
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
};

// A null host leaves the Host line out altogether. version sets the protocol named in the request
// line.
std::string Get(const std::string& target, const char* host = "127.0.0.1",
                const char* version = "HTTP/1.1") {
    std::string request = "GET " + target + " " + version + "\r\n";
    if (host)
        request += std::string("Host: ") + host + "\r\n";
    return request + "\r\n";
}

void WriteFileText(const std::wstring& path, std::string_view text) {
    const util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// One running server for the suite (a stop takes up to two seconds).
class LocalWebServerTest : public ::testing::Test {
  protected:
    // hidden.txt sits in a folder with no index file, so a directory listing would reveal its
    // name. The result of StartServing is kept in started_ and asserted in each SetUp, so a failed
    // start fails every test instead of letting them run against nothing.
    static void SetUpTestSuite() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        root_ = std::wstring(temp) + L"web_server_test_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(root_.c_str(), nullptr);
        ::CreateDirectoryW((root_ + L"\\nolisting").c_str(), nullptr);
        WriteFileText(root_ + L"\\offline.html", kPage);
        WriteFileText(root_ + L"\\nolisting\\hidden.txt", "x");

        const int base = FreeLoopbackPort();
        server_ = new CLocalWebServer(base, base + 20);
        core_ = util::ComObjectFactory<CRecordingCore>::Create();
        // The domains are given in mixed case so that later cases can show that Origin and Referer
        // hosts are matched without regard to case.
        started_ = server_->StartServing(core_, root_, &port_, {L"pages.test", L"Other.Example"});
    }
    static void TearDownTestSuite() {
        // Deleting the server runs Stop through the destructor while the fake is still alive. The
        // server's ComPtr holds a reference of its own, and Release then drops the one returned by
        // Create.
        delete server_;
        core_->Release();
        ::DeleteFileW((root_ + L"\\nolisting\\hidden.txt").c_str());
        ::RemoveDirectoryW((root_ + L"\\nolisting").c_str());
        ::DeleteFileW((root_ + L"\\offline.html").c_str());
        ::RemoveDirectoryW(root_.c_str());
        ::WSACleanup();
    }
    void SetUp() override {
        ASSERT_EQ(started_, S_OK);
        core_->Reset();
    }

    // Each request uses a fresh connection, since the server closes the connection after every
    // reply.
    static Reply Fetch(const std::string& request, const char* sourceAddress = nullptr) {
        Client client(port_, sourceAddress);
        client.Send(request);
        return client.ReadToEnd();
    }

    static constexpr char kPage[] = "<html><body>offline</body></html>";
    static inline std::wstring root_;
    static inline CLocalWebServer* server_ = nullptr;
    static inline CRecordingCore* core_ = nullptr;
    static inline HRESULT started_ = E_FAIL;
    static inline int port_ = 0;
};

// Traced through the query: x%20y reaches the dispatcher as "x y", while the "+" and the %41 after
// the second "?" arrive unchanged. HTTP/1.0 and HTTP/1.1 both get the connection closed after the
// body, and each version logs one call, two in all.
TEST_F(LocalWebServerTest, CallLocalHandsTheDecodedQueryToTheDispatcherAndRepliesExactly) {
    core_->Answer(L"\"1.2.3\"");
    const std::string query =
        "method=core.GetFullVersion&a=x%20y&b=a+b&c=1?d=%41&main_wnd=1&api_sign=x";
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        const Reply reply = Fetch(Get("/CallLocal?" + query, "127.0.0.1", version));
        EXPECT_TRUE(reply.closedByServer) << version;
        EXPECT_EQ(reply.bytes, kTextHeader + "\"1.2.3\"") << version;
    }
    const auto calls = core_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].module, L"core");
    EXPECT_EQ(calls[0].method, L"GetFullVersion");
    EXPECT_EQ(calls[0].param,
              L"method=core.GetFullVersion&a=x y&b=a+b&c=1?d=%41&main_wnd=1&api_sign=x");
}

// The wide answer is converted to the ANSI code page for the wire. The escaped byte in the query
// comes back as the matching wide character in both module and param.
TEST_F(LocalWebServerTest, TextCrossesTheWireInTheAnsiCodePage) {
    core_->Answer(L"\"\u00e4\u00f6\"");
    const Reply reply = Fetch(Get("/CallLocal?method=m%E4.Do&x=%E4"));
    EXPECT_EQ(reply.bytes, kTextHeader + "\"\xE4\xF6\"");
    const auto calls = core_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].module, L"m\u00e4");
    EXPECT_EQ(calls[0].param, L"method=m\u00e4.Do&x=\u00e4");

    // Unescaped bytes of the ANSI code page, as WinINet sends page text, are decoded alike.
    const Reply raw = Fetch(Get("/CallLocal?method=m\xE4.Do&x=\xE4\xF6"));
    EXPECT_TRUE(raw.closedByServer);
    EXPECT_EQ(raw.bytes, kTextHeader + "\"\xE4\xF6\"");
    const auto rawCalls = core_->Calls();
    ASSERT_EQ(rawCalls.size(), 2u);
    EXPECT_EQ(rawCalls[1].module, L"m\u00e4");
    EXPECT_EQ(rawCalls[1].param, L"method=m\u00e4.Do&x=\u00e4\u00f6");
}

// An empty method name, a missing dot, no method variable, no query at all, module or method names
// of 26 characters and more, an escaped null byte, and non-loopback Host names all get the headers
// alone, and none reaches the dispatcher. The foreign-Host cases are stopped in Admit, before any
// handler runs.
TEST_F(LocalWebServerTest, BadOrForeignCallLocalRequestsGetTheEmptyTextReply) {
    core_->Answer(L"1");
    struct Case {
        std::string target;
        const char* host;
    };
    const Case cases[] = {
        {"/CallLocal?method=core.", "127.0.0.1"},
        {"/CallLocal?method=core", "127.0.0.1"},
        {"/CallLocal?main_wnd=1&api_sign=x", "127.0.0.1"},
        {"/CallLocal", "127.0.0.1"},
        {"/CallLocal?method=" + std::string(26, 'm') + ".X", "127.0.0.1"},
        {"/CallLocal?method=core." + std::string(26, 'm'), "127.0.0.1"},
        {"/CallLocal?method=core." + std::string(300, 'm'), "127.0.0.1"},
        {"/CallLocal?method=co%00re.X", "127.0.0.1"},
        {"/CallLocal?method=core.GetFullVersion", "evil.example"},
        {"/CallLocal?method=core.GetFullVersion", "localhost.evil.example:80"},
    };
    for (const Case& c : cases) {
        const Reply reply = Fetch(Get(c.target, c.host));
        EXPECT_TRUE(reply.closedByServer) << c.target;
        EXPECT_EQ(reply.bytes, kTextHeader) << c.target;
    }
    EXPECT_TRUE(core_->Calls().empty());

    // Loopback names with or without a port, or no Host at all, do reach the dispatcher.
    for (const char* host : {"LOCALHOST:9090", "127.0.0.1", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(Fetch(Get("/CallLocal?method=core.X", host, "HTTP/1.0")).bytes,
                  kTextHeader + "1");
    }
}

// Reset left no answer, so the fake returns a null result and the body is empty. The bad escapes
// %zz and a trailing %4 pass into param unchanged.
TEST_F(LocalWebServerTest, ACallWithoutResultGetsAnEmptyBody) {
    const Reply reply = Fetch(Get("/CallLocal?method=core.NoSuchMethod&x=%zz%4"));
    EXPECT_EQ(reply.bytes, kTextHeader);
    ASSERT_EQ(core_->Calls().size(), 1u);
    EXPECT_EQ(core_->Calls()[0].param, L"method=core.NoSuchMethod&x=%zz%4");
}

// An 8000-byte value reaches the dispatcher whole. 40000 bytes is more than the server reads for a
// request, so it answers with a non-200 status and the call count stays at 1.
TEST_F(LocalWebServerTest, LongQueriesArriveWholeOrAreRefused) {
    core_->Answer(L"1");
    const std::string value(8000, 'v');
    EXPECT_EQ(Fetch(Get("/CallLocal?method=core.X&p=" + value)).bytes, kTextHeader + "1");
    ASSERT_EQ(core_->Calls().size(), 1u);
    EXPECT_EQ(core_->Calls()[0].param,
              L"method=core.X&p=" + std::wstring(value.begin(), value.end()));

    // Beyond the request size that the server reads, the request is refused.
    const Reply refused = Fetch(Get("/CallLocal?method=core.X&p=" + std::string(40000, 'v')));
    EXPECT_THAT(refused.bytes, ::testing::Not(::testing::StartsWith("HTTP/1.1 200")));
    EXPECT_EQ(core_->Calls().size(), 1u);
}

// The header is 45 bytes, so room is 49955 and the reply totals exactly 50000, which WriteReply
// still sends. With room + 1 the total is 50001, over kMaxReplyBytes, so only the headers go out.
TEST_F(LocalWebServerTest, AResultIsSentWholeOrNotAtAll) {
    // A reply (headers and body) holds at most 50000 bytes.
    const size_t room = 50000 - kTextHeader.size();
    core_->Answer(std::wstring(room, L'a'));
    EXPECT_EQ(Fetch(Get("/CallLocal?method=m.Fits")).bytes, kTextHeader + std::string(room, 'a'));
    core_->Answer(std::wstring(room + 1, L'a'));
    EXPECT_EQ(Fetch(Get("/CallLocal?method=m.TooLong")).bytes, kTextHeader);
}

// /CallLocal/offline.html is not the exact path, so HandleCallLocal returns 0 and the request
// falls through to file serving, where no such file exists. None of these three targets may reveal
// hidden.txt.
TEST_F(LocalWebServerTest, ServesStaticFilesWithoutListingFolders) {
    const Reply page = Fetch(Get("/offline.html"));
    EXPECT_THAT(page.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(page.bytes, ::testing::EndsWith(std::string("\r\n\r\n") + kPage));

    for (const char* target : {"/nolisting/", "/CallLocal/offline.html", "/missing.html"}) {
        const Reply reply = Fetch(Get(target));
        EXPECT_THAT(reply.bytes, ::testing::Not(::testing::StartsWith("HTTP/1.1 200"))) << target;
        EXPECT_THAT(reply.bytes, ::testing::Not(::testing::HasSubstr("hidden.txt"))) << target;
    }
    EXPECT_TRUE(core_->Calls().empty());
}

TEST_F(LocalWebServerTest, APeerOtherThan127001GetsNothing) {
    core_->Answer(L"1");
    const Reply reply = Fetch(Get("/CallLocal?method=core.X"), "127.0.0.2");
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(core_->Calls().empty());
}

// Bound to 127.0.0.1 alone: another address of the machine (127.0.0.2 stands for one)
// cannot even connect.
TEST_F(LocalWebServerTest, ListensOnTheLoopbackAddressOnly) {
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(probe, INVALID_SOCKET);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = ::htons(static_cast<u_short>(port_));
    server.sin_addr.s_addr = ::inet_addr("127.0.0.2");
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    ::closesocket(probe);
    EXPECT_TRUE(Client(port_).connected());
}

TEST_F(LocalWebServerTest, IdleClientsDoNotHoldUpOthers) {
    core_->Answer(L"1");
    std::vector<std::unique_ptr<Client>> idle;
    // Each of these sends a request line and Host but no closing blank line. Such a request holds
    // a worker until the 10 s request time-out, which leaves one of the four workers for the
    // request below.
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        idle.back()->Send("GET /CallLocal?method=core.X HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // The read time-out of the client (5 s) is shorter than the server's request
    // time-out: a server blocked by the idle clients fails this.
    const Reply reply = Fetch(Get("/CallLocal?method=core.X"));
    EXPECT_TRUE(reply.closedByServer);
    EXPECT_EQ(reply.bytes, kTextHeader + "1");
}

// Thirty connections that send nothing: none of them holds a worker, so the request behind
// them is answered within the client's read time-out (5 s; it was over a minute).
TEST_F(LocalWebServerTest, IdleConnectionsDoNotHoldUpARequest) {
    core_->Answer(L"1");
    std::vector<std::unique_ptr<Client>> idle;
    // These connections send nothing at all, so none of them is handed to a worker.
    for (int i = 0; i < 30; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    const Reply reply = Fetch(Get("/CallLocal?method=core.X"));
    EXPECT_TRUE(reply.closedByServer);
    EXPECT_EQ(reply.bytes, kTextHeader + "1");
}

// A browser marks a page's request with Origin, Referer or Sec-Fetch-Site; the control's
// request carries none of them. Only pages of the listed domains, or the bridge's own pages,
// reach the local functions.
TEST_F(LocalWebServerTest, PageRequestsReachTheLocalFunctionsOnlyFromListedOrOwnPages) {
    core_->Answer(L"1");
    const std::string own = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        std::string headers;
        bool served;
    };
    // Listed domains match whatever their case, port or scheme. The server's own origin must be
    // http with exactly this port, though a localhost Referer also counts. Origin: null,
    // subdomains, userinfo tricks, file URLs, and a hostile Origin paired with a good Referer are
    // refused. Sec-Fetch-Site passes only with the value none.
    const Case cases[] = {
        {"", true},
        {"Sec-Fetch-Site: none\r\n", true},
        {"Origin: https://PAGES.test\r\n", true},
        {"Origin: http://other.example:8080\r\n", true},
        {"Referer: http://pages.test/scan.html?x=1\r\n", true},
        {"Origin: http://" + own + "\r\n", true},
        {"Referer: http://localhost:" + std::to_string(port_) + "/offline.html\r\n", true},
        {"Origin: http://evil.example\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://evil.example\r\nReferer: http://pages.test/\r\n", false},
        {"Referer: http://evil.example/?from=http://pages.test/\r\n", false},
        {"Referer: http://pages.test.evil.example/\r\n", false},
        {"Referer: http://sub.pages.test/\r\n", false},
        {"Referer: http://pages.test@evil.example/\r\n", false},
        {"Referer: file:///C:/pages.test/page.html\r\n", false},
        {"Origin: https://" + own + "\r\n", false},
        {"Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\n", false},
        {"Sec-Fetch-Site: same-origin\r\n", false},
    };
    size_t served = 0;
    for (const Case& c : cases) {
        const std::string request =
            "GET /CallLocal?method=core.X HTTP/1.1\r\nHost: " + own + "\r\n" + c.headers + "\r\n";
        const Reply reply = Fetch(request);
        EXPECT_EQ(reply.bytes, kTextHeader + (c.served ? "1" : "")) << c.headers;
        served += c.served ? 1 : 0;
        // The running total shows that each refused request left the dispatcher's log unchanged.
        EXPECT_EQ(core_->Calls().size(), served) << c.headers;
    }
    // The icon of a file is a local function too.
    EXPECT_EQ(Fetch("GET /GetIcon?filename= HTTP/1.1\r\nHost: " + own +
                    "\r\nOrigin: http://evil.example\r\n\r\n")
                  .bytes,
              kTextHeader);
}

// GET alone runs a call; files are read with GET or HEAD. Nothing answers a preflight or
// names an origin that may read the replies.
TEST_F(LocalWebServerTest, OnlyGetCallsAndNoCrossOriginReads) {
    core_->Answer(L"1");
    const std::string host = "Host: 127.0.0.1\r\n";
    // Every request carries a two-byte body. HEAD of the file returns headers without the page.
    // Every other pairing gets 405, including HEAD of a call path, and the dispatcher is never
    // reached.
    for (const char* method : {"HEAD", "POST", "PROPFIND", "PUT", "OPTIONS"}) {
        for (const char* target :
             {"/CallLocal?method=core.X", "/GetIcon?filename=", "/offline.html"}) {
            const std::string request = std::string(method) + " " + target + " HTTP/1.1\r\n" +
                                        host + "Content-Length: 2\r\n\r\nab";
            const Reply reply = Fetch(request);
            const bool file = std::string(target) == "/offline.html";
            if (file && std::string(method) == "HEAD") {
                EXPECT_THAT(reply.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
                EXPECT_THAT(reply.bytes, ::testing::Not(::testing::HasSubstr(kPage)));
            } else {
                EXPECT_THAT(reply.bytes,
                            ::testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"))
                    << method << " " << target;
            }
        }
    }
    EXPECT_TRUE(core_->Calls().empty());

    // The CORS options are set empty, so neither the preflight's 405 nor the page served to a
    // foreign Origin names any Access-Control-Allow header.
    const std::string preflight =
        "OPTIONS /CallLocal?method=core.X HTTP/1.1\r\n" + host +
        "Origin: http://evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n";
    const std::string page =
        "GET /offline.html HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n";
    for (const std::string& request : {preflight, page}) {
        EXPECT_THAT(Fetch(request).bytes,
                    ::testing::Not(::testing::HasSubstr("Access-Control-Allow-")))
            << request;
    }
    EXPECT_THAT(Fetch(page).bytes, ::testing::EndsWith(kPage));
    EXPECT_TRUE(core_->Calls().empty());
}

// The Host rule holds for the pages too: a site whose name was made to point at 127.0.0.1
// reads none of them.
TEST_F(LocalWebServerTest, FilesAreNotServedToAForeignHost) {
    // A Host with an empty port and a loopback address used as a prefix of a foreign name both get
    // 403. localhost with any port is still a loopback Host.
    for (const char* host : {"evil.example", "evil.example:", "127.0.0.1.evil.example"}) {
        const Reply reply = Fetch(Get("/offline.html", host));
        EXPECT_THAT(reply.bytes, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n")) << host;
        EXPECT_THAT(reply.bytes, ::testing::Not(::testing::HasSubstr(kPage))) << host;
    }
    EXPECT_THAT(Fetch(Get("/offline.html", "localhost:8080")).bytes, ::testing::EndsWith(kPage));
}

TEST_F(LocalWebServerTest, GetIconAnswersA24BitBmp) {
    const Reply reply = Fetch(Get("/GetIcon?filename="));
    // The BMP body is 822 bytes. Pixels start at offset 54, after the 14-byte file header and the
    // 40-byte info header. An empty filename gives the same picture as rendering the empty name
    // directly.
    ASSERT_EQ(reply.bytes.size(), kBmpHeader.size() + 822);
    EXPECT_EQ(reply.bytes.substr(0, kBmpHeader.size()), kBmpHeader);
    const std::string bmp = reply.bytes.substr(kBmpHeader.size());
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    uint32_t pixelOffset = 0;
    std::memcpy(&pixelOffset, bmp.data() + 10, sizeof(pixelOffset));
    EXPECT_EQ(pixelOffset, 54u);
    EXPECT_EQ(bmp, bridge::RenderFileIconBmp(L""));

    // The filename's %3A and %5C are unescaped before rendering, so the icon matches the one for
    // the decoded path.
    const std::string text = Fetch(Get("/GetIcon?filename=C%3A%5Cno%5Cnotes.txt")).bytes;
    EXPECT_EQ(text, kBmpHeader + bridge::RenderFileIconBmp(L"C:\\no\\notes.txt"));

    // A foreign Host on a call path gets the empty text reply from Admit, not the BMP headers.
    EXPECT_EQ(Fetch(Get("/GetIcon?filename=", "evil.example")).bytes, kTextHeader);
}

TEST_F(LocalWebServerTest, GetIconLooksAtTheFirst519BytesOfTheFileName) {
    // 519 bytes that name notepad.exe, and one byte more that names no file.
    std::string name = "C:\\windows\\.\\";
    for (int i = 0; i < 99; ++i)
        name += "a\\..\\";
    name += "notepad.exe";
    ASSERT_EQ(name.size(), 519u);
    const std::string notepad = bridge::RenderFileIconBmp(L"C:\\windows\\notepad.exe");
    ASSERT_EQ(bridge::RenderFileIconBmp(util::AnsiToWide(name)), notepad);
    ASSERT_NE(bridge::RenderFileIconBmp(util::AnsiToWide(name + "x")), notepad);

    std::string escaped;
    // Only backslash and colon are escaped; the other characters are sent as they are.
    for (char c : name + "x")
        escaped += c == '\\' ? "%5C" : c == ':' ? "%3A" : std::string(1, c);
    // HandleGetIcon cuts the decoded name to kMaxIconFileNameBytes, so the trailing x is dropped
    // and the reply matches notepad's icon.
    EXPECT_EQ(Fetch(Get("/GetIcon?filename=" + escaped)).bytes, kBmpHeader + notepad);
}

// A port the server cannot take gives the error of the failed bind, whatever it was.
TEST(LocalWebServer, AStartFailureReportsItsCause) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    struct Case {
        const char* blocker;  // the address another socket holds the port on
        bool exclusive;
        HRESULT expected;
    };
    // With a plain socket on the same address, the bind fails with WSAEADDRINUSE. With an
    // exclusive socket on the wildcard address, it fails with WSAEACCES. OnLogMessage records the
    // last error on the starting thread, and StartServing wraps it in the returned HRESULT.
    for (const Case& c : {Case{"127.0.0.1", false, HRESULT_FROM_WIN32(WSAEADDRINUSE)},
                          Case{"0.0.0.0", true, HRESULT_FROM_WIN32(WSAEACCES)}}) {
        SCOPED_TRACE(c.blocker);
        const int port = FreeLoopbackPort();
        const SOCKET blocker = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const BOOL on = TRUE;
        if (c.exclusive) {
            ::setsockopt(blocker, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<const char*>(&on), sizeof(on));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = ::inet_addr(c.blocker);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

        Microsoft::WRL::ComPtr<CRecordingCore> core;
        core = util::Adopt(util::ComObjectFactory<CRecordingCore>::Create());
        CLocalWebServer server(port, port);  // bound, not listening: the probe takes it
        int chosen = 0;
        // chosen equals port even though the start fails, because *port is written before mg_start
        // is called.
        EXPECT_EQ(server.StartServing(core.Get(), L"C:\\", &chosen), c.expected);
        EXPECT_EQ(chosen, port);
        ::closesocket(blocker);
    }
    ::WSACleanup();
}

TEST(LocalWebServer, StopEndsServingAndStopsTheModulesOnce) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    Microsoft::WRL::ComPtr<CRecordingCore> core;
    core = util::Adopt(util::ComObjectFactory<CRecordingCore>::Create());
    const int base = FreeLoopbackPort();
    auto server = std::make_unique<CLocalWebServer>(base, base + 20);
    int port = 0;
    ASSERT_EQ(server->StartServing(core.Get(), L"C:\\", &port), S_OK);
    // A client in the middle of a request does not keep the server from stopping.
    Client idle(port);
    EXPECT_TRUE(idle.connected());
    // The request has no blank line to end it, so a worker stays busy with it while Stop runs.
    idle.Send("GET /CallLocal?method=core.X HTTP/1.1\r\n");

    core->pending_ = TRUE;
    EXPECT_TRUE(server->IsBusy());
    core->Answer(L"7");
    util::UniqueBstr module = util::UniqueBstr::Copy(L"core");
    util::UniqueBstr method = util::UniqueBstr::Copy(L"X");
    util::UniqueBstr param = util::UniqueBstr::Copy(L"p=1");
    Microsoft::WRL::ComPtr<IJsonBase> result;
    // Call hands the BSTRs straight to the dispatcher, so param arrives exactly as given, with no
    // query decoding.
    EXPECT_EQ(server->Call(module.get(), method.get(), param.get(), &result), S_OK);
    EXPECT_TRUE(result);
    ASSERT_EQ(core->Calls().size(), 1u);
    EXPECT_EQ(core->Calls()[0].param, L"p=1");

    EXPECT_EQ(server->Stop(), S_OK);
    // The second Stop returns S_OK but skips UninitModules, because stopped_ is already set.
    EXPECT_EQ(server->Stop(), S_OK);
    EXPECT_EQ(core->uninits_, 1);
    EXPECT_FALSE(Client(port).connected());
    // The unfinished request gets no reply bytes before its connection is closed.
    EXPECT_TRUE(idle.ReadToEnd().bytes.empty());
    server.reset();
    // The destructor's Stop found stopped_ already set, so the count is still 1.
    EXPECT_EQ(core->uninits_, 1);
    ::WSACleanup();
}

}  // namespace
