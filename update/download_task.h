// MDownloadTask: fetches one URL into one file over WinINet. After the first answer
// the file is split into up to 20 byte ranges fetched in parallel, each written at its
// offset into a pre-sized "<target>.dt!" file that is renamed into place at the end.
// Each range retries on its own from the byte it reached. Exactly one completion code
// is reported per started download.
//
// Every request asks for a bounded range and is read to the end of what it asked for:
// a request closed with unread data costs that data on the wire (Wine's WinINet even
// reads all of it, 1 KiB at a time, before the close returns). The first request asks
// for the first kFirstRequestBytes only; its answer tells the file's size.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/srw_lock.h"
#include "util/unique_handle.h"

namespace update {

// Codes passed to a DownloadCallback.
enum DownloadCode : int {
    kDownloadCreateFailed = 1,  // target folder or temporary file: value is the system error
    kDownloadFillFailed = 2,    // the temporary file could not be sized or written
    kDownloadRequestFailed = 3,
    kDownloadStopped = 4,
    kDownloadTransferBroken = 5,
    kDownloadProgress = 6,  // value: whole percent; not a completion
    kDownloadComplete = 7,
    kDownloadNotModified = 9,
};

// Called on the task's threads (and, for a refused request, on the caller of Start).
// context is the value the caller put into the request.
using DownloadCallback = void (*)(void* context, int code, int value);

struct DownloadRequest {
    std::string url;         // ANSI, at most 259 characters
    std::string targetPath;  // ANSI, at most 259 characters
    DownloadCallback callback = nullptr;
    void* context = nullptr;
    int threads = 1;  // wanted parallel ranges, capped at 20
    int attempts = 1;
    int retryDelaySeconds = 0;
    std::string date;  // HTTP date for If-Modified-Since, or empty
};

constexpr size_t kMaxDownloadText = 260;
constexpr int kMaxRanges = 20;
constexpr DWORD kHttpTimeoutMs = 30000;
constexpr DWORD kReadBlockBytes = 64 * 1024;       // one read from an answer
constexpr DWORD kWriteBlockBytes = 256 * 1024;     // one write to the file
constexpr int64_t kFirstRequestBytes = 64 * 1024;  // asked for by the first request

using UniqueInternet = util::UniqueResource<util::HandleTraits<HINTERNET, ::InternetCloseHandle>>;

// The handles of one open request; released in reverse order of opening.
struct HttpRequestHandles {
    UniqueInternet internet;
    UniqueInternet connection;
    UniqueInternet request;
    void Close() noexcept {
        request.reset();
        connection.reset();
        internet.reset();
    }
};

class MDownloadTask;

// Opens and sends a GET-style request for url with the task's date, asking for the
// bytes first to last ("Range: bytes=first-last"). Returns 0 (status below 300, or 304)
// or a system error number; status receives the HTTP status when one was read.
DWORD OpenHttpRequest(const MDownloadTask& task, const char* agent, const char* url,
                      const char* verb, int64_t first, int64_t last, HttpRequestHandles& handles,
                      DWORD& status);

// Creates the folder that holds filePath and every missing folder above it.
bool EnsureFolderOf(const char* filePath);

// Sets the last-write time of an existing file to the instant an HTTP date names.
bool SetFileTimeFromHttpDate(const char* filePath, const char* httpDate);

class MDownloadTask {
  public:
    MDownloadTask();
    ~MDownloadTask();  // stops the download and waits until its threads have ended
    MDownloadTask(const MDownloadTask&) = delete;
    MDownloadTask& operator=(const MDownloadTask&) = delete;

    // False while a download of this task is still running. A request that cannot be
    // served at all (url or target of 260 characters or more, no attempts) is answered
    // at once on the calling thread with code 3, and Start returns true.
    bool Start(const DownloadRequest& request);

    // Signals the stop, waits up to 2 s for the range threads and 2 s for the watcher,
    // and closes the temporary file.
    void Stop();

    const char* Date() const noexcept { return date_; }

  private:
    struct SegmentJob {
        MDownloadTask* task;
        int index;
        int retryDelaySeconds;
        int attemptsLeft;
        bool first;
        int64_t offset;
        int64_t bytesLeft;
    };

    static DWORD WINAPI RangeThread(void* param);
    static DWORD WINAPI WatcherThread(void* param);
    DWORD RunRange(SegmentJob& job);
    DWORD RunAttempt(SegmentJob& job, char* block);
    DWORD OpenRange(SegmentJob& job, HttpRequestHandles& http, int64_t& answerLeft);
    DWORD StartFromFirstAnswer(SegmentJob& job, HINTERNET request, DWORD status,
                               int64_t& answerLeft);
    DWORD PrepareTemporaryFile(int64_t totalSize);
    bool FillTemporaryFile();
    void Split(SegmentJob& first, bool wholeFileInOneRange);
    bool StartRangeThread(int index, int64_t offset, int64_t length, bool first);
    DWORD WriteBlock(int64_t offset, const char* data, DWORD size);
    void RunWatcher();
    void ReleaseWatcher() { ::SetEvent(watcherRelease_.get()); }
    // The stop is a flag for the range threads to look at after each block (no system
    // call) and an event for the waits.
    void SignalStop();
    bool IsStopped() const { return stopped_.load(); }
    void Report(int code, int value);
    bool AnyThreadAlive();
    void WaitForThreads(DWORD timeoutMs);
    void CloseThreadHandles();

    std::mutex lock_;                    // thread table
    // The temporary file's handle and size: range threads write under shared holds (each
    // at its own offset, so writes run side by side), opening, sizing and closing take
    // an exclusive one.
    util::SrwLock fileLock_;
    std::mutex progressLock_;            // one progress report at a time, rising
    std::mutex callbackLock_;            // one callback at a time
    util::UniqueHandle stopEvent_;       // manual reset
    std::atomic<bool> stopped_{false};   // set with stopEvent_
    util::UniqueHandle watcherRelease_;  // manual reset: the range set is final
    DownloadCallback callback_ = nullptr;
    void* context_ = nullptr;
    util::UniqueFile tempFile_;
    char agent_[kMaxDownloadText] = {};
    char url_[kMaxDownloadText] = {};
    char target_[kMaxDownloadText] = {};
    char tempPath_[kMaxDownloadText + 4] = {};
    char date_[kMaxDownloadText] = {};
    int64_t totalSize_ = 0;
    std::atomic<int64_t> bytesWritten_{0};
    std::atomic<int> highestPercent_{0};
    util::UniqueHandle rangeThreads_[kMaxRanges];
    int rangeCount_ = 0;
    bool rangeStartFailed_ = false;
    int wantedRanges_ = 1;
    int attempts_ = 0;
    int retryDelaySeconds_ = 0;
    std::atomic<bool> busy_{false};
    util::UniqueHandle watcher_;
};

}  // namespace update
