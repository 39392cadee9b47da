// patchwright.exe run as quillhost runs it, in a folder whose path has a blank, with the
// command-line recorder as quillhost.exe and the recording statlog.dll beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "apps/patchwright/zip_fixture.h"
#include "testing/process_support/process_support.h"
#include "testing/statlog/statlog_log.h"
#include "testing/update_signer/update_signer.h"
#include "util/strconv.h"

namespace {

using namespace quillhost_test;

// The three telemetry texts compared with what the recording statlog.dll logged: the rows expect
// an upgrade when the second argument is 1 and an install otherwise.
constexpr wchar_t kUpgrade[] = L"\u5347\u7ea7";  // 升级
constexpr wchar_t kInstall[] = L"\u5b89\u88c5";  // 安装
constexpr wchar_t kResult[] = L"\u7ed3\u679c";   // 结果

// The installation: Installation's folder with patchwright and the stand-ins. Its path is
// given a blank by a subfolder.
class UpdaterFolder {
  public:
    // The Installation is built around the command recorder; patchwright, the recorder as
    // quillhost.exe and statlog.dll are then copied into the subfolder "Program Files", so every
    // path handed to patchwright and back to quillhost contains a blank.
    UpdaterFolder() : installation_(BuiltFile(COMMAND_RECORDER_EXE)) {
        dir_ = installation_.Dir() + L"Program Files\\";
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        ::CopyFileW(BuiltFile(COMMAND_RECORDER_EXE).c_str(), Path(L"quillhost.exe").c_str(), FALSE);
        ::CopyFileW(BuiltFile(PATCHWRIGHT_EXE).c_str(), Path(L"patchwright.exe").c_str(), FALSE);
        ::CopyFileW(BuiltFile(STATLOG_DLL).c_str(), Path(L"statlog.dll").c_str(), FALSE);
    }
    // Path only appends relative to dir_, which ends with a backslash, so relative must not start
    // with one.
    std::wstring Path(const std::wstring& relative) const { return dir_ + relative; }
    // The path is quoted because of the blank in "Program Files"; the arguments follow after one
    // space, as MODE and COMPLETE.
    bool Start(ChildProcess& process, const std::wstring& arguments) const {
        return process.Start(Quoted(Path(L"patchwright.exe")) + L" " + arguments);
    }
    // The recording statlog.dll writes statlog.log in the same folder; Records reads every record
    // in it once the updater has exited.
    std::vector<StatlogRecord> Records() const {
        std::vector<StatlogRecord> records;
        ReadStatlogLog(Path(L"statlog.log"), records);
        return records;
    }

  private:
    // installation_ is built in the initializer list before the body sets dir_ from its folder;
    // being declared first, it is also destroyed last.
    Installation installation_;
    std::wstring dir_;
};

TEST(Patchwright, InstallsReportsAndRestartsQuillhostInTheModeItWasGiven) {
    // One run per row: the arguments given, whether a staging folder is filled, the mode word
    // expected after the slash in the restart line, and the telemetry action expected.
    struct Case {
        const wchar_t* arguments;
        bool staging;
        const wchar_t* restartedWith;  // after "quillhost.exe" /
        const wchar_t* action;
    };
    const Case cases[] = {
        {L"", true, L"", kInstall},
        {L"Embedding 1", true, L"Embedding", kUpgrade},
        {L"Automation 0", true, L"Automation", kInstall},
        {L"Normal 1", false, L"Normal", kUpgrade},  // no staging folder: still restarted
        {L"RegServer 1", true, L"", kUpgrade},      // never handed on
    };
    // Each row gets a fresh installation, so no staging folder, log or recorded line from an
    // earlier row can reach it.
    for (const Case& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.arguments));
        UpdaterFolder folder;
        WriteText(folder.Path(L"data.dat"), "old");
        // Without staging the folder "temp" is never created; the updater must leave data.dat as
        // "old" and still report and restart.
        if (c.staging) {
            WriteText(folder.Path(L"temp\\data.dat"), "new");
            // webpage.dat is staged as a zip archive; the expectations below require its entry to
            // end up as webpage\offline.html.
            WriteText(folder.Path(L"temp\\webpage.dat"),
                      ziptest::Archive({{"offline.html", "new page"}}));
        }
        ChildProcess process;
        ASSERT_TRUE(folder.Start(process, c.arguments));
        ASSERT_TRUE(process.Wait(30000));
        // The updater exits with 0 whatever happened, so the exit code alone proves nothing about
        // the install.
        EXPECT_EQ(0u, process.ExitCode());

        EXPECT_EQ(c.staging ? "new" : "old", ReadText(folder.Path(L"data.dat")));
        EXPECT_EQ(c.staging ? "new page" : "", ReadText(folder.Path(L"webpage\\offline.html")));
        const std::wstring recorded = folder.Path(L"command_line.txt");
        // quillhost.exe is started without waiting for it, so the recorder's file may appear after
        // patchwright has exited; poll for up to ten seconds.
        ASSERT_TRUE(WaitUntil(10000, [&] { return !ReadText(recorded).empty(); }));
        // For "Embedding 1" the expected line is the quoted quillhost.exe path, " /" and
        // "Embedding"; for "" and "RegServer 1" nothing follows the slash.
        EXPECT_EQ(util::WideToUtf8(Quoted(folder.Path(L"quillhost.exe")) + L" /" + c.restartedWith),
                  ReadText(recorded));

        const std::vector<StatlogRecord> records = folder.Records();
        // Exactly one record per run: the updater reports once, whether or not anything was
        // installed.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.action, records[0].action);
        EXPECT_EQ(kResult, records[0].detail);
        EXPECT_EQ(L"1", records[0].data);
        EXPECT_EQ(L"", records[0].version);  // no manifest is loaded
    }
}

// With the publisher's key in the settings file, the staging folder is installed only when
// the signed manifest vouches for every file in it; quillhost is restarted either way.
TEST(Patchwright, WithAKeyInstallsOnlyAStagingFolderTheSignedManifestVouchesFor) {
    // publisher's public key goes into the settings file; stranger signs the same manifest for the
    // wrong-key row.
    testsupport::UpdateSigner publisher, stranger;
    ASSERT_TRUE(publisher.valid() && stranger.valid());
    const std::string data = "data 2";
    const std::string page = ziptest::Archive({{"offline.html", "new page"}});
    // The manifest vouches by SHA-256 for sub\data.dat and webpage.dat as staged; the
    // wardenhive.xml entry has no hash because the staged manifest is covered by its signature
    // instead.
    const std::string manifest =
        "<registry><info sign=\"S\" date=\"20261213\" version=\"2\"><modulelist>"
        "<module1 name=\"internal_dat\"><filelist><file1 path=\"wardenhive.xml\" url=\"u\"/>"
        "</filelist></module1><module2 name=\"core\"><filelist>"
        "<file1 path=\"sub\\data.dat\" url=\"u\" crc=\"1\" sha256=\"" +
        testsupport::Sha256Hex(data) + "\"/><file2 path=\"webpage.dat\" url=\"u\" sha256=\"" +
        testsupport::Sha256Hex(page) + "\"/></filelist></module2></modulelist></info></registry>";

    using Stage = std::function<void(const UpdaterFolder&)>;
    struct Case {
        const char* what;
        Stage change;  // after the staging folder was filled as downloaded
        bool installed;
    };
    // Every row but the first breaks exactly one link between the key, the signature, the manifest
    // and the staged files.
    const Case cases[] = {
        {"as signed", [](const UpdaterFolder&) {}, true},
        {"a file changed after the download",
         [](const UpdaterFolder& f) { WriteText(f.Path(L"temp\\sub\\data.dat"), "data 3"); },
         false},
        {"a file the manifest does not list",
         [](const UpdaterFolder& f) { WriteText(f.Path(L"temp\\evil.dll"), "evil"); }, false},
        {"the manifest changed after signing",
         [&](const UpdaterFolder& f) {
             // One trailing space is enough for the signature to no longer match the staged
             // manifest.
             WriteText(f.Path(L"temp\\wardenhive.xml"), manifest + " ");
         },
         false},
        {"signed by another key",
         [&](const UpdaterFolder& f) {
             // A valid signature, but under a key other than the configured one.
             WriteText(f.Path(L"temp\\wardenhive.xml.sig"), stranger.Sign(manifest));
         },
         false},
        {"no signature",
         [](const UpdaterFolder& f) { ::DeleteFileW(f.Path(L"temp\\wardenhive.xml.sig").c_str()); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterFolder folder;
        // With updatekey in the settings file, the updater checks the staging folder before
        // copying anything.
        WriteText(folder.Path(L"wardenhive.ini"),
                  "[common]\r\nupdatekey=" + publisher.PublicKeyHex() + "\r\n");
        WriteText(folder.Path(L"sub\\data.dat"), "data 1");
        WriteText(folder.Path(L"temp\\wardenhive.xml"), manifest);
        WriteText(folder.Path(L"temp\\wardenhive.xml.sig"), publisher.Sign(manifest));
        WriteText(folder.Path(L"temp\\sub\\data.dat"), data);
        WriteText(folder.Path(L"temp\\webpage.dat"), page);
        // The change is applied after the staging folder is complete, as if it happened between
        // download and install.
        c.change(folder);

        ChildProcess process;
        ASSERT_TRUE(folder.Start(process, L"Normal 1"));
        ASSERT_TRUE(process.Wait(30000));
        EXPECT_EQ(0u, process.ExitCode());

        // A refused staging folder must leave every installed file as it was: old data, no
        // extracted page and no manifest; evil.dll must be absent in every row.
        EXPECT_EQ(c.installed ? data : "data 1", ReadText(folder.Path(L"sub\\data.dat")));
        EXPECT_EQ(c.installed ? "new page" : "", ReadText(folder.Path(L"webpage\\offline.html")));
        EXPECT_EQ(c.installed ? manifest : "", ReadText(folder.Path(L"wardenhive.xml")));
        EXPECT_EQ("", ReadText(folder.Path(L"evil.dll")));
        const std::wstring recorded = folder.Path(L"command_line.txt");
        // quillhost is restarted even when the staging folder was refused.
        EXPECT_TRUE(WaitUntil(10000, [&] { return !ReadText(recorded).empty(); }));
    }
}

TEST(Patchwright, TwoAtOnceLeaveEveryFileWhole) {
    UpdaterFolder folder;
    // 24 MiB plus a marker at the end, large enough for the two updaters to overlap while copying;
    // the marker shows that the file was not cut short.
    const std::string big = std::string(24 << 20, 'n') + "end";
    WriteText(folder.Path(L"temp\\big.dat"), big);
    WriteText(folder.Path(L"temp\\webpage.dat"),
              ziptest::Archive({{"offline.html", big}, {"small.html", "small"}}));
    WriteText(folder.Path(L"big.dat"), "old");

    ChildProcess first, second;
    // Started back to back on the same folder: the install lock makes the second wait for the
    // first, and both must still exit with 0.
    ASSERT_TRUE(folder.Start(first, L"Normal 1"));
    ASSERT_TRUE(folder.Start(second, L"Normal 1"));
    ASSERT_TRUE(first.Wait(60000));
    ASSERT_TRUE(second.Wait(60000));
    EXPECT_EQ(0u, first.ExitCode());
    EXPECT_EQ(0u, second.ExitCode());
    // Each file must equal the staged content in full, never a mix or a truncated copy.
    EXPECT_TRUE(big == ReadText(folder.Path(L"big.dat")));
    EXPECT_TRUE(big == ReadText(folder.Path(L"webpage\\offline.html")));
    // Both runs report, so there are two records.
    EXPECT_EQ(2u, folder.Records().size());

    WIN32_FIND_DATAW entry;
    // No file matching pw*.tmp may remain in the installation folder after both runs.
    util::UniqueFindHandle find(::FindFirstFileW(folder.Path(L"pw*.tmp").c_str(), &entry));
    EXPECT_FALSE(find.valid()) << "a temporary file was left";
}

}  // namespace
