/*
 * Runs an update pass over a list of modules. It walks each module's files in the staged manifest,
 * keeps files that are already current, downloads the rest into the temp folder and, when a
 * publisher key is found, checks each download's SHA-256 or signature before going on. Start
 * launches two threads: a worker running RunWorker, and a reporter that forwards progress ticks to
 * the event sink. Downloads run one at a time: OnDownloadEvent records the result in failed_ and
 * downloaded_, then signals completion_, which FetchFile waits on. Handles of ended runs collect
 * in finished_ under threadLock_ and are joined later, so a new run can be started from the ending
 * worker itself. Init must succeed before Start, which otherwise returns E_UNEXPECTED.
 */
#include "update/update_driver.h"

#include <wrl/client.h>

#include <utility>

#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "json/json.h"
#include "common/manifest.h"
#include "common/update_signature.h"
#include "util/ascii.h"
#include "util/hresult.h"
#include "util/strconv.h"
#include "util/unique_bstr.h"

using Microsoft::WRL::ComPtr;

namespace {

const wchar_t kUpdaterFile[] = L"patchwright.exe";
// Passed to the download task as its thread count for one file.
constexpr int kRangesPerFile = 10;
constexpr int kAttemptsPerRange = 10;
// Also the reporter's wait timeout: with no tick, the current progress is re-sent about once a
// second.
constexpr int kRetryDelaySeconds = 1;
constexpr DWORD kReportIntervalMs = 1000;

// A value holding text, or null when it cannot be made.
ComPtr<IJsonValue> MakeStringValue(const std::wstring& text) {
    ComPtr<IJsonValue> value;
    if (FAILED(CreateJsonValue(&value)))
        return nullptr;
    util::UniqueBstr bstr = util::UniqueBstr::Copy(text);
    value->SetString(bstr.get());
    return value;
}

constexpr wchar_t kManifestFile[] = L"wardenhive.xml";
constexpr wchar_t kSettingsFile[] = L"wardenhive.ini";
constexpr wchar_t kSettingsCrc[] = L"111";

// The file of the module that has this path (ASCII letters compared without case).
const FILE_INFO* FindFile(const std::vector<FILE_INFO>* files, const std::wstring& path) {
    // A null list gives null, so a module lookup that found nothing can be passed straight in.
    if (files != nullptr) {
        for (const FILE_INFO& file : *files) {
            if (util::EqualsIgnoreAsciiCase(file.path, path))
                return &file;
        }
    }
    return nullptr;
}

}  // namespace

// Cancel first waits for the worker, so the reporter and queued threads are stopped after it. Any
// download task is stopped only then.
MUpdateImpl::~MUpdateImpl() {
    Cancel();
    StopReporter();
    JoinFinishedThreads();
    if (task_)
        task_->Stop();
    task_.reset();
}

HRESULT MUpdateImpl::Init(CCoreContext* context, ICoreSvrEventsFire* sink) {
    if (context == nullptr || sink == nullptr)
        return E_INVALIDARG;
    context_ = context;
    sink_ = sink;
    failed_ = false;
    downloaded_ = false;
    // Both events are auto-reset and start unsignaled. Each wakes one wait of the reporter.
    reporterStop_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    reporterTick_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!reporterStop_ || !reporterTick_)
        return util::LastErrorAsHResult();
    return S_OK;
}

void MUpdateImpl::ClearTempDirectory() {
    if (context_ != nullptr)
        DeleteFolderTree(context_->GetTempDir());
}

HRESULT MUpdateImpl::Start(const std::vector<std::wstring>& modules) {
    return util::GuardHResult([&]() -> HRESULT {
        if (context_ == nullptr || !reporterStop_ || !reporterTick_)
            return E_UNEXPECTED;
        // Created once and kept across runs. Because it auto-resets, each signal from
        // OnDownloadEvent releases exactly one wait in FetchFile.
        if (!completion_) {
            completion_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
            if (!completion_)
                return util::LastErrorAsHResult();
        }
        // A new run may be started from the worker of the run that is ending, inside its
        // last Notify. A Cancel that has come in by then holds: no new run starts.
        bool fromEndingRun = false;
        {
            // The threads of the previous run have ended or are ending.
            std::lock_guard<std::mutex> guard(threadLock_);
            // True when Start is called on the current run's worker thread, for example from
            // inside its final sink notification.
            fromEndingRun = worker_ && ::GetCurrentThreadId() == workerId_;
            if (fromEndingRun && cancel_)
                return E_ABORT;
            // Old handles are queued, not waited on under the lock. JoinFinishedThreads waits
            // outside it and skips the calling thread.
            if (worker_)
                finished_.push_back(std::move(worker_));
            if (reporter_)
                finished_.push_back(std::move(reporter_));
        }
        JoinFinishedThreads();

        failed_ = false;
        modules_ = modules;
        progress_ = 0;
        // A cancel that reached the ending run is kept rather than cleared. It is checked again
        // under the lock below, because Cancel may set it while the lock was released.
        if (!fromEndingRun)
            cancel_ = false;
        {
            std::lock_guard<std::mutex> guard(tickLock_);
            // Ticks left from the previous run are dropped so the new reporter does not send its
            // percentages.
            ticks_.clear();
        }
        ::ResetEvent(reporterStop_.get());
        ::ResetEvent(reporterTick_.get());

        std::lock_guard<std::mutex> guard(threadLock_);
        if (fromEndingRun && cancel_)
            return E_ABORT;
        reporter_.reset(::CreateThread(nullptr, 0, &MUpdateImpl::ReporterThread, this, 0, nullptr));
        if (!reporter_)
            return util::LastErrorAsHResult();
        // workerId_ is written while threadLock_ is held, the same lock Cancel uses to read it.
        worker_.reset(::CreateThread(nullptr, 0, &MUpdateImpl::WorkerThread, this, 0, &workerId_));
        // When the worker cannot start, the reporter that already started is stopped and joined,
        // so no thread of a failed Start outlives it.
        if (!worker_) {
            const HRESULT hr = util::LastErrorAsHResult();
            ::SetEvent(reporterStop_.get());
            ::WaitForSingleObject(reporter_.get(), INFINITE);
            reporter_.reset();
            return hr;
        }
        return S_OK;
    });
}

void MUpdateImpl::Cancel() {
    HANDLE worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        cancel_ = true;
        // The worker never waits for itself: a Cancel issued from the worker only sets the flag,
        // which its file loops check between files.
        if (worker_ && workerId_ != ::GetCurrentThreadId())
            worker = worker_.get();
    }
    if (worker != nullptr)
        ::WaitForSingleObject(worker, INFINITE);
    // A run's worker that was handing over to the next run when the cancel came.
    JoinFinishedThreads();
}

void MUpdateImpl::JoinFinishedThreads() {
    std::vector<util::UniqueHandle> threads;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        // The list is taken under the lock so that the waits run without it. Threads queued during
        // the waits stay for a later call.
        threads.swap(finished_);
    }
    for (auto& thread : threads) {
        // A run's worker that starts the next run is still on its way out: never wait
        // for the calling thread itself.
        if (::GetThreadId(thread.get()) != ::GetCurrentThreadId()) {
            ::WaitForSingleObject(thread.get(), INFINITE);
        } else {
            std::lock_guard<std::mutex> guard(threadLock_);
            // The caller's own handle goes back into the list to be joined by a later call from
            // another thread.
            finished_.push_back(std::move(thread));
        }
    }
}

HRESULT MUpdateImpl::ApplyStagedModules() {
    if (context_ == nullptr)
        return E_UNEXPECTED;
    // Reloads the staged manifest, then starts a run over every module it lists except the
    // internal data module.
    context_->LoadStagedManifest();
    std::vector<std::wstring> names;
    for (const auto& module : context_->StagedManifest().Modules()) {
        if (!util::EqualsIgnoreAsciiCase(module.first, kInternalDataModule))
            names.push_back(module.first);
    }
    return Start(names);
}

bool MUpdateImpl::AnyInstalledFileMissing() {
    if (context_ == nullptr)
        return false;
    const std::wstring& moduleDir = context_->GetModuleDir();
    for (const auto& module : context_->InstalledManifest().Modules()) {
        for (const FILE_INFO& file : module.second) {
            // The file path is appended directly to the module directory. Any attribute lookup
            // failure counts as missing, not only absence.
            if (::GetFileAttributesW((moduleDir + file.path).c_str()) == INVALID_FILE_ATTRIBUTES) {
                return true;
            }
        }
    }
    return false;
}

bool MUpdateImpl::LaunchPatchwright(int completeFlag) {
    if (context_ == nullptr)
        return false;
    HMODULE self = ::GetModuleHandleW(nullptr);
    // The updater binary is embedded in the running module as a resource and written out next to
    // the modules, replacing any file already there.
    HRSRC resource = ::FindResourceW(self, L"IDR_UPDATE", L"BINDATA");
    if (resource == nullptr)
        return false;
    HGLOBAL loaded = ::LoadResource(self, resource);
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    const DWORD size = ::SizeofResource(self, resource);
    if (bytes == nullptr)
        return false;

    const std::wstring updater = context_->GetModuleDir() + kUpdaterFile;
    {
        // The block closes the written file before the process is started.
        util::UniqueFile file(::CreateFileW(updater.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
        if (!file)
            return false;
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes, size, &written, nullptr) || written != size) {
            return false;
        }
    }

    std::wstring commandLine =
        L"\"" + updater + L"\" " + UpdaterArguments(launchMode_, completeFlag == 1);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

void MUpdateImpl::OnDownloadEvent(void* context, int code, int /*value*/) {
    auto* self = static_cast<MUpdateImpl*>(context);
    switch (code) {
        // Progress codes neither change state nor wake FetchFile. Every other code ends the wait.
        case update::kDownloadProgress:
            return;
        case update::kDownloadComplete:
            self->failed_ = false;
            self->downloaded_ = true;
            break;
        // Counts as success but leaves downloaded_ false, so no check or download notice follows.
        case update::kDownloadNotModified:
            self->failed_ = false;
            self->downloaded_ = false;
            break;
        default:
            // Any unknown code counts as a failed download.
            self->failed_ = true;
            break;
    }
    ::SetEvent(self->completion_.get());
}

DWORD WINAPI MUpdateImpl::WorkerThread(void* param) {
    static_cast<MUpdateImpl*>(param)->RunWorker();
    return 0;
}

DWORD WINAPI MUpdateImpl::ReporterThread(void* param) {
    static_cast<MUpdateImpl*>(param)->RunReporter();
    return 0;
}

HRESULT MUpdateImpl::NotifySink(LONG type, IUnknown* value) {
    util::UniqueBstr module = util::UniqueBstr::Copy(L"core");
    util::UniqueBstr method = util::UniqueBstr::Copy(L"update");
    // Returns the sink's answer, which RunWorker compares with kStopUpdate.
    return sink_->Notify(module.get(), method.get(), type, value);
}

void MUpdateImpl::Tick(LONG percent) {
    // progress_ is what the reporter re-sends on timeouts. The queued copy makes sure every step
    // is sent once.
    progress_ = percent;
    {
        std::lock_guard<std::mutex> guard(tickLock_);
        ticks_.push_back(percent);
    }
    ::SetEvent(reporterTick_.get());
}

void MUpdateImpl::StopReporter() {
    HANDLE reporter = nullptr;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        // The handle stays in reporter_. It is moved to finished_ and joined by the next Start.
        reporter = reporter_.get();
    }
    if (reporter == nullptr)
        return;
    ::SetEvent(reporterStop_.get());
    ::WaitForSingleObject(reporter, INFINITE);
}

void MUpdateImpl::RunReporter() {
    HANDLE events[] = {reporterTick_.get(), reporterStop_.get()};
    for (bool stopping = false; !stopping;) {
        const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, kReportIntervalMs);
        // A failed wait also ends the loop, after sending what is queued.
        stopping = woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED;
        // Every file's progress is reported once, also when files end faster than the
        // reporter runs; otherwise the current value.
        std::deque<LONG> values;
        {
            std::lock_guard<std::mutex> guard(tickLock_);
            values.swap(ticks_);
        }
        // On a timeout with nothing queued the current value is sent again. On stop nothing is
        // added, so the last message is the last real tick.
        if (values.empty() && !stopping)
            values.push_back(progress_);
        for (LONG percent : values) {
            ComPtr<IJsonValue> value;
            if (SUCCEEDED(CreateJsonValue(&value))) {
                value->SetInt(percent);
                NotifySink(kMsgUpdateProgress, value.Get());
            }
        }
    }
}

bool MUpdateImpl::FetchFile(const std::wstring& path, const std::wstring& url) {
    downloaded_ = false;
    failed_ = false;
    // A previous task is stopped before it is replaced.
    if (task_)
        task_->Stop();
    task_ = std::make_unique<update::MDownloadTask>();
    update::DownloadRequest request;
    request.url = util::WideToAnsi(url);
    // The target is the temp folder joined with the manifest path, not the module folder.
    request.targetPath = util::WideToAnsi(context_->GetTempDir() + path);
    request.callback = &MUpdateImpl::OnDownloadEvent;
    request.context = this;
    request.threads = kRangesPerFile;
    request.attempts = kAttemptsPerRange;
    request.retryDelaySeconds = kRetryDelaySeconds;
    // When the task cannot start, the result is a failure and there is no wait.
    if (!task_->Start(request))
        return false;
    ::WaitForSingleObject(completion_.get(), INFINITE);
    return !failed_;
}

bool MUpdateImpl::IsSettingsEntry(const std::wstring& module, const FILE_INFO& file) {
    std::wstring updateUrl;
    // True only for the core module's settings file whose path matches exactly, whose checksum
    // equals the fixed text, which has no SHA-256, and whose URL is the update URL read from
    // settings.
    return util::EqualsIgnoreAsciiCase(module, L"core") && file.path == kSettingsFile &&
           file.crc == kSettingsCrc && file.sha256.empty() && context_->ReadUpdateUrl(updateUrl) &&
           file.url == updateUrl;
}

std::wstring MUpdateImpl::VerifyDataModule(const UpdateKey& key,
                                           const std::vector<FILE_INFO>& files,
                                           const std::vector<std::wstring>& fetched) {
    // Returns the path of the first file that fails its check, or empty when all pass.
    const std::wstring temp = context_->GetTempDir();
    // The data files are checked against the manifest that came with them: the downloaded
    // one once its signature holds, else the one in use.
    CManifest downloaded;
    const CManifest* reference = &context_->StagedManifest();
    for (const std::wstring& path : fetched) {
        // The manifest is trusted only when its detached signature downloads and verifies and the
        // file then loads. Any failure rejects the manifest's own path.
        if (!util::EqualsIgnoreAsciiCase(path, kManifestFile))
            continue;
        const FILE_INFO* entry = FindFile(&files, path);
        const std::wstring signature = path + kSignatureSuffix;
        if (entry == nullptr || !FetchFile(signature, entry->url + kSignatureSuffix) ||
            !VerifyFileSignature(key, temp + path, temp + signature) ||
            FAILED(downloaded.Load(temp + path))) {
            return path;
        }
        reference = &downloaded;
    }
    for (const std::wstring& path : fetched) {
        if (util::EqualsIgnoreAsciiCase(path, kManifestFile))
            continue;
        // When the reference manifest has no internal data module, every file is rejected.
        const FILE_INFO* entry = FindFile(reference->FindModule(kInternalDataModule), path);
        if (entry == nullptr || !FileMatchesSha256(temp + path, entry->sha256))
            return path;
    }
    return {};
}

void MUpdateImpl::RejectAndStop(const std::wstring& path,
                                const std::vector<std::wstring>& unverified) {
    const std::wstring temp = context_->GetTempDir();
    // All files of the batch are removed, each with its signature companion, not only the one that
    // failed.
    for (const std::wstring& file : unverified) {
        ::DeleteFileW((temp + file).c_str());
        ::DeleteFileW((temp + file + kSignatureSuffix).c_str());
    }
    ComPtr<IJsonValue> value = MakeStringValue(path);
    NotifySink(kMsgUpdateStopped, value.Get());
    // No pass-done message follows: the stop message is the run's last notification.
    StopReporter();
}

void MUpdateImpl::RunWorker() {
    const CManifest& staged = context_->StagedManifest();
    const std::wstring moduleDir = context_->GetModuleDir();
    // With the publisher's key, only what the publisher signed is kept.
    const UpdateKey key = FindUpdateKey(::GetModuleHandleW(nullptr), context_->GetIniPath());

    // Counts every listed module's files, and lowercases each name in place for the lookups below.
    LONG total = 0;
    for (std::wstring& name : modules_) {
        util::LowerAsciiInPlace(name);
        if (const auto* files = staged.FindModule(name))
            total += static_cast<LONG>(files->size());
    }

    LONG done = 0;
    bool anyDownloaded = false;
    for (size_t m = 0; m < modules_.size() && !cancel_; ++m) {
        const std::wstring& name = modules_[m];
        const std::vector<FILE_INFO>* files = staged.FindModule(name);
        if (files == nullptr)
            continue;
        const bool countsProgress = !util::EqualsIgnoreAsciiCase(name, kInternalDataModule);
        std::vector<std::wstring> fetchedData;  // of "internal_dat", checked at its end
        // f advances only after a file succeeds, so a failure retries the same file until it
        // works, the sink answers kStopUpdate, or a cancel arrives.
        for (size_t f = 0; f < files->size() && !cancel_;) {
            const FILE_INFO& file = (*files)[f];
            downloaded_ = false;
            // The settings file's entry comes from the settings file, not from the publisher:
            // with a key it is never fetched (a settings file from anywhere could drop the key).
            const bool skipped = key.configured && IsSettingsEntry(name, file);
            // A path that leaves the installation folder is never fetched: it ends the run.
            const bool safe = file.HasSafePath();
            // A skipped settings entry counts as done. An unsafe path fails without any disk
            // access. A current file counts as done without a download, so downloaded_ stays
            // false.
            const bool ok =
                skipped ||
                (safe && (IsFileCurrent(file, moduleDir) || FetchFile(file.path, file.url)));
            if (!ok) {
                ComPtr<IJsonValue> value = MakeStringValue(file.path);
                const HRESULT answer = NotifySink(kMsgUpdateStopped, value.Get());
                // An unsafe path ends the run whatever the sink answers, since retrying it cannot
                // succeed.
                if (answer == kStopUpdate || !safe) {
                    StopReporter();
                    return;
                }
                continue;  // try the same file again
            }
            // Only fresh downloads are checked. Data-module files are held until the module ends,
            // because their hashes come from the manifest fetched with them.
            if (key.configured && downloaded_) {
                if (!countsProgress) {
                    fetchedData.push_back(file.path);
                } else if (!FileMatchesSha256(context_->GetTempDir() + file.path, file.sha256)) {
                    RejectAndStop(file.path, {file.path});
                    return;
                }
            }
            // The flag accumulates across modules, so every module after the first download is
            // also reported as downloaded.
            anyDownloaded = anyDownloaded || downloaded_;
            if (countsProgress)
                Tick(static_cast<LONG>(100 * ++done / total));
            ++f;
        }
        if (!fetchedData.empty() && !cancel_) {
            const std::wstring rejected = VerifyDataModule(key, *files, fetchedData);
            if (!rejected.empty()) {
                RejectAndStop(rejected, fetchedData);
                return;
            }
        }
        if (anyDownloaded) {
            ComPtr<IJsonValue> value = MakeStringValue(name);
            NotifySink(kMsgModuleDownloaded, value.Get());
        }
    }

    // The reporter is stopped first, so all progress messages go out before the final one. The
    // final one reports stopped if cancelled and pass done otherwise, and a handler may start the
    // next run from inside it.
    StopReporter();
    NotifySink(cancel_ ? kMsgUpdateStopped : kMsgUpdatePassDone, nullptr);
}
