// uninstall.exe run as a user meets it: its message boxes answered by pressing their buttons,
// its console bytes read from a file. Runs in a prefix of its own whose ANSI code page is 936.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/uninstall/uninstaller.h"
#include "common/instance_mutex.h"
#include "testing/http_server/test_http_server.h"
#include "testing/message_box/message_box.h"
#include "testing/process_support/process_support.h"
#include "testing/statlog/statlog_log.h"
#include "util/file_tree.h"
#include "util/registry.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

namespace fs = std::filesystem;
using quillhost_test::BuiltFile;
using quillhost_test::ChildProcess;
using quillhost_test::Quoted;
using quillhost_test::ReadText;
using quillhost_test::WaitUntil;
using quillhost_test::WriteText;
using testsupport::MessageBoxView;
using testsupport::PressButton;
using testsupport::ReadMessageBox;
using testsupport::WaitForMessageBox;

constexpr wchar_t kTestKey[] = L"Software\\WardenhiveUninstallTest";
constexpr char kTitle[] = "\xce\xc0\xca\xbf";  // 卫士 in code page 936
const std::wstring kWideTitle = L"卫士";

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Wine cannot remove a link to a Linux folder: the Linux rm does, for the tear-down.
void RemoveLinuxLink(const std::wstring& link) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unixPath = toUnix ? toUnix(link.c_str()) : nullptr;
    if (!unixPath)
        return;
    const std::wstring command = L"Z:\\bin\\rm -f " + Quoted(util::Utf8ToWide(unixPath));
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    ChildProcess rm;
    if (rm.Start(command))
        WaitUntil(10000, [&] { return !Exists(link); });
}

// True when a process of the prefix has exactly this image name (case and all).
bool ProcessListedAs(const wchar_t* name) {
    util::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = snapshot && ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (std::wstring_view(entry.szExeFile) == name)
            return true;
    }
    return false;
}

bool TestKeyExists() {
    util::UniqueRegKey key;
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// The uninstaller's section removes a key, so the test sees that it ran.
constexpr char kInf[] =
    "[Version]\r\nSignature=\"$Chicago$\"\r\nAdvancedINF=2.5\r\n\r\n"
    "[DefaultUninstall]\r\nDelReg=Remove.Reg\r\n\r\n"
    "[Remove.Reg]\r\nHKCU,\"Software\\WardenhiveUninstallTest\"\r\n";

// A running uninstall.exe with its standard output in a file.
class UninstallRun {
  public:
    bool Start(const std::wstring& exe, const std::wstring& outputPath) {
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        util::UniqueFile out(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           &inheritable, CREATE_ALWAYS, 0, nullptr));
        util::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                           OPEN_EXISTING, 0, nullptr));
        if (!out || !nul)
            return false;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul.get();
        startup.hStdOutput = out.get();
        startup.hStdError = nul.get();
        PROCESS_INFORMATION info{};
        std::wstring line = Quoted(exe);
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info)) {
            return false;
        }
        ::CloseHandle(info.hThread);
        process_.reset(info.hProcess);
        id_ = info.dwProcessId;
        return true;
    }
    ~UninstallRun() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), 10000);
        }
    }
    DWORD Id() const { return id_; }
    // The exit code, or ~0u when the program did not end in time.
    DWORD Finish(DWORD timeoutMs = 30000) {
        if (::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0)
            return ~0u;
        DWORD code = ~0u;
        ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }
    // The next box with this caption, read.
    MessageBoxView Box(const std::wstring& caption) {
        HWND box = WaitForMessageBox(id_, caption);
        return box ? ReadMessageBox(box) : MessageBoxView{};
    }

  private:
    util::UniqueHandle process_;
    DWORD id_ = 0;
};

class UninstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        const std::wstring suffix =
            std::to_wstring(::GetCurrentProcessId()) + L" " + std::to_wstring(counter++);
        // Blanks in the folder name, as under Program Files.
        dir_ = std::wstring(temp) + L"wardenhive install " + suffix + L"\\";
        outside_ = std::wstring(temp) + L"wardenhive outside " + suffix + L"\\";
        outsideName_ = L"wardenhive outside " + suffix;
        fs::create_directories(dir_);
        fs::create_directories(outside_ + L"linked");
        ASSERT_TRUE(
            ::CopyFileW(BuiltFile(UNINSTALL_EXE).c_str(), Path(L"uninstall.exe").c_str(), FALSE));
        util::UniqueRegKey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                    key.put(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RemoveLinuxLink(Path(L"link"));
        util::DeleteFolderTree(dir_);  // read-only files too
        std::error_code ignored;
        fs::remove_all(outside_, ignored);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    }

    std::wstring Path(const std::wstring& relative) const { return dir_ + relative; }
    std::wstring Outside(const std::wstring& relative) const { return outside_ + relative; }
    std::wstring OutputPath() const { return Outside(L"stdout.txt"); }

    // A whole installation: settings with an update URL (so "core" lists the settings file),
    // a manifest of two modules whose entries include unsafe ones, the test telemetry
    // library, the setup information file and a link to a folder outside.
    void Install() {
        ASSERT_TRUE(WriteText(Path(L"wardenhive.ini"), std::string("[common]\r\ntitle=") + kTitle +
                                                           "\r\nupdateurl=http://127.0.0.1/x\r\n"));
        const std::string outsideRelative = "..\\" + util::WideToAnsi(outsideName_) + "\\kept.txt";
        const std::string absolute = util::WideToAnsi(Outside(L"absolute.txt"));
        ASSERT_TRUE(
            WriteText(Path(L"wardenhive.xml"),
                      "<registry><info sign=\"s\" date=\"2026.12.12\" version=\"1\"><modulelist>"
                      "<module1 name=\"vitalis\"><filelist>"
                      "<file1 path=\"vitalis.dll\"/><file2 path=\"\xca\xfd\xbe\xdd.bin\"/>"
                      "</filelist></module1>"
                      "<module2 name=\"core\"><filelist>"
                      "<file1 path=\"core.txt\"/><file2 path=\"missing.dll\"/>"
                      "<file3 path=\"" +
                          outsideRelative +
                          "\"/><file4 url=\"http://127.0.0.1/no-path\"/>"
                          "<file5 path=\"link\\keep.txt\"/><file6 path=\"" +
                          absolute +
                          "\"/>"
                          "</filelist></module2>"
                          "</modulelist></info></registry>"));
        for (const wchar_t* name : {L"vitalis.dll", L"core.txt", L"sub\\deep\\data.txt"})
            ASSERT_TRUE(WriteText(Path(name), "x"));
        // Read-only files go with the folder all the same.
        ::SetFileAttributesW(Path(L"vitalis.dll").c_str(), FILE_ATTRIBUTE_READONLY);
        ::SetFileAttributesW(Path(L"sub\\deep\\data.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        for (const wchar_t* name : {L"kept.txt", L"absolute.txt", L"linked\\keep.txt"})
            ASSERT_TRUE(WriteText(Outside(name), "keep"));
        ASSERT_TRUE(
            ::CopyFileW(BuiltFile(STATLOG_DLL).c_str(), Path(L"statlog.dll").c_str(), FALSE));
        ASSERT_TRUE(WriteText(Path(L"wardenhive.inf"), kInf));
        ASSERT_TRUE(testsupport::CreateLinuxSymlink(Outside(L"linked"), Path(L"link")));
    }

    // What remains of the installation folder, by relative name.
    std::vector<std::wstring> Remaining() const {
        std::vector<std::wstring> names;
        std::error_code ignored;
        for (fs::recursive_directory_iterator it(dir_, ignored), end; it != end;
             it.increment(ignored)) {
            names.push_back(fs::relative(it->path(), dir_).wstring());
        }
        return names;
    }

    std::wstring dir_;
    std::wstring outside_;
    std::wstring outsideName_;
};

TEST_F(UninstallTest, NoLeavesEverythingAndPrintsNothing) {
    Install();
    const std::vector<std::wstring> before = Remaining();
    UninstallRun run;
    ASSERT_TRUE(run.Start(Path(L"uninstall.exe"), OutputPath()));
    const MessageBoxView box = run.Box(kWideTitle);
    ASSERT_TRUE(box.window);
    EXPECT_EQ(box.text, L"你确定要卸载\"卫士\"吗?");
    EXPECT_THAT(box.buttons, ::testing::UnorderedElementsAre(IDYES, IDNO));
    EXPECT_EQ(box.defaultButton, IDNO);
    EXPECT_TRUE(box.hasIcon);
    ASSERT_TRUE(PressButton(box.window, IDNO));
    EXPECT_EQ(run.Finish(), 0u);
    EXPECT_EQ(ReadText(OutputPath()), "");
    EXPECT_EQ(Remaining(), before);
    EXPECT_TRUE(TestKeyExists());
}

// A browser named in capitals counts; Cancel at the warning changes nothing.
TEST_F(UninstallTest, BrowserInCapitalsWarnsAndCancelChangesNothing) {
    Install();
    const std::vector<std::wstring> before = Remaining();
    ASSERT_TRUE(
        ::CopyFileW(BuiltFile(MINIMAL_LOOP_EXE).c_str(), Outside(L"IEXPLORE.EXE").c_str(), FALSE));
    ChildProcess browser;
    ASSERT_TRUE(browser.Start(Quoted(Outside(L"IEXPLORE.EXE"))));
    ASSERT_TRUE(WaitUntil(10000, [] { return ProcessListedAs(L"IEXPLORE.EXE"); }));

    UninstallRun run;
    ASSERT_TRUE(run.Start(Path(L"uninstall.exe"), OutputPath()));
    ASSERT_TRUE(PressButton(WaitForMessageBox(run.Id(), kWideTitle), IDYES));
    ASSERT_TRUE(WaitUntil(20000, [&] {
        const MessageBoxView box = run.Box(kWideTitle);
        return box.window && box.text == L"卫士正在运行,请先关闭程序及IE浏览器!";
    }));
    const MessageBoxView warning = run.Box(kWideTitle);
    EXPECT_THAT(warning.buttons, ::testing::UnorderedElementsAre(IDRETRY, IDCANCEL));
    EXPECT_TRUE(warning.hasIcon);
    ASSERT_TRUE(PressButton(warning.window, IDCANCEL));
    EXPECT_EQ(run.Finish(), 0u);
    EXPECT_EQ(ReadText(OutputPath()), "");
    EXPECT_EQ(Remaining(), before);
    EXPECT_TRUE(TestKeyExists());
}

// With quillhost running the warning comes back on every Retry until quillhost has ended;
// then the files of the manifest go (printed in code page 936, modules in code-unit order),
// the setup information's section runs, and the folder goes except for what is in use.
// Nothing outside the folder is touched, whatever the manifest names.
TEST_F(UninstallTest, RetryAfterQuillhostEndedRemovesTheInstallation) {
    Install();
    ASSERT_TRUE(
        ::CopyFileW(BuiltFile(QUILLHOST_EXE).c_str(), Path(L"quillhost.exe").c_str(), FALSE));
    ChildProcess core;
    ASSERT_TRUE(core.Start(Quoted(Path(L"quillhost.exe")) + L" /Automation"));
    auto coreRunning = [] {
        util::UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, kInstanceMutexName));
        return static_cast<bool>(mutex);
    };
    ASSERT_TRUE(WaitUntil(20000, coreRunning));
    // The telemetry log stays open here without delete sharing: a file in use.
    ASSERT_TRUE(WaitUntil(10000, [&] { return Exists(Path(kStatlogLogName)); }));
    util::UniqueFile inUse(::CreateFileW(Path(kStatlogLogName).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
    ASSERT_TRUE(inUse);

    UninstallRun run;
    ASSERT_TRUE(run.Start(Path(L"uninstall.exe"), OutputPath()));
    ASSERT_TRUE(PressButton(WaitForMessageBox(run.Id(), kWideTitle), IDYES));
    for (int round = 0; round < 2; ++round) {
        MessageBoxView warning;
        ASSERT_TRUE(WaitUntil(20000,
                              [&] {
                                  warning = run.Box(kWideTitle);
                                  return warning.window &&
                                         warning.text == L"卫士正在运行,请先关闭程序及IE浏览器!";
                              }))
            << "round " << round;
        if (round == 1) {
            core.Kill();
            ASSERT_TRUE(WaitUntil(10000, [&] { return !coreRunning(); }));
        }
        ASSERT_TRUE(PressButton(warning.window, IDRETRY));
        ASSERT_TRUE(WaitUntil(10000, [&] { return !::IsWindow(warning.window); }));
    }
    EXPECT_EQ(run.Finish(), 0u);

    const std::string expected =
        "delete file:core.txt\r\n"
        "delete file:missing.dll\r\n"
        "delete file:..\\" +
        util::WideToAnsi(outsideName_) +
        "\\kept.txt\r\n"
        "delete file:\r\n"
        "delete file:link\\keep.txt\r\n"
        "delete file:" +
        util::WideToAnsi(Outside(L"absolute.txt")) +
        "\r\n"
        "delete file:wardenhive.ini\r\n"
        "delete file:vitalis.dll\r\n"
        "delete file:\xca\xfd\xbe\xdd.bin\r\n"
        "delete registry and shortcut...\r\n"
        "Success\xa3\xa1\r\n";
    EXPECT_EQ(ReadText(OutputPath()), expected);
    EXPECT_FALSE(TestKeyExists());
    // What is in use stays, and so does the running program's own file (it goes at the next
    // start of the system). Wine cannot remove a link to a Linux folder, so the link stays
    // too; what it points at is untouched.
    EXPECT_THAT(Remaining(), ::testing::UnorderedElementsAre(L"statlog.log", L"uninstall.exe",
                                                             L"link", L"link\\keep.txt"));
    for (const wchar_t* name : {L"kept.txt", L"absolute.txt", L"linked\\keep.txt"})
        EXPECT_EQ(ReadText(Outside(name)), "keep") << util::WideToUtf8(name);

    std::vector<StatlogRecord> records;
    ASSERT_TRUE(ReadStatlogLog(Path(kStatlogLogName), records));
    ASSERT_FALSE(records.empty());
    const StatlogRecord& last = records.back();
    EXPECT_EQ(last.action, L"卸载");
    EXPECT_EQ(last.detail, L"result");
    EXPECT_EQ(last.data, L"1");
    EXPECT_THAT(last.values, ::testing::Each(0));
}

// No settings, manifest, setup information or telemetry library: empty captions, a question
// without a title, and still everything removed that can be.
TEST_F(UninstallTest, BareFolderStillUninstalls) {
    ASSERT_TRUE(WriteText(Path(L"webpage\\index.html"), "x"));
    UninstallRun run;
    ASSERT_TRUE(run.Start(Path(L"uninstall.exe"), OutputPath()));
    const MessageBoxView box = run.Box(L"");
    ASSERT_TRUE(box.window);
    EXPECT_EQ(box.text, L"你确定要卸载\"\"吗?");
    ASSERT_TRUE(PressButton(box.window, IDYES));
    EXPECT_EQ(run.Finish(), 0u);
    EXPECT_EQ(ReadText(OutputPath()), "delete registry and shortcut...\r\nSuccess\xa3\xa1\r\n");
    EXPECT_THAT(Remaining(), ::testing::ElementsAre(L"uninstall.exe"));
    EXPECT_TRUE(TestKeyExists());
}

TEST(InstalledFilePathTest, OnlyPathsInsideTheFolderThatFit) {
    const std::wstring dir = L"C:\\Program Files\\Wardenhive\\";
    struct Case {
        std::wstring path;
        bool allowed;
    };
    const Case cases[] = {
        {L"quillhost.exe", true},
        {L"webpage\\index.html", true},
        {L"", false},
        {L"..\\outside.txt", false},
        {L"webpage\\..\\..\\outside.txt", false},
        {L"C:\\Windows\\win.ini", false},
        {L"\\Windows\\win.ini", false},
        {std::wstring(MAX_PATH - dir.size() - 1, L'a'), true},  // 259 characters in all
        {std::wstring(MAX_PATH - dir.size(), L'a'), false},
    };
    for (const Case& c : cases) {
        FILE_INFO file;
        file.path = c.path;
        EXPECT_EQ(uninstall::InstalledFilePath(dir, file), c.allowed ? dir + c.path : L"")
            << util::WideToUtf8(c.path);
    }
    FILE_INFO file;
    file.path = L"a.dll";
    EXPECT_EQ(uninstall::InstalledFilePath(L"", file), L"");
}

}  // namespace
