// The control of one bitness against the quillhost of the other, as on 64-bit Windows where a
// browser's 32-bit page process meets the 64-bit core and the other way round: the 32-bit
// control in the 32-bit page host with the 64-bit quillhost, and the 64-bit control in the
// 64-bit page host with the 32-bit quillhost. quillhost is registered by its own build and
// the control of the other bitness must find it. This program belongs to the 32-bit build;
// the 64-bit programs come from the 64-bit build folder (X64_* paths).
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillgate/core_update_fixture.h"
#include "testing/http_server/test_http_server.h"
#include "testing/process_support/process_support.h"

namespace {

using namespace quillhost_test;

constexpr char kToken[] = "quillgate-cross-bitness-page";
constexpr char kDomain[] = "pages.test";
constexpr DWORD kPageTimeoutMs = 120000;
constexpr wchar_t kCoreServerClassKey[] = L"CLSID\\{89AF7AEE-8C56-4661-A8FB-440431438D7E}";

// The programs of one bitness.
struct Programs {
    const char* quillhost;
    const char* handover;  // quillhost whose updater records its command line
    const char* sampleModule;
    const char* statlog;
    const char* quillgate;
    const char* pageHost;
    bool is64;
};
constexpr Programs kX86{QUILLHOST_EXE, QUILLHOST_HANDOVER_EXE, SAMPLE_MODULE_DLL,
                        STATLOG_DLL,   QUILLGATE_DLL,          PAGE_HOST_EXE,
                        false};
constexpr Programs kX64{X64_QUILLHOST_EXE,
                        X64_QUILLHOST_HANDOVER_EXE,
                        X64_SAMPLE_MODULE_DLL,
                        X64_STATLOG_DLL,
                        X64_QUILLGATE_DLL,
                        X64_PAGE_HOST_EXE,
                        true};

struct Pairing {
    const char* name;
    const Programs& control;  // the page host and quillgate.dll
    const Programs& core;     // quillhost with its module and telemetry DLLs
};

std::wstring Page(const char* name) {
    return BuiltFile((std::string(TEST_PAGES_DIR) + "/" + name).c_str());
}
bool HasLine(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}
bool HasLineStarting(const std::string& log, const std::string& prefix) {
    return ("\n" + log).find("\n" + prefix) != std::string::npos;
}
size_t Position(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n");
}

// regsvr32 of the DLL's bitness: this 32-bit program reaches the 64-bit one through
// Sysnative, which the file system redirection leaves alone.
DWORD Regsvr32(bool is64, const std::wstring& dll, bool unregister) {
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return ~0u;
    const std::wstring program =
        std::wstring(windows, length) +
        (is64 ? L"\\Sysnative\\regsvr32.exe" : L"\\System32\\regsvr32.exe");
    ChildProcess run;
    if (!run.Start(Quoted(program) + (unregister ? L" /u" : L"") + L" /s " + Quoted(dll)) ||
        !run.Wait(30000))
        return ~0u;
    return run.ExitCode();
}

std::wstring LocalServer(REGSAM view) {
    wchar_t text[MAX_PATH] = {};
    DWORD size = sizeof(text);
    const std::wstring path = std::wstring(kCoreServerClassKey) + L"\\LocalServer32";
    if (::RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), nullptr, RRF_RT_REG_SZ | view, nullptr,
                       text, &size) != ERROR_SUCCESS)
        return {};
    return text;
}

class CrossBitnessTest : public ::testing::TestWithParam<Pairing> {
  protected:
    static void SetUpTestSuite() { KillEverything(); }

    void TearDown() override {
        KillProcessesNamed({L"page_host.exe"});
        EndRunningQuillhosts();
        KillEverything();
        if (installation_) {
            Regsvr32(GetParam().control.is64, installation_->Path(L"quillgate.dll"), true);
            installation_->RunToEnd(L"/UnregServer");
            installation_.reset();
        }
    }

    static void KillEverything() {
        KillProcessesNamed({L"page_host.exe", L"quillhost.exe", L"patchwright.exe"});
    }

    // An installation of the core's bitness with the control's quillgate.dll beside it; each
    // registered by a program of its own bitness.
    Installation& Install(const std::string& manifest, const char* quillhost) {
        const Pairing& pairing = GetParam();
        installation_ = std::make_unique<Installation>(BuiltFile(quillhost));
        Installation& installation = *installation_;
        EXPECT_TRUE(installation.Copy(BuiltFile(pairing.core.statlog), L"statlog.dll"));
        EXPECT_TRUE(installation.Copy(BuiltFile(pairing.core.sampleModule), L"sample.dll"));
        EXPECT_TRUE(installation.Copy(BuiltFile(pairing.control.quillgate), L"quillgate.dll"));
        installation.Write(L"wardenhive.ini", std::string("[common]\r\ndomain=") + kDomain +
                                                  "\r\ntitle=CrossBitnessTest\r\n");
        installation.Write(L"wardenhive.xml", manifest);
        installation.Write(L"webpage\\offline.html",
                           std::string("<html><body>") + kToken + "</body></html>");
        EXPECT_EQ(0u, installation.RunToEnd(L"/RegServer"));
        EXPECT_EQ(0u, Regsvr32(pairing.control.is64, installation.Path(L"quillgate.dll"), false));
        return installation;
    }

    int StartQuillhost(const Installation& installation) {
        return StartServingQuillhost(host_, Quoted(installation.Exe()), kToken);
    }

    bool StartPage(ChildProcess& page, const char* script, const std::wstring& options) {
        pageLog_ = installation_->Path(L"page" + std::to_wstring(pages_++) + L".log");
        return page.Start(Quoted(BuiltFile(GetParam().control.pageHost)) + L" " + Quoted(pageLog_) +
                          L" " + Quoted(Page(script)) + L" " + options);
    }
    std::string PageLog() const { return ReadText(pageLog_); }

    std::unique_ptr<Installation> installation_;
    ChildProcess host_;
    std::wstring pageLog_;
    int pages_ = 0;
};

// The registration of either quillhost serves both views, and a page session runs through the
// control of the other bitness: calls to the core and a module, and the events of an
// asynchronous module call.
TEST_P(CrossBitnessTest, SessionReachesCoreAndModuleAndReceivesEvents) {
    Installation& installation = Install(
        ManifestXml("7", {kDomain},
                    {{"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}}),
        GetParam().core.quillhost);
    const std::wstring server = LocalServer(KEY_WOW64_64KEY);
    EXPECT_NE(std::wstring::npos, server.find(L"quillhost.exe")) << server.c_str();
    EXPECT_EQ(server, LocalServer(KEY_WOW64_32KEY));
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);

    ChildProcess page;
    ASSERT_TRUE(StartPage(page, "session.js", L"--set modules=sample --set \"text=two words\""));
    ASSERT_TRUE(page.Wait(kPageTimeoutMs)) << "the page host did not end";
    EXPECT_EQ(0u, page.ExitCode()) << PageLog();
    const std::string log = PageLog();
    EXPECT_TRUE(HasLine(log, "modules = 1")) << log;
    EXPECT_TRUE(HasLine(log, "event core update 4  (in Init)")) << log;
    EXPECT_TRUE(HasLine(log, "port = " + std::to_string(port))) << log;
    const std::string version = ReplyBody(HttpGet(port, "/CallLocal?method=core.GetFullVersion"));
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(HasLine(log, "core version = " + version)) << log;
    EXPECT_TRUE(HasLineStarting(log, "echo = \"method=sample.Echo&text=two words&main_wnd="))
        << log;
    EXPECT_TRUE(HasLine(log, "work event true")) << log;
    EXPECT_TRUE(HasLine(log, "event sample StartWork 10 {\"done\":1}")) << log;
    EXPECT_TRUE(HasLine(log, "unloadable 1")) << log;
}

// The core leaves for an update; the control finds the next one that starts and tells the
// page.
TEST_P(CrossBitnessTest, CoreThatLeavesForAnUpdateIsFoundAgainWhenANewOneStarts) {
    testsupport::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(core_update::PublishVersion8(server, kDomain));
    Installation& installation =
        Install(core_update::Version7Manifest(server, kDomain), GetParam().core.handover);
    ASSERT_GT(StartQuillhost(installation), 0);

    ChildProcess page;
    ASSERT_TRUE(StartPage(page, "wait_for_event.js", L"--set stale=1 --set type=3 --set then=1"));
    ASSERT_TRUE(WaitUntil(30000, [&] { return HasLine(PageLog(), "event core update 3 "); }))
        << PageLog();
    ASSERT_TRUE(host_.Wait(20000));
    ASSERT_GT(StartQuillhost(installation), 0);
    ASSERT_TRUE(page.Wait(kPageTimeoutMs));
    const std::string log = PageLog();
    EXPECT_LT(Position(log, "event core update 3 "), Position(log, "event core update 4 ")) << log;
    EXPECT_TRUE(HasLineStarting(log, "core version = \"")) << log;
}

INSTANTIATE_TEST_SUITE_P(Bitness, CrossBitnessTest,
                         ::testing::Values(Pairing{"X86ControlX64Core", kX86, kX64},
                                           Pairing{"X64ControlX86Core", kX64, kX86}),
                         [](const ::testing::TestParamInfo<Pairing>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
