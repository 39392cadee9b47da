/*
 * Checks StagedFilesAreSigned on folders below the temporary folder. It covers files that were
 * accepted staying locked against writing and deleting until held is cleared, and the installed
 * manifest supplying the hashes when none is staged. The fixture makes one folder per process,
 * writes files byte for byte, builds one-file manifests and signs them with publisher_.
 */
#include "apps/patchwright/staged_check.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/update_signature.h"
#include "testing/update_signer/update_signer.h"

namespace {

namespace fs = std::filesystem;

class StagedCheck : public ::testing::Test {
  protected:
    StagedCheck() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The process id keeps runs in parallel processes apart.
        dir_ = std::wstring(temp) + L"stagedcheck-" + std::to_wstring(::GetCurrentProcessId());
        fs::create_directories(dir_);
    }
    ~StagedCheck() override {
        // Cleanup errors are ignored, so a failed removal cannot fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void Write(const std::wstring& relative, const std::string& bytes) const {
        const fs::path path(dir_ + L"\\" + relative);
        // Parent folders such as temp are made on demand, so any relative path can be written.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A manifest that vouches only for data.dat, with the SHA-256 of data; it carries no
    // signature.
    static std::string Manifest(const std::string& data) {
        return "<registry><info sign=\"S\" date=\"d\" version=\"2\"><modulelist><module1 "
               "name=\"m\"><filelist><file1 path=\"data.dat\" url=\"u\" sha256=\"" +
               testsupport::Sha256Hex(data) +
               "\"/></filelist></module1></modulelist></info>"
               "</registry>";
    }

    std::wstring dir_;
    testsupport::UpdateSigner publisher_;
};

TEST_F(StagedCheck, CheckedFilesCannotChangeUntilReleased) {
    const UpdateKey key = ParseUpdateKey(publisher_.PublicKeyHex());
    const std::string manifest = Manifest("data 2");
    Write(L"temp\\wardenhive.xml", manifest);
    Write(L"temp\\wardenhive.xml.sig", publisher_.Sign(manifest));
    Write(L"temp\\data.dat", "data 2");

    std::vector<util::UniqueFile> held;
    ASSERT_TRUE(StagedFilesAreSigned(key, dir_, held));
    const std::wstring staged = dir_ + L"\\temp\\data.dat";
    // While held keeps the file open with read sharing only, opening it for writing must fail with
    // a sharing violation, and deleting it must fail too.
    util::UniqueFile writer(::CreateFileW(staged.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
    EXPECT_FALSE(::DeleteFileW(staged.c_str()));
    // Dropping the handles ends the protection, and the same open succeeds.
    held.clear();
    writer.reset(::CreateFileW(staged.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(writer.valid());
}

TEST_F(StagedCheck, WithoutAStagedManifestTheInstalledOneVouches) {
    const UpdateKey key = ParseUpdateKey(publisher_.PublicKeyHex());
    std::vector<util::UniqueFile> held;
    // dir_ has no temp folder yet, so there is nothing to refuse.
    EXPECT_TRUE(StagedFilesAreSigned(key, dir_, held)) << "no staging folder";
    Write(L"wardenhive.xml", Manifest("data 2"));
    Write(L"temp\\data.dat", "data 2");
    EXPECT_TRUE(StagedFilesAreSigned(key, dir_, held));
    // The handles from the previous call must be released before data.dat can be rewritten.
    held.clear();
    Write(L"temp\\data.dat", "data 3");
    // "data 3" no longer matches the hash of "data 2" in the installed manifest.
    EXPECT_FALSE(StagedFilesAreSigned(key, dir_, held));
}

}  // namespace
