/*
 * Checks CopyTree and ArchiveFolder against real folders in the temp directory. The Folders
 * fixture builds a unique root that holds an installation folder whose name has a dot, with the
 * staging folder inside it. Each test fills both folders, runs CopyTree and reads back the
 * results, including a check that no "pw" temporary files stay behind. PendingRenames saves the
 * machine's pending-rename registry value before the locked-file test and writes it back
 * afterwards, so the delayed move that test registers is dropped again.
 */
#include "apps/patchwright/copy_tree.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "apps/patchwright/zip_fixture.h"
#include "util/unique_handle.h"

namespace {

namespace fs = std::filesystem;

// The registry key and value in which the system keeps moves that are registered to run at the
// next start.
constexpr wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

// A staging folder and an installation folder whose name has a dot in it.
class Folders : public ::testing::Test {
  protected:
    Folders() {
        // The process id plus a counter shared by every fixture gives each test its own root, also
        // when test processes run side by side.
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        root_ = std::wstring(temp) + L"copytree-" + std::to_wstring(::GetCurrentProcessId()) +
                L"-" + std::to_wstring(++counter);
        std::error_code ignored;
        // Leftovers from an earlier run that had the same name are removed before the folders are
        // made.
        fs::remove_all(root_, ignored);
        fs::create_directories(Staging());
        fs::create_directories(Program());
    }
    ~Folders() override {
        std::error_code ignored;
        // Read-only is cleared on everything first so that remove_all can also delete files such
        // as the read-only core.dll.
        for (auto& entry : fs::recursive_directory_iterator(root_, ignored))
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(root_, ignored);
    }
    std::wstring Staging() const { return root_ + L"\\wardenhive.v1\\temp"; }
    // The dot in "wardenhive.v1" shows that ArchiveFolder cuts only the file name, so webpage.dat
    // unpacks to wardenhive.v1\webpage.
    std::wstring Program() const { return root_ + L"\\wardenhive.v1"; }
    static void Write(const std::wstring& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string Read(const std::wstring& path) {
        std::ifstream in(fs::path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static int TemporaryFilesIn(const std::wstring& folder) {
        int count = 0;
        for (auto& entry : fs::recursive_directory_iterator(folder)) {
            // TempFileBeside gives its files the prefix "pw", so any match here is a temporary
            // file that was left behind.
            if (entry.path().filename().wstring().rfind(L"pw", 0) == 0)
                ++count;
        }
        return count;
    }

    std::wstring root_;
};

TEST_F(Folders, CopiesEveryFileAndFolderAndUnpacksThePageArchive) {
    Write(Staging() + L"\\core.dll", "new core");
    Write(Staging() + L"\\modules\\scan\\rules.dat", "new rules");
    const std::string pages =
        ziptest::Archive({{"offline.html", "new page"}, {"img/a.png", "png"}});
    Write(Staging() + L"\\webpage.dat", pages);
    Write(Program() + L"\\core.dll", "old core");
    ::SetFileAttributesW((Program() + L"\\core.dll").c_str(), FILE_ATTRIBUTE_READONLY);
    Write(Program() + L"\\webpage\\offline.html", "old page");
    // kept.html is not in the archive, so it must survive: extraction adds and replaces files but
    // deletes nothing.
    Write(Program() + L"\\webpage\\kept.html", "kept");

    CopyTree(Staging(), Program());

    EXPECT_EQ("new core", Read(Program() + L"\\core.dll"));
    EXPECT_EQ("new rules", Read(Program() + L"\\modules\\scan\\rules.dat"));
    EXPECT_EQ(pages, Read(Program() + L"\\webpage.dat"));
    // The folder is named after the archive, not cut at the dot of "wardenhive.v1".
    EXPECT_EQ("new page", Read(Program() + L"\\webpage\\offline.html"));
    EXPECT_EQ("png", Read(Program() + L"\\webpage\\img\\a.png"));
    EXPECT_EQ("kept", Read(Program() + L"\\webpage\\kept.html"));
    EXPECT_EQ("new core", Read(Staging() + L"\\core.dll"));  // copied, not moved
    EXPECT_EQ(0, TemporaryFilesIn(Program()));
}

// The half-size archive fails to extract, yet CopyFile still copies it, because the result of the
// extraction only stops further unpack attempts.
TEST_F(Folders, BrokenPageArchiveIsStillCopied) {
    std::string broken = ziptest::Archive({{"offline.html", "new page"}});
    broken.resize(broken.size() / 2);
    Write(Staging() + L"\\webpage.dat", broken);
    Write(Program() + L"\\webpage\\offline.html", "old page");

    CopyTree(Staging(), Program());
    EXPECT_EQ(broken, Read(Program() + L"\\webpage.dat"));
    // The failed extraction left the previously unpacked page as it was.
    EXPECT_EQ("old page", Read(Program() + L"\\webpage\\offline.html"));
}

TEST_F(Folders, MissingStagingFolderChangesNothing) {
    Write(Program() + L"\\core.dll", "old core");
    // FindFirstFileW fails on the absent folder, so CopyTree returns before it touches anything.
    CopyTree(Program() + L"\\absent", Program());
    EXPECT_EQ("old core", Read(Program() + L"\\core.dll"));
}

// The pending moves of the machine, restored at the end (other tests may have some).
class PendingRenames {
  public:
    // Records whether the value existed, and its content.
    PendingRenames() { saved_ = Read(had_); }
    ~PendingRenames() {
        util::UniqueRegKey key;
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, key.put());
        if (had_) {
            ::RegSetValueExW(key.get(), kPendingRenames, 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(saved_.data()),
                             static_cast<DWORD>(saved_.size() * sizeof(wchar_t)));
        } else {
            ::RegDeleteValueW(key.get(), kPendingRenames);
        }
    }
    // The value as it is now.
    static std::wstring Read(bool& present) {
        // Room for 32768 characters. RegGetValueW writes the number of bytes it used back into
        // bytes, terminating zeros included, and the string is cut to that size.
        std::wstring value(32768, L'\0');
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        present =
            ::RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingRenames,
                           RRF_RT_REG_MULTI_SZ, nullptr, value.data(), &bytes) == ERROR_SUCCESS;
        value.resize(present ? bytes / sizeof(wchar_t) : 0);
        return value;
    }

  private:
    bool had_ = false;
    std::wstring saved_;
};

TEST_F(Folders, FileThatStaysLockedIsLeftForTheNextBoot) {
    PendingRenames restore;
    Write(Staging() + L"\\held.dll", "new held");
    Write(Staging() + L"\\free.dll", "new free");
    Write(Program() + L"\\held.dll", "old held");
    {
        // Share mode 0: as long as this handle is open, every replacement of held.dll fails.
        util::UniqueFile held(::CreateFileW((Program() + L"\\held.dll").c_str(), GENERIC_READ, 0,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.valid());
        // 3 tries 10 ms apart keep the test short. After them, the move is registered for the next
        // start.
        CopyTree(Staging(), Program(), CopyTreeOptions{3, 10});
    }
    EXPECT_EQ("old held", Read(Program() + L"\\held.dll"));
    EXPECT_EQ("new free", Read(Program() + L"\\free.dll"));  // the copy went on
    // The failed replacements left no temporary file, because each TempFileBeside deletes its own.
    EXPECT_EQ(0, TemporaryFilesIn(Program()));

    bool present = false;
    const std::wstring pending = PendingRenames::Read(present);
    const std::wstring entry = L"\\??\\" + Staging() + L"\\held.dll" + std::wstring(1, L'\0') +
                               L"!\\??\\" + Program() + L"\\held.dll";
    EXPECT_NE(std::wstring::npos, pending.find(entry));
}

TEST(ArchiveFolder, CutsTheFileNameAtItsFirstDot) {
    EXPECT_EQ(L"C:\\a.b\\webpage", ArchiveFolder(L"C:\\a.b\\webpage.dat"));
    // The name is cut at its first dot, so "webpage.dat.old" gives "webpage".
    EXPECT_EQ(L"C:\\a\\webpage", ArchiveFolder(L"C:\\a\\webpage.dat.old"));
    EXPECT_EQ(L"C:\\a.b\\noext", ArchiveFolder(L"C:\\a.b\\noext"));
}

}  // namespace
