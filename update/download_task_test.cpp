/*
 * Runs MDownloadTask against a local test HTTP server whose per-path rules inject faults: 503s,
 * answers cut short, ranges ignored or shifted, redirects, stalls, pauses and a dying server.
 * After each run a test checks the single completion pair, the target's bytes, the Range headers
 * the server logged and, in some tests, that the process has no extra threads. Outcome gathers the
 * callbacks through the request's context. Most tests destroy the task before checking, which
 * joins its threads so no late callback can change what they read.
 */
#include "update/download_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/http_server/test_http_server.h"
#include "util/strconv.h"

namespace update {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::FileExists;
using testsupport::PatternBytes;
using testsupport::ReadWholeFile;
using testsupport::TestHttpServer;

// Records every callback of one download.
class Outcome {
  public:
    // done_ is a manual-reset event that is never reset, so after the first completion every later
    // WaitDone returns at once; tests that run several cases make a fresh Outcome for each.
    Outcome() : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    // context is the Outcome placed in request.context. Progress values are only recorded; any
    // other code counts as a completion and sets done_. Calls arrive on the task's threads, or on
    // the Start caller for a refused request, hence the lock.
    static void Callback(void* context, int code, int value) {
        auto* self = static_cast<Outcome*>(context);
        std::lock_guard<std::mutex> guard(self->lock_);
        if (code == kDownloadProgress) {
            self->progress_.push_back(value);
            return;
        }
        self->completions_.push_back({code, value});
        ::SetEvent(self->done_.get());
    }

    // A timeout of 0 only polls, which lets a test see that the completion had already arrived
    // when Start returned.
    bool WaitDone(DWORD timeoutMs) {
        return ::WaitForSingleObject(done_.get(), timeoutMs) == WAIT_OBJECT_0;
    }
    // Returns a copy under the lock, so callers can inspect it while task threads may still
    // append.
    std::vector<std::pair<int, int>> Completions() {
        std::lock_guard<std::mutex> guard(lock_);
        return completions_;
    }
    std::vector<int> Progress() {
        std::lock_guard<std::mutex> guard(lock_);
        return progress_;
    }

  private:
    std::mutex lock_;
    util::UniqueHandle done_;
    std::vector<std::pair<int, int>> completions_;
    std::vector<int> progress_;
};

// Counts every thread of this process at one instant; tests compare the count before and after a
// download to see that the task's threads have ended.
int ThreadsOfThisProcess() {
    util::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        // A TH32CS_SNAPTHREAD snapshot lists the threads of all processes whatever process id is
        // passed, so the owner has to be filtered here.
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ++count;
    }
    return count;
}

class DownloadTaskTest : public ::testing::Test {
  protected:
    // Every test starts its own server; a failed start ends the test here.
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    // Files added to the server as "../name" appear at Target(name), as the tests that read such
    // files back show.
    std::wstring Target(const std::wstring& name) const { return server_.WorkDir() + name; }

    // Defaults: 10 wanted ranges, 3 attempts, no retry delay, callbacks into outcome_. Tests that
    // need a fresh Outcome overwrite context.
    DownloadRequest Request(const std::string& path, const std::wstring& target) {
        DownloadRequest request;
        request.url = server_.Url(path);
        request.targetPath = util::WideToAnsi(target);
        request.callback = &Outcome::Callback;
        request.context = &outcome_;
        request.threads = 10;
        request.attempts = 3;
        request.retryDelaySeconds = 0;
        return request;
    }

    // Runs one download to its end; the task is destroyed (and its threads joined)
    // before this returns, so no callback can arrive later.
    void Run(const DownloadRequest& request, DWORD timeoutMs = 20000) {
        // Destroying the task stops it and waits for its threads, so outcome_ is final once this
        // returns.
        auto task = std::make_unique<MDownloadTask>();
        ASSERT_TRUE(task->Start(request));
        EXPECT_TRUE(outcome_.WaitDone(timeoutMs));
        task.reset();
    }

    std::vector<std::string> RangesFor(const std::string& path) {
        std::vector<std::string> ranges;
        for (const auto& request : server_.Requests()) {
            if (request.path == path)
                ranges.push_back(request.range);
        }
        return ranges;
    }

    TestHttpServer server_;
    Outcome outcome_;
};

// The Range header asking for first..last.
std::string Bytes(int64_t first, int64_t last) {
    // Inclusive on both ends: Bytes(0, 65535) is "bytes=0-65535", 65536 bytes.
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Must equal kFirstRequestBytes, which the expected Range headers are built from.
constexpr int64_t kFirstAsk = 65536;  // what the first request asks for

struct SplitCase {
    const char* what;
    size_t size;
    int wantedRanges;
    // Example: 10000 bytes in 10 wanted ranges would give 1000 each, which grows to 1024, so 10
    // ranges with the last 9216-9999.
    int64_t rangeSize;  // the planned ranges: all this long but the last
    int rangeCount;
};

// Example, 30000 bytes and 10 ranges: the first request bytes=0-65535 answers all 30000; the first
// range keeps 0-2999 and 9 more requests fetch 3000-5999 up to 27000-29999. The wire bound is then
// 30000 + 27000 unread + 256 * 10 requests.
TEST_F(DownloadTaskTest, SplitsIntoBoundedRangesAndMovesEachByteOnce) {
    const SplitCase cases[] = {
        {"1000 bytes: one range", 1000, 10, 1000, 1},
        {"ranges below 1024 bytes grow to 1024", 10000, 10, 1024, 10},
        {"10 ranges", 30000, 10, 3000, 10},
        {"at most 20 ranges", 100000, 50, 5000, 20},
        {"the first range goes past the first answer", 1000000, 10, 100000, 10},
        // Past 2^31/100 bytes a 32-bit percentage overflows.
        {"25 MiB", 25 * 1024 * 1024, 10, 2621440, 10},
    };
    // n gives every case its own server path and target, so the request log can be filtered by
    // case and no file is reused.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "/split" + std::to_string(++n) + ".bin";
        const std::wstring target = Target(L"out\\split" + std::to_wstring(n));
        const std::string content = PatternBytes(c.size);
        ASSERT_TRUE(server_.AddFile(name.substr(1), content));
        // The server's byte counter runs over the whole test, so each case measures its own
        // difference.
        const int64_t sentBefore = server_.BytesSent();
        Outcome outcome;
        DownloadRequest request = Request(name, target);
        // A fresh Outcome per case, because its done event stays set after the first completion.
        request.context = &outcome;
        request.threads = c.wantedRanges;
        auto task = std::make_unique<MDownloadTask>();
        ASSERT_TRUE(task->Start(request));
        ASSERT_TRUE(outcome.WaitDone(60000));
        task.reset();

        // (7, 0) is kDownloadComplete, and only one completion may arrive.
        EXPECT_THAT(outcome.Completions(), ElementsAre(std::make_pair(7, 0)));
        // Compared with == under EXPECT_TRUE, a mismatch prints no file contents.
        EXPECT_TRUE(ReadWholeFile(target) == content);
        // The ".dt!" temporary file must have been renamed into the target.
        EXPECT_FALSE(FileExists(target + L".dt!"));

        // The first request asks for the file's start, the first range fetches the rest
        // of its bytes when that answer ends before them, every other range asks for
        // exactly its bytes.
        std::vector<std::string> expected = {Bytes(0, kFirstAsk - 1)};
        // Only a first range longer than the first answer needs a second request for its rest:
        // 1,000,000 bytes in 10 ranges gives 100000 each, so bytes=65536-99999 follows.
        if (c.rangeSize > kFirstAsk)
            expected.push_back(Bytes(kFirstAsk, c.rangeSize - 1));
        for (int i = 1; i < c.rangeCount; ++i) {
            const int64_t first = i * c.rangeSize;
            // The last range is clipped to the file: with 1024-byte ranges of 10000 bytes, first
            // 9216 gives min(10240, 10000) - 1 = 9999.
            expected.push_back(Bytes(first, std::min<int64_t>(first + c.rangeSize, c.size) - 1));
        }
        std::vector<std::string> ranges = RangesFor(name);
        // Ranges run in parallel and reach the server in any order, so both lists are sorted
        // before comparing.
        std::sort(ranges.begin(), ranges.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ranges, expected);

        // Nothing crosses the wire but the file, the part of the first answer beyond the
        // first range, and the headers (under 256 bytes an answer).
        const int64_t firstAnswer = std::min<int64_t>(kFirstAsk, c.size);
        // Bytes of the first answer past the first range, counted as sent; zero once the range
        // covers the whole first answer.
        const int64_t unread = std::max<int64_t>(firstAnswer - c.rangeSize, 0);
        EXPECT_LE(server_.BytesSent() - sentBefore,
                  static_cast<int64_t>(c.size + unread + 256 * ranges.size()));

        // Progress rises and reaches 100 once.
        const std::vector<int> progress = outcome.Progress();
        ASSERT_FALSE(progress.empty());
        // Sorted with no equal neighbours means each percentage is strictly higher than the one
        // before.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) &&
                    std::adjacent_find(progress.begin(), progress.end()) == progress.end());
        EXPECT_EQ(progress.back(), 100);
    }
}

// The server answers the first request with 503; the retry waits the 1 s delay and succeeds.
TEST_F(DownloadTaskTest, RetriesAfterServiceUnavailable) {
    ASSERT_TRUE(server_.AddFile("busy.bin", PatternBytes(5000)));
    ASSERT_TRUE(server_.SetRules(R"({"/busy.bin": {"fail_first": 1, "fail_status": 503}})"));
    DownloadRequest request = Request("/busy.bin", Target(L"busy.bin"));
    request.retryDelaySeconds = 1;
    const ULONGLONG started = ::GetTickCount64();
    Run(request);
    // 900 ms rather than 1000 leaves room for tick granularity.
    EXPECT_GE(::GetTickCount64() - started, 900u);  // one retry delay was kept
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(7, 0)));
    EXPECT_EQ(ReadWholeFile(Target(L"busy.bin")), PatternBytes(5000));
    const std::vector<std::string> ranges = RangesFor("/busy.bin");
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], Bytes(0, kFirstAsk - 1));
    // The failed first answer gave no size, so the retry asks for the same first bytes again.
    EXPECT_EQ(ranges[1], Bytes(0, kFirstAsk - 1));  // the retry of the first request
}

// Each case replaces the server rules, so a rule applies only to the case's own path.
TEST_F(DownloadTaskTest, ResumesABrokenRangeWhereItStoppedUpToItsEnd) {
    struct Case {
        const char* what;
        int size;
        int ranges;
        int cutAfter;  // the answer that breaks carries this many bytes
        int cutCount;  // ... and is this one of the answers
        std::vector<std::string> expected;
    };
    // First case traced: the first answer breaks after 1000 bytes, inside range 0-2999, so that
    // range resumes with bytes=1000-2999 while the other nine ranges ask for 3000-5999 up to
    // 27000-29999.
    std::vector<std::string> tenRanges = {Bytes(0, kFirstAsk - 1), Bytes(1000, 2999)};
    for (int first = 3000; first < 30000; first += 3000)
        tenRanges.push_back(Bytes(first, first + 2999));
    const Case cases[] = {
        // The first answer breaks 1000 bytes into the first range (0-2999).
        {"within the first range", 30000, 10, 1000, 1, tenRanges},
        // The second answer (65536-999999) breaks after 400,000 bytes: more than one
        // write to the file and part of the next one gathered, all of it kept.
        {"past a whole write", 1000000, 1, 400000, 2,
         {Bytes(0, kFirstAsk - 1), Bytes(kFirstAsk, 999999), Bytes(kFirstAsk + 400000, 999999)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size names the path, so the two cases use different files.
        const std::string path = std::string("/cut") + std::to_string(c.size) + ".bin";
        const std::wstring target = Target(util::AnsiToWide(path.substr(1)));
        const std::string content = PatternBytes(c.size);
        ASSERT_TRUE(server_.AddFile(path.substr(1), content));
        ASSERT_TRUE(server_.SetRules("{\"" + path + "\": {\"cut_after\": " +
                                     std::to_string(c.cutAfter) +
                                     ", \"cut_count\": " + std::to_string(c.cutCount) + "}}"));
        Outcome outcome;
        DownloadRequest request = Request(path, target);
        request.threads = c.ranges;
        request.context = &outcome;
        {
            MDownloadTask task;
            ASSERT_TRUE(task.Start(request));
            ASSERT_TRUE(outcome.WaitDone(20000));
        }
        EXPECT_THAT(outcome.Completions(), ElementsAre(std::make_pair(7, 0)));
        EXPECT_EQ(ReadWholeFile(target), content);
        EXPECT_THAT(RangesFor(path), ::testing::UnorderedElementsAreArray(c.expected));
    }
}

TEST_F(DownloadTaskTest, ALeftoverTemporaryFileIsReplacedUnlessHeld) {
    const std::string content = PatternBytes(5000);
    ASSERT_TRUE(server_.AddFile("again.bin", content));
    const std::wstring target = Target(L"again.bin");
    struct Case {
        const char* what;
        bool held;
        int code;
        int error;
    };
    // The leftover is replaced when nobody holds it; held open, the task fails to open it and
    // reports kDownloadCreateFailed with the sharing error.
    for (const Case& c : {Case{"left by a broken run", false, 7, 0},
                          Case{"held open by someone", true, 1, ERROR_SHARING_VIOLATION}}) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(target.c_str());
        // 20000 bytes against a 5000-byte download: any tail left beyond the new data would break
        // the byte comparison.
        const std::string leftover(20000, 'x');  // longer than the file: no tail may stay
        {
            // The temporary stream is flushed and closed at the end of this statement, before the
            // task runs.
            std::ofstream(std::filesystem::path(target + L".dt!"), std::ios::binary) << leftover;
        }
        util::UniqueFile holder;
        if (c.held) {
            holder.reset(::CreateFileW((target + L".dt!").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
            ASSERT_TRUE(holder);
        }
        Outcome outcome;
        DownloadRequest request = Request("/again.bin", target);
        request.context = &outcome;
        {
            MDownloadTask task;
            ASSERT_TRUE(task.Start(request));
            ASSERT_TRUE(outcome.WaitDone(20000));
        }
        EXPECT_THAT(outcome.Completions(), ElementsAre(std::make_pair(c.code, c.error)));
        holder.reset();
        if (c.held) {
            // The held file keeps its leftover bytes untouched.
            EXPECT_EQ(ReadWholeFile(target + L".dt!"), leftover);
        } else {
            EXPECT_EQ(ReadWholeFile(target), content);
            EXPECT_FALSE(FileExists(target + L".dt!"));
        }
    }
}

// The server answers 304: code 9 (kDownloadNotModified), the installed target stays, no temporary
// file is made, only one request goes out and it carries the date unchanged in If-Modified-Since.
TEST_F(DownloadTaskTest, NotModifiedLeavesTheTargetAlone) {
    const char date[] = "Sat, 12 Dec 2026 08:30:00 GMT";
    ASSERT_TRUE(server_.AddFile("same.bin", PatternBytes(3000)));
    ASSERT_TRUE(server_.SetRules(R"({"/same.bin": {"not_modified": true}})"));
    ASSERT_TRUE(server_.AddFile("../same.bin", "installed"));
    DownloadRequest request = Request("/same.bin", Target(L"same.bin"));
    request.date = date;
    Run(request);
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(9, 0)));
    EXPECT_EQ(ReadWholeFile(Target(L"same.bin")), "installed");
    EXPECT_FALSE(FileExists(Target(L"same.bin.dt!")));
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ifModifiedSince, date);
}

// FileTimeToSystemTime gives UTC, the same zone as the GMT in the date, so the fields match one to
// one.
TEST_F(DownloadTaskTest, CompletedDownloadTakesTheDateAsLastWriteTime) {
    ASSERT_TRUE(server_.AddFile("dated.bin", PatternBytes(4000)));
    DownloadRequest request = Request("/dated.bin", Target(L"dated.bin"));
    request.date = "Tue, 03 Mar 2026 04:05:06 GMT";
    Run(request);
    ASSERT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(7, 0)));
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(::GetFileAttributesExW(Target(L"dated.bin").c_str(), GetFileExInfoStandard, &data));
    SYSTEMTIME written;
    ASSERT_TRUE(::FileTimeToSystemTime(&data.ftLastWriteTime, &written));
    EXPECT_EQ(written.wYear, 2026);
    EXPECT_EQ(written.wMonth, 3);
    EXPECT_EQ(written.wDay, 3);
    EXPECT_EQ(written.wHour, 4);
    EXPECT_EQ(written.wMinute, 5);
    EXPECT_EQ(written.wSecond, 6);
}

// The query and fragment must not reach the server's request path; the 5-byte file needs only one
// request.
TEST_F(DownloadTaskTest, SendsOnlyThePathOfTheUrl) {
    ASSERT_TRUE(server_.AddFile("q.bin", "query"));
    Run(Request("/q.bin?version=3&x=y#top", Target(L"q.bin")));
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(7, 0)));
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/q.bin");
}

// Both answers break after 100 bytes: the first range resumes once with bytes=100-7999, then its 2
// attempts are used up and it ends with kDownloadTransferBroken. The old target is gone all the
// same.
TEST_F(DownloadTaskTest, FailedDownloadStillDeletedTheOldTarget) {
    ASSERT_TRUE(server_.AddFile("broken.bin", PatternBytes(8000)));
    ASSERT_TRUE(server_.SetRules(R"({"/broken.bin": {"cut_after": 100, "cut_count": -1}})"));
    ASSERT_TRUE(server_.AddFile("../broken.bin", "old content"));
    DownloadRequest request = Request("/broken.bin", Target(L"broken.bin"));
    request.threads = 1;
    request.attempts = 2;
    Run(request);
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(5, 0)));
    EXPECT_FALSE(FileExists(Target(L"broken.bin")));
    EXPECT_TRUE(FileExists(Target(L"broken.bin.dt!")));  // the partial file stays
    EXPECT_THAT(RangesFor("/broken.bin"), ElementsAre(Bytes(0, kFirstAsk - 1), Bytes(100, 7999)));
}

TEST_F(DownloadTaskTest, ServerThatIgnoresOrMistakesRanges) {
    const std::string content = PatternBytes(30000);
    ASSERT_TRUE(server_.AddFile("whole.bin", content));
    ASSERT_TRUE(server_.AddFile("later.bin", content));
    ASSERT_TRUE(server_.AddFile("nolen.bin", content));
    ASSERT_TRUE(server_.AddFile("shifted.bin", content));
    ASSERT_TRUE(server_.AddFile("shifted2.bin", content));
    // Checks that a refused download also removes the old target.
    ASSERT_TRUE(server_.AddFile("../later.bin", "old content"));
    ASSERT_TRUE(server_.SetRules(R"({"/whole.bin": {"ignore_range": 0},
                                     "/later.bin": {"ignore_range": 1},
                                     "/nolen.bin": {"ignore_range": 0, "no_length": true},
                                     "/shifted.bin": {"range_offset": 1},
                                     "/shifted2.bin": {"range_offset": 1, "offset_request": 2}})"));
    struct Case {
        const char* what;
        const char* name;
        int code;
        bool target;
    };
    const Case cases[] = {
        // The whole file comes in the first answer and is read from it as one range.
        {"never", "whole.bin", 7, true},
        // Later answers would put the file's start at their offsets: refused.
        {"after the first request", "later.bin", 3, false},
        // No length: completes with an empty file, which is not kept.
        {"and sends no length", "nolen.bin", 7, false},
        // Other bytes than those asked for are refused; the next try gets the right ones.
        {"but answers the first request with other bytes", "shifted.bin", 7, true},
        {"but answers a later request with other bytes", "shifted2.bin", 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome;
        DownloadRequest request =
            Request(std::string("/") + c.name, Target(util::AnsiToWide(c.name)));
        request.context = &outcome;
        {
            MDownloadTask task;
            ASSERT_TRUE(task.Start(request));
            ASSERT_TRUE(outcome.WaitDone(20000));
        }
        EXPECT_THAT(outcome.Completions(), ElementsAre(std::make_pair(c.code, 0)));
        EXPECT_EQ(FileExists(Target(util::AnsiToWide(c.name))), c.target);
        if (c.target) {
            EXPECT_TRUE(ReadWholeFile(Target(util::AnsiToWide(c.name))) == content);
        }
    }
    // whole.bin needed one request: its first answer held all 30000 bytes.
    EXPECT_THAT(RangesFor("/whole.bin"), ElementsAre(Bytes(0, kFirstAsk - 1)));
    EXPECT_FALSE(FileExists(Target(L"nolen.bin.dt!")));
}

// Each of the 2 attempts asks for moved.bin and takes the redirect as a failed request (code 3);
// real.bin is never fetched.
TEST_F(DownloadTaskTest, RedirectIsNotFollowed) {
    ASSERT_TRUE(server_.AddFile("real.bin", "real"));
    ASSERT_TRUE(
        server_.SetRules("{\"/moved.bin\": {\"redirect\": \"" + server_.Url("/real.bin") + "\"}}"));
    DownloadRequest request = Request("/moved.bin", Target(L"moved.bin"));
    request.attempts = 2;
    Run(request);
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(3, 0)));
    EXPECT_EQ(RangesFor("/moved.bin").size(), 2u);
    EXPECT_TRUE(RangesFor("/real.bin").empty());
    EXPECT_FALSE(FileExists(Target(L"moved.bin")));
}

TEST_F(DownloadTaskTest, RefusesTooLongTextsWithoutSendingAnything) {
    // 300-character path or name plus the rest of the url or folder is past the 259-character
    // limit.
    const std::string longPath = "/" + std::string(300, 'a');
    const std::wstring longTarget = Target(std::wstring(300, L'b'));
    struct Case {
        const char* what;
        DownloadRequest request;
    };
    Case cases[] = {
        {"url", Request(longPath, Target(L"x.bin"))},
        {"target", Request("/x.bin", longTarget)},
        {"date", Request("/x.bin", Target(L"x.bin"))},
        {"no attempts", Request("/x.bin", Target(L"x.bin"))},
    };
    // 260 characters of date are refused as well, as the expected code 3 shows.
    cases[2].request.date = std::string(260, 'd');
    cases[3].request.attempts = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome;
        c.request.context = &outcome;
        {
            MDownloadTask task;
            EXPECT_TRUE(task.Start(c.request));
            // Succeeding with a zero wait shows the callback ran before Start returned.
            EXPECT_TRUE(outcome.WaitDone(0));  // answered on the calling thread
        }
        EXPECT_THAT(outcome.Completions(), ElementsAre(std::make_pair(3, 0)));
    }
    // None of the four refusals reached the server.
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(FileExists(Target(L"x.bin")));
}

// The server dies after 3000 bytes: the resumed request finds nobody listening and fails as a
// request (code 3) rather than a broken transfer.
TEST_F(DownloadTaskTest, ServerDyingMidTransferEndsWithOneFailure) {
    ASSERT_TRUE(server_.AddFile("die.bin", PatternBytes(200000)));
    ASSERT_TRUE(server_.SetRules(R"({"/die.bin": {"die_after": 3000}})"));
    DownloadRequest request = Request("/die.bin", Target(L"die.bin"));
    request.threads = 1;
    request.attempts = 2;
    const int threadsBefore = ThreadsOfThisProcess();
    Run(request);
    // The resumed request finds nobody listening.
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(3, 0)));
    EXPECT_FALSE(FileExists(Target(L"die.bin")));
    // Equal thread counts after the task is destroyed mean none of its threads outlived it.
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
}

// The server never answers; with one attempt the 30 s HTTP timeout is taken once, so Run is given
// 60 s.
TEST_F(DownloadTaskTest, StalledServerTimesOutOnce) {
    ASSERT_TRUE(server_.SetRules(R"({"/stall.bin": {"stall": true}})"));
    DownloadRequest request = Request("/stall.bin", Target(L"stall.bin"));
    request.attempts = 1;
    Run(request, 60000);
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(3, 0)));
    EXPECT_FALSE(FileExists(Target(L"stall.bin")));
}

// locked.bin is opened without sharing, and blocker is a file where a folder is needed; both end
// with code 1 and a nonzero system error, and the locked file keeps its content.
TEST_F(DownloadTaskTest, LockedOrUnwritableTargetReportsTheSystemError) {
    ASSERT_TRUE(server_.AddFile("t.bin", PatternBytes(3000)));
    ASSERT_TRUE(server_.AddFile("../blocker", "a file where a folder should be"));
    ASSERT_TRUE(server_.AddFile("../locked.bin", "in use"));
    util::UniqueFile locked(::CreateFileW(Target(L"locked.bin").c_str(), GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    struct Case {
        const wchar_t* target;
    };
    for (const Case& c : {Case{L"locked.bin"}, Case{L"blocker\\t.bin"}}) {
        SCOPED_TRACE(util::WideToAnsi(c.target));
        Outcome outcome;
        DownloadRequest request = Request("/t.bin", Target(c.target));
        request.context = &outcome;
        {
            MDownloadTask task;
            ASSERT_TRUE(task.Start(request));
            ASSERT_TRUE(outcome.WaitDone(20000));
        }
        const auto completions = outcome.Completions();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].first, 1);
        EXPECT_NE(completions[0].second, 0);
    }
    locked.reset();
    EXPECT_EQ(ReadWholeFile(Target(L"locked.bin")), "in use");
}

TEST_F(DownloadTaskTest, StopDuringTransferReportsStoppedOnce) {
    ASSERT_TRUE(server_.AddFile("held.bin", PatternBytes(2 * 1024 * 1024)));
    ASSERT_TRUE(server_.AddFile("slow.bin", PatternBytes(2 * 1024 * 1024)));
    // Every answer holds after its first block until the file "go" appears, so the stop
    // comes in the middle of the transfer however slow this machine is.
    ASSERT_TRUE(server_.SetRules(R"({"/held.bin": {"pause_after": 65536, "pause_until": "go"},
                                     "/slow.bin": {"block_delay_ms": 50}})"));
    const int threadsBefore = ThreadsOfThisProcess();
    {
        MDownloadTask task;
        ASSERT_TRUE(task.Start(Request("/held.bin", Target(L"held.bin"))));
        // Waits up to 20 s for the first progress report, which shows the transfer has begun.
        for (int i = 0; i < 2000 && outcome_.Progress().empty(); ++i)
            ::Sleep(10);
        ASSERT_FALSE(outcome_.Progress().empty());
        // A second Start while the first download runs is refused with false and no callback.
        EXPECT_FALSE(task.Start(Request("/held.bin", Target(L"other.bin"))));  // busy
        // The range threads wait in their reads: Stop gives up on them after its waits,
        // and once the server goes on, each of them ends at its next block.
        task.Stop();
        ASSERT_TRUE(server_.AddFile("go", ""));
        ASSERT_TRUE(outcome_.WaitDone(20000));
    }
    // Exactly one kDownloadStopped, although the range threads ended only after Stop had returned.
    EXPECT_THAT(outcome_.Completions(), ElementsAre(std::make_pair(4, 0)));
    EXPECT_FALSE(FileExists(Target(L"held.bin")));
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);

    // A task dropped in the middle of a download without Stop ends its threads.
    Outcome dropped;
    {
        DownloadRequest request = Request("/slow.bin", Target(L"dropped.bin"));
        request.context = &dropped;
        MDownloadTask task;
        ASSERT_TRUE(task.Start(request));
        for (int i = 0; i < 400 && dropped.Progress().empty(); ++i)
            ::Sleep(10);
    }
    // Dropped mid-transfer, the task may have reported nothing or one completion, but never more.
    EXPECT_LE(dropped.Completions().size(), 1u);
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
}

// Slashes work as separators like backslashes, levels that exist already are fine, and a plain
// file where a folder is needed makes EnsureFolderOf return false.
TEST(EnsureFolderOfTest, CreatesEveryMissingLevel) {
    TestHttpServer folders;  // only for its fresh work folder
    const std::string base = util::WideToAnsi(folders.WorkDir());
    struct Case {
        std::string file;
        std::string folder;
    };
    const Case cases[] = {
        {base + "a\\b\\c\\file.txt", base + "a\\b\\c"},
        {base + "a\\b\\d\\file.txt", base + "a\\b\\d"},  // upper levels exist already
        {base + "s/t/u/file.txt", base + "s/t/u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(EnsureFolderOf(c.file.c_str()));
        const DWORD attributes = ::GetFileAttributesA(c.folder.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    // Lands at base + "plain", a file that blocks the folder "plain\sub".
    ASSERT_TRUE(folders.AddFile("../plain", "x"));
    EXPECT_FALSE(EnsureFolderOf((base + "plain\\sub\\file.txt").c_str()));
}

}  // namespace
}  // namespace update
