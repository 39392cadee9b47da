/*
 * Tests statlog.dll the way a client uses it: each test loads the DLL from beside the test
 * program, gets its exported factory, writes records through collectors and reporters, and reads
 * statlog.log back with ReadStatlogLog. The first test checks every field of a record and how
 * collectors and reporters are numbered. The second starts two copies of this test program, each
 * running only WriterProcess, which learns its writer name from an environment variable. It then
 * checks that lines sent at once from threads and processes all arrive whole and exactly once.
 */
#include "common/telemetry_interfaces.h"
#include "testing/statlog/statlog_log.h"
#include "util/unique_handle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// With four writers, the concurrent test expects 600 lines.
constexpr int kRecordsPerWriter = 150;
constexpr wchar_t kWriterVariable[] = L"STATLOG_TEST_WRITER";

std::wstring ExeDir() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

// CollectorPtr and ReporterPtr end their objects through Release, which in statlog.dll deletes the
// object at once.
struct CollectorDeleter {
    void operator()(TelemetryCollector* collector) const { collector->Release(); }
};
struct ReporterDeleter {
    void operator()(TelemetryReporter* reporter) const { reporter->Release(); }
};
using CollectorPtr = std::unique_ptr<TelemetryCollector, CollectorDeleter>;
using ReporterPtr = std::unique_ptr<TelemetryReporter, ReporterDeleter>;

class Statlog : public ::testing::Test {
  protected:
    void SetUp() override {
        library_.reset(::LoadLibraryW((ExeDir() + L"statlog.dll").c_str()));
        ASSERT_TRUE(library_.valid());
        create_ = FindCreateStatlogCollector(library_.get());
        ASSERT_NE(create_, nullptr);
    }

    CollectorPtr NewCollector() {
        TelemetryCollector* collector = nullptr;
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that has a
        // value; a failure still fails the test.
        EXPECT_EQ(create_(&collector), S_OK);
        return CollectorPtr(collector);
    }

    static ReporterPtr NewReporter(TelemetryCollector* collector, const wchar_t* machineId) {
        TelemetryReporter* reporter = nullptr;
        EXPECT_EQ(collector->CreateReporter(L"product", L"normal", L"2026.7", machineId,
                                            L"http://host/path", &reporter),
                  S_OK);
        return ReporterPtr(reporter);
    }

    // Writes kRecordsPerWriter records whose data is "<writer>:<n>".
    static void WriteRecords(TelemetryReporter* reporter, const std::wstring& writer) {
        for (int n = 0; n < kRecordsPerWriter; ++n) {
            reporter->Send(L"load", nullptr, (writer + L":" + std::to_wstring(n)).c_str(), n, 0, 0,
                           0, 0, 0);
        }
    }

    util::UniqueModule library_;
    CreateStatlogCollectorFn create_ = nullptr;
};

TEST_F(Statlog, RecordsEveryFieldOfARecord) {
    // Deleting the log first keeps lines from earlier runs out of the expected count of two
    // records.
    const std::wstring log = ExeDir() + kStatlogLogName;
    ::DeleteFileW(log.c_str());
    CollectorPtr first = NewCollector();
    CollectorPtr second = NewCollector();
    EXPECT_EQ(second->SetUp(0, 0), S_OK);
    // A null machine id must come back as an empty field.
    ReporterPtr reporter = NewReporter(second.get(), nullptr);
    ReporterPtr again = NewReporter(second.get(), L"{machine}");
    // The action holds non-ASCII characters to round-trip UTF-8, the detail holds a tab that must
    // come back as a blank, and the last value is the largest int.
    EXPECT_EQ(reporter->Send(L"\x7a0b\x5e8f", L"tab\there", nullptr, 1, -2, 3, 4, 5, 2147483647),
              S_OK);
    EXPECT_EQ(again->Send(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0), S_OK);

    std::vector<StatlogRecord> records;
    ASSERT_TRUE(ReadStatlogLog(log, records));
    ASSERT_EQ(records.size(), 2u);
    const StatlogRecord& record = records[0];
    EXPECT_EQ(record.product, L"product");
    EXPECT_EQ(record.channel, L"normal");
    EXPECT_EQ(record.version, L"2026.7");
    EXPECT_EQ(record.machineId, L"");
    EXPECT_EQ(record.serverUrl, L"http://host/path");
    EXPECT_EQ(record.action, L"\x7a0b\x5e8f");
    EXPECT_EQ(record.detail, L"tab here");
    EXPECT_EQ(record.data, L"");
    EXPECT_EQ(record.values, (std::array<int, 6>{1, -2, 3, 4, 5, 2147483647}));
    EXPECT_EQ(record.reporter, 1);
    EXPECT_EQ(records[1].machineId, L"{machine}");
    EXPECT_EQ(records[1].collector, record.collector);
    EXPECT_EQ(records[1].reporter, 2);
    EXPECT_EQ(record.collector, 2);  // the second collector of this DLL
    ::DeleteFileW(log.c_str());
}

// Two threads here and two other processes append at once: every line arrives whole.
TEST_F(Statlog, WritersInSeveralThreadsAndProcessesKeepLinesWhole) {
    const std::wstring log = ExeDir() + kStatlogLogName;
    ::DeleteFileW(log.c_str());

    std::vector<util::UniqueHandle> children;
    for (const wchar_t* name : {L"childA", L"childB"}) {
        wchar_t exe[MAX_PATH];
        ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring commandLine =
            std::wstring(L"\"") + exe + L"\" --gtest_filter=Statlog.WriterProcess";
        ::SetEnvironmentVariableW(kWriterVariable, name);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // With a null environment, the child gets a copy of this process's variables, so the name
        // set above reaches WriterProcess; commandLine is a writable string, as CreateProcessW
        // needs.
        ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process));
        ::CloseHandle(process.hThread);
        children.emplace_back(process.hProcess);
    }
    ::SetEnvironmentVariableW(kWriterVariable, nullptr);

    // The variable is already cleared here, so the WriterProcess run inside this parent process
    // skips.
    CollectorPtr collector = NewCollector();
    ReporterPtr reporter = NewReporter(collector.get(), L"parent");
    // Both threads send through one reporter, and each Send opens its own file handle, so only the
    // file lock keeps their lines apart.
    std::thread other([&] { WriteRecords(reporter.get(), L"threadB"); });
    WriteRecords(reporter.get(), L"threadA");
    other.join();
    for (const util::UniqueHandle& child : children) {
        // One minute per child; a child still running then fails the test instead of hanging it.
        ASSERT_EQ(::WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
        // Starting at 1 makes a failed GetExitCodeProcess count as a failing child.
        DWORD exitCode = 1;
        ::GetExitCodeProcess(child.get(), &exitCode);
        EXPECT_EQ(exitCode, 0u);
    }

    std::vector<StatlogRecord> records;
    ASSERT_TRUE(ReadStatlogLog(log, records));
    std::set<std::wstring> seen;
    for (const StatlogRecord& record : records)
        seen.insert(record.data);
    EXPECT_EQ(records.size(), 4u * kRecordsPerWriter);
    // As many distinct data texts as records shows that no line was lost or doubled.
    EXPECT_EQ(seen.size(), 4u * kRecordsPerWriter);
    for (const wchar_t* writer : {L"threadA", L"threadB", L"childA", L"childB"}) {
        EXPECT_EQ(seen.count(std::wstring(writer) + L":" + std::to_wstring(kRecordsPerWriter - 1)),
                  1u)
            << writer;
    }
    ::DeleteFileW(log.c_str());
}

// The writer process of the test above; skipped when run on its own.
TEST_F(Statlog, WriterProcess) {
    wchar_t writer[32];
    const DWORD length = ::GetEnvironmentVariableW(kWriterVariable, writer, 32);
    // 0 means the variable is unset; 32 or more is the size the name would need, so it does not
    // fit.
    if (length == 0 || length >= 32)
        GTEST_SKIP() << "only run by the test above";
    CollectorPtr collector = NewCollector();
    ReporterPtr reporter = NewReporter(collector.get(), writer);
    WriteRecords(reporter.get(), writer);
}

}  // namespace
