/*
 * Tests the update signature checks against keys and signatures made by the test signer
 * UpdateSigner. A table of cases runs VerifySignature over exact, altered and malformed inputs.
 * The Files fixture gives each test a temporary directory, named after the process and removed
 * afterwards, for the file-based checks and for which key source FindUpdateKey prefers.
 */
#include "common/update_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/update_signer/update_signer.h"
#include "util/strconv.h"

namespace {

using testsupport::UpdateSigner;

class Files : public ::testing::Test {
  protected:
    // The process id in the directory name keeps concurrently running test processes apart.
    // Removal in the destructor ignores errors.
    Files() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        dir_ =
            std::wstring(temp) + L"signature-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
        std::filesystem::create_directories(dir_);
    }
    ~Files() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Binary mode with truncation writes the bytes unchanged; for example "\r\n" stays two bytes
    // and no earlier content remains.
    std::wstring Write(const std::wstring& name, const std::string& bytes) const {
        std::ofstream(std::filesystem::path(dir_ + name), std::ios::binary | std::ios::trunc)
            << bytes;
        return dir_ + name;
    }

    std::wstring dir_;
};

TEST(UpdateSignature, OnlyTheKeysSignatureOverTheExactBytesVerifies) {
    UpdateSigner publisher, other;
    ASSERT_TRUE(publisher.valid() && other.valid());
    const UpdateKey key = ParseUpdateKey(publisher.PublicKeyHex());
    ASSERT_TRUE(key.configured);
    const std::string manifest = "<registry><info sign=\"s\" date=\"d\" version=\"1\"/></registry>";
    const std::string signature = publisher.Sign(manifest);
    // 128 is two hex digits for each of the 64 bytes of r||s.
    ASSERT_EQ(128u, signature.size());

    struct Case {
        const char* what;
        UpdateKey key;
        std::string bytes;
        std::string signature;
        bool valid;
    };
    std::string upper = signature;
    for (char& c : upper)
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    std::string flipped = signature;
    // Index 10 lies inside r. The replacement always differs: '0' becomes '1', and anything else
    // becomes '0'.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // "one byte changed" keeps the length: substr(24) is the text after sign="s", so only s
    // becomes S. "malformed key" has 126 digits and gives a configured key with an empty point.
    // "key not on the curve" parses into 64 bytes that CNG must refuse.
    const Case cases[] = {
        {"as signed", key, manifest, signature, true},
        {"upper-case digits and a line end", key, manifest, upper + "\r\n", true},
        {"one byte added", key, manifest + " ", signature, false},
        {"one byte changed", key, "<registry><info sign=\"S\"" + manifest.substr(24), signature,
         false},
        {"signed by another key", key, manifest, other.Sign(manifest), false},
        {"another key configured", ParseUpdateKey(other.PublicKeyHex()), manifest, signature,
         false},
        {"signature changed", key, manifest, flipped, false},
        {"signature cut short", key, manifest, signature.substr(0, 126), false},
        {"signature doubled", key, manifest, signature + signature, false},
        {"signature not hex", key, manifest, std::string(128, 'x'), false},
        {"no signature", key, manifest, "", false},
        {"malformed key", ParseUpdateKey(publisher.PublicKeyHex().substr(2)), manifest, signature,
         false},
        {"key not on the curve", ParseUpdateKey(std::string(128, '1')), manifest, signature, false},
        {"no key", UpdateKey{}, manifest, signature, false},
    };
    // SCOPED_TRACE puts the case name into any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.valid, VerifySignature(c.key, c.bytes, c.signature));
    }
}

TEST_F(Files, FileSignatureAndSha256) {
    UpdateSigner publisher;
    const std::string manifest = "manifest bytes\r\n";
    const std::wstring path = Write(L"wardenhive.xml", manifest);
    // The trailing "\n" on the signature file checks that a line end after the hex digits is
    // accepted.
    const std::wstring sig = Write(L"wardenhive.xml.sig", publisher.Sign(manifest) + "\n");
    const UpdateKey key = ParseUpdateKey(publisher.PublicKeyHex());
    EXPECT_TRUE(VerifyFileSignature(key, path, sig));
    EXPECT_FALSE(VerifyFileSignature(key, path, dir_ + L"missing.sig"));
    EXPECT_FALSE(VerifyFileSignature(key, dir_ + L"missing.xml", sig));

    // The standard test vector, and a file larger than one read.
    const std::wstring abc = Write(L"abc.bin", "abc");
    EXPECT_EQ(L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              ComputeFileSha256Text(abc));
    // This size spans four reads of kHashChunk, the last one partial, and is checked against an
    // independent hash of the same bytes.
    const std::string big(200 * 1024 + 7, 'q');
    const std::wstring bigPath = Write(L"big.bin", big);
    EXPECT_EQ(util::AnsiToWide(testsupport::Sha256Hex(big)), ComputeFileSha256Text(bigPath));
    EXPECT_EQ(L"", ComputeFileSha256Text(dir_ + L"missing.bin"));

    // Upper-case digits match; an 8-digit prefix fails because it is not 32 bytes.
    EXPECT_TRUE(FileMatchesSha256(
        abc, L"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(FileMatchesSha256(bigPath, ComputeFileSha256Text(abc)));
    EXPECT_FALSE(FileMatchesSha256(abc, L""));
    EXPECT_FALSE(FileMatchesSha256(abc, L"ba7816bf"));
    EXPECT_FALSE(FileMatchesSha256(dir_ + L"missing.bin", ComputeFileSha256Text(abc)));
}

TEST_F(Files, TheProgramsKeyWinsOverTheSettingsFile) {
    const std::string iniKey(128, 'a');
    struct Case {
        const char* what;
        HMODULE program;
        std::string ini;  // empty: no settings file
        bool configured;
        std::string point;  // hex; empty: verifies nothing
    };
    // The test executable is expected to carry an UPDATE_KEY resource that parses to RESOURCE_KEY;
    // kernel32.dll serves as a module without it.
    HMODULE self = ::GetModuleHandleW(nullptr);
    HMODULE without = ::GetModuleHandleW(L"kernel32.dll");
    const Case cases[] = {
        {"resource and settings", self, "[common]\r\nupdatekey=" + iniKey + "\r\n", true,
         RESOURCE_KEY},
        {"resource only", self, "", true, RESOURCE_KEY},
        {"settings only", without, "[common]\r\nupdatekey= " + iniKey + " \r\n", true, iniKey},
        {"malformed setting", without, "[common]\r\nupdatekey=abc\r\n", true, ""},
        {"empty setting", without, "[common]\r\nupdatekey=\r\n", false, ""},
        {"neither", without, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring ini = dir_ + L"wardenhive.ini";
        ::DeleteFileW(ini.c_str());
        if (!c.ini.empty())
            Write(L"wardenhive.ini", c.ini);
        const UpdateKey key = FindUpdateKey(c.program, ini);
        EXPECT_EQ(c.configured, key.configured);
        // Cases without a usable key expect the empty point of a default UpdateKey; "settings
        // only" shows that blanks around the value still give the key.
        EXPECT_EQ(c.point.empty() ? UpdateKey{}.point : ParseUpdateKey(c.point).point, key.point);
    }
}

}  // namespace
