#include "apps/patchwright/patchwright_app.h"

#include <windows.h>

#include <vector>

#include "apps/patchwright/copy_tree.h"
#include "apps/patchwright/staged_check.h"
#include "common/core_context.h"
#include "common/update_signature.h"
#include "util/ascii.h"
#include "util/unique_handle.h"

namespace {

constexpr wchar_t kStagingFolder[] = L"\\temp";
constexpr wchar_t kQuillhost[] = L"\\quillhost.exe";
constexpr wchar_t kSettingsFile[] = L"\\wardenhive.ini";
// Telemetry texts: "升级" (upgrade) when every installed file was present, "安装" (install)
// otherwise; detail "结果" (result), data "1".
constexpr wchar_t kActionUpgrade[] = L"\u5347\u7ea7";
constexpr wchar_t kActionInstall[] = L"\u5b89\u88c5";
constexpr wchar_t kDetailResult[] = L"\u7ed3\u679c";
// A second updater for the same folder waits this long for the first to finish.
constexpr DWORD kInstallLockWaitMs = 10 * 60 * 1000;

// One updater at a time installs into a folder: the lock is a mutex named after it.
class InstallLock {
  public:
    explicit InstallLock(const std::wstring& programDir) {
        std::wstring name = L"Local\\patchwright:";
        for (wchar_t c : programDir)
            name += c == L'\\' ? L'/' : util::AsciiToLower(c);  // no backslash after the prefix
        mutex_.reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
        if (mutex_) {
            const DWORD waited = ::WaitForSingleObject(mutex_.get(), kInstallLockWaitMs);
            owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        }
    }
    ~InstallLock() {
        if (owned_)
            ::ReleaseMutex(mutex_.get());
    }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    bool owned() const { return owned_; }

  private:
    util::UniqueHandle mutex_;
    bool owned_ = false;
};

}  // namespace

std::wstring QuillhostRestartLine(const std::wstring& programDir, const UpdaterCommand& command) {
    return L"\"" + programDir + kQuillhost + L"\" /" +
           (command.hasMode ? LaunchModeName(command.mode) : L"");
}

void RunPatchwright(const std::wstring& programDir, std::wstring_view commandLine) {
    const UpdaterCommand command = ParseUpdaterCommandLine(commandLine);
    {
        InstallLock lock(programDir);
        // With the publisher's key, a staging folder that holds anything the signed manifest
        // does not vouch for (changed since it was downloaded, or never signed) is not
        // installed at all: a partial install could pair new files with old ones.
        const UpdateKey key =
            FindUpdateKey(::GetModuleHandleW(nullptr), programDir + kSettingsFile);
        std::vector<util::UniqueFile> checked;  // unchangeable until copied
        if (lock.owned() && (!key.configured || StagedFilesAreSigned(key, programDir, checked)))
            CopyTree(programDir + kStagingFolder, programDir);
    }
    {
        CCoreContext context(programDir);
        context.Init();
        context.ReportEvent(command.complete ? kActionUpgrade : kActionInstall, kDetailResult, L"1",
                            0, 0, 0, 0, 0, 0);
        context.DropTelemetry();

        std::wstring line = QuillhostRestartLine(programDir, command);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process)) {
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
        }
    }
}
