// quillhost as its peers meet it: real processes started from a throw-away installation,
// COM clients (core_client.exe) that advise event sinks and claim pages, HTTP calls to the
// loopback server, window messages to the tray window, and an update against a test
// download server.
#include <windows.h>
#include <wininet.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillhost/update_scenario_fixture.h"
#include "common/manifest.h"
#include "testing/http_server/test_http_server.h"
#include "testing/process_support/process_support.h"
#include "testing/statlog/statlog_log.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

using namespace quillhost_test;

// The page text by which a test finds its own quillhost among any others on this machine.
const std::string kToken = "quillhost-integration-page-" + std::to_string(::GetCurrentProcessId());
constexpr char kDomain[] = "pages.test";
constexpr wchar_t kCoreServerClsidKey[] = L"CLSID\\{89AF7AEE-8C56-4661-A8FB-440431438D7E}";
constexpr UINT kTrayNotify = 0x040A;
constexpr DWORD kStartTimeoutMs = 20000;
constexpr DWORD kEventTimeoutMs = 20000;

std::string SampleModuleManifest() {
    return ManifestXml("7", {kDomain},
                       {{"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}});
}

struct InstallOptions {
    std::wstring program = BuiltFile(QUILLHOST_EXE);
    bool ini = true;
    std::string manifest = SampleModuleManifest();  // empty: no wardenhive.xml
};

// A core_client.exe process with its log. It keeps its connection until Finish().
class Client {
  public:
    Client(const Installation& installation, const std::wstring& name)
        : log_(installation.Path(name + L".log")), hold_(installation.Path(name + L".hold")) {}

    bool Start(const std::wstring& options) {
        return process_.Start(Quoted(BuiltFile(CORE_CLIENT_EXE)) + L" " + Quoted(log_) + L" " +
                              options + L" --hold-file " + Quoted(hold_) + L" --timeout 60000");
    }
    std::string Log() const { return ReadText(log_); }
    bool HasLine(const std::string& line) const {
        return ("\n" + Log()).find("\n" + line + "\n") != std::string::npos;
    }
    bool WaitForLine(const std::string& line, DWORD timeoutMs = kEventTimeoutMs) const {
        return WaitUntil(timeoutMs, [&] { return HasLine(line); });
    }
    int CountLinesStartingWith(const std::string& prefix) const {
        const std::string text = "\n" + Log();
        int count = 0;
        for (size_t at = text.find("\n" + prefix); at != std::string::npos;
             at = text.find("\n" + prefix, at + 1)) {
            ++count;
        }
        return count;
    }
    // Lets the client release everything and end; true when it ended in time.
    bool Finish() {
        WriteText(hold_, "");
        return process_.Wait(20000);
    }
    ChildProcess& Process() { return process_; }

  private:
    std::wstring log_;
    std::wstring hold_;
    ChildProcess process_;
};

class QuillhostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { KillEverything(); }

    void TearDown() override {
        EndRunningQuillhosts();
        KillEverything();
        for (auto& installation : installations_) {
            EXPECT_EQ(0u, installation->RunToEnd(L"/UnregServer"));
        }
        installations_.clear();
    }

    static void KillEverything() {
        KillProcessesNamed({L"core_client.exe", L"quillhost.exe", L"patchwright.exe"});
    }

    // Ends every running quillhost in order (its quit message), whatever clients it counts:
    // Wine never reports the release of a client that died, and a quillhost that is killed
    // leaves its class object registered with COM, which fails every later activation in
    // the prefix until the Wine server restarts.
    static void EndRunningQuillhosts() {
        KillProcessesNamed({L"core_client.exe"});
        quillhost_test::EndRunningQuillhosts();
    }

    Installation& Install(const InstallOptions& options = {}) {
        installations_.push_back(std::make_unique<Installation>(options.program));
        Installation& installation = *installations_.back();
        EXPECT_TRUE(installation.Copy(BuiltFile(STATLOG_DLL), L"statlog.dll"));
        EXPECT_TRUE(installation.Copy(BuiltFile(SAMPLE_MODULE_DLL), L"sample.dll"));
        if (options.ini) {
            installation.Write(L"wardenhive.ini", std::string("[common]\r\ndomain=") + kDomain +
                                                      "\r\ntitle=QuillhostTest\r\n");
        }
        if (!options.manifest.empty())
            installation.Write(L"wardenhive.xml", options.manifest);
        installation.Write(L"webpage\\offline.html",
                           "<html><body>" + kToken + "</body></html>");
        EXPECT_EQ(0u, installation.RunToEnd(L"/RegServer"));
        return installation;
    }

    // Starts quillhost and waits until its tray window exists and its server answers.
    // Returns the port it serves on (-1 when it did not come up).
    int StartQuillhost(const Installation& installation, const std::wstring& arguments = {}) {
        return StartServingQuillhost(host_, Quoted(installation.Exe()) + L" " + arguments, kToken,
                                     kStartTimeoutMs);
    }

    HWND HostTray() const { return TrayWindowOf(host_.Id()); }

    void HandOverAfterUpdate(bool pendingCall);

    static std::string Call(int port, const std::string& method) {
        return ReplyBody(HttpGet(port, "/CallLocal?method=" + method + "&main_wnd=0&api_sign=x"));
    }

    std::vector<std::unique_ptr<Installation>> installations_;
    ChildProcess host_;
};

std::wstring RegisteredServerPath() {
    wchar_t path[MAX_PATH] = {};
    DWORD size = sizeof(path);
    const std::wstring key = std::wstring(kCoreServerClsidKey) + L"\\LocalServer32";
    if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path,
                       &size) != ERROR_SUCCESS) {
        return {};
    }
    return path;
}

bool Online() {
    DWORD flags = 0;
    return ::InternetGetConnectedState(&flags, 0) != FALSE;
}

// The address the tray opens for a page: the domain when online, the loopback server else.
std::string PageUrl(int port, const std::string& onlinePage, const std::string& offlinePage) {
    if (Online())
        return std::string("http://") + kDomain + "/" + onlinePage;
    return "http://127.0.0.1:" + std::to_string(port) + "/" + offlinePage;
}

// --- single instance and switches -------------------------------------------------------------

TEST_F(QuillhostTest, SecondInstanceExitsAndForwardsOnlyATrailingShowPage) {
    Installation& installation = Install();
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    Client client(installation, L"claimer");
    ASSERT_TRUE(client.Start(L"--find --advise --claim"));
    ASSERT_TRUE(client.WaitForLine("advise 0x00000000"));

    // A plain second start and one with a switch after ShowPage leave and do nothing.
    for (const wchar_t* arguments : {L"", L"/ShowPage /x"}) {
        SCOPED_TRACE(util::WideToUtf8(arguments));
        EXPECT_EQ(0u, installation.RunToEnd(arguments));
        EXPECT_EQ(1u, ProcessesNamed(L"quillhost.exe").size());
        EXPECT_TRUE(host_.Running());
        EXPECT_EQ(port, FindServingPort(kToken));
    }

    // A trailing ShowPage, in any case and with either switch character, opens the main page
    // in the running instance. Forwarded pages are handled in the order they were posted,
    // so a page wrongly forwarded by the starts above would have come before this one.
    EXPECT_EQ(0u, installation.RunToEnd(L"-showPAGE"));
    EXPECT_TRUE(client.WaitForLine("page " + PageUrl(port, "", "offline.html")));
    ASSERT_TRUE(client.Finish());
    EXPECT_EQ(1, client.CountLinesStartingWith("page "));
    EXPECT_TRUE(host_.Running());
}

TEST_F(QuillhostTest, RegServerWhileAnInstanceRunsRegistersNothing) {
    Installation& running = Install();
    ASSERT_GT(StartQuillhost(running), 0);
    const std::wstring registered = RegisteredServerPath();
    ASSERT_NE(std::wstring::npos, registered.find(running.Dir())) << util::WideToUtf8(registered);

    Installation other(BuiltFile(QUILLHOST_EXE));
    EXPECT_EQ(0u, other.RunToEnd(L"/regserver"));
    EXPECT_EQ(registered, RegisteredServerPath());
}

// --- lifetime of a COM-started instance -----------------------------------------------------

TEST_F(QuillhostTest, ComStartedInstanceEndsWithItsLastClientUnlessMadeVisible) {
    struct Case {
        const wchar_t* options;
        bool staysAfterClient;
    };
    for (const Case& c : {Case{L"", false}, Case{L"--visible", true}}) {
        SCOPED_TRACE(util::WideToUtf8(c.options));
        Installation& installation = Install();
        Client client(installation, L"creator");
        ASSERT_TRUE(client.Start(c.options));
        ASSERT_TRUE(client.WaitForLine("connect 0x00000000")) << client.Log();
        EXPECT_EQ(1u, ProcessesNamed(L"quillhost.exe").size());
        if (c.staysAfterClient) {
            EXPECT_TRUE(client.WaitForLine("visible 0x00000000"));
        }
        ASSERT_TRUE(client.Finish());
        EXPECT_EQ(0u, client.Process().ExitCode());

        if (c.staysAfterClient) {
            ::Sleep(3000);
            EXPECT_EQ(1u, ProcessesNamed(L"quillhost.exe").size());
        } else {
            EXPECT_TRUE(WaitUntil(15000, [] { return ProcessesNamed(L"quillhost.exe").empty(); }));
        }
        TearDown();
    }
}

// --- events ------------------------------------------------------------------------------------

TEST_F(QuillhostTest, AsyncModuleCallRaisesItsEventThenCompletionAtEverySink) {
    Installation& installation = Install();
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    Client first(installation, L"first");
    Client second(installation, L"second");
    ASSERT_TRUE(first.Start(L"--find --advise"));
    ASSERT_TRUE(second.Start(L"--find --advise"));
    ASSERT_TRUE(first.WaitForLine("advise 0x00000000"));
    ASSERT_TRUE(second.WaitForLine("advise 0x00000000"));

    Call(port, "sample.StartWork");
    EXPECT_EQ("[{\"sample\":\"StartWork\"}]", Call(port, "core.GetAsynWorkFun"));
    EXPECT_EQ("1", Call(port, "sample.FinishWork"));

    const std::string workDone = "event sample StartWork 10 {\"done\":1}";
    const std::string allDone = "event core AsynMethodComplete 20 0";
    for (Client* client : {&first, &second}) {
        ASSERT_TRUE(client->WaitForLine(allDone)) << client->Log();
        const std::string log = client->Log();
        ASSERT_NE(std::string::npos, log.find(workDone)) << log;
        EXPECT_LT(log.find(workDone), log.find(allDone)) << log;
    }
    EXPECT_EQ("[]", Call(port, "core.GetAsynWorkFun"));
}

TEST_F(QuillhostTest, ClientThatDiedWhileAdvisedDoesNotStopTheOthersEvents) {
    Installation& installation = Install();
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    // The dead client holds the first connection, so every firing meets it first.
    Client dying(installation, L"dying");
    ASSERT_TRUE(dying.Start(L"--find --advise --crash"));
    ASSERT_TRUE(dying.WaitForLine("advise 0x00000000"));
    Client living(installation, L"living");
    ASSERT_TRUE(living.Start(L"--find --advise"));
    ASSERT_TRUE(living.WaitForLine("advise 0x00000000"));
    ASSERT_TRUE(dying.Finish());
    EXPECT_EQ(3u, dying.Process().ExitCode());

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Call(port, "sample.StartWork");
        EXPECT_EQ("1", Call(port, "sample.FinishWork"));
        EXPECT_TRUE(WaitUntil(kEventTimeoutMs, [&] {
            return living.CountLinesStartingWith("event core AsynMethodComplete 20") == round;
        })) << living.Log();
    }
    EXPECT_EQ(2, living.CountLinesStartingWith("event sample StartWork 10"));
}

TEST_F(QuillhostTest, APageWaitingForItsReplyGetsItAtOnceAndItsEventsAfter) {
    Installation& installation = Install();
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    // A page that never returns from its event handler holds the first connection.
    Client hung(installation, L"hung");
    ASSERT_TRUE(hung.Start(L"--find --advise --hang-events --events 100"));
    ASSERT_TRUE(hung.WaitForLine("advise 0x00000000"));

    // The page calls a method that raises a notice before it answers, and waits for the reply
    // without taking events, as a page's control does.
    Client page(installation, L"page");
    ASSERT_TRUE(page.Start(L"--find --advise --events 2 --call method=sample.NoticeNow"));
    const std::string inCall = "event sample NoticeNow 5 \"news\"";
    ASSERT_TRUE(page.WaitForLine(inCall)) << page.Log();
    const std::string log = page.Log();
    const size_t reply = log.find("reply ");
    ASSERT_NE(std::string::npos, reply) << log;
    EXPECT_EQ(std::string::npos, log.find("reply failed")) << log;
    EXPECT_NE(std::string::npos, log.find(" 1\n", reply)) << log;  // the method's answer
    EXPECT_LT(reply, log.find(inCall)) << log;

    // Later calls are answered and their events reach the page in the order fired, while the
    // hung page is still inside the first event.
    Call(port, "sample.Notice");
    EXPECT_TRUE(page.WaitForLine("event sample Notice 5 \"news\"")) << page.Log();
    EXPECT_LT(page.Log().find(inCall), page.Log().find("event sample Notice 5")) << page.Log();
    EXPECT_EQ(1, hung.CountLinesStartingWith("event sample NoticeNow 5")) << hung.Log();
    EXPECT_EQ(0, hung.CountLinesStartingWith("done"));
}

// --- installation files ------------------------------------------------------------------------

TEST_F(QuillhostTest, MissingSettingsOrManifestStillServesPages) {
    struct Case {
        const char* name;
        bool ini;
        bool manifest;
    };
    for (const Case& c : {Case{"no manifest", true, false}, Case{"no settings", false, true}}) {
        SCOPED_TRACE(c.name);
        InstallOptions options;
        options.ini = c.ini;
        if (!c.manifest)
            options.manifest.clear();
        Installation& installation = Install(options);
        const int port = StartQuillhost(installation);
        ASSERT_GT(port, 0);  // the static page is served either way

        Client client(installation, L"reader");
        ASSERT_TRUE(client.Start(L"--find"));
        const std::string published = c.manifest ? std::to_string(port) : "-1";
        EXPECT_TRUE(client.WaitForLine("port " + published)) << client.Log();
        EXPECT_TRUE(client.Finish());
        if (c.manifest) {
            EXPECT_EQ("\"2026.12.01.7\"", Call(port, "core.GetFullVersion"));
        }
        TearDown();
    }
}

// --- the tray offers pages to a connected client --------------------------------------------

TEST_F(QuillhostTest, TrayRequestsReachTheClaimingClient) {
    Installation& installation = Install();
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    Client client(installation, L"claimer");
    ASSERT_TRUE(client.Start(L"--find --advise --claim"));
    ASSERT_TRUE(client.WaitForLine("advise 0x00000000"));

    struct Case {
        const char* name;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        std::string url;
    };
    const Case cases[] = {
        {"health menu item", WM_COMMAND, 0x800D, 0, PageUrl(port, "vigil.html", "off_vigil.html")},
        {"double click", kTrayNotify, 0, WM_LBUTTONDBLCLK, PageUrl(port, "", "offline.html")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(::PostMessageW(HostTray(), c.message, c.wParam, c.lParam));
        EXPECT_TRUE(client.WaitForLine("page " + c.url)) << client.Log();
    }
    ASSERT_TRUE(client.Finish());
}

// --- update ------------------------------------------------------------------------------------

TEST_F(QuillhostTest, UpdateWithEveryFileCurrentEndsInNothingToInstall) {
    testsupport::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    InstallOptions options;
    options.manifest.clear();
    Installation& installation = Install(options);
    installation.Write(L"current.dat", "current data");
    const std::string crc = util::WideToAnsi(ComputeFileCrcText(installation.Path(L"current.dat")));
    ASSERT_FALSE(crc.empty());
    installation.Write(
        L"wardenhive.xml",
        ManifestXml("7", {kDomain},
                    {{"internal_dat", {{"current.dat", server.Url("/current.dat"), crc, 0}}}}));
    ASSERT_GT(StartQuillhost(installation), 0);

    Client client(installation, L"updater");
    ASSERT_TRUE(client.Start(L"--find --advise --update"));
    EXPECT_TRUE(client.WaitForLine("event core update 4 0")) << client.Log();
    ASSERT_TRUE(client.Finish());
    EXPECT_EQ(0, client.CountLinesStartingWith("event core update 3"));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(host_.Running());
}

// An update that brings module files hands over to the updater, also while a module call
// that never completes runs in the background (the hand-over waits for it only so long).
TEST_F(QuillhostTest, UpdateThatBringsModuleFilesHandsOverToTheUpdater) {
    for (const bool pendingCall : {false, true}) {
        SCOPED_TRACE(pendingCall ? "with a module call that never completes" : "idle");
        HandOverAfterUpdate(pendingCall);
    }
}

void QuillhostTest::HandOverAfterUpdate(bool pendingCall) {
    testsupport::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    const ManifestModule manifestItself{
        "internal_dat", {{"wardenhive.xml", server.Url("/wardenhive.xml"), "1", 0}}};
    // The new manifest adds a module whose file is not installed yet.
    ASSERT_TRUE(server.AddFile(
        "wardenhive.xml",
        ManifestXml(
            "8", {kDomain},
            {manifestItself, {"extra", {{"extra.dat", server.Url("/extra.dat"), "1", 0}}}})));
    ASSERT_TRUE(server.AddFile("extra.dat", "new module file"));

    InstallOptions options;
    options.program = BuiltFile(QUILLHOST_HANDOVER_EXE);
    options.manifest = ManifestXml(
        "7", {kDomain},
        {manifestItself, {"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}});
    Installation& installation = Install(options);
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    if (pendingCall) {
        Call(port, "sample.StartWork");
        ASSERT_EQ("[{\"sample\":\"StartWork\"}]", Call(port, "core.GetAsynWorkFun"));
    }

    Client client(installation, L"updater");
    ASSERT_TRUE(client.Start(L"--find --advise --update"));
    // The hand-over tells the clients after its wait for pending calls.
    EXPECT_TRUE(client.WaitForLine("event core update 3 0", 60000)) << client.Log();
    EXPECT_TRUE(host_.Wait(60000));
    ASSERT_TRUE(client.Finish());

    const std::wstring recorded = installation.Path(L"command_line.txt");
    ASSERT_TRUE(WaitUntil(10000, [&] { return !ReadText(recorded).empty(); }));
    const std::string commandLine = ReadText(recorded);
    EXPECT_NE(std::string::npos, commandLine.find("patchwright.exe")) << commandLine;
    EXPECT_EQ("Normal 1", commandLine.substr(commandLine.size() - 8)) << commandLine;
    EXPECT_EQ("new module file", ReadText(installation.Path(L"temp\\extra.dat")));
}

// --- update to the next version, end to end ---------------------------------------------------

class QuillhostUpdateTest : public QuillhostTest {
  protected:
    void SetUp() override { ASSERT_TRUE(StartServer()); }

    // A fresh server, with nothing offered and nothing asked yet.
    bool StartServer() {
        server_ = std::make_unique<testsupport::TestHttpServer>();
        return server_->Start();
    }

    // Version 7 installed, version 8 offered by the server; signed by the publisher's key
    // (made by the signing tool), which the installation's settings file carries.
    Installation& InstallVersion7(bool signedRelease = false) {
        InstallOptions options;
        options.manifest.clear();
        Installation& installation = Install(options);
        EXPECT_TRUE(update_scenario::InstallVersion7(installation, *server_, kDomain, kToken));
        if (signedRelease) {
            const std::string key = server_->MakeSigningKey();
            EXPECT_EQ(128u, key.size());
            installation.Write(L"wardenhive.ini",
                               std::string("[common]\r\ndomain=") + kDomain +
                                   "\r\ntitle=QuillhostTest\r\nupdatekey=" + key + "\r\n");
        }
        EXPECT_TRUE(update_scenario::PublishVersion8(*server_, BuiltFile(QUILLHOST_EXE),
                                                     BuiltFile(SAMPLE_MODULE_DLL), kDomain));
        return installation;
    }

    // Asks the running version 7 to update and waits for the hand-over: progress up to
    // 100, the hand-over event, and the old process gone. True when all of it came.
    bool UpdateAndHandOver(Installation& installation) {
        Client client(installation, L"updater");
        EXPECT_TRUE(client.Start(L"--find --advise --update"));
        const bool handedOver = client.WaitForLine("event core update 3 0", 60000);
        EXPECT_TRUE(handedOver) << client.Log();
        EXPECT_TRUE(client.HasLine("event core update 8 100")) << client.Log();
        EXPECT_TRUE(host_.Wait(30000));
        EXPECT_TRUE(client.Finish());
        return handedOver && !host_.Running();
    }

    // The port of the quillhost that serves version 8's page; -1 when none came up in time.
    static int WaitForVersion8(DWORD timeoutMs) {
        int port = -1;
        WaitUntil(timeoutMs, [&] {
            port = FindServingPort(update_scenario::kNewPageToken);
            return port > 0;
        });
        return port;
    }

    // The paths the server was asked for, each once.
    std::vector<std::string> RequestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server_->Requests()) {
            if (std::find(paths.begin(), paths.end(), request.path) == paths.end())
                paths.push_back(request.path);
        }
        return paths;
    }

    std::unique_ptr<testsupport::TestHttpServer> server_;
};

TEST_F(QuillhostUpdateTest, NextVersionIsInstalledAndQuillhostComesBackInItsLaunchMode) {
    // A client that comes and goes keeps a Normal quillhost but ends an Automation one. One
    // release is signed by the publisher's tool and checked with the key in the settings
    // file; the other comes from a server that knows nothing of signatures, to an
    // installation without a key.
    struct Case {
        const wchar_t* arguments;
        bool staysAfterAClient;
        bool signedRelease;
    };
    for (const Case& c : {Case{L"", true, true}, Case{L"/Automation", false, false}}) {
        SCOPED_TRACE(util::WideToUtf8(c.arguments));
        ASSERT_TRUE(StartServer());
        Installation& installation = InstallVersion7(c.signedRelease);
        const int oldPort = StartQuillhost(installation, c.arguments);
        ASSERT_GT(oldPort, 0);
        EXPECT_EQ(update_scenario::kOldFullVersion, Call(oldPort, "core.GetFullVersion"));
        const DWORD oldId = host_.Id();

        ASSERT_TRUE(UpdateAndHandOver(installation));
        const int port = WaitForVersion8(60000);
        ASSERT_GT(port, 0);
        EXPECT_EQ(update_scenario::kNewFullVersion, Call(port, "core.GetFullVersion"));
        const std::vector<DWORD> running = ProcessesNamed(L"quillhost.exe");
        ASSERT_EQ(1u, running.size());
        EXPECT_NE(oldId, running[0]);
        EXPECT_TRUE(WaitUntil(10000, [] { return ProcessesNamed(L"patchwright.exe").empty(); }));

        // Both stages: the manifest, then only the files that changed or are new.
        const std::vector<std::string> paths = RequestedPaths();
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ("/wardenhive.xml", paths[0]);
        for (const char* path : {"/quillhost.exe", "/webpage.dat", "/extra.dat", "/held.dat"}) {
            EXPECT_NE(paths.end(), std::find(paths.begin(), paths.end(), path)) << path;
        }
        EXPECT_EQ(paths.end(), std::find(paths.begin(), paths.end(), "/sample.dll"));
        EXPECT_EQ(c.signedRelease,
                  paths.end() != std::find(paths.begin(), paths.end(), "/wardenhive.xml.sig"));

        EXPECT_TRUE(update_scenario::NewQuillhost(BuiltFile(QUILLHOST_EXE)) ==
                    ReadText(installation.Exe()));
        EXPECT_EQ("held 8", ReadText(installation.Path(L"held.dat")));
        EXPECT_EQ("extra 8", ReadText(installation.Path(L"extra.dat")));
        EXPECT_EQ(update_scenario::Page(update_scenario::kNewPageToken),
                  ReadText(installation.Path(L"webpage.dat")));
        EXPECT_EQ("logo of " + update_scenario::kNewPageToken,
                  ReadText(installation.Path(L"webpage\\img\\logo.txt")));

        // Telemetry: the old start, the updater's result ("升级": every file was there),
        // the new start.
        std::vector<StatlogRecord> records;
        ASSERT_TRUE(ReadStatlogLog(installation.Path(L"statlog.log"), records));
        std::vector<std::wstring> seen;
        for (const StatlogRecord& record : records) {
            if (record.action == L"\u7a0b\u5e8f\u542f\u52a8" || record.detail == L"\u7ed3\u679c")
                seen.push_back(record.action + L" " + record.data + L" " + record.version);
        }
        EXPECT_EQ((std::vector<std::wstring>{
                      L"\u7a0b\u5e8f\u542f\u52a8 2026.12.01.7 2026.12.01.7", L"\u5347\u7ea7 1 ",
                      L"\u7a0b\u5e8f\u542f\u52a8 2026.12.13.8 2026.12.13.8"}),
                  seen);

        // Started again in the mode it had.
        Client visitor(installation, L"visitor");
        ASSERT_TRUE(visitor.Start(L""));
        ASSERT_TRUE(visitor.WaitForLine("connect 0x00000000")) << visitor.Log();
        ASSERT_TRUE(visitor.Finish());
        if (c.staysAfterAClient) {
            ::Sleep(3000);
            EXPECT_EQ(1u, ProcessesNamed(L"quillhost.exe").size());
        } else {
            EXPECT_TRUE(WaitUntil(15000, [] { return ProcessesNamed(L"quillhost.exe").empty(); }));
        }
        TearDown();
    }
}

// Leaves no file move pending in the prefix, whatever the test did.
struct NoPendingMoves {
    ~NoPendingMoves() {
        util::UniqueRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                            KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
            ::RegDeleteValueW(key.get(), L"PendingFileRenameOperations");
        }
    }
};

TEST_F(QuillhostUpdateTest, FileThatStaysLockedIsReplacedAtTheNextBoot) {
    NoPendingMoves cleanUp;
    Installation& installation = InstallVersion7();
    ASSERT_GT(StartQuillhost(installation), 0);
    util::UniqueFile held(::CreateFileW(installation.Path(L"held.dat").c_str(), GENERIC_READ, 0,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());

    ASSERT_TRUE(UpdateAndHandOver(installation));
    // The updater tries the held file for 20 seconds, then goes on and restarts quillhost.
    const int port = WaitForVersion8(90000);
    ASSERT_GT(port, 0);
    EXPECT_EQ(update_scenario::kNewFullVersion, Call(port, "core.GetFullVersion"));
    EXPECT_EQ("extra 8", ReadText(installation.Path(L"extra.dat")));
    ASSERT_TRUE(WaitUntil(10000, [] { return ProcessesNamed(L"patchwright.exe").empty(); }));
    held.reset();
    EXPECT_EQ("held 7", ReadText(installation.Path(L"held.dat")));

    // A restart of the system applies the move that the updater registered.
    ChildProcess boot;
    ASSERT_TRUE(boot.Start(L"wineboot.exe -r"));
    ASSERT_TRUE(boot.Wait(60000));
    EXPECT_EQ("held 8", ReadText(installation.Path(L"held.dat")));
}

}  // namespace
