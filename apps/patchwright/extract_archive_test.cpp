/*
 * Exercises ExtractArchive on archives built in memory by ziptest::Archive and written into a
 * Scratch folder, which gets a unique name and is deleted with its content at the end. One test
 * checks that names climbing out of the target land inside it. Another checks folders, content,
 * UTF-8 names, attributes and times. The last checks that a failure stops at the failing entry,
 * keeps the entries before it and leaves neither a partial nor a temporary file.
 */
#include "apps/patchwright/extract_archive.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "apps/patchwright/zip_fixture.h"
#include "util/strconv.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder in the temp directory, removed with its content at the end.
class Scratch {
  public:
    Scratch() {
        // The process id plus a shared counter keeps the folders of concurrent tests and processes
        // apart.
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        dir_ = std::wstring(temp) + L"extract-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(++counter);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        fs::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ignored;
        // Read-only is cleared first so that remove_all can delete extracted read-only files.
        for (auto& entry : fs::recursive_directory_iterator(dir_, ignored))
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(dir_, ignored);
    }
    std::wstring Path(const std::wstring& relative) const { return dir_ + L"\\" + relative; }
    std::wstring Write(const std::wstring& relative, const std::string& bytes) const {
        const std::wstring path = Path(relative);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    // Every file below the folder, as relative paths with backslashes.
    std::vector<std::wstring> Files() const {
        std::vector<std::wstring> files;
        for (auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), dir_).wstring());
        }
        // Sorted so that the list compares equal to a sorted expectation, whatever the order of
        // the directory walk.
        std::sort(files.begin(), files.end());
        return files;
    }

  private:
    std::wstring dir_;
};

std::string Read(const std::wstring& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Joins the two halves of a FILETIME into one tick count for comparison.
ULONGLONG Ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

TEST(ExtractArchive, NamesThatClimbOutLandInsideTheFolder) {
    struct Case {
        const char* name;
        const wchar_t* lands;
    };
    // Each name is traced through SafeEntryName and the path resolution. For example,
    // "\\\\server\\share.txt" loses both leading backslashes, and "sub/.." resolves to the folder
    // itself, so nothing is written for it.
    const Case cases[] = {
        {"C:/drive.txt", L"drive.txt"},
        {"/rooted.txt", L"rooted.txt"},
        {"\\\\server\\share.txt", L"server\\share.txt"},
        {"../up.txt", L"up.txt"},
        {"..\\up2.txt", L"up2.txt"},
        {"a/../../b/climb.txt", L"b\\climb.txt"},
        {"sub/..\\mixed.txt", L"mixed.txt"},
        {"d:\\..\\..\\x\\deep.txt", L"x\\deep.txt"},
        {"..", nullptr},  // the folder itself: nothing to make
        {"sub/..", nullptr},
    };
    std::vector<ziptest::Entry> entries;
    for (const Case& c : cases)
        entries.push_back({c.name, c.name});
    Scratch scratch;
    const std::wstring archive = scratch.Write(L"evil.zip", ziptest::Archive(entries));

    EXPECT_TRUE(ExtractArchive(scratch.Path(L"out"), archive));
    std::vector<std::wstring> expected{L"evil.zip"};
    for (const Case& c : cases) {
        if (c.lands == nullptr)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, Read(scratch.Path(L"out\\" + std::wstring(c.lands))));
        expected.push_back(L"out\\" + std::wstring(c.lands));
    }
    std::sort(expected.begin(), expected.end());
    // The exact file list proves that no entry was written outside "out".
    EXPECT_EQ(expected, scratch.Files());  // nothing beside the folder
}

TEST(ExtractArchive, WritesFoldersContentNamesAttributesAndTimes) {
    // 307207 bytes take 19 reads of up to 16384 bytes, so content spread over many blocks is
    // checked.
    const std::string big(300 * 1024 + 7, 'x');  // many blocks
    // Unix seconds written into the "UT" field as the write, access and creation times.
    const uint32_t write = 1700000000, access = 1700000600, creation = 1600000000;
    ziptest::Entry timed{"folder/deep/big.bin", big};
    timed.localExtra = ziptest::ExtendedTimes(write, access, creation);
    ziptest::Entry readOnly{"ro.txt", "read only", false};
    readOnly.externalAttributes = FILE_ATTRIBUTE_READONLY;
    ziptest::Entry dated{"\xE5\x90\x8D\xE5\xAD\x97.txt", "utf-8 name", false};  // 名字.txt
    // In the DOS date, bits 9 and up hold the years since 1980 (45 gives 2025), bits 5 to 8 the
    // month and the low bits the day.
    dated.dosDate = (45 << 9) | (3 << 5) | 14;                                  // 2025-03-14
    dated.dosTime = (8 << 11) | (30 << 5);                                      // 08:30:00
    // No trailing slash, so only the directory attribute marks this entry as a folder.
    ziptest::Entry markedFolder{"marked", "", false};  // a folder by its attribute alone
    markedFolder.externalAttributes = FILE_ATTRIBUTE_DIRECTORY;
    Scratch scratch;
    // An existing read-only file is replaced as well.
    scratch.Write(L"out\\ro.txt", "old");
    ::SetFileAttributesW(scratch.Path(L"out\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    const std::wstring archive = scratch.Write(
        L"a.zip", ziptest::Archive({{"empty/", "", false}, markedFolder, timed, readOnly, dated}));

    ASSERT_TRUE(ExtractArchive(scratch.Path(L"out"), archive));
    // Times first: reading a file may move its access time.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(::GetFileAttributesExW(scratch.Path(L"out\\folder\\deep\\big.bin").c_str(),
                                       GetFileExInfoStandard, &data));
    // The same conversion as UnixTimeToFileTime: add the seconds between 1601 and 1970, then scale
    // to 100-nanosecond ticks.
    EXPECT_EQ((write + 11644473600ULL) * 10000000ULL, Ticks(data.ftLastWriteTime));
    EXPECT_EQ((access + 11644473600ULL) * 10000000ULL, Ticks(data.ftLastAccessTime));

    EXPECT_TRUE(fs::is_directory(scratch.Path(L"out\\empty")));
    EXPECT_TRUE(fs::is_directory(scratch.Path(L"out\\marked")));
    EXPECT_EQ(big, Read(scratch.Path(L"out\\folder\\deep\\big.bin")));
    EXPECT_EQ("read only", Read(scratch.Path(L"out\\ro.txt")));
    EXPECT_TRUE(::GetFileAttributesW(scratch.Path(L"out\\ro.txt").c_str()) &
                FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ("utf-8 name", Read(scratch.Path(L"out\\\u540D\u5B57.txt")));

    // Without "UT" the entry's DOS date and time count, as local time.
    SYSTEMTIME local{2025, 3, 0, 14, 8, 30, 0, 0};
    FILETIME localFile{}, expected{};
    ::SystemTimeToFileTime(&local, &localFile);
    ::LocalFileTimeToFileTime(&localFile, &expected);
    ASSERT_TRUE(::GetFileAttributesExW(scratch.Path(L"out\\\u540D\u5B57.txt").c_str(),
                                       GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(expected), Ticks(data.ftLastWriteTime));
}

TEST(ExtractArchive, FailuresStopAtTheFailingEntryAndLeaveNoPartialFile) {
    const std::string longName(MAX_PATH, 'n');
    struct Case {
        const char* what;
        std::vector<ziptest::Entry> entries;
        size_t cutTo;  // 0: the whole archive
    };
    ziptest::Entry damaged{"b.txt", std::string(50000, 'b')};
    damaged.wrongCrc = true;
    // In the damaged case, the CRC check fails when the entry is closed. In the long-name case,
    // the name fits kMaxNameBytes but its path reaches MAX_PATH in ResolveInside. The archive cut
    // to 40 bytes cannot be opened at all, so not even a.txt appears.
    const Case cases[] = {
        {"damaged entry", {{"a.txt", "first"}, damaged, {"c.txt", "third"}}, 0},
        {"name longer than a path", {{"a.txt", "first"}, {longName, "long"}, {"c.txt", "c"}}, 0},
        {"truncated archive", {{"a.txt", "first"}, {"b.txt", "second"}}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        // The existing b.txt shows that a failed entry leaves the file it would have replaced
        // untouched.
        scratch.Write(L"out\\b.txt", "old b");
        std::string bytes = ziptest::Archive(c.entries);
        if (c.cutTo)
            bytes.resize(c.cutTo);
        const std::wstring archive = scratch.Write(L"a.zip", bytes);

        EXPECT_FALSE(ExtractArchive(scratch.Path(L"out"), archive));
        std::vector<std::wstring> expected{L"a.zip", L"out\\b.txt"};
        if (!c.cutTo) {
            EXPECT_EQ("first", Read(scratch.Path(L"out\\a.txt")));
            expected.push_back(L"out\\a.txt");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, scratch.Files());  // no c.txt, no temporary file
        EXPECT_EQ("old b", Read(scratch.Path(L"out\\b.txt")));
    }
    Scratch scratch;
    // Fails both on a missing archive and on a file that is not a zip.
    EXPECT_FALSE(ExtractArchive(scratch.Path(L"out"), scratch.Path(L"missing.zip")));
    EXPECT_FALSE(ExtractArchive(scratch.Path(L"out"), scratch.Write(L"text.zip", "not a zip")));
}

}  // namespace
