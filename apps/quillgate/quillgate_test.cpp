// The control as a page meets it: page scripts run in the test browser (page_host.exe, the
// platform's JScript engine) drive quillgate.dll, registered from a throw-away installation,
// against the real quillhost or against the page host's fake core, whose port may lead to
// the test HTTP server that records the requests as they came over the wire.
#include <windows.h>
#include <bcrypt.h>

#include <wrl/client.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/manifest.h"
#include "quillgate.h"  // generated from quillgate.idl
#include "apps/quillgate/core_update_fixture.h"
#include "testing/http_server/test_http_server.h"
#include "testing/process_support/process_support.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

using namespace quillhost_test;
using Microsoft::WRL::ComPtr;

// The page text by which a test finds its own quillhost among any others on this machine.
const std::string kToken = "quillgate-integration-page-" + std::to_string(::GetCurrentProcessId());
// The only domain in wardenhive.ini and in the manifests. A page loaded from any other domain
// (--domain) is refused.
constexpr char kDomain[] = "pages.test";
// Posted to quillhost's tray window with WM_LBUTTONDBLCLK in lParam, which is the form of a tray
// icon's callback message, to act as a double click on the icon.
constexpr UINT kTrayNotify = 0x040A;
// The longest time one page-host run may take before the test counts it as hung.
constexpr DWORD kPageTimeoutMs = 120000;
// The control's class key under HKEY_CLASSES_ROOT. Registration must replace it as a whole, and
// unregistration must remove it from both views.
constexpr wchar_t kControlClassKey[] = L"CLSID\\{E55624A3-B56C-41d7-9962-96E45467B276}";

// Turns the script's path under TEST_PAGES_DIR into its Windows name.
std::wstring Page(const char* name) {
    return BuiltFile((std::string(TEST_PAGES_DIR) + "/" + name).c_str());
}

// The default manifest of Install: version 7 for kDomain, with the single module "sample" and its
// sample.dll.
std::string SampleModuleManifest() {
    return ManifestXml("7", {kDomain},
                       {{"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}});
}

// Matches a whole line, and the leading "\n" lets the first line match too. With the log "a\nb\n",
// the line "b" is found as "\nb\n". A last line that has no newline after it is never matched.
bool HasLine(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}
// Like HasLine, but the line only has to begin with prefix.
bool HasLineStarting(const std::string& log, const std::string& prefix) {
    return ("\n" + log).find("\n" + prefix) != std::string::npos;
}
// The offset of a whole line within "\n" + log, or npos if the line is absent. Because every
// offset is taken in the same shifted string, two positions can be compared to check the order of
// lines.
size_t Position(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n");
}

// MD5 of the UTF-16LE bytes through the platform's newer hash interface, independent of the
// control's own.
std::string Md5Hex(const std::wstring& text) {
    // Gives an empty string if any step fails. Otherwise it gives the 16 digest bytes as 32
    // lowercase hex digits. The input length in bytes is size * 2 because wchar_t holds one UTF-16
    // unit.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[16] = {};
    std::string hex;
    if (BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
        BCRYPT_SUCCESS(::BCryptHashData(hash,
                                        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(text.data())),
                                        static_cast<ULONG>(text.size() * 2), 0)) &&
        BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof(digest), 0))) {
        // Room for two hex digits and the terminator.
        char pair[3];
        for (UCHAR b : digest) {
            snprintf(pair, sizeof(pair), "%02x", b);
            hex += pair;
        }
    }
    // Each handle is released whether hashing got that far or not, the hash before its algorithm
    // provider.
    if (hash)
        ::BCryptDestroyHash(hash);
    if (algorithm)
        ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return hex;
}

using ServerEntry = HRESULT(__stdcall*)();
// Loads the DLL, calls a no-argument export, and unloads it again. The result is E_FAIL if the DLL
// or the export cannot be found. Registration therefore runs in this test program's bitness.
HRESULT CallDllEntry(const std::wstring& dll, const char* name) {
    HMODULE module = ::LoadLibraryW(dll.c_str());
    if (!module)
        return E_FAIL;
    auto entry =
        reinterpret_cast<ServerEntry>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    const HRESULT hr = entry ? entry() : E_FAIL;
    ::FreeLibrary(module);
    return hr;
}

// Reads the 64-bit view unless another view is asked for. The view flag is given explicitly so the
// answer does not depend on the program's bitness.
bool KeyExists(const std::wstring& path, REGSAM view = KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}
// A null name reads the key's default value. The result is empty on any failure, including a value
// that is not REG_SZ. The size is counted in bytes.
std::wstring DefaultValue(const std::wstring& path, const wchar_t* name = nullptr) {
    wchar_t text[MAX_PATH] = {};
    DWORD size = sizeof(text);
    if (::RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, text,
                       &size) != ERROR_SUCCESS)
        return {};
    return text;
}

// Each test builds one or more throw-away installations. TearDown unregisters and removes all of
// them, so every test starts with neither the control nor quillhost registered.
class QuillgateTest : public ::testing::Test {
  protected:
    // Runs once before the suite, so leftovers of an earlier run cannot answer this suite's pages.
    static void SetUpTestSuite() { KillEverything(); }

    // Processes are ended before any installation is unregistered. Each control is unregistered
    // before its quillhost runs /UnregServer, and the folders go last.
    void TearDown() override {
        EndRunningQuillhosts();
        KillEverything();
        for (auto& installation : installations_) {
            CallDllEntry(installation->Path(L"quillgate.dll"), "DllUnregisterServer");
            installation->RunToEnd(L"/UnregServer");
        }
        installations_.clear();
    }

    static void KillEverything() {
        KillProcessesNamed({L"page_host.exe", L"quillhost.exe", L"patchwright.exe"});
    }

    // Hides the namespace function of the same name, killing every page host before it ends the
    // quillhosts.
    static void EndRunningQuillhosts() {
        KillProcessesNamed({L"page_host.exe"});
        quillhost_test::EndRunningQuillhosts();
    }

    // A quillhost installation with the control beside it, both registered.
    Installation& Install(const std::string& manifest = SampleModuleManifest(),
                          const std::wstring& program = BuiltFile(QUILLHOST_EXE)) {
        // unique_ptr elements keep their address when the vector grows, so references returned by
        // earlier calls stay valid.
        installations_.push_back(std::make_unique<Installation>(program));
        Installation& installation = *installations_.back();
        EXPECT_TRUE(installation.Copy(BuiltFile(STATLOG_DLL), L"statlog.dll"));
        EXPECT_TRUE(installation.Copy(BuiltFile(SAMPLE_MODULE_DLL), L"sample.dll"));
        EXPECT_TRUE(installation.Copy(BuiltFile(QUILLGATE_DLL), L"quillgate.dll"));
        installation.Write(L"wardenhive.ini", std::string("[common]\r\ndomain=") + kDomain +
                                                  "\r\ntitle=QuillgateTest\r\n");
        // An empty manifest leaves wardenhive.xml unwritten. Tests use this for a core without a
        // manifest, or to write their own manifest later.
        if (!manifest.empty())
            installation.Write(L"wardenhive.xml", manifest);
        // The page text carries kToken, by which StartServingQuillhost picks this test's
        // quillhost.
        installation.Write(L"webpage\\offline.html",
                           "<html><body>" + kToken + "</body></html>");
        // quillhost is registered first, then the control through its own DllRegisterServer.
        EXPECT_EQ(0u, installation.RunToEnd(L"/RegServer"));
        EXPECT_EQ(S_OK, CallDllEntry(installation.Path(L"quillgate.dll"), "DllRegisterServer"));
        return installation;
    }

    // Returns quillhost's port; the tests treat a value of 0 or less as a failed start.
    int StartQuillhost(const Installation& installation) {
        return StartServingQuillhost(host_, Quoted(installation.Exe()), kToken);
    }

    // Starts the page host on a script; the log is read with PageLog.
    bool StartPage(ChildProcess& page, const Installation& installation, const char* script,
                   const std::wstring& options) {
        // Each page gets a new numbered log (page0.log, page1.log, ...). pageLog_ always names the
        // last page started, and PageLog reads that one.
        pageLog_ = installation.Path(L"page" + std::to_wstring(pages_++) + L".log");
        return page.Start(Quoted(BuiltFile(PAGE_HOST_EXE)) + L" " + Quoted(pageLog_) + L" " +
                          Quoted(Page(script)) + L" " + options);
    }
    std::string PageLog() const { return ReadText(pageLog_); }
    // Rereads the whole log until the line appears or the time runs out; 30 s by default.
    bool WaitForPageLine(const std::string& line, DWORD timeoutMs = 30000) const {
        return WaitUntil(timeoutMs, [&] { return HasLine(PageLog(), line); });
    }

    // Runs a page to its end; its log.
    std::string RunPage(const Installation& installation, const char* script,
                        const std::wstring& options) {
        // EXPECT rather than ASSERT, so a failed run still returns its log for the callers'
        // messages.
        ChildProcess page;
        EXPECT_TRUE(StartPage(page, installation, script, options));
        EXPECT_TRUE(page.Wait(kPageTimeoutMs)) << "the page host did not end";
        EXPECT_EQ(0u, page.ExitCode()) << PageLog();
        return PageLog();
    }

    std::vector<std::unique_ptr<Installation>> installations_;
    ChildProcess host_;
    std::wstring pageLog_;
    int pages_ = 0;
};

// --- registration -------------------------------------------------------------------------------

TEST_F(QuillgateTest, RegistrationReplacesTheClassKeyAndLeavesTheParentKeys) {
    Installation& installation = Install();
    const std::wstring dll = installation.Path(L"quillgate.dll");
    // A subkey that registration knows nothing of. It may survive only if the class key were
    // merged instead of replaced.
    const std::wstring stale = std::wstring(kControlClassKey) + L"\\Stale";
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CLASSES_ROOT, stale.c_str(), 0, nullptr, 0,
                                               KEY_WRITE, nullptr, &key, nullptr));
    ::RegCloseKey(key);
    // Kept to check that registration leaves the thread's locale as it found it.
    const LCID locale = ::GetThreadLocale();

    ASSERT_EQ(S_OK, CallDllEntry(dll, "DllRegisterServer"));
    EXPECT_EQ(locale, ::GetThreadLocale());
    EXPECT_FALSE(KeyExists(stale));
    // InprocServer32 must name exactly this installation's DLL path.
    EXPECT_EQ(dll, DefaultValue(std::wstring(kControlClassKey) + L"\\InprocServer32"));
    EXPECT_EQ(L"Apartment", DefaultValue(std::wstring(kControlClassKey) + L"\\InprocServer32",
                                         L"ThreadingModel"));
    EXPECT_EQ(L"{E55624A3-B56C-41d7-9962-96E45467B276}",
              DefaultValue(L"RizadErodudeVid.Server\\CLSID"));
    EXPECT_EQ(L"RizadErodudeVid.Server.1", DefaultValue(L"RizadErodudeVid.Server\\CurVer"));
    // Only this bitness's view names the DLL: a browser of the other bitness could not load it.
    const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    EXPECT_FALSE(KeyExists(std::wstring(kControlClassKey) + L"\\InprocServer32", otherView));
    // The type library is registered for this program's platform, in its own view.
    EXPECT_TRUE(KeyExists(L"TypeLib\\{1C192E6B-758E-4344-A391-0F1C030ACCF1}\\1.0\\0\\" +
                              std::wstring(sizeof(void*) == 8 ? L"win64" : L"win32"),
                          sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY));

    // The registered interfaces cross apartments: a call from another thread reaches the
    // control through its proxy.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        // Now created through the registry entries that were just written.
        ComPtr<IVelmoraSvr> control;
        ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_VelmoraSvr, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(&control)));
        IStream* stream = nullptr;
        // The stream carries the interface to the other thread, which unmarshals it there as a
        // proxy.
        ASSERT_EQ(S_OK,
                  ::CoMarshalInterThreadInterfaceInStream(IID_IVelmoraSvr, control.Get(), &stream));
        std::wstring version;
        util::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // The other thread is in the multithreaded apartment, so its call on the proxy must be
        // marshaled back into this thread's apartment.
        std::thread other([&] {
            ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ComPtr<IVelmoraSvr> proxy;
            if (SUCCEEDED(::CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&proxy)))) {
                // The BSTR is freed even if the call failed, since SysFreeString accepts null.
                BSTR text = nullptr;
                if (SUCCEEDED(proxy->GetCtlVersion(&text)) && text)
                    version = text;
                ::SysFreeString(text);
            }
            proxy.Reset();
            ::CoUninitialize();
            ::SetEvent(done.get());
        });
        // This thread must pump messages while it waits, or the proxied call could not reach the
        // control. The wait gives up after 30 s.
        DWORD index = 0;
        HANDLE finished = done.get();
        ::CoWaitForMultipleHandles(0, 30000, 1, &finished, &index);  // serves the call
        // version is written only by the other thread, so it is read after the join.
        other.join();
        EXPECT_EQ(L"15,0,0,0", version);
    }
    ::CoUninitialize();

    // After unregistering, each of the control's keys must be gone from both views.
    ASSERT_EQ(S_OK, CallDllEntry(dll, "DllUnregisterServer"));
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        EXPECT_FALSE(KeyExists(kControlClassKey, view));
        EXPECT_FALSE(KeyExists(L"RizadErodudeVid.Server", view));
        EXPECT_FALSE(KeyExists(L"AppID\\{341F8928-BD1B-48fd-B4EA-EB8248FA8701}", view));
        EXPECT_FALSE(KeyExists(L"Interface\\{E1EFA808-C161-4795-9960-E3800019BBD6}", view));
        EXPECT_FALSE(KeyExists(L"Interface\\{9C0B8009-4B12-41EA-8C7C-DABD67FE167C}", view));
        EXPECT_FALSE(KeyExists(L"TypeLib\\{1C192E6B-758E-4344-A391-0F1C030ACCF1}", view));
        // The shared parent keys must survive unregistration.
        EXPECT_TRUE(KeyExists(L"CLSID", view));
        EXPECT_TRUE(KeyExists(L"AppID", view));
    }
}

// --- with the real quillhost --------------------------------------------------------------------

TEST_F(QuillgateTest, ListedDomainSessionReachesCoreAndModuleAndReceivesEvents) {
    Installation& installation = Install();
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    const std::string log =
        RunPage(installation, "session.js", L"--set modules=sample --set \"text=two words\"");

    EXPECT_TRUE(HasLine(log, "modules = 1")) << log;
    // The current path calls the page back before Init returns.
    EXPECT_TRUE(HasLine(log, "event core update 4  (in Init)")) << log;
    // The event's line must come before the line Init's return prints, which proves the callback
    // ran inside Init.
    EXPECT_LT(Position(log, "event core update 4  (in Init)"), Position(log, "init = undefined"))
        << log;
    EXPECT_TRUE(HasLine(log, "port = " + std::to_string(port))) << log;
    EXPECT_TRUE(HasLine(log, "version = 15,0,0,0")) << log;
    // The expected version is asked of the core directly over HTTP, apart from the control.
    const std::string version = ReplyBody(HttpGet(port, "/CallLocal?method=core.GetFullVersion"));
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(HasLine(log, "core version = " + version)) << log;
    // The module received the query as sent: spaces as %20 (decoded again by the server), the
    // window handle and the signature.
    EXPECT_TRUE(HasLineStarting(log, "echo = \"method=sample.Echo&text=two words&main_wnd="))
        << log;
    // Every module call carries a signature.
    EXPECT_NE(std::string::npos, log.find("&api_sign=")) << log;
    EXPECT_TRUE(HasLine(log, "start work = ")) << log;
    EXPECT_TRUE(HasLine(log, "work event true")) << log;
    EXPECT_TRUE(HasLine(log, "event sample StartWork 10 {\"done\":1}")) << log;
    // UnInit stops the events, not the calls.
    EXPECT_TRUE(HasLine(log, "after UnInit = " + version)) << log;
    EXPECT_TRUE(HasLine(log, "unloadable 1")) << log;
}

TEST_F(QuillgateTest, ACallWhoseModuleRaisesANoticeIsAnsweredFirstAndTheNoticeFollows) {
    Installation& installation = Install();
    ASSERT_GT(StartQuillhost(installation), 0);
    // The page script takes no options.
    const std::string log = RunPage(installation, "in_call_event.js", L"");
    // The page waits inside CallLocal and takes no event meanwhile: the answer must not wait
    // for the notice's delivery.
    EXPECT_TRUE(HasLine(log, "notice now = 1")) << log;
    EXPECT_FALSE(HasLineStarting(log, "notice now failed")) << log;
    EXPECT_TRUE(HasLine(log, "notices true")) << log;
    // The module's call and then its notice, in the order the page received them.
    EXPECT_TRUE(HasLine(log, "order NoticeNow,Notice")) << log;
    EXPECT_LT(Position(log, "notice now = 1"), Position(log, "event sample NoticeNow 5 \"news\""))
        << log;
}

TEST_F(QuillgateTest, RefusedDomainGetsNoPortAndNoCallsButModuleChecksAndVersion) {
    Installation& installation = Install();
    ASSERT_GT(StartQuillhost(installation), 0);
    // The page claims a domain missing from the manifest.
    const std::string log =
        RunPage(installation, "session.js", L"--domain evil.example --set modules=sample");
    EXPECT_TRUE(HasLine(log, "init = undefined")) << log;
    // 80004005 is E_FAIL: the port, core calls and module calls are refused, while the module
    // check and the control's version still answer.
    EXPECT_TRUE(HasLine(log, "port failed 80004005")) << log;
    EXPECT_TRUE(HasLine(log, "core version failed 80004005")) << log;
    EXPECT_TRUE(HasLine(log, "start work failed 80004005")) << log;
    EXPECT_TRUE(HasLine(log, "modules = 1")) << log;
    EXPECT_TRUE(HasLine(log, "version = 15,0,0,0")) << log;
    // A refused page gets no module events.
    EXPECT_FALSE(HasLineStarting(log, "event sample")) << log;
}

// Page text travels in the ANSI code page: Chinese needs code page 936, which the test
// quillgate_cp936_test has (a prefix whose wineserver runs with a Chinese locale).
TEST_F(QuillgateTest, ChineseParameterReachesTheModuleIntact) {
    // The text below can travel only where the ANSI code page is 936.
    if (::GetACP() != 936)
        GTEST_SKIP() << "needs the ANSI code page 936; quillgate_cp936_test runs it";
    Installation& installation = Install();
    ASSERT_GT(StartQuillhost(installation), 0);
    const std::string text =
        "\xE4\xB8\xAD\xE6\x96\x87\xE6\xA3\x80\xE6\x9F\xA5";  // UTF-8 of the Chinese text
    // The text goes to the page host as UTF-16 on its command line, and the echo is compared with
    // its UTF-8 bytes in the log.
    const std::string log = RunPage(installation, "session.js",
                                    L"--set modules=sample --set text=" + util::Utf8ToWide(text));
    EXPECT_TRUE(HasLineStarting(log, "echo = \"method=sample.Echo&text=" + text + "&main_wnd="))
        << log;
}

TEST_F(QuillgateTest, StaleCoreUpdatesAndThePageHearsTheEnd) {
    testsupport::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    // No manifest is written yet, because the manifest needs the CRC of a file that must exist
    // first.
    Installation& installation = Install("");
    installation.Write(L"current.dat", "current data");
    // The manifest's CRC is computed from the file as installed, so the entry matches its file.
    const std::string crc = util::WideToAnsi(ComputeFileCrcText(installation.Path(L"current.dat")));
    installation.Write(
        L"wardenhive.xml",
        ManifestXml("7", {kDomain},
                    {{"internal_dat", {{"current.dat", server.Url("/current.dat"), crc, 0}}},
                     {"sample", {{"sample.dll", "http://updates.test/sample.dll", "", 1}}}}));
    ASSERT_GT(StartQuillhost(installation), 0);
    const std::string log =
        RunPage(installation, "wait_for_event.js", L"--set stale=1 --set type=4");
    // The core's end of the update (type 4, which may come while Init still waits for the
    // core's Update) makes the control ready.
    EXPECT_TRUE(HasLine(log, "event core update 4 ")) << log;
    EXPECT_TRUE(HasLine(log, "waited true")) << log;
    EXPECT_TRUE(HasLineStarting(log, "core version = \"")) << log;
}

TEST_F(QuillgateTest, TrayPageOfferIsClaimedByTheOpenPage) {
    Installation& installation = Install();
    ASSERT_GT(StartQuillhost(installation), 0);
    ChildProcess page;
    ASSERT_TRUE(StartPage(page, installation, "wait_for_event.js", L"--set type=19"));
    // "ready" means the page now waits for the type-19 event. A message posted earlier could come
    // before it listens.
    ASSERT_TRUE(WaitForPageLine("ready")) << PageLog();
    ::PostMessageW(TrayWindowOf(host_.Id()), kTrayNotify, 0, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(page.Wait(kPageTimeoutMs));
    const std::string log = PageLog();
    EXPECT_TRUE(HasLine(log, "waited true")) << log;
    EXPECT_TRUE(HasLineStarting(log, "event core openbrowser 19 http")) << log;
    // The open page claimed the offer, so no browser window was started for it.
    EXPECT_TRUE(ProcessesNamed(L"iexplore.exe").empty());
}

TEST_F(QuillgateTest, CoreThatLeavesForAnUpdateIsFoundAgainWhenANewOneStarts) {
    testsupport::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(core_update::PublishVersion8(server, kDomain));
    Installation& installation =
        Install(core_update::Version7Manifest(server, kDomain), BuiltFile(QUILLHOST_HANDOVER_EXE));
    ASSERT_GT(StartQuillhost(installation), 0);

    ChildProcess page;
    ASSERT_TRUE(StartPage(page, installation, "wait_for_event.js",
                          L"--set stale=1 --set type=3 --set then=1"));
    // Type 3 tells the page that the core is leaving for the update.
    ASSERT_TRUE(WaitForPageLine("event core update 3 ")) << PageLog();
    // The old quillhost must be gone before the next one starts.
    ASSERT_TRUE(host_.Wait(20000));
    // The updater (a recorder here) restarts nothing: the test starts the next core.
    const int port = StartQuillhost(installation);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(page.Wait(kPageTimeoutMs));
    const std::string log = PageLog();
    // The leaving (3) must be reported before the new core's ready (4).
    EXPECT_LT(Position(log, "event core update 3 "), Position(log, "event core update 4 ")) << log;
    EXPECT_TRUE(HasLineStarting(log, "core version = \"")) << log;
}

// --- with the page host's fake core
// ---------------------------------------------------------------

TEST_F(QuillgateTest, RequestsAreSignedOverTheQueryAsSentWithSpacesEscaped) {
    testsupport::TestHttpServer server;
    ASSERT_TRUE(server.Start());
    // The test server answers every /CallLocal request with the same body, whatever the query.
    ASSERT_TRUE(server.AddFile("CallLocal", "\"ok\""));
    Installation& installation = Install();
    // --fake-core gives the fake core the test server's port, so the control's requests reach it
    // as sent.
    const std::string log =
        RunPage(installation, "fake_core.js",
                L"--set case=wire --fake-core " + std::to_wstring(server.Port()));
    // The module check before Init connects with an empty list.
    EXPECT_TRUE(
        HasLine(log,
                "core Init();SetVisable;Port;Init(a|<null>|b|<null>);SetVisable;Port;Advise;"
                "CheckDomain(pages.test);"))
        << log;
    const auto requests = server.Requests();
    // One module check before Init, then three module calls.
    ASSERT_EQ(4u, requests.size()) << log;
    // Before Init the window handle is not known yet: nothing follows "main_wnd=".
    const std::vector<std::string> expected = {
        "/CallLocal?method=core.CheckModulesExist&main_wnd=",
        "/CallLocal?method=sample.GetInfo&q=two%20words&main_wnd=",
        "/CallLocal?method=sample.GetInfo&q=two%20words&main_wnd=",
        "/CallLocal?method=sample.GetInfo&Q=two%20words&main_wnd="};
    std::vector<std::string> signatures;
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string& path = requests[i].path;
        SCOPED_TRACE(path);
        // Each path must begin with its expected query up to "main_wnd=".
        ASSERT_EQ(0u, path.find(expected[i]));
        const size_t sign = path.find("&api_sign=");
        ASSERT_NE(std::string::npos, sign);
        // The window text lies between "main_wnd=" and "&api_sign=". It is empty only for the
        // first request, and a decimal number, possibly negative, after Init.
        const std::string windowText = path.substr(expected[i].size(), sign - expected[i].size());
        EXPECT_EQ(i == 0, windowText.empty());
        EXPECT_EQ(std::string::npos, windowText.find_first_not_of("-0123456789"));
        // 11 is the length of "/CallLocal?". The signed query runs from after the "?" up to
        // "&api_sign=", for example "method=sample.GetInfo&q=two%20words&main_wnd=123".
        const std::string query = path.substr(std::string("/CallLocal?").size(), sign - 11);
        // The signature is the MD5 of the query as sent, escapes included, with a fixed suffix,
        // taken over UTF-16LE. The + 10 skips "&api_sign=".
        EXPECT_EQ(Md5Hex(util::AnsiToWide(query) + L"quintaravelsoph"), path.substr(sign + 10));
        signatures.push_back(path.substr(sign + 10));
    }
    // Requests 1 and 2 have the same query and so the same signature. Request 3 differs only in
    // the case of "Q", and its signature differs.
    EXPECT_EQ(signatures[1], signatures[2]);
    EXPECT_NE(signatures[1], signatures[3]);
}

TEST_F(QuillgateTest, RepliesOfAnyLengthComeBackWhole) {
    Installation& installation = Install();
    // 0, the two sizes on either side of 512, and one reply far larger.
    for (size_t size : {size_t{0}, size_t{511}, size_t{512}, size_t{100000}}) {
        SCOPED_TRACE(size);
        testsupport::TestHttpServer server;
        ASSERT_TRUE(server.Start());
        // A fresh server each round, whose reply is size copies of 'r'.
        ASSERT_TRUE(server.AddFile("CallLocal", std::string(size, 'r')));
        const std::string log =
            RunPage(installation, "fake_core.js",
                    L"--set case=wire --fake-core " + std::to_wstring(server.Port()));
        const std::string line = "reply = " + std::to_string(size);
        EXPECT_EQ(4u, server.Requests().size());
        // The page logs the length of each reply, and all three calls must report the full size
        // one after another.
        EXPECT_NE(std::string::npos, log.find(line + "\n" + line + "\n" + line + "\n")) << log;
    }
}

TEST_F(QuillgateTest, EventsAreFilteredByTheUpdateState) {
    Installation& installation = Install();
    // The fake core reports port 1; no server takes part in this case.
    const std::string current =
        RunPage(installation, "fake_core.js", L"--set case=events --fake-core 1");
    // An event during Init, before the page's script is known, is dropped.
    EXPECT_FALSE(HasLineStarting(current, "event sample Notice 5 [early]")) << current;
    EXPECT_TRUE(HasLineStarting(current, "core Init(sample);SetVisable;Port;Advise;CheckDomain"))
        << current;
    // Current: progress and stop notices are swallowed, other types pass with their text.
    EXPECT_FALSE(HasLineStarting(current, "event core update 8")) << current;
    EXPECT_FALSE(HasLineStarting(current, "event core update 7")) << current;
    EXPECT_TRUE(HasLine(current, "event sample Notice 5 [news]")) << current;
    // A type 4 with a domain refused by now reaches the page and closes the door.
    EXPECT_TRUE(HasLine(current, "refused call failed 80004005")) << current;
    EXPECT_TRUE(HasLine(current, "refused port failed 80004005")) << current;
    EXPECT_TRUE(HasLine(current, "port = 1")) << current;
    EXPECT_TRUE(HasLine(current, "event core openbrowser 19 [http://pages.test/main.html]"))
        << current;
    EXPECT_TRUE(HasLine(current, "claimed true")) << current;

    const std::string stale =
        RunPage(installation, "fake_core.js", L"--set case=stale --fake-core 1 --fake-stale");
    EXPECT_NE(std::string::npos, stale.find(";Update;")) << stale;
    EXPECT_FALSE(HasLineStarting(stale, "event core update 4")) << stale;
    EXPECT_TRUE(HasLine(stale, "call while updating failed 80004005")) << stale;
    // Before the first end notice progress passes; the stop notice makes the control current.
    EXPECT_TRUE(HasLine(stale, "event core update 8 [50]")) << stale;
    EXPECT_TRUE(HasLine(stale, "event core update 7 []")) << stale;
    EXPECT_FALSE(HasLine(stale, "event core update 8 [60]")) << stale;
    // Counts each occurrence of the stop notice: exactly one may reach the page.
    EXPECT_EQ(1u, [&] {
        size_t count = 0;
        for (size_t at = stale.find("event core update 7"); at != std::string::npos;
             at = stale.find("event core update 7", at + 1))
            ++count;
        return count;
    }());
    EXPECT_TRUE(HasLine(stale, "port = 1")) << stale;
}

TEST_F(QuillgateTest, ControlReconnectsWhenTheCoreReturnsAndStopsWaitingWhenReleased) {
    Installation& installation = Install();
    // back=1 makes the core return after it leaves.
    const std::string back =
        RunPage(installation, "fake_core.js", L"--set case=reconnect --set back=1 --fake-core 1");
    EXPECT_TRUE(HasLine(back, "event core update 3 []")) << back;
    EXPECT_TRUE(HasLine(back, "port while gone failed 80004005")) << back;
    EXPECT_TRUE(HasLine(back, "back true")) << back;
    EXPECT_TRUE(HasLine(back, "port = 1")) << back;
    // The second connection announces the same modules again.
    EXPECT_NE(std::string::npos,
              back.find("Init(a|b);SetVisable;Port;Advise;CheckDomain(pages.test);Unadvise;"
                        "Init(a|b);SetVisable;Port;Advise;CheckDomain(pages.test);"))
        << back;
    EXPECT_TRUE(HasLine(back, "unloadable 1")) << back;

    // A reconnection that fails is tried again.
    const std::string retried =
        RunPage(installation, "fake_core.js",
                L"--set case=reconnect --set back=1 --set fail=1 --fake-core 1");
    EXPECT_TRUE(HasLine(retried, "back true")) << retried;
    EXPECT_NE(
        std::string::npos,
        retried.find("Unadvise;Init(a|b);failed;Init(a|b);SetVisable;Port;Advise;CheckDomain"))
        << retried;

    // The page goes while the control still waits for a core: its thread ends with it.
    const std::string gone =
        RunPage(installation, "fake_core.js", L"--set case=reconnect --fake-core 1");
    EXPECT_TRUE(HasLine(gone, "event core update 3 []")) << gone;
    EXPECT_TRUE(HasLine(gone, "unloadable 1")) << gone;
}

TEST_F(QuillgateTest, BadInputGetsItsDocumentedAnswer) {
    Installation& installation = Install();
    // Port -1 (a core without a manifest): nothing is sent and no result comes back.
    std::string log = RunPage(installation, "fake_core.js", L"--set case=bad --fake-core -1");
    EXPECT_TRUE(HasLine(log, "init without callback failed 80070057")) << log;
    EXPECT_TRUE(HasLine(log, "init with unknown callback failed 80020006")) << log;
    EXPECT_TRUE(HasLine(log, "call before init failed 80004005")) << log;
    EXPECT_NE(std::string::npos,
              log.find("Init();SetVisable;Port;Advise;CheckDomain(pages.test);Update;"))
        << log;
    EXPECT_TRUE(HasLine(log, "call = string")) << log;
    EXPECT_TRUE(HasLine(log, "modules = string")) << log;
    // A second control in the same page still answers its version.
    EXPECT_TRUE(HasLine(log, "second control = 15,0,0,0")) << log;
    EXPECT_TRUE(HasLine(log, "unloadable 1")) << log;

    // A callback that throws: events are still relayed, a page offer is not claimed.
    log = RunPage(installation, "fake_core.js", L"--set case=bad --set throw=1 --fake-core 1");
    EXPECT_TRUE(HasLine(log, "event core openbrowser 19 [http://pages.test/main.html]")) << log;
    EXPECT_TRUE(HasLine(log, "claimed false")) << log;
    EXPECT_TRUE(HasLine(log, "call = string")) << log;

    // A browser that is missing or has no document fails Init; the version still answers.
    for (const auto& [site, answer] : std::vector<std::pair<std::wstring, std::string>>{
             {L"none", "80004005"}, {L"no-browser", "80004002"}, {L"no-document", "80004005"}}) {
        SCOPED_TRACE(util::WideToUtf8(site));
        log =
            RunPage(installation, "fake_core.js", L"--set case=site --fake-core 1 --site " + site);
        EXPECT_TRUE(HasLine(log, "init failed " + answer)) << log;
        EXPECT_TRUE(HasLine(log, "version = 15,0,0,0")) << log;
    }
}

TEST_F(QuillgateTest, CoreThatCannotStartFailsInitInBoundedTime) {
    Installation& installation = Install("");
    // quillhost is unregistered, so the control has to start the core itself.
    ASSERT_EQ(0u, installation.RunToEnd(L"/UnregServer"));
    // No quillhost.exe at all, then one that never ends its registration run.
    for (bool hanging : {false, true}) {
        SCOPED_TRACE(hanging);
        ::DeleteFileW(installation.Exe().c_str());
        if (hanging) {
            ASSERT_TRUE(installation.Copy(BuiltFile(MINIMAL_LOOP_EXE), L"quillhost.exe"));
        }
        const std::string log = RunPage(installation, "fake_core.js", L"--set case=site");
        // 80040154 is REGDB_E_CLASSNOTREG. Both passes must fail with it within the page timeout.
        EXPECT_TRUE(HasLine(log, "init failed 80040154")) << log;
        EXPECT_TRUE(HasLine(log, "version = 15,0,0,0")) << log;
        // Ends the program that never finishes before the next pass, or before TearDown.
        KillProcessesNamed({L"quillhost.exe"});
    }
    // The real quillhost is put back so TearDown's /UnregServer has a program to run.
    installation.Copy(BuiltFile(QUILLHOST_EXE), L"quillhost.exe");
}

}  // namespace
