/*
 * Tests CCoreContext in a fresh folder under the temp path for each test, removed in TearDown. It
 * covers path building and its MAX_PATH limits, settings read from ANSI and UTF-16 files, which
 * values are cached, the staged manifest's fallback, and telemetry. The telemetry tests copy a
 * built library into the folder and read back the records it logs there through ReadStatlogLog.
 * The machine id key is deleted from both registry views around those tests, so each starts
 * without an id.
 */
#include "common/core_context.h"

#include "testing/statlog/statlog_log.h"
#include "util/unique_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kMachineIdPath[] = L"CLSID\\{11B1ED32-4681-4375-99B4-92F730B4FB6F}";

// The test program's folder with its trailing backslash, which is what a context given no folder
// should report.
std::wstring ExeDir() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    // ASSERT in a void helper ends only the helper; the calling test goes on.
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    ASSERT_TRUE(
        ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

std::string Utf16File(const std::wstring& text) {
    // The FF FE byte order mark marks little-endian UTF-16, and wchar_t is two bytes on Windows,
    // so the text units are copied as they are.
    std::string bytes = "\xff\xfe";
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return bytes;
}

// One "core" module with one file. When an update URL is set, the loaded module gains a second
// entry carrying it.
std::string Manifest(const std::string& date, const std::string& version) {
    return "<registry><info sign=\"s\" date=\"" + date + "\" version=\"" + version +
           "\"><modulelist><module1 name=\"core\"><filelist>"
           "<file1 path=\"quillhost.exe\" url=\"http://dl.example/q\" crc=\"1\"/>"
           "</filelist></module1></modulelist></info></registry>";
}

// dir must end in a backslash. Subfolders are emptied first because RemoveDirectoryW removes only
// empty folders.
void DeleteTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    util::UniqueFindHandle find(::FindFirstFileW((dir + L"*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                DeleteTree(dir + name + L"\\");
            } else {
                ::DeleteFileW((dir + name).c_str());
            }
        } while (::FindNextFileW(find.get(), &found));
    }
    ::RemoveDirectoryW(dir.c_str());
}

void DeleteMachineId() {
    ::RegDeleteKeyExW(HKEY_CLASSES_ROOT, kMachineIdPath, KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyExW(HKEY_CLASSES_ROOT, kMachineIdPath, KEY_WOW64_32KEY, 0);
}

std::wstring StoredMachineId() {
    wchar_t value[100] = {};
    // One unit less than the buffer leaves room for the terminating NUL.
    DWORD bytes = sizeof value - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CLASSES_ROOT, kMachineIdPath, nullptr, RRF_RT_REG_SZ, nullptr, value,
                       &bytes) != ERROR_SUCCESS) {
        return {};
    }
    return value;
}

// A fresh module folder per test, removed afterwards.
class CoreContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // Counts the tests run in this process, so each gets its own folder name.
        static int serial = 0;
        dir_ = std::wstring(temp) + L"corectx-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(++serial) + L"\\";
        ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
    }
    void TearDown() override { DeleteTree(dir_); }

    void CopyStatlog() {
        const std::wstring built = ExeDir() + STATLOG_DIR_FROM_TEST L"/statlog.dll";
        ASSERT_TRUE(::CopyFileW(built.c_str(), (dir_ + L"statlog.dll").c_str(), FALSE))
            << "statlog.dll not found beside " << ExeDir().c_str();
    }

    std::vector<StatlogRecord> Records() {
        std::vector<StatlogRecord> records;
        EXPECT_TRUE(ReadStatlogLog(dir_ + kStatlogLogName, records));
        return records;
    }

    std::wstring dir_;
};

TEST_F(CoreContextTest, PathsEndInBackslashAndRefuseOverlongFolders) {
    struct Case {
        std::wstring given, moduleDir, iniPath, tempDir;
    };
    // "C:\" plus 252 is 255 characters. With a backslash the module folder has 256 and fits, while
    // adding "temp\" gives 261 and the settings name gives 270, both at least MAX_PATH.
    const std::wstring longDir = L"C:\\" + std::wstring(252, L'x');  // fits; its files do not
    const Case cases[] = {
        {L"C:\\A", L"C:\\A\\", L"C:\\A\\wardenhive.ini", L"C:\\A\\temp\\"},
        {L"C:\\A\\", L"C:\\A\\", L"C:\\A\\wardenhive.ini", L"C:\\A\\temp\\"},
        {longDir, longDir + L"\\", L"", L""},
        {L"C:\\" + std::wstring(300, L'x'), L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given.size() << " characters");
        CCoreContext context(c.given);
        EXPECT_EQ(context.GetModuleDir(), c.moduleDir);
        EXPECT_EQ(context.GetIniPath(), c.iniPath);
        EXPECT_EQ(context.GetTempDir(), c.tempDir);
        // The stale text shows that ReadMenuSpec overwrites its argument even when nothing is
        // read.
        std::wstring menu = L"stale";
        EXPECT_EQ(context.ReadMenuSpec(menu), false);
        EXPECT_EQ(menu, L"");
        if (c.iniPath.empty()) {
            EXPECT_FALSE(context.LoadInstalledManifest());
        }
    }
    // A context given no folder uses the running program's folder.
    CCoreContext program;
    EXPECT_EQ(program.GetModuleDir(), ExeDir());
}

TEST_F(CoreContextTest, ReadsSettingsInEveryEncoding) {
    struct Case {
        const char* name;
        std::string bytes;  // empty with file=false: no settings file
        bool file;
        std::wstring domain, title, menu, updateUrl;
    };
    const std::wstring title = L"\x536b\x58eb Warden";  // two CJK characters
    // Rows show that a missing file and an empty one give the same empty values, and that the
    // [other] section's domain is ignored. The 400-character domain is cut to 259 by the MAX_PATH
    // buffer.
    const Case cases[] = {
        {"missing", "", false, L"", L"", L"", L""},
        {"empty", "", true, L"", L"", L"", L""},
        {"ansi",
         "[other]\r\ndomain=wrong\r\n[common]\r\ndomain=www.example.com\r\ntitle=Warden\r\n"
         "menu=1,Scan,http://x\r\nupdateurl=http://dl.example/wardenhive.ini\r\n",
         true, L"www.example.com", L"Warden", L"1,Scan,http://x",
         L"http://dl.example/wardenhive.ini"},
        {"utf-16", Utf16File(L"[common]\r\ndomain=u.example\r\ntitle=" + title + L"\r\n"), true,
         L"u.example", title, L"", L""},
        {"overlong value", "[common]\r\ndomain=" + std::string(400, 'd') + "\r\n", true,
         std::wstring(259, L'd'), L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring ini = dir_ + L"wardenhive.ini";
        ::DeleteFileW(ini.c_str());
        if (c.file)
            WriteBytes(ini, c.bytes);
        CCoreContext context(dir_);
        EXPECT_EQ(context.GetDomain(), c.domain);
        EXPECT_EQ(context.GetTitle(), c.title);
        std::wstring menu, updateUrl;
        EXPECT_EQ(context.ReadMenuSpec(menu), !c.menu.empty());
        EXPECT_EQ(menu, c.menu);
        EXPECT_EQ(context.ReadUpdateUrl(updateUrl), !c.updateUrl.empty());
        EXPECT_EQ(updateUrl, c.updateUrl);
    }
}

TEST_F(CoreContextTest, DomainAndTitleAreCachedOnceSetWhileMenuIsReadAnew) {
    const std::wstring ini = dir_ + L"wardenhive.ini";
    WriteBytes(ini, "[common]\r\nmenu=first\r\n");
    CCoreContext context(dir_);
    EXPECT_EQ(context.GetDomain(), L"");
    EXPECT_EQ(context.GetTitle(), L"");

    WriteBytes(ini, "[common]\r\ndomain=a.example\r\ntitle=One\r\nmenu=second\r\n");
    EXPECT_EQ(context.GetDomain(), L"a.example");  // read again while empty
    EXPECT_EQ(context.GetTitle(), L"One");

    WriteBytes(ini, "[common]\r\ndomain=b.example\r\ntitle=Two\r\nmenu=third\r\n");
    EXPECT_EQ(context.GetDomain(), L"a.example");  // cached
    EXPECT_EQ(context.GetTitle(), L"One");
    std::wstring menu;
    EXPECT_TRUE(context.ReadMenuSpec(menu));
    EXPECT_EQ(menu, L"third");
}

TEST_F(CoreContextTest, StagedManifestFallsBackToTheInstalledCopy) {
    WriteBytes(dir_ + L"wardenhive.xml", Manifest("2026.12.01", "7"));
    WriteBytes(dir_ + L"wardenhive.ini", "[common]\r\nupdateurl=http://dl.example/w.ini\r\n");
    CCoreContext context(dir_);
    // The version text is empty until a manifest is loaded.
    EXPECT_EQ(context.InstalledVersionText(), L"");
    ASSERT_TRUE(context.LoadInstalledManifest());
    EXPECT_EQ(context.InstalledVersionText(), L"2026.12.01.7");

    ASSERT_TRUE(context.LoadStagedManifest());
    // No temp folder exists yet, so the staged manifest comes from the module folder.
    EXPECT_EQ(context.StagedManifest().SourcePath(), dir_ + L"wardenhive.xml");
    EXPECT_EQ(context.StagedManifest().FullVersion(), L"2026.12.01.7");
    // The settings entry shows that the manifests read the settings through this context.
    const std::vector<FILE_INFO>* core = context.StagedManifest().FindModule(L"core");
    ASSERT_NE(core, nullptr);
    // The file from the manifest plus the entry carrying the update URL.
    ASSERT_EQ(core->size(), 2u);
    EXPECT_EQ(core->back().url, L"http://dl.example/w.ini");

    ASSERT_TRUE(::CreateDirectoryW(context.GetTempDir().c_str(), nullptr));
    WriteBytes(context.GetTempDir() + L"wardenhive.xml", Manifest("2026.12.24", "8"));
    ASSERT_TRUE(context.LoadStagedManifest());
    EXPECT_EQ(context.StagedManifest().FullVersion(), L"2026.12.24.8");
    // Loading the staged manifest leaves the installed one unchanged.
    EXPECT_EQ(context.InstalledVersionText(), L"2026.12.01.7");

    CCoreContext empty(dir_ + L"temp\\");  // a folder without a manifest of its own
    ::DeleteFileW((dir_ + L"temp\\wardenhive.xml").c_str());
    EXPECT_FALSE(empty.LoadInstalledManifest());
    EXPECT_FALSE(empty.LoadStagedManifest());
}

TEST_F(CoreContextTest, ReportsThroughTheTelemetryLibraryWithOneMachineId) {
    DeleteMachineId();
    CopyStatlog();
    WriteBytes(dir_ + L"wardenhive.xml", Manifest("2026.12.01", "7"));
    std::wstring machineId;
    {
        CCoreContext context(dir_);
        context.Init();
        ASSERT_TRUE(context.LoadInstalledManifest());
        EXPECT_EQ(context.ReportEvent(L"\x7a0b\x5e8f\x542f\x52a8", L"version",
                                      context.InstalledVersionText().c_str(), 0, 0, 0, 0, 0, 0),
                  S_OK);
        EXPECT_EQ(context.ReportEvent(L"second", nullptr, nullptr, 1, 2, 3, 4, 5, 6), S_OK);
        machineId = StoredMachineId();
        // 36 GUID characters plus two braces.
        ASSERT_EQ(machineId.size(), 38u);  // a GUID in braces, created by the first report

        context.DropTelemetry();  // what the 60-second timer does
        // This report makes a new collector and reporter, which the record checks below confirm.
        EXPECT_EQ(context.ReportEvent(L"after drop", nullptr, nullptr, 0, 0, 0, 0, 0, 0), S_OK);
    }
    {
        // No Init call: reports create the telemetry objects on demand.
        CCoreContext laterRun(dir_);
        EXPECT_EQ(laterRun.ReportEvent(L"later run", nullptr, nullptr, 0, 0, 0, 0, 0, 0), S_OK);
    }
    // The second context reads the stored id instead of making a new one.
    EXPECT_EQ(StoredMachineId(), machineId);

    const std::vector<StatlogRecord> records = Records();
    // Three reports from the first context and one from the second.
    ASSERT_EQ(records.size(), 4u);
    const StatlogRecord& first = records[0];
    EXPECT_EQ(first.product, L"ZurvoWardenhive");
    EXPECT_EQ(first.channel, L"normal");
    EXPECT_EQ(first.version, L"2026.12.01.7");
    EXPECT_EQ(first.serverUrl.rfind(L"http://", 0), 0u);
    EXPECT_NE(first.serverUrl.find(L":80/servercenter/servercenter"), std::wstring::npos);
    EXPECT_EQ(first.action, L"\x7a0b\x5e8f\x542f\x52a8");
    EXPECT_EQ(first.detail, L"version");
    EXPECT_EQ(first.data, L"2026.12.01.7");
    EXPECT_EQ(records[1].action, L"second");
    EXPECT_EQ(records[1].values, (std::array<int, 6>{1, 2, 3, 4, 5, 6}));
    for (const StatlogRecord& record : records)
        EXPECT_EQ(record.machineId, machineId);
    // Collector and reporter: kept between reports, made anew after the drop.
    EXPECT_EQ(records[1].collector, first.collector);
    EXPECT_EQ(records[1].reporter, first.reporter);
    // records[2] is the report sent after the drop.
    EXPECT_NE(records[2].collector, first.collector);
    EXPECT_EQ(records[3].action, L"later run");
    // Removes the id this test created.
    DeleteMachineId();
}

TEST_F(CoreContextTest, WithoutTheTelemetryLibraryNothingIsSentAndNothingFails) {
    WriteBytes(dir_ + L"wardenhive.ini", "[common]\r\ntitle=Warden\r\n");
    CCoreContext context(dir_);
    context.Init();
    // No library lies in the folder, so the report fails; the settings are still read and no log
    // file is written.
    EXPECT_TRUE(FAILED(context.ReportEvent(L"action", nullptr, nullptr, 0, 0, 0, 0, 0, 0)));
    context.DropTelemetry();
    EXPECT_EQ(context.GetTitle(), L"Warden");
    EXPECT_EQ(::GetFileAttributesW((dir_ + kStatlogLogName).c_str()), INVALID_FILE_ATTRIBUTES);
    // The report creates the machine id before it finds no library, so the id is removed here.
    DeleteMachineId();
}

}  // namespace
