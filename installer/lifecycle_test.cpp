// The product's whole life in a clean Wine prefix, as a user goes through it: the setup
// program installs silently, quillhost serves, uninstall.exe answered Yes removes it, and
// after the next start of the system nothing of the product is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shlobj.h>
#include <wrl/client.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/coreserver_registration.h"
#include "common/instance_mutex.h"
#include "testing/message_box/message_box.h"
#include "testing/process_support/process_support.h"
#include "tray/tray_window_ids.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

namespace fs = std::filesystem;
using quillhost_test::BuiltFile;
using quillhost_test::ChildProcess;
using quillhost_test::Quoted;
using quillhost_test::ReadText;
using quillhost_test::WaitUntil;

// The test expects the setup to store a value named Wardenhive under HKLM's Run key, holding the
// quoted quillhost path.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wardenhive";
constexpr wchar_t kCoreServerLibrary[] = L"TypeLib\\{16932E13-33C2-4ebb-98F3-9AC870C5B06A}";
// The control's class, program ids and type library.
const wchar_t* const kControlKeys[] = {L"CLSID\\{E55624A3-B56C-41d7-9962-96E45467B276}",
                                       L"RizadErodudeVid.Server.1", L"RizadErodudeVid.Server",
                                       L"TypeLib\\{1C192E6B-758E-4344-A391-0F1C030ACCF1}"};

// The return value of SHGetFolderPathW is not checked; on failure the zeroed buffer gives an empty
// path.
std::wstring KnownFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}

// Adding view to KEY_READ lets the same path be checked separately in the 32-bit and 64-bit
// registry views.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
    util::UniqueRegKey key;
    return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

// The size passed is one character short of the zeroed buffer, so the text stays terminated. A
// missing value, or one that is not REG_SZ, reads as "<absent>". A null name reads the default
// value.
std::wstring ReadString(HKEY root, const wchar_t* path, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (::RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"<absent>";
    return value;
}

// The program and arguments of a shortcut; empty when it cannot be read.
std::wstring ShortcutCommand(const std::wstring& path) {
    Microsoft::WRL::ComPtr<IShellLinkW> link;
    Microsoft::WRL::ComPtr<IPersistFile> file;
    wchar_t target[MAX_PATH] = {};
    wchar_t arguments[MAX_PATH] = {};
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&link))) ||
        FAILED(link.As(&file)) || FAILED(file->Load(path.c_str(), STGM_READ)) ||
        FAILED(link->GetPath(target, MAX_PATH, nullptr, 0)) ||
        FAILED(link->GetArguments(arguments, MAX_PATH))) {
        return {};
    }
    return std::wstring(target) + L" " + arguments;
}

// Opening with SYNCHRONIZE only tests whether the named mutex exists, which it does while an
// instance holds it. The handle is closed again at once.
bool CoreRunning() {
    util::UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, kInstanceMutexName));
    return static_cast<bool>(mutex);
}

// Every registry key of the product that is still there, in either registry view.
std::vector<std::wstring> LeftoverKeys(const std::wstring& quillhostPath) {
    std::vector<std::pair<HKEY, std::wstring>> keys;
    const CoreServerRegistryContent content = CoreServerRegistryKeys(quillhostPath);
    // Only specs flagged removedWhole are expected to vanish themselves.
    for (const auto* table : {&content.appIdKeys, &content.classKeys}) {
        for (const util::RegKeySpec& key : *table) {
            if (key.removedWhole)
                keys.emplace_back(key.root, key.path);
        }
    }
    // The core server's type library and the control's keys are listed by hand next to the specs.
    keys.emplace_back(HKEY_CLASSES_ROOT, kCoreServerLibrary);
    for (const wchar_t* key : kControlKeys)
        keys.emplace_back(HKEY_CLASSES_ROOT, key);
    keys.emplace_back(HKEY_LOCAL_MACHINE, kUninstallKey);
    std::vector<std::wstring> found;
    for (const auto& [root, path] : keys) {
        // Each key is looked for in both views, and hits in the 32-bit view are labelled as such.
        for (REGSAM view : util::kBothRegistryViews) {
            if (KeyExists(root, path, view))
                found.push_back(path + (view == KEY_WOW64_32KEY ? L" (32-bit view)" : L""));
        }
    }
    // The Run value is checked only in the default view.
    if (ReadString(HKEY_LOCAL_MACHINE, kRunKey, L"Wardenhive") != L"<absent>")
        found.push_back(std::wstring(kRunKey) + L"\\Wardenhive");
    return found;
}

std::vector<std::wstring> Subkeys(HKEY key) {
    std::vector<std::wstring> names;
    wchar_t name[256];
    // Enumeration ends at the first index RegEnumKeyExW does not answer with ERROR_SUCCESS, the
    // end of the list included.
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return names;
        names.emplace_back(name, length);
    }
}

// True when text contains folder, without regard to case.
bool MentionsFolder(std::wstring text, std::wstring folder) {
    ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    ::CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
    return text.find(folder) != std::wstring::npos;
}

// Classes and type libraries, in either registry view, whose server or library file lies in
// folder: whatever the COM servers registered, none of it may outlive the installation.
std::vector<std::wstring> RegistrationsInto(const std::wstring& folder) {
    std::vector<std::wstring> found;
    for (REGSAM view : util::kBothRegistryViews) {
        util::UniqueRegKey classes;
        if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ | view, classes.put()) ==
            ERROR_SUCCESS) {
            for (const std::wstring& clsid : Subkeys(classes.get())) {
                // Both in-process and out-of-process servers are checked, through the default
                // value of each key.
                for (const wchar_t* server : {L"InprocServer32", L"LocalServer32"}) {
                    const std::wstring path = L"CLSID\\" + clsid + L"\\" + server;
                    util::UniqueRegKey key;
                    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view,
                                        key.put()) == ERROR_SUCCESS &&
                        MentionsFolder(ReadString(key.get(), nullptr, nullptr), folder)) {
                        found.push_back(path);
                    }
                }
            }
        }
        util::UniqueRegKey libraries;
        if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib", 0, KEY_READ | view, libraries.put()) ==
            ERROR_SUCCESS) {
            for (const std::wstring& libid : Subkeys(libraries.get())) {
                util::UniqueRegKey library;
                if (::RegOpenKeyExW(libraries.get(), libid.c_str(), 0, KEY_READ, library.put()) !=
                    ERROR_SUCCESS)
                    continue;
                for (const std::wstring& version : Subkeys(library.get())) {
                    // Only the LCID 0 entries for win64 and win32 under each version are looked
                    // at.
                    for (const wchar_t* platform : {L"\\0\\win64", L"\\0\\win32"}) {
                        const std::wstring path = version + platform;
                        if (MentionsFolder(ReadString(library.get(), path.c_str(), nullptr),
                                           folder)) {
                            found.push_back(L"TypeLib\\" + libid + L"\\" + path);
                        }
                    }
                }
            }
        }
    }
    return found;
}

std::vector<std::wstring> FilesIn(const std::wstring& dir) {
    std::vector<std::wstring> names;
    std::error_code ignored;
    // Errors are ignored, so a missing directory gives an empty list. Names are relative and
    // include directories, such as "webpage" and "webpage\offline.html".
    for (fs::recursive_directory_iterator it(dir, ignored), end; it != end; it.increment(ignored))
        names.push_back(fs::relative(it->path(), dir).wstring());
    return names;
}

class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installDir_ = KnownFolder(CSIDL_PROGRAM_FILES) + L"\\Wardenhive\\";
        shortcutDir_ = KnownFolder(CSIDL_COMMON_PROGRAMS) + L"\\Wardenhive";
        // Cleanup runs before and after each test, so a failed run cannot affect the next one.
        RemoveLeftovers();
    }
    void TearDown() override { RemoveLeftovers(); }

    // What an earlier, failed run may have left behind.
    void RemoveLeftovers() {
        // Running processes are ended first, so the uninstall section and the folder removal find
        // no open files.
        quillhost_test::KillProcessesNamed({L"quillhost.exe", L"uninstall.exe"});
        ChildProcess section;
        // Runs the INF's DefaultUninstall section through advpack, waiting up to 60 seconds;
        // whether it succeeds is ignored because the folders are removed next anyway.
        if (section.Start(L"rundll32.exe advpack.dll,LaunchINFSection " +
                          BuiltFile(UNINSTALL_SECTION_INF) + L",DefaultUninstall")) {
            section.Wait(60000);
        }
        std::error_code ignored;
        fs::remove_all(installDir_, ignored);
        fs::remove_all(shortcutDir_, ignored);
    }

    std::wstring installDir_;
    std::wstring shortcutDir_;
};

TEST_F(LifecycleTest, SetupThenUninstallLeavesNothing) {
    const std::wstring quillhost = installDir_ + L"quillhost.exe";

    ChildProcess setup;
    // /S runs the setup without dialogs; it must finish within two minutes with exit code 0.
    ASSERT_TRUE(setup.Start(Quoted(BuiltFile(SETUP_EXE)) + L" /S"));
    ASSERT_TRUE(setup.Wait(120000));
    ASSERT_EQ(setup.ExitCode(), 0u);

    std::vector<std::wstring> expectedFiles = {
        L"quillhost.exe",  L"uninstall.exe", L"wardenhive.ini",       L"wardenhive.xml",
        L"wardenhive.inf", L"webpage",       L"webpage\\offline.html"};
#ifdef QUILLGATE_DLL
    expectedFiles.push_back(L"quillgate.dll");
#endif
#ifdef PATCHWRIGHT_EXE
    expectedFiles.push_back(L"patchwright.exe");
#endif
    // IsSupersetOf allows files beyond the expected list; the optional components are expected
    // only when their build macros are defined.
    EXPECT_THAT(FilesIn(installDir_), ::testing::IsSupersetOf(expectedFiles));
    // COM is initialised only for reading the shortcut and released right after.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_EQ(ShortcutCommand(shortcutDir_ + L"\\Wardenhive.lnk"), quillhost + L" /ShowPage");
    ::CoUninitialize();
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT,
                         L"CLSID\\{89AF7AEE-8C56-4661-A8FB-440431438D7E}\\LocalServer32", nullptr),
              Quoted(quillhost));
#ifdef QUILLGATE_DLL
    EXPECT_THAT(
        ReadString(HKEY_CLASSES_ROOT,
                   L"CLSID\\{E55624A3-B56C-41d7-9962-96E45467B276}\\InprocServer32", nullptr),
        ::testing::HasSubstr(L"quillgate.dll"));
#endif
    // Before uninstall, at least one class or library must point into the install folder;
    // otherwise the empty check after uninstall would prove nothing.
    EXPECT_THAT(RegistrationsInto(installDir_), ::testing::Not(::testing::IsEmpty()));
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kRunKey, L"Wardenhive"), Quoted(quillhost));
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString"),
              Quoted(installDir_ + L"uninstall.exe"));

    // The quillhost that the setup started serves: a COM client gets its port, and the port
    // answers with the installed version.
    ASSERT_TRUE(WaitUntil(20000, CoreRunning));
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring clientLog = std::wstring(temp) + L"lifecycle-client.log";
    ::DeleteFileW(clientLog.c_str());
    ChildProcess client;
    ASSERT_TRUE(
        client.Start(Quoted(BuiltFile(CORE_CLIENT_EXE)) + L" " + Quoted(clientLog) + L" --find"));
    ASSERT_TRUE(client.Wait(30000));
    const std::string log = ReadText(clientLog);
    ::DeleteFileW(clientLog.c_str());
    // The client log is expected to contain "port " followed by the number, for example "port
    // 4711", which stoi reads.
    const size_t portAt = log.find("port ");
    ASSERT_NE(portAt, std::string::npos) << log;
    const int port = std::stoi(log.substr(portAt + 5));
    EXPECT_EQ(quillhost_test::ReplyBody(
                  quillhost_test::HttpGet(port, "/CallLocal?method=core.GetFullVersion")),
              "\"2026.12.12.100\"");

    // The user ends quillhost, then uninstalls and answers Yes.
    const std::vector<DWORD> hosts = quillhost_test::ProcessesNamed(L"quillhost.exe");
    ASSERT_EQ(hosts.size(), 1u);
    // WM_APPQUIT is posted to quillhost's tray window, and the test then waits until the instance
    // mutex is gone before uninstalling.
    HWND tray = quillhost_test::TrayWindowOf(hosts[0]);
    ASSERT_TRUE(tray);
    ::PostMessageW(tray, tray::WM_APPQUIT, 0, 0);
    ASSERT_TRUE(WaitUntil(20000, [] { return !CoreRunning(); }));

    ChildProcess uninstall;
    ASSERT_TRUE(uninstall.Start(Quoted(installDir_ + L"uninstall.exe")));
    // Waits for the confirmation box titled Wardenhive that belongs to the uninstall process, then
    // answers Yes.
    HWND box = testsupport::WaitForMessageBox(uninstall.Id(), L"Wardenhive");
    ASSERT_TRUE(box);
    ASSERT_TRUE(testsupport::PressButton(box, IDYES));
    ASSERT_TRUE(uninstall.Wait(60000));
    EXPECT_EQ(uninstall.ExitCode(), 0u);

    // Registry, COM registrations and shortcuts must all be gone right after uninstall; only files
    // are allowed to wait for a restart.
    EXPECT_THAT(LeftoverKeys(quillhost), ::testing::IsEmpty());
    EXPECT_THAT(RegistrationsInto(installDir_), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(shortcutDir_));
    // The running uninstaller could not delete its own file; it goes at the next start.
    EXPECT_THAT(FilesIn(installDir_), ::testing::ElementsAre(L"uninstall.exe"));
    ChildProcess restart;
    // wineboot -r simulates a system restart, after which the install folder must be gone
    // entirely.
    ASSERT_TRUE(restart.Start(L"wineboot.exe -r"));
    ASSERT_TRUE(restart.Wait(120000));
    EXPECT_FALSE(fs::exists(installDir_));
}

}  // namespace
