/*
 * Tests CManifest, FILE_INFO::HasSafePath, ComputeFileCrcText and IsFileCurrent with gtest, using
 * files written into a per-process temporary folder. The ManifestTest fixture creates that folder
 * in SetUp and records each file written through Write; TearDown deletes those files and then the
 * folder. WriteManifest wraps info attributes and a body into a complete manifest. Table tests run
 * each case on a fresh CManifest, so failed loads show the initial state, while one test reuses a
 * manifest to show what a failed load keeps. FakeSettings supplies the update URL for the core
 * module's extra entry.
 */
#include "common/manifest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <windows.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns its fixed URL and reports true only when it is non-empty, matching the header's
// description of ReadUpdateUrl.
class FakeSettings : public IManifestSettings {
  public:
    explicit FakeSettings(std::wstring url) : url_(std::move(url)) {}
    bool ReadUpdateUrl(std::wstring& url) override {
        url = url_;
        return !url_.empty();
    }

  private:
    std::wstring url_;
};

// The process id in the folder name keeps concurrent test processes apart. The result ends in a
// backslash so file names append directly.
std::wstring TempDir() {
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"manifest_test_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
}

class ManifestTest : public ::testing::Test {
  protected:
    void SetUp() override { ::CreateDirectoryW(dir_.c_str(), nullptr); }
    // RemoveDirectoryW removes only an empty folder, so every file must have gone through Write to
    // be deleted first.
    void TearDown() override {
        for (const std::wstring& file : written_)
            ::DeleteFileW(file.c_str());
        ::RemoveDirectoryW(dir_.c_str());
    }

    std::wstring Write(const std::wstring& name, const std::string& bytes) {
        const std::wstring path = dir_ + name;
        HANDLE file = ::CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::CloseHandle(file);
        written_.push_back(path);
        return path;
    }
    // A manifest whose info element carries infoAttributes and holds body.
    std::wstring WriteManifest(const std::string& infoAttributes, const std::string& body) {
        // Every manifest uses the same file name, so each call overwrites the previous manifest.
        return Write(L"wardenhive.xml", "<?xml version=\"1.0\"?>\n<registry><info " +
                                            infoAttributes + ">" + body + "</info></registry>\n");
    }

    const std::wstring dir_ = TempDir();
    std::vector<std::wstring> written_;
};

// Valid info attributes shared by most tests, giving version 1204 and full version
// "20261201.1204".
constexpr char kInfo[] = "sign=\"S1\" date=\"20261201\" version=\"1204\"";

// Covers both element forms: module1 named by its tag, and a module tag whose id "module2" serves
// as its key name, as the lookups show. The "&amp;" in the URL arrives decoded as "&".
TEST_F(ManifestTest, ReadsAllParts) {
    const std::string body =
        "<domainlist><domain1 name=\"a.example\"/><domain2 name=\"b.example\"/></domainlist>"
        "<modulelist>"
        "<module1 name=\"core\"><filelist>"
        "<file1 path=\"quillhost.exe\" url=\"http://dl.example/q?a=1&amp;b=2\" crc=\"1a2b\" "
        "proxy=\"0\"/>"
        "<file2 path=\"bin\\core.dll\" url=\"http://dl.example/c\" crc=\"ff\" proxy=\"1\"/>"
        "</filelist></module1>"
        "<module id=\"module2\" name=\"internal_dat\"><filelist>"
        "<file id=\"file1\" path=\"wardenhive.xml\" url=\"http://dl.example/x\"/>"
        "</filelist></module>"
        "</modulelist>";
    CManifest manifest;
    EXPECT_EQ(manifest.VersionNumber(), -1);
    const std::wstring path = WriteManifest(kInfo, body);
    ASSERT_EQ(manifest.Load(path), S_OK);
    EXPECT_EQ(manifest.SourcePath(), path);
    EXPECT_EQ(manifest.Sign(), L"S1");
    EXPECT_EQ(manifest.VersionNumber(), 1204);
    EXPECT_EQ(manifest.FullVersion(), L"20261201.1204");
    EXPECT_EQ(manifest.Domains(), (std::vector<std::wstring>{L"a.example", L"b.example"}));
    ASSERT_EQ(manifest.Modules().size(), 2u);

    const std::vector<FILE_INFO>* core = manifest.FindModule(L"core");
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->size(), 2u);  // no settings: no extra entry
    EXPECT_EQ((*core)[0].path, L"quillhost.exe");
    EXPECT_EQ((*core)[0].url, L"http://dl.example/q?a=1&b=2");
    EXPECT_EQ((*core)[0].crc, L"1a2b");
    EXPECT_EQ((*core)[0].proxy, 0);
    EXPECT_EQ((*core)[1].path, L"bin\\core.dll");
    EXPECT_EQ((*core)[1].proxy, 1);

    const std::vector<FILE_INFO>* data = manifest.FindModule(L"internal_dat");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->size(), 1u);
    EXPECT_EQ((*data)[0].path, L"wardenhive.xml");
    EXPECT_EQ((*data)[0].crc, L"");  // always downloaded
    EXPECT_EQ((*data)[0].proxy, 0);
    EXPECT_EQ(manifest.FindModule(L"Core"), nullptr);  // module lookup is exact
}

// One row of the table: the manifest's info attributes and body, the HRESULT and state expected
// after Load, and the modules expected in map order.
struct LoadCase {
    const char* name;
    const char* info;
    const char* body;
    HRESULT result;
    int versionNumber;
    const wchar_t* fullVersion;
    size_t domains;
    std::vector<std::pair<const wchar_t*, size_t>> modules;  // name, file count
};

// A missing sign or date fails before any version is set, and a missing version leaves "d." as the
// full version. Version text parses with saturation. A domain gap ends the list, and a nameless
// domain fails after one domain. A nameless module or a gap ends the module list, and file gaps
// end the file list. A repeated name keeps the last module, and an unterminated second module
// still loads the first.
TEST_F(ManifestTest, PartialAndBadManifests) {
    const LoadCase cases[] = {
        {"no sign",
         "date=\"d\" version=\"1\"",
         "<domainlist><domain1 name=\"a\"/></domainlist>",
         E_INVALIDARG,
         -1,
         L"",
         0,
         {}},
        {"no date", "sign=\"s\" version=\"1\"", "", E_INVALIDARG, -1, L"", 0, {}},
        {"no version", "sign=\"s\" date=\"d\"", "", E_INVALIDARG, -1, L"d.", 0, {}},
        {"text after digits",
         "sign=\"s\" date=\"d\" version=\"1234abc\"",
         "",
         S_OK,
         1234,
         L"d.1234abc",
         0,
         {}},
        {"not a number", "sign=\"s\" date=\"d\" version=\"v2\"", "", S_OK, 0, L"d.v2", 0, {}},
        {"blanks and sign",
         "sign=\"s\" date=\"d\" version=\" -17\"",
         "",
         S_OK,
         -17,
         L"d. -17",
         0,
         {}},
        {"huge",
         "sign=\"s\" date=\"d\" version=\"99999999999999999999\"",
         "",
         S_OK,
         INT_MAX,
         L"d.99999999999999999999",
         0,
         {}},
        {"huge negative",
         "sign=\"s\" date=\"d\" version=\"-99999999999\"",
         "",
         S_OK,
         INT_MIN,
         L"d.-99999999999",
         0,
         {}},
        {"domain gap",
         kInfo,
         "<domainlist><domain1 name=\"a\"/><domain3 name=\"c\"/></domainlist>"
         "<modulelist><module1 name=\"m\"/></modulelist>",
         S_OK,
         1204,
         L"20261201.1204",
         1,
         {{L"m", 0}}},
        {"domain without name",
         kInfo,
         "<domainlist><domain1 name=\"a\"/><domain2/></domainlist>"
         "<modulelist><module1 name=\"m\"/></modulelist>",
         E_INVALIDARG,
         1204,
         L"20261201.1204",
         1,
         {}},
        {"module without name ends the list",
         kInfo,
         "<modulelist><module1 name=\"a\"/><module2/><module3 name=\"c\"/></modulelist>",
         S_OK,
         1204,
         L"20261201.1204",
         0,
         {{L"a", 0}}},
        {"module gap",
         kInfo,
         "<modulelist><module1 name=\"a\"/><module3 name=\"c\"/></modulelist>",
         S_OK,
         1204,
         L"20261201.1204",
         0,
         {{L"a", 0}}},
        {"file gap and empty entries",
         kInfo,
         "<modulelist><module1 name=\"a\"><filelist><file1/><file2 proxy=\"x\"/>"
         "<file4 path=\"p\"/></filelist></module1></modulelist>",
         S_OK,
         1204,
         L"20261201.1204",
         0,
         {{L"a", 2}}},
        {"same name twice",
         kInfo,
         "<modulelist><module1 name=\"a\"><filelist><file1/><file2/></filelist></module1>"
         "<module2 name=\"a\"><filelist><file1/></filelist></module2>"
         "<module3 name=\"A\"/></modulelist>",
         S_OK,
         1204,
         L"20261201.1204",
         0,
         {{L"A", 0}, {L"a", 1}}},
        {"truncated",
         kInfo,
         "<modulelist><module1 name=\"a\"/><module2 name=\"b",
         S_OK,
         1204,
         L"20261201.1204",
         0,
         {{L"a", 0}}},
    };
    // A fresh CManifest per row, so failing rows show -1 and an empty full version unless Load got
    // further.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CManifest manifest;
        EXPECT_EQ(manifest.Load(WriteManifest(c.info, c.body)), c.result);
        EXPECT_EQ(manifest.VersionNumber(), c.versionNumber);
        EXPECT_EQ(manifest.FullVersion(), c.fullVersion);
        EXPECT_EQ(manifest.Domains().size(), c.domains);
        ASSERT_EQ(manifest.Modules().size(), c.modules.size());
        // Modules() iterates in key order, so rows list names sorted case-sensitively, "A" before
        // "a".
        auto module = manifest.Modules().begin();
        for (const auto& [name, files] : c.modules) {
            EXPECT_EQ(module->first, name);
            EXPECT_EQ(module->second.size(), files);
            ++module;
        }
    }
}

TEST_F(ManifestTest, EmptyFileEntryReadsAsDefaults) {
    CManifest manifest;
    ASSERT_EQ(manifest.Load(WriteManifest(kInfo,
                                          "<modulelist><module1 name=\"a\"><filelist>"
                                          "<file1 proxy=\"7x\"/></filelist></module1>"
                                          "</modulelist>")),
              S_OK);
    // "7x" parses as 7, and the absent path, url and crc read as empty text.
    const FILE_INFO& file = manifest.FindModule(L"a")->front();
    EXPECT_EQ(file.path, L"");
    EXPECT_EQ(file.url, L"");
    EXPECT_EQ(file.crc, L"");
    EXPECT_EQ(file.proxy, 7);
}

TEST_F(ManifestTest, UnreadableManifestEmptiesListsAndKeepsVersion) {
    CManifest manifest;
    // A missing file gives E_FAIL and leaves the version at its initial -1.
    EXPECT_EQ(manifest.Load(dir_ + L"missing.xml"), E_FAIL);
    EXPECT_EQ(manifest.VersionNumber(), -1);

    ASSERT_EQ(manifest.Load(WriteManifest(kInfo,
                                          "<domainlist><domain1 name=\"a\"/></domainlist>"
                                          "<modulelist><module1 name=\"m\"/></modulelist>")),
              S_OK);
    struct Case {
        const char* name;
        std::wstring path;
    };
    // After a good load, each unreadable source sets SourcePath to its own path and empties both
    // lists. Sign and version stay from the good load because Load fails before reading them.
    for (const Case& c :
         {Case{"missing", dir_ + L"missing.xml"}, Case{"empty", Write(L"empty.xml", "")},
          Case{"no info", Write(L"noinfo.xml", "<registry><x/></registry>")},
          Case{"a folder", dir_}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manifest.Load(c.path), E_FAIL);
        EXPECT_EQ(manifest.SourcePath(), c.path);
        EXPECT_TRUE(manifest.Domains().empty());
        EXPECT_TRUE(manifest.Modules().empty());
        EXPECT_EQ(manifest.VersionNumber(), 1204);
        EXPECT_EQ(manifest.FullVersion(), L"20261201.1204");
        EXPECT_EQ(manifest.Sign(), L"S1");
    }
}

// "CORE" gains the settings entry while "core2" does not, and only when a context with a non-empty
// URL is set.
TEST_F(ManifestTest, CoreModuleGetsSettingsEntry) {
    const std::string body =
        "<modulelist><module1 name=\"CORE\"><filelist><file1 path=\"a\"/></filelist></module1>"
        "<module2 name=\"core2\"/></modulelist>";
    const std::wstring path = WriteManifest(kInfo, body);
    FakeSettings withUrl(L"http://upd.example/ini");
    FakeSettings withoutUrl(L"");
    struct Case {
        const char* name;
        IManifestSettings* settings;
        size_t coreFiles;
    };
    for (const Case& c : {Case{"url", &withUrl, 2}, Case{"no url", &withoutUrl, 1},
                          Case{"no settings", nullptr, 1}}) {
        SCOPED_TRACE(c.name);
        CManifest manifest;
        manifest.SetContext(c.settings);
        ASSERT_EQ(manifest.Load(path), S_OK);
        const std::vector<FILE_INFO>* core = manifest.FindModule(L"CORE");
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(core->size(), c.coreFiles);
        EXPECT_TRUE(manifest.FindModule(L"core2")->empty());
        if (c.coreFiles == 2) {
            EXPECT_EQ(core->back().path, L"wardenhive.ini");
            EXPECT_EQ(core->back().url, L"http://upd.example/ini");
            EXPECT_EQ(core->back().crc, L"111");
            EXPECT_EQ(core->back().proxy, 0);
        }
    }
}

TEST_F(ManifestTest, ThousandsOfModules) {
    std::string body = "<modulelist>";
    // With 3000 modules the last key is "info\modulelist\module3000", well within the path buffer;
    // the lookup of m3000 shows the walk reached the end.
    for (int m = 1; m <= 3000; ++m) {
        body += "<module" + std::to_string(m) + " name=\"m" + std::to_string(m) +
                "\"><filelist><file1 path=\"f\"/></filelist></module" + std::to_string(m) + ">";
    }
    body += "</modulelist>";
    CManifest manifest;
    ASSERT_EQ(manifest.Load(WriteManifest(kInfo, body)), S_OK);
    EXPECT_EQ(manifest.Modules().size(), 3000u);
    ASSERT_NE(manifest.FindModule(L"m3000"), nullptr);
    EXPECT_EQ(manifest.FindModule(L"m3000")->size(), 1u);
}

// Accepted paths are relative, and each segment contains something besides dots and blanks.
// Rejected ones start with a slash, contain a colon, or have a segment made only of dots and
// blanks, such as "..", ".", ". ." or "...".
TEST(FileInfo, SafePaths) {
    struct Case {
        const wchar_t* path;
        bool safe;
    };
    for (const Case& c : {
             Case{L"quillhost.exe", true},
             Case{L"webpage\\index.html", true},
             Case{L"a/b.dll", true},
             Case{L"v1.2\\x..y.txt", true},
             Case{L"", false},
             Case{L"C:\\Windows\\system32\\x.dll", false},
             Case{L"c:x.dll", false},
             Case{L"file.txt:stream", false},
             Case{L"\\Windows\\x.dll", false},
             Case{L"/etc/x", false},
             Case{L"\\\\server\\share\\x", false},
             Case{L"..\\x.dll", false},
             Case{L"a\\..\\..\\x.dll", false},
             Case{L"a/../x", false},
             Case{L"a\\..", false},
             Case{L".\\x.dll", false},
             Case{L"a\\. .\\x", false},
             Case{L"a\\...\\x", false},
         }) {
        FILE_INFO file;
        file.path = c.path;
        EXPECT_EQ(file.HasSafePath(), c.safe) << c.path;
    }
}

TEST_F(ManifestTest, CrcText) {
    // Three full 10240-byte chunks plus 77 bytes, so ComputeFileCrcText makes four reads that
    // return data. The expected text is the in-memory CRC written as lowercase hex.
    std::string large(3 * 10240 + 77, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 300);
    const uLong largeCrc =
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(large.data()), large.size());
    std::wostringstream largeText;
    largeText << std::hex << largeCrc;

    struct Case {
        const char* name;
        std::wstring path;
        std::wstring expected;
    };
    for (const Case& c : {
             // "123456789" has the well-known CRC-32 check value cbf43926. The next two contents
             // are expected to give "abcd" and "0", showing that leading zeros are dropped and
             // that a zero CRC still prints one digit.
             Case{"check value", Write(L"digits", "123456789"), L"cbf43926"},
             Case{"leading zeros", Write(L"abcd", std::string("crc sample>2\xfe\xea", 14)),
                  L"abcd"},
             Case{"zero", Write(L"zero", std::string("crc sampleo\x7f\xc6\xbb", 14)), L"0"},
             Case{"several chunks", Write(L"large", large), largeText.str()},
             Case{"empty", Write(L"empty", ""), L""},
             Case{"missing", dir_ + L"missing", L""},
             Case{"folder", dir_, L""},
             Case{"longest path", Write(std::wstring(259 - dir_.size(), L'y'), "123456789"),
                  L"cbf43926"},
             Case{"too long", Write(std::wstring(260 - dir_.size(), L'x'), "1"), L""},
         }) {
        // For the longest-path row, dir_ plus 259 - dir_.size() characters makes a 259-character
        // path, the longest accepted. One more character yields empty text even though Write
        // created the file.
        EXPECT_EQ(ComputeFileCrcText(c.path), c.expected) << c.name;
    }
}

TEST_F(ManifestTest, FileIsCurrentOnlyWithMatchingCrc) {
    Write(L"digits", "123456789");
    struct Case {
        const wchar_t* path;
        const wchar_t* crc;
        bool current;
    };
    // IsFileCurrent joins dir_ and the name. An uppercase or zero-padded crc fails because HexText
    // gives lowercase without leading zeros. An empty crc fails before any read, and a missing
    // file fails through empty computed text.
    for (const Case& c : {
             Case{L"digits", L"cbf43926", true},
             Case{L"digits", L"CBF43926", false},  // compared case-sensitively
             Case{L"digits", L"0cbf43926", false},
             Case{L"digits", L"", false},
             Case{L"missing", L"0", false},
         }) {
        FILE_INFO file;
        file.path = c.path;
        file.crc = c.crc;
        EXPECT_EQ(IsFileCurrent(file, dir_), c.current) << c.path << L" " << c.crc;
    }
}

}  // namespace
