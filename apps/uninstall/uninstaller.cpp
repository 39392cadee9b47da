#include "apps/uninstall/uninstaller.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/core_context.h"
#include "common/instance_mutex.h"
#include "util/file_tree.h"
#include "util/process_list.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace uninstall {
namespace {

constexpr wchar_t kInfName[] = L"wardenhive.inf";
constexpr wchar_t kBrowserImage[] = L"iexplore.exe";
constexpr wchar_t kCoreImage[] = L"quillhost.exe";
constexpr DWORD kCoreEndingMs = 10000;
constexpr UINT kConfirmStyle = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TOPMOST;
constexpr UINT kStillRunningStyle = MB_RETRYCANCEL | MB_ICONEXCLAMATION | MB_TOPMOST;

bool IsSlash(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// One line of narrow text in the ANSI code page on standard output; nothing when there is
// no output handle.
void WriteLine(const std::wstring& text) {
    const std::string bytes = util::WideToAnsi(text + L"\r\n");
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// quillhost gives up its mutex when it starts to end, and its tear-down takes a moment
// longer: wait (a bounded time) until the process itself has gone, or its file stays.
void WaitForEndingCore() {
    std::vector<util::UniqueHandle> processes;
    for (DWORD id : util::ProcessesNamed(kCoreImage)) {
        util::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
        if (process)
            processes.push_back(std::move(process));
    }
    const DWORD start = ::GetTickCount();
    for (const util::UniqueHandle& process : processes) {
        const DWORD spent = ::GetTickCount() - start;
        if (spent >= kCoreEndingMs)
            break;
        ::WaitForSingleObject(process.get(), kCoreEndingMs - spent);
    }
}

// Runs the command line (converted to the ANSI code page) and waits until it ends.
void RunAndWait(const std::wstring& commandLine) {
    std::string command = util::WideToAnsi(commandLine);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
        return;
    }
    util::UniqueHandle process(info.hProcess);
    util::UniqueHandle thread(info.hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
}

// A running program cannot delete its own file, so the folder deletion leaves this program
// and its folder behind: both go at the next start of the system.
void RemoveSelfAtRestart(const std::wstring& installDir) {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    if (::GetFileAttributesW(self) != INVALID_FILE_ATTRIBUTES)
        ::MoveFileExW(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    std::wstring folder = installDir;
    while (!folder.empty() && IsSlash(folder.back()))
        folder.pop_back();
    if (!folder.empty() && ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES)
        ::MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

void RunSequence() {
    auto context = std::make_unique<CCoreContext>();
    context->Init();
    context->LoadInstalledManifest();  // a failure leaves no file to delete by name
    const std::wstring title = context->GetTitle();
    const std::wstring question = ConfirmationText(title);
    const std::wstring stillRunning = StillRunningText(title);

    // Only the user's Yes removes anything: a box that cannot be shown (0) counts as No, and
    // as Cancel below, where Retry alone checks again (else a failing box would loop for ever).
    if (::MessageBoxW(nullptr, question.c_str(), title.c_str(), kConfirmStyle) != IDYES)
        return;
    while (CoreOrBrowserRunning()) {
        if (::MessageBoxW(nullptr, stillRunning.c_str(), title.c_str(), kStillRunningStyle) !=
            IDRETRY) {
            return;
        }
    }

    WaitForEndingCore();

    context->ReportEvent(L"卸载", L"result", L"1", 0, 0, 0, 0, 0, 0);
    context->RestartTelemetry(1, 0);

    const std::wstring installDir = context->GetModuleDir();
    for (const auto& [module, files] : context->InstalledManifest().Modules()) {
        for (const FILE_INFO& file : files) {
            WriteLine(L"delete file:" + file.path);
            const std::wstring path = InstalledFilePath(installDir, file);
            if (!path.empty())
                ::DeleteFileW(path.c_str());  // in use or read-only: stays for the folder deletion
        }
    }
    context.reset();  // frees statlog.dll, so the folder deletion can remove it

    WriteLine(L"delete registry and shortcut...");
    if (!installDir.empty()) {
        const std::wstring infPath = installDir + kInfName;
        if (infPath.size() < MAX_PATH)
            RunAndWait(UninstallCommand(infPath));
        util::DeleteFolderTree(installDir);
        RemoveSelfAtRestart(installDir);
    }
    WriteLine(L"Success！");
}

}  // namespace

std::wstring ConfirmationText(const std::wstring& title) {
    return L"你确定要卸载\"" + title + L"\"吗?";
}

std::wstring StillRunningText(const std::wstring& title) {
    return title + L"正在运行,请先关闭程序及IE浏览器!";
}

std::wstring InstalledFilePath(const std::wstring& installDir, const FILE_INFO& file) {
    if (installDir.empty() || !IsSlash(installDir.back()) || !file.HasSafePath())
        return {};
    const std::wstring path = installDir + file.path;
    if (path.size() >= MAX_PATH)
        return {};
    // A link among the folders on the way would lead out of the installation.
    for (size_t i = installDir.size(); i < path.size(); ++i) {
        if (!IsSlash(path[i]))
            continue;
        const DWORD attributes = ::GetFileAttributesW(path.substr(0, i).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return {};
    }
    return path;
}

// The section names the keys as a 64-bit process sees them: HKCR for the native view and
// Software\Classes\Wow6432Node for the 32-bit one. A 32-bit uninstaller on 64-bit Windows
// therefore runs the native rundll32 (through Sysnative, which the file system redirection
// leaves alone); its own rundll32 would find both names in the 32-bit view and leave the
// native registrations behind.
std::wstring UninstallCommand(const std::wstring& infPath) {
    std::wstring rundll = L"rundll32.exe";
    BOOL wow64 = FALSE;
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64 && length > 0 &&
        length < MAX_PATH) {
        rundll = L"\"" + std::wstring(windows, length) + L"\\Sysnative\\rundll32.exe\"";
    }
    return rundll + L" advpack.dll,LaunchINFSection " + infPath + L",DefaultUninstall";
}

bool CoreOrBrowserRunning() {
    util::UniqueHandle mutex(::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kInstanceMutexName));
    // A mutex that exists but is not ours to open still means quillhost runs.
    if (mutex || ::GetLastError() == ERROR_ACCESS_DENIED)
        return true;
    return !util::ProcessesNamed(kBrowserImage).empty();  // a failed snapshot: not running
}

int RunUninstall() {
    try {
        RunSequence();
    } catch (...) {
        try {
            WriteLine(L"Error！");
        } catch (...) {
        }
    }
    return 0;
}

}  // namespace uninstall
