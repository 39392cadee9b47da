#include "update/download_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace update {
namespace {

constexpr DWORD kStatusRangeNotSatisfiable = 416;
constexpr int64_t kMinRangeSize = 1024;
constexpr DWORD kStopWaitMs = 2000;
const char kTempSuffix[] = ".dt!";

bool CopyText(char (&buffer)[kMaxDownloadText], const std::string& text) {
    if (text.size() >= kMaxDownloadText || text.find('\0') != std::string::npos)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

DWORD LastErrorOr(DWORD fallback) {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

void SetTimeouts(HINTERNET handle) {
    DWORD timeout = kHttpTimeoutMs;
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                         INTERNET_OPTION_RECEIVE_TIMEOUT}) {
        ::InternetSetOptionA(handle, option, &timeout, sizeof(timeout));
    }
}

// The value of a response header, or an empty text when the answer has none.
std::string QueryHeader(HINTERNET request, DWORD query) {
    char text[128];
    DWORD size = sizeof(text);
    if (!::HttpQueryInfoA(request, query, text, &size, nullptr))
        return {};
    return std::string(text, size);
}

// 0 when the file is gone (or never was), else the reason it stays.
DWORD DeleteIfPresent(const char* path) {
    if (::DeleteFileA(path))
        return 0;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

// A decimal count that makes up the whole text; -1 when the text is not one.
int64_t ParseCount(std::string_view text) {
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "Content-Range: bytes first-last/total" of a 206 answer; total is -1 when the server
// wrote "*" (size unknown).
struct ContentRange {
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;
};

bool ReadContentRange(HINTERNET request, ContentRange& range) {
    const std::string text = QueryHeader(request, HTTP_QUERY_CONTENT_RANGE);
    const std::string_view unit = "bytes ";
    if (text.size() <= unit.size() || std::string_view(text).substr(0, unit.size()) != unit)
        return false;
    const size_t dash = text.find('-', unit.size());
    const size_t slash = text.find('/', unit.size());
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return false;
    const std::string_view view(text);
    range.first = ParseCount(view.substr(unit.size(), dash - unit.size()));
    range.last = ParseCount(view.substr(dash + 1, slash - dash - 1));
    const std::string_view total = view.substr(slash + 1);
    range.total = total == "*" ? -1 : ParseCount(total);
    return range.first >= 0 && range.last >= range.first &&
           (total == "*" || range.total > range.last);
}

}  // namespace

DWORD OpenHttpRequest(const MDownloadTask& task, const char* agent, const char* url,
                      const char* verb, int64_t first, int64_t last, HttpRequestHandles& handles,
                      DWORD& status) {
    status = 0;
    char scheme[kMaxDownloadText], host[kMaxDownloadText], user[kMaxDownloadText],
        password[kMaxDownloadText], path[kMaxDownloadText], extra[kMaxDownloadText];
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = kMaxDownloadText;
    parts.lpszHostName = host;
    parts.dwHostNameLength = kMaxDownloadText;
    parts.lpszUserName = user;
    parts.dwUserNameLength = kMaxDownloadText;
    parts.lpszPassword = password;
    parts.dwPasswordLength = kMaxDownloadText;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = kMaxDownloadText;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = kMaxDownloadText;
    if (!::InternetCrackUrlA(url, 0, 0, &parts))
        return LastErrorOr(ERROR_INTERNET_INVALID_URL);

    const DWORD attempt = ::InternetAttemptConnect(0);
    if (attempt != ERROR_SUCCESS)
        return attempt;

    handles.internet.reset(
        ::InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!handles.internet)
        return LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
    SetTimeouts(handles.internet.get());

    handles.connection.reset(
        ::InternetConnectA(handles.internet.get(), host, parts.nPort, user[0] ? user : nullptr,
                           password[0] ? password : nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!handles.connection)
        return LastErrorOr(ERROR_INTERNET_CANNOT_CONNECT);

    const char* acceptTypes[] = {"*/*", nullptr};
    const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                        INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES;
    handles.request.reset(::HttpOpenRequestA(handles.connection.get(), verb, path, nullptr, nullptr,
                                             acceptTypes, flags, 0));
    if (!handles.request)
        return LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
    // Some WinINet versions do not pass the time-outs down from the internet handle.
    SetTimeouts(handles.request.get());

    ::HttpAddRequestHeadersA(handles.request.get(), "Accept: */*\r\n", static_cast<DWORD>(-1),
                             HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    if (task.Date()[0] != '\0') {
        char header[kMaxDownloadText + 32];
        std::snprintf(header, sizeof(header), "If-Modified-Since: %s\r\n", task.Date());
        if (!::HttpAddRequestHeadersA(handles.request.get(), header, static_cast<DWORD>(-1),
                                      HTTP_ADDREQ_FLAG_ADD)) {
            return LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
        }
    }
    if (first >= 0 && last >= first) {
        char header[64];
        std::snprintf(header, sizeof(header), "Range: bytes=%lld-%lld",
                      static_cast<long long>(first), static_cast<long long>(last));
        if (!::HttpAddRequestHeadersA(handles.request.get(), header, static_cast<DWORD>(-1),
                                      HTTP_ADDREQ_FLAG_ADD_IF_NEW)) {
            return LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
        }
    }

    if (!::HttpSendRequestA(handles.request.get(), nullptr, 0, nullptr, 0)) {
        return LastErrorOr(ERROR_INTERNET_CONNECTION_ABORTED);
    }
    DWORD size = sizeof(status);
    if (!::HttpQueryInfoA(handles.request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                          &status, &size, nullptr)) {
        return LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
    }
    if (status < 300 || status == HTTP_STATUS_NOT_MODIFIED)
        return 0;
    if (status == HTTP_STATUS_REQUEST_TIMEOUT || status == HTTP_STATUS_SERVICE_UNAVAIL ||
        status == HTTP_STATUS_GATEWAY_TIMEOUT) {
        return ERROR_INTERNET_TIMEOUT;
    }
    return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
}

bool EnsureFolderOf(const char* filePath) {
    const std::string path(filePath);
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos)
        return true;
    const std::string folder = path.substr(0, cut);

    // Walk the levels from the left, splitting at backslashes and, once none remains,
    // at slashes; the last step is the folder itself.
    for (size_t end = 0;; ++end) {
        const size_t backslash = folder.find('\\', end);
        end = backslash != std::string::npos ? backslash : folder.find('/', end);
        const std::string level = folder.substr(0, end);
        if (!level.empty() && level.back() != ':') {
            const DWORD attributes = ::GetFileAttributesA(level.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                if (!::CreateDirectoryA(level.c_str(), nullptr) &&
                    ::GetLastError() != ERROR_ALREADY_EXISTS) {
                    return false;
                }
            } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                ::SetLastError(ERROR_DIRECTORY);
                return false;
            }
        }
        if (end == std::string::npos)
            return true;
    }
}

bool SetFileTimeFromHttpDate(const char* filePath, const char* httpDate) {
    SYSTEMTIME systemTime;
    FILETIME fileTime;
    if (!::InternetTimeToSystemTimeA(httpDate, &systemTime, 0) ||
        !::SystemTimeToFileTime(&systemTime, &fileTime)) {
        return false;
    }
    util::UniqueFile file(::CreateFileA(filePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && ::SetFileTime(file.get(), nullptr, nullptr, &fileTime);
}

MDownloadTask::MDownloadTask()
    : stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      watcherRelease_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

MDownloadTask::~MDownloadTask() {
    Stop();
    // A thread blocked in a request ends at the latest with the request time-outs;
    // it must not outlive the object it works on.
    WaitForThreads(INFINITE);
    CloseThreadHandles();
}

bool MDownloadTask::Start(const DownloadRequest& request) {
    if (!stopEvent_ || !watcherRelease_)
        return false;
    if (busy_ || AnyThreadAlive())
        return false;
    CloseThreadHandles();
    tempFile_.reset();
    stopped_ = false;
    ::ResetEvent(stopEvent_.get());
    ::ResetEvent(watcherRelease_.get());

    callback_ = request.callback;
    context_ = request.context;
    totalSize_ = 0;
    bytesWritten_ = 0;
    highestPercent_ = 0;
    rangeStartFailed_ = false;
    wantedRanges_ = std::clamp(request.threads, 1, kMaxRanges);
    attempts_ = request.attempts;
    retryDelaySeconds_ = std::max(request.retryDelaySeconds, 0);

    if (!CopyText(url_, request.url) || !CopyText(target_, request.targetPath) ||
        !CopyText(date_, request.date) || attempts_ < 1) {
        url_[0] = target_[0] = date_[0] = '\0';
        Report(kDownloadRequestFailed, 0);
        return true;
    }
    std::snprintf(tempPath_, sizeof(tempPath_), "%s%s", target_, kTempSuffix);

    watcher_.reset(::CreateThread(nullptr, 0, &MDownloadTask::WatcherThread, this, 0, nullptr));
    if (!watcher_ || !StartRangeThread(0, 0, 0, true)) {
        SignalStop();
        WaitForThreads(INFINITE);
        CloseThreadHandles();
        Report(kDownloadRequestFailed, 0);
    }
    return true;
}

void MDownloadTask::Stop() {
    SignalStop();
    WaitForThreads(kStopWaitMs);
    busy_ = false;
    util::SrwLock::ExclusiveHold hold(fileLock_);
    tempFile_.reset();
}

bool MDownloadTask::StartRangeThread(int index, int64_t offset, int64_t length, bool first) {
    auto* job = new (std::nothrow)
        SegmentJob{this, index, retryDelaySeconds_, attempts_, first, offset, length};
    if (job == nullptr)
        return false;
    HANDLE thread = ::CreateThread(nullptr, 0, &MDownloadTask::RangeThread, job, 0, nullptr);
    if (thread == nullptr) {
        delete job;
        return false;
    }
    rangeThreads_[index].reset(thread);
    rangeCount_ = std::max(rangeCount_, index + 1);
    return true;
}

DWORD WINAPI MDownloadTask::RangeThread(void* param) {
    SegmentJob* job = static_cast<SegmentJob*>(param);
    const DWORD code = job->task->RunRange(*job);
    if (code == kDownloadRequestFailed && job->first)
        job->task->ReleaseWatcher();
    delete job;
    return code;
}

DWORD MDownloadTask::RunRange(SegmentJob& job) {
    const std::unique_ptr<char[]> block(new (std::nothrow) char[kWriteBlockBytes]);
    if (!block)
        return kDownloadRequestFailed;
    DWORD lastCode = kDownloadComplete;
    for (bool firstTry = true; job.attemptsLeft > 0; --job.attemptsLeft, firstTry = false) {
        if (IsStopped())
            return kDownloadStopped;
        if (!firstTry && ::WaitForSingleObject(stopEvent_.get(), job.retryDelaySeconds * 1000) ==
                             WAIT_OBJECT_0) {
            return kDownloadStopped;
        }
        lastCode = RunAttempt(job, block.get());
        if (lastCode != kDownloadRequestFailed && lastCode != kDownloadTransferBroken)
            return lastCode;
    }
    return lastCode;
}

// One try at the rest of the job's range. Reads of up to kReadBlockBytes gather in the
// block and go to the file kWriteBlockBytes at a time (fewer, larger writes keep the
// range threads from queueing on the file); a broken answer stores what came and ends
// the try, and the next one starts at the byte this one reached.
DWORD MDownloadTask::RunAttempt(SegmentJob& job, char* block) {
    HttpRequestHandles http;
    int64_t answerLeft = 0;
    DWORD code = OpenRange(job, http, answerLeft);
    if (code != 0)
        return code;
    DWORD gathered = 0;
    const auto store = [&]() -> DWORD {
        if (gathered == 0)
            return 0;
        if (WriteBlock(job.offset, block, gathered) != 0)  // after a stop the file may be closed
            return static_cast<DWORD>(IsStopped() ? kDownloadStopped : kDownloadFillFailed);
        job.offset += gathered;
        job.bytesLeft -= gathered;
        gathered = 0;
        return 0;
    };
    while (job.bytesLeft > gathered) {
        if (answerLeft <= 0) {
            // The first answer ends before the first range does: ask for the rest of it.
            http.Close();
            code = OpenRange(job, http, answerLeft);
            if (code != 0)
                return code;
            if (answerLeft <= 0)
                return kDownloadTransferBroken;
        }
        const DWORD want = static_cast<DWORD>(std::min<int64_t>(
            {kReadBlockBytes, kWriteBlockBytes - gathered, job.bytesLeft - gathered, answerLeft}));
        DWORD got = 0;
        if (!::InternetReadFile(http.request.get(), block + gathered, want, &got) || got == 0) {
            code = store();
            return code != 0 ? code : static_cast<DWORD>(kDownloadTransferBroken);
        }
        gathered += got;
        answerLeft -= got;
        if (gathered == kWriteBlockBytes || gathered == job.bytesLeft || answerLeft == 0) {
            code = store();
            if (code != 0)
                return code;
        }
        if (IsStopped())
            return kDownloadStopped;
    }
    return kDownloadComplete;
}

// Sends the job's next request: the first kFirstRequestBytes of the file for the first
// request, the rest of the job's own range for any other. Returns 0 with the length of
// the answer's body in answerLeft, or the code that ends the attempt or the range.
DWORD MDownloadTask::OpenRange(SegmentJob& job, HttpRequestHandles& http, int64_t& answerLeft) {
    answerLeft = 0;
    const int64_t last = job.first ? kFirstRequestBytes - 1 : job.offset + job.bytesLeft - 1;
    DWORD status = 0;
    const DWORD error = OpenHttpRequest(*this, agent_, url_, "GET", job.offset, last, http, status);
    if (job.first && status == kStatusRangeNotSatisfiable)
        return StartFromFirstAnswer(job, http.request.get(), status, answerLeft);
    if (error != 0)
        return kDownloadRequestFailed;
    if (status == HTTP_STATUS_NOT_MODIFIED) {
        ReleaseWatcher();
        return kDownloadNotModified;
    }
    if (job.first)
        return StartFromFirstAnswer(job, http.request.get(), status, answerLeft);

    // A server that ignores the Range, or answers another one, would put other bytes at
    // this offset.
    if (status != HTTP_STATUS_PARTIAL_CONTENT)
        return kDownloadRequestFailed;
    ContentRange range;
    if (!ReadContentRange(http.request.get(), range)) {
        answerLeft = job.bytesLeft;
        return 0;
    }
    if (range.first != job.offset)
        return kDownloadRequestFailed;
    answerLeft = range.last - range.first + 1;
    return 0;
}

// The first answer tells the file's size: from a 206, its Content-Range; from a 200 (a
// server without ranges), its Content-Length, and then that answer is the whole file
// and the only range; a 416 to a range from byte 0 means the file is empty. Creates and
// sizes the temporary file and starts the other ranges.
DWORD MDownloadTask::StartFromFirstAnswer(SegmentJob& job, HINTERNET request, DWORD status,
                                          int64_t& answerLeft) {
    int64_t total = 0;
    bool wholeFile = false;
    if (status == HTTP_STATUS_PARTIAL_CONTENT) {
        ContentRange range;
        if (ReadContentRange(request, range)) {
            if (range.first != 0)
                return kDownloadRequestFailed;
            answerLeft = range.last + 1;
            total = std::max<int64_t>(range.total, 0);  // "*": size unknown
        }
    } else if (status != kStatusRangeNotSatisfiable) {
        wholeFile = true;
        total = std::max<int64_t>(ParseCount(QueryHeader(request, HTTP_QUERY_CONTENT_LENGTH)), 0);
        answerLeft = total;
    }

    const DWORD error = PrepareTemporaryFile(total);
    if (error != 0) {
        busy_ = false;
        Report(kDownloadCreateFailed, static_cast<int>(error));
        // That was the one report: the watcher ends without another.
        SignalStop();
        return kDownloadCreateFailed;
    }
    if (!FillTemporaryFile()) {
        ReleaseWatcher();
        return kDownloadFillFailed;
    }
    if (IsStopped())
        return kDownloadStopped;  // no report follows
    Split(job, wholeFile);
    job.first = false;
    return 0;
}

DWORD MDownloadTask::PrepareTemporaryFile(int64_t totalSize) {
    if (!EnsureFolderOf(target_))
        return LastErrorOr(ERROR_PATH_NOT_FOUND);
    busy_ = true;
    if (const DWORD error = DeleteIfPresent(target_))
        return error;
    // The temporary file is made anew, never truncated: under Wine a truncation (even of
    // an empty file) makes ext4 write the whole file out when it is closed, a pause of
    // about 0.4 ms per MiB at the end of every download. A leftover of an earlier run goes
    // first; one that someone holds open ends the download with the reason.
    if (const DWORD error = DeleteIfPresent(tempPath_))
        return error;
    HANDLE file = ::CreateFileA(tempPath_, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOr(ERROR_CANNOT_MAKE);
    util::SrwLock::ExclusiveHold hold(fileLock_);
    tempFile_.reset(file);
    totalSize_ = totalSize;
    return 0;
}

// Gives the temporary file its final size, so that each range can be written at its
// offset in any order. The file system provides the zeros (and, where it allocates the
// space at once, finds a full disk here); writing them through this process would move
// every byte of the file twice.
bool MDownloadTask::FillTemporaryFile() {
    util::SrwLock::ExclusiveHold hold(fileLock_);
    LARGE_INTEGER size;
    size.QuadPart = totalSize_;
    return ::SetFilePointerEx(tempFile_.get(), size, nullptr, FILE_BEGIN) &&
           ::SetEndOfFile(tempFile_.get());
}

void MDownloadTask::Split(SegmentJob& first, bool wholeFileInOneRange) {
    const int64_t total = totalSize_;
    int64_t rangeSize = total;
    int count = 1;
    if (total > kMinRangeSize && !wholeFileInOneRange) {
        if (total / wantedRanges_ < kMinRangeSize) {
            rangeSize = kMinRangeSize;
            count = static_cast<int>((total + kMinRangeSize - 1) / kMinRangeSize);
        } else {
            count = wantedRanges_;
            rangeSize = (total + count - 1) / count;
        }
    }
    first.bytesLeft = std::min(rangeSize, total);
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 1; i < count && !IsStopped(); ++i) {
            const int64_t offset = i * rangeSize;
            if (offset >= total)
                break;
            if (!StartRangeThread(i, offset, std::min(rangeSize, total - offset), false)) {
                rangeStartFailed_ = true;
                break;
            }
        }
    }
    ReleaseWatcher();
}

// Writes at the block's own offset (no shared file position), so the range threads
// write side by side.
DWORD MDownloadTask::WriteBlock(int64_t offset, const char* data, DWORD size) {
    {
        util::SrwLock::SharedHold hold(fileLock_);
        if (!tempFile_)
            return ERROR_INVALID_HANDLE;
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        DWORD written = 0;
        if (!::WriteFile(tempFile_.get(), data, size, &written, &at) || written != size)
            return LastErrorOr(ERROR_WRITE_FAULT);
    }
    const int64_t total = totalSize_;
    const int64_t done = bytesWritten_ += size;
    if (total != 0) {
        const int percent = static_cast<int>(done * 100 / total);
        if (percent > highestPercent_.load()) {
            std::lock_guard<std::mutex> guard(progressLock_);
            if (percent > highestPercent_.load()) {
                highestPercent_ = percent;
                Report(kDownloadProgress, percent);
            }
        }
    }
    return 0;
}

DWORD WINAPI MDownloadTask::WatcherThread(void* param) {
    static_cast<MDownloadTask*>(param)->RunWatcher();
    return 0;
}

void MDownloadTask::RunWatcher() {
    HANDLE released[] = {watcherRelease_.get(), stopEvent_.get()};
    ::WaitForMultipleObjects(2, released, FALSE, INFINITE);
    // Stopped before the range set was final: the download ends without a report.
    if (::WaitForSingleObject(watcherRelease_.get(), 0) != WAIT_OBJECT_0)
        return;

    HANDLE threads[kMaxRanges];
    int count;
    bool startFailed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        count = rangeCount_;
        startFailed = rangeStartFailed_;
        for (int i = 0; i < count; ++i)
            threads[i] = rangeThreads_[i].get();
    }
    ::WaitForMultipleObjects(count, threads, TRUE, INFINITE);

    DWORD code = kDownloadComplete;
    for (int i = 0; i < count && code == kDownloadComplete; ++i) {
        DWORD exitCode = STILL_ACTIVE;
        if (!::GetExitCodeThread(threads[i], &exitCode) || exitCode == STILL_ACTIVE) {
            exitCode = kDownloadRequestFailed;
        }
        code = exitCode;
    }
    if (code == kDownloadComplete && startFailed)
        code = kDownloadRequestFailed;

    busy_ = false;
    bool empty = false;
    bool wasOpen = false;
    {
        util::SrwLock::ExclusiveHold hold(fileLock_);
        if (tempFile_) {
            LARGE_INTEGER size = {};
            empty = ::GetFileSizeEx(tempFile_.get(), &size) && size.QuadPart == 0;
            wasOpen = true;
            tempFile_.reset();
        }
    }
    if (code != kDownloadComplete) {
        Report(static_cast<int>(code), 0);
        return;
    }
    if (wasOpen && empty) {
        ::DeleteFileA(tempPath_);
        Report(kDownloadComplete, 0);
        return;
    }
    if (!::MoveFileExA(tempPath_, target_, MOVEFILE_REPLACE_EXISTING)) {
        Report(kDownloadCreateFailed, static_cast<int>(LastErrorOr(ERROR_CANNOT_MAKE)));
        return;
    }
    if (date_[0] != '\0')
        SetFileTimeFromHttpDate(target_, date_);
    Report(kDownloadComplete, 0);
}

void MDownloadTask::SignalStop() {
    stopped_ = true;
    if (stopEvent_)
        ::SetEvent(stopEvent_.get());
}

void MDownloadTask::Report(int code, int value) {
    std::lock_guard<std::mutex> guard(callbackLock_);
    if (callback_ != nullptr)
        callback_(context_, code, value);
}

bool MDownloadTask::AnyThreadAlive() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < rangeCount_; ++i) {
        if (rangeThreads_[i] && ::WaitForSingleObject(rangeThreads_[i].get(), 0) == WAIT_TIMEOUT) {
            return true;
        }
    }
    return watcher_ && ::WaitForSingleObject(watcher_.get(), 0) == WAIT_TIMEOUT;
}

void MDownloadTask::WaitForThreads(DWORD timeoutMs) {
    // The range set is final once the stop is signalled (Split checks it under the lock).
    std::vector<HANDLE> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < rangeCount_; ++i) {
            if (rangeThreads_[i])
                threads.push_back(rangeThreads_[i].get());
        }
    }
    if (!threads.empty()) {
        ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                 timeoutMs);
    }
    if (watcher_)
        ::WaitForSingleObject(watcher_.get(), timeoutMs);
}

void MDownloadTask::CloseThreadHandles() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& thread : rangeThreads_)
        thread.reset();
    rangeCount_ = 0;
    watcher_.reset();
}

}  // namespace update
