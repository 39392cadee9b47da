// MUpdateImpl: brings the installation in line with the staged manifest. For each file
// of the modules of a run it compares the installed file's CRC text with the manifest,
// downloads the files that differ into the temp folder one at a time, and reports to the
// CoreServer object through ICoreSvrEventsFire:
//   2 (module name)  after a module, once any file of the run has come down
//   3                the run went through its list
//   7 (file path)    a file failed; an answer of kStopUpdate ends the run, any other
//                    answer tries the file again
//   7 (no value)     the run was cancelled
//   8 (percent)      progress, at least once a second and after each file
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/launch_mode.h"
#include "update/download_task.h"
#include "util/file_tree.h"
#include "util/unique_handle.h"

class CCoreContext;
struct FILE_INFO;
struct ICoreSvrEventsFire;
struct UpdateKey;

class MUpdateImpl {
  public:
    MUpdateImpl() = default;
    ~MUpdateImpl();  // cancels the run and waits for its threads
    MUpdateImpl(const MUpdateImpl&) = delete;
    MUpdateImpl& operator=(const MUpdateImpl&) = delete;

    // The sink is not reference-counted: its owner outlives this object.
    HRESULT Init(CCoreContext* context, ICoreSvrEventsFire* sink);
    // How this process was started; it decides the updater's command line.
    void SetLaunchMode(LaunchMode mode) { launchMode_ = mode; }

    void ClearTempDirectory();
    // Starts a run over the given modules. May be called from the sink while it handles
    // message 3 on the worker thread of the run that is ending.
    HRESULT Start(const std::vector<std::wstring>& modules);
    // Stops the run before its next file or module and waits until the worker has ended.
    void Cancel();
    // The second stage: a run over every module of the reloaded staged manifest except
    // "internal_dat".
    HRESULT ApplyStagedModules();
    bool AnyInstalledFileMissing();
    // Writes the "IDR_UPDATE" resource as the updater next to the program and starts it;
    // false when nothing was started.
    bool LaunchPatchwright(int completeFlag);

    // The DownloadCallback of every download; context is the MUpdateImpl.
    static void OnDownloadEvent(void* context, int code, int value);

  private:
    static DWORD WINAPI WorkerThread(void* param);
    static DWORD WINAPI ReporterThread(void* param);
    void RunWorker();
    void RunReporter();
    // Downloads one file; true when it came down or was current.
    bool FetchFile(const std::wstring& path, const std::wstring& url);
    // The entry that the manifest loader adds for the settings file's update URL.
    bool IsSettingsEntry(const std::wstring& module, const FILE_INFO& file);
    // Checks the files that "internal_dat" brought down (paths relative to the temp folder):
    // the manifest's signature, fetched beside it, and every other file's SHA-256 in the
    // manifest that came with it. The path of the first file that fails; empty when all hold.
    std::wstring VerifyDataModule(const UpdateKey& key, const std::vector<FILE_INFO>& files,
                                  const std::vector<std::wstring>& fetched);
    // Deletes the unverified files (and signatures beside them) from the temp folder, reports
    // path with message 7 and ends the run, whatever the answer.
    void RejectAndStop(const std::wstring& path, const std::vector<std::wstring>& unverified);
    HRESULT NotifySink(LONG type, IUnknown* value);
    void Tick(LONG percent);
    void StopReporter();
    void JoinFinishedThreads();

    CCoreContext* context_ = nullptr;
    ICoreSvrEventsFire* sink_ = nullptr;
    LaunchMode launchMode_ = LaunchMode::Normal;
    std::unique_ptr<update::MDownloadTask> task_;
    std::vector<std::wstring> modules_;
    util::UniqueHandle completion_;    // auto reset, signalled by the download callback
    std::atomic<bool> failed_{false};  // of the last file
    std::atomic<bool> downloaded_{false};
    std::atomic<LONG> progress_{0};
    std::atomic<bool> cancel_{false};
    util::UniqueHandle reporterStop_;  // auto reset
    util::UniqueHandle reporterTick_;  // auto reset
    std::mutex tickLock_;
    std::deque<LONG> ticks_;  // progress after each file, each reported once
    std::mutex threadLock_;   // the thread handles below
    util::UniqueHandle worker_;
    DWORD workerId_ = 0;
    util::UniqueHandle reporter_;
    std::vector<util::UniqueHandle> finished_;  // threads of earlier runs still ending
};

// The update clears its temp folder with it.
using util::DeleteFolderTree;
