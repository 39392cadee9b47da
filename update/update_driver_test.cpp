/*
 * Exercises MUpdateImpl against a local TestHttpServer. Each test writes an installed
 * wardenhive.xml (and sometimes files) under the server's work folder, serves newer files, starts
 * a run over "internal_dat" and waits on RecordingSink for the run to end. RecordingSink records
 * every Notify and, like the CoreServer, reloads the staged manifest after module "internal_dat"
 * and starts the second stage from message 3, so one RunUpdate covers both stages. The assertions
 * then compare the recorded messages, the progress per stage, the server's request log and what
 * the temp folder holds.
 */
#include "update/update_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wrl/client.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "json/json_interfaces.h"
#include "testing/http_server/test_http_server.h"
#include "testing/update_signer/update_signer.h"
#include "common/manifest.h"
#include "util/strconv.h"
#include "util/unique_bstr.h"

namespace {

using ::testing::ElementsAre;
using testsupport::FileExists;
using testsupport::ReadWholeFile;
using testsupport::TestHttpServer;

struct Message {
    LONG type;
    std::wstring text;  // string values
    LONG number = -1;   // integer values
    // Equality ignores number, so ElementsAre over Events() matches type and text only; progress
    // values are checked separately through ProgressByStage.
    bool operator==(const Message& other) const { return type == other.type && text == other.text; }
};

// Stands in for the CoreServer object: records every Notify and drives the second stage
// the way the CoreServer does.
class RecordingSink final : public ICoreSvrEventsFire {
  public:
    // ended_ is a manual-reset event created unsignalled: once any end message sets it, it stays
    // set, so WaitEnded also returns for a run that ended before the wait began.
    RecordingSink(CCoreContext& context, MUpdateImpl& driver)
        : context_(context),
          driver_(driver),
          ended_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(ICoreSvrEventsFire)) {
            *out = static_cast<ICoreSvrEventsFire*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: every sink here lives on the stack or in the fixture, so no Release may ever
    // delete it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // Called on the driver's threads, hence lock_ around messages_; the message is recorded before
    // the switch, so the message 3 that starts the second stage sits ahead of that stage's
    // messages.
    STDMETHODIMP Notify(BSTR module, BSTR method, LONG type, IUnknown* result) override {
        EXPECT_STREQ(module, L"core");
        EXPECT_STREQ(method, L"update");
        Message message{type, L""};
        Microsoft::WRL::ComPtr<IJsonValue> value;
        // A null result, or one without IJsonValue, leaves text empty; that is how the value-less
        // message 3 and a cancel's message 7 compare equal to Message{3, L""}.
        if (result && SUCCEEDED(result->QueryInterface(IID_PPV_ARGS(&value)))) {
            util::UniqueBstr text;
            if (type == kMsgUpdateProgress) {
                value->GetInt(&message.number);
            } else if (SUCCEEDED(value->GetString(text.put())) && text.valid()) {
                message.text = text.get();
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            messages_.push_back(message);
        }
        switch (type) {
            case kMsgModuleDownloaded:
                // Only the data module reloads the staged manifest, so the second stage works over
                // the module list that came down with it.
                if (message.text == L"internal_dat") {
                    context_.LoadStagedManifest();
                    dataUpdated_ = true;
                }
                return S_OK;
            case kMsgUpdatePassDone:
                // dataUpdated_ is cleared first so that the message 3 ending the second stage
                // falls through to SetEvent instead of starting a third stage.
                if (dataUpdated_) {
                    dataUpdated_ = false;
                    if (cancelBeforeSecondStage_) {
                        // The owner cancels while the first stage reports its end (on
                        // this thread, the cancel takes effect without waiting for it).
                        driver_.Cancel();
                    }
                    // After the Cancel above this returns E_ABORT, which
                    // ACancelDuringTheStageChangeHolds checks.
                    secondStageResult_ = driver_.ApplyStagedModules();
                    // A second stage that failed to start sends no later end message, so the wait
                    // is ended here; a started one ends the wait with its own message 3 or 7.
                    if (FAILED(secondStageResult_))
                        ::SetEvent(ended_.get());
                    return secondStageResult_;
                }
                ::SetEvent(ended_.get());
                return S_OK;
            case kMsgUpdateStopped:
                ::SetEvent(ended_.get());
                // The event is set whatever the answer, so a test answering S_OK relies on the
                // driver ending the run by itself.
                return stopOnFailure_ ? kStopUpdate : S_OK;
            default:
                return S_OK;
        }
    }
    STDMETHODIMP OpenPage(BSTR, LONG*) override { return E_NOTIMPL; }

    // A 60-second limit turns a run that never ends into a failed assertion instead of a hang.
    bool WaitEnded() { return ::WaitForSingleObject(ended_.get(), 60000) == WAIT_OBJECT_0; }
    void AnswerFailuresWithoutStop() { stopOnFailure_ = false; }
    void CancelBeforeSecondStage() { cancelBeforeSecondStage_ = true; }
    HRESULT SecondStageResult() const { return secondStageResult_; }

    // Every message but progress, in order.
    std::vector<Message> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Message> events;
        for (const auto& m : messages_) {
            if (m.type != kMsgUpdateProgress)
                events.push_back(m);
        }
        return events;
    }
    // Progress values per stage (a stage ends with each message 3), repeats dropped.
    std::vector<std::vector<LONG>> ProgressByStage() {
        std::lock_guard<std::mutex> guard(lock_);
        // Starts with one list so progress before the first message 3 lands in stage 0; each
        // message 3 opens another list. Progress 0,0,25 then 3 then nothing gives {{0,25},{}}: two
        // stages always yield three lists, the last holding what came after the final 3.
        std::vector<std::vector<LONG>> stages(1);
        for (const auto& m : messages_) {
            if (m.type == kMsgUpdatePassDone)
                stages.emplace_back();
            if (m.type != kMsgUpdateProgress)
                continue;
            // The reporter ticks at least once a second, so the same value can arrive many times;
            // only changes are kept.
            if (stages.back().empty() || stages.back().back() != m.number) {
                stages.back().push_back(m.number);
            }
        }
        return stages;
    }

  private:
    CCoreContext& context_;
    MUpdateImpl& driver_;
    util::UniqueHandle ended_;
    std::mutex lock_;
    std::vector<Message> messages_;
    bool dataUpdated_ = false;
    bool stopOnFailure_ = true;
    bool cancelBeforeSecondStage_ = false;
    HRESULT secondStageResult_ = S_OK;
};

struct FileEntry {
    std::string path;
    std::string url;
    std::string crc;
};
struct ModuleEntry {
    std::string name;
    std::vector<FileEntry> files;
};

// Numbers tags per level: module1, module2, ... and, restarting in each module, file1, file2, ...
// The crc text goes in unchanged, so an entry's crc is whatever the test passes.
std::string ManifestXml(const std::vector<ModuleEntry>& modules) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<registry><info sign=\"S\" date=\"20261212\" version=\"2\">"
        "<modulelist>";
    int m = 0;
    for (const auto& module : modules) {
        const std::string tag = "module" + std::to_string(++m);
        xml += "<" + tag + " name=\"" + module.name + "\"><filelist>";
        int f = 0;
        for (const auto& file : module.files) {
            const std::string fileTag = "file" + std::to_string(++f);
            xml += "<" + fileTag + " path=\"" + file.path + "\" url=\"" + file.url + "\" crc=\"" +
                   file.crc + "\"/>";
        }
        xml += "</filelist></" + tag + ">";
    }
    return xml + "</modulelist></info></registry>\n";
}

class UpdateDriverTest : public ::testing::Test {
  protected:
    // installDir_ lives under the server's work folder; it must exist before Install writes into
    // it and before the context uses it.
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        std::filesystem::create_directories(std::filesystem::path(installDir_));
    }
    // Cancels any run still going so that no worker thread is left calling the sink during
    // destruction.
    void TearDown() override { driver_.Cancel(); }

    void Install(const std::string& name, const std::string& content) {
        const std::filesystem::path path(installDir_ + util::AnsiToWide(name));
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // Computes the CRC text with ComputeFileCrcText over the installed file, so a manifest entry
    // carrying it matches that file exactly.
    std::string Crc(const std::string& name) {
        return util::WideToAnsi(ComputeFileCrcText(installDir_ + util::AnsiToWide(name)));
    }
    std::vector<std::string> RequestedPaths() {
        std::vector<std::string> paths;
        for (const auto& request : server_.Requests())
            paths.push_back(request.path);
        return paths;
    }
    // Starts the first stage and waits for the run to end; the worker has ended on return.
    void RunUpdate() {
        ASSERT_TRUE(context_.LoadInstalledManifest());
        ASSERT_TRUE(context_.LoadStagedManifest());
        ASSERT_EQ(driver_.Init(&context_, &sink_), S_OK);
        // Empties the temp folder so the checks on it see only what this run brought down.
        driver_.ClearTempDirectory();
        ASSERT_EQ(driver_.Start({L"internal_dat"}), S_OK);
        ASSERT_TRUE(sink_.WaitEnded());
        // Cancel after the end waits for the worker, so the assertions read a settled state and
        // the server log is final.
        driver_.Cancel();
    }

    TestHttpServer server_;
    const std::wstring installDir_ = server_.WorkDir() + L"install\\";
    CCoreContext context_{installDir_};
    RecordingSink sink_{context_, driver_};
    MUpdateImpl driver_;  // destroyed first: its threads may call the sink
};

// Stage 0 fetches only wardenhive.xml. Stage 1 fetches a1.bin (its crc "1" differs from "old a1"),
// a2.bin, b1.bin and b2.bin; "Core" is skipped, so core.bin is never requested.
TEST_F(UpdateDriverTest, TwoStagesDownloadTheChangedFilesWithProgress) {
    const std::vector<ModuleEntry> fresh = {
        {"internal_dat", {{"wardenhive.xml", server_.Url("/wardenhive.xml"), ""}}},
        // Names are looked up in lower case: a module written with capitals is skipped.
        {"Core", {{"core.bin", server_.Url("/core.bin"), ""}}},
        {"moda",
         {{"a1.bin", server_.Url("/a1.bin"), "1"}, {"sub\\a2.bin", server_.Url("/a2.bin"), "2"}}},
        {"modb", {{"b1.bin", server_.Url("/b1.bin"), "3"}, {"b2.bin", server_.Url("/b2.bin"), ""}}},
    };
    ASSERT_TRUE(server_.AddFile("wardenhive.xml", ManifestXml(fresh)));
    for (const char* name : {"a1.bin", "a2.bin", "b1.bin", "b2.bin", "core.bin"}) {
        ASSERT_TRUE(server_.AddFile(name, std::string("new ") + name));
    }
    Install(
        "wardenhive.xml",
        ManifestXml({{"internal_dat", {{"wardenhive.xml", server_.Url("/wardenhive.xml"), "0"}}}}));
    Install("a1.bin", "old a1");

    RunUpdate();

    EXPECT_THAT(sink_.Events(),
                ElementsAre(Message{2, L"internal_dat"}, Message{3, L""}, Message{2, L"moda"},
                            Message{2, L"modb"}, Message{3, L""}));
    const auto stages = sink_.ProgressByStage();
    ASSERT_EQ(stages.size(), 3u);
    EXPECT_THAT(stages[0], ::testing::Each(0));
    // Whether a 0 is reported before the first file finishes depends on when the reporter ticks,
    // so a leading 0 is dropped. The four files of moda and modb then step the progress by 100/4 =
    // 25: 25, 50, 75, 100.
    std::vector<LONG> second = stages[1];
    if (!second.empty() && second.front() == 0)
        second.erase(second.begin());
    EXPECT_THAT(second, ElementsAre(25, 50, 75, 100));
    // Nothing is reported after the second stage's message 3.
    EXPECT_TRUE(stages[2].empty());

    const std::wstring temp = context_.GetTempDir();
    EXPECT_EQ(ReadWholeFile(temp + L"wardenhive.xml"), ManifestXml(fresh));
    EXPECT_EQ(ReadWholeFile(temp + L"sub\\a2.bin"), "new a2.bin");
    EXPECT_EQ(ReadWholeFile(temp + L"b2.bin"), "new b2.bin");
    EXPECT_EQ(ReadWholeFile(installDir_ + L"a1.bin"), "old a1");  // installing is the updater's
    EXPECT_THAT(RequestedPaths(), ::testing::UnorderedElementsAre("/wardenhive.xml", "/a1.bin",
                                                                  "/a2.bin", "/b1.bin", "/b2.bin"));
}

// The installed manifest already equals the served one, yet wardenhive.xml is still fetched
// because its crc is empty; the Cancel from the sink keeps a1.bin from ever being requested.
TEST_F(UpdateDriverTest, ACancelDuringTheStageChangeHolds) {
    const std::vector<ModuleEntry> fresh = {
        {"internal_dat", {{"wardenhive.xml", server_.Url("/wardenhive.xml"), ""}}},
        {"moda", {{"a1.bin", server_.Url("/a1.bin"), ""}}},
    };
    ASSERT_TRUE(server_.AddFile("wardenhive.xml", ManifestXml(fresh)));
    ASSERT_TRUE(server_.AddFile("a1.bin", "new a1"));
    Install("wardenhive.xml", ManifestXml(fresh));
    sink_.CancelBeforeSecondStage();

    RunUpdate();

    EXPECT_EQ(sink_.SecondStageResult(), E_ABORT);
    EXPECT_THAT(sink_.Events(), ElementsAre(Message{2, L"internal_dat"}, Message{3, L""}));
    EXPECT_THAT(RequestedPaths(), ElementsAre("/wardenhive.xml"));
}

// The entry's crc equals the installed file's, so nothing is fetched and no message 2 is sent;
// without message 2 for internal_dat the sink starts no second stage.
TEST_F(UpdateDriverTest, CurrentFilesAreNotFetched) {
    Install("data.dat", "current data");
    Install(
        "wardenhive.xml",
        ManifestXml({{"internal_dat", {{"data.dat", server_.Url("/data.dat"), Crc("data.dat")}}}}));
    ASSERT_TRUE(server_.AddFile("data.dat", "newer data"));

    RunUpdate();

    EXPECT_THAT(sink_.Events(), ElementsAre(Message{3, L""}));
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(FileExists(context_.GetTempDir() + L"data.dat"));
}

// after.bin follows the bad entry in the same module, so its absence from the temp folder shows
// that the run ended at the bad file.
TEST_F(UpdateDriverTest, FailingOrUnsafeFileEndsTheRunWithItsPath) {
    struct Case {
        const char* what;
        FileEntry bad;
        bool sinkStops;
    };
    const Case cases[] = {
        {"missing on the server", {"gone\\file.bin", server_.Url("/gone.bin"), ""}, true},
        // The run ends even though the answer asks for another try.
        {"path out of the folder", {"..\\escaped.bin", server_.Url("/escaped.bin"), ""}, false},
    };
    ASSERT_TRUE(server_.AddFile("escaped.bin", "outside"));
    ASSERT_TRUE(server_.AddFile("after.bin", "after"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own context, driver and sink, so sink flags and an ended event never
        // carry over between cases.
        CCoreContext context(installDir_);
        MUpdateImpl driver;
        RecordingSink sink(context, driver);
        if (!c.sinkStops)
            sink.AnswerFailuresWithoutStop();
        Install(
            "wardenhive.xml",
            ManifestXml({{"internal_dat", {c.bad, {"after.bin", server_.Url("/after.bin"), ""}}}}));
        ASSERT_TRUE(context.LoadStagedManifest());
        ASSERT_EQ(driver.Init(&context, &sink), S_OK);
        driver.ClearTempDirectory();
        ASSERT_EQ(driver.Start({L"internal_dat"}), S_OK);
        ASSERT_TRUE(sink.WaitEnded());
        // The sink is declared after the driver and destroyed before it, so the driver's threads
        // must be finished here.
        driver.Cancel();

        EXPECT_THAT(sink.Events(), ElementsAre(Message{7, util::AnsiToWide(c.bad.path)}));
        EXPECT_FALSE(FileExists(context.GetTempDir() + L"after.bin"));
    }
    // The entry that leaves the folder is never requested and nothing is written outside
    // installDir_; only /gone.bin ever reaches the server.
    EXPECT_FALSE(FileExists(installDir_ + L"escaped.bin"));
    EXPECT_THAT(RequestedPaths(), ::testing::Each("/gone.bin"));
}

// bytes followed by four bytes chosen so that the whole has the CRC-32 target: what an
// attacker who knows the manifest's crc serves instead of the real file.
std::string WithForgedCrc(std::string bytes, uint32_t target) {
    // Builds the 256-entry table of the reflected CRC step used below to walk the register
    // backwards.
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    // Walk the register back from the target over four unknown bytes.
    uint32_t reg = ~target;
    // Each step finds the table entry whose top byte equals the register's, removes that entry's
    // effect and shifts its index in as the low byte, undoing one forward byte step.
    for (int step = 0; step < 4; ++step) {
        uint32_t index = 0;
        while ((table[index] >> 24) != (reg >> 24))
            ++index;
        reg = ((reg ^ table[index]) << 8) | index;
    }
    // zlib returns the final inverted value; inverting it again gives the register after bytes,
    // which is what the walked-back register is compared with.
    const uint32_t before = ~static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    // The XOR of the two registers is the four bytes to append, low byte first.
    const uint32_t tail = reg ^ before;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((tail >> (8 * i)) & 0xFF);
    return bytes;
}

// "%lx" writes lower-case hex without leading zeros, at most eight digits plus the terminator in
// nine chars.
std::string CrcText(const std::string& bytes) {
    char text[9];
    std::snprintf(
        text, sizeof(text), "%lx",
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return text;
}

// What a publisher with a key puts on the server: the new manifest with a sha256 for every
// file, its signature, and the files. A case tampers with it before it is served.
struct SignedRelease {
    std::map<std::string, std::string> files;  // served name -> bytes
    std::string manifest;                      // as signed
    std::string signature;
};

// Each case serves a release, possibly tampered with, and runs both stages with or without the
// publisher's public key in the settings file.
TEST_F(UpdateDriverTest, WithAKeyOnlyWhatThePublisherSignedIsKept) {
    testsupport::UpdateSigner publisher, stranger;
    ASSERT_TRUE(publisher.valid() && stranger.valid());
    const std::map<std::string, std::string> genuine = {
        {"data.dat", "data 2"}, {"a1.bin", "module a 2"}, {"b1.bin", "module b 2"}};
    // The new manifest; withoutSha names a file listed without a sha256.
    auto manifestOf = [&](const std::string& withoutSha) {
        std::string xml =
            "<registry><info sign=\"S\" date=\"20261212\" version=\"2\"><modulelist>"
            "<module1 name=\"internal_dat\"><filelist><file1 path=\"wardenhive.xml\" url=\"" +
            server_.Url("/wardenhive.xml") + "\" crc=\"\"/>";
        const char* layout[][2] = {
            {"internal_dat", "data.dat"}, {"moda", "a1.bin"}, {"modb", "b1.bin"}};
        std::string module;
        // f starts at 1 because wardenhive.xml is already file1 of internal_dat, so data.dat
        // becomes file2; each new module resets f to 0 so its first file is file1. The result:
        // internal_dat {wardenhive.xml, data.dat}, moda {a1.bin}, modb {b1.bin}, then an empty
        // core.
        int m = 1, f = 1;
        for (const auto& [mod, name] : layout) {
            // The empty check keeps the first entry inside the internal_dat filelist that is
            // already open.
            if (module != mod && !module.empty()) {
                xml += "</filelist></module" + std::to_string(m) + ">";
                xml += "<module" + std::to_string(++m) + " name=\"" + mod + "\"><filelist>";
                f = 0;
            }
            module = mod;
            const std::string& bytes = genuine.at(name);
            xml += "<file" + std::to_string(++f) + " path=\"" + name + "\" url=\"" +
                   server_.Url("/" + std::string(name)) + "\" crc=\"" + CrcText(bytes) + "\"";
            if (withoutSha != name)
                xml += " sha256=\"" + testsupport::Sha256Hex(bytes) + "\"";
            xml += "/>";
        }
        // A module without files of its own: the settings file's entry is added to it.
        return xml + "</filelist></module" + std::to_string(m) + "><module" +
               std::to_string(m + 1) + " name=\"core\"/></modulelist></info></registry>";
    };
    // The signature covers the manifest before any tamper, so a tamper that edits the manifest
    // leaves a signature over different bytes.
    auto release = [&](const std::string& withoutSha = "") {
        SignedRelease r{genuine, manifestOf(withoutSha), ""};
        r.signature = publisher.Sign(r.manifest);
        return r;
    };
    auto forged = [&](const std::string& name) {
        return WithForgedCrc("evil " + name, static_cast<uint32_t>(std::stoul(
                                                 CrcText(genuine.at(name)), nullptr, 16)));
    };

    using Tamper = std::function<void(SignedRelease&)>;
    struct Case {
        const char* what;
        bool key;  // in the settings file
        SignedRelease served;
        Tamper tamper;
        std::vector<Message> events;
    };
    const Case cases[] = {
        {"signed",
         true,
         release(),
         [](SignedRelease&) {},
         {{2, L"internal_dat"}, {3, L""}, {2, L"moda"}, {2, L"modb"}, {3, L""}}},
        {"manifest changed after signing",
         true,
         release(),
         [](SignedRelease& r) {
             // `version="2"` is eleven characters, so exactly that attribute is rewritten.
             r.manifest.replace(r.manifest.find("version=\"2\""), 11, "version=\"3\"");
         },
         {{7, L"wardenhive.xml"}}},
        {"signed by another key",
         true,
         release(),
         [&](SignedRelease& r) { r.signature = stranger.Sign(r.manifest); },
         {{7, L"wardenhive.xml"}}},
        {"no signature",
         true,
         release(),
         [](SignedRelease& r) { r.signature.clear(); },
         {{7, L"wardenhive.xml"}}},
        {"data file with a forged CRC",
         true,
         release(),
         [&](SignedRelease& r) { r.files["data.dat"] = forged("data.dat"); },
         {{7, L"data.dat"}}},
        {"module file with a forged CRC",
         true,
         release(),
         [&](SignedRelease& r) { r.files["b1.bin"] = forged("b1.bin"); },
         {{2, L"internal_dat"}, {3, L""}, {2, L"moda"}, {7, L"b1.bin"}}},
        {"module file without a sha256",
         true,
         release("a1.bin"),
         [](SignedRelease&) {},
         {{2, L"internal_dat"}, {3, L""}, {7, L"a1.bin"}}},
        // Without a key nothing is checked, as before; the settings file is fetched.
        {"no key: a file with a forged CRC is taken",
         false,
         release(),
         [&](SignedRelease& r) { r.files["b1.bin"] = forged("b1.bin"); },
         {{2, L"internal_dat"}, {3, L""}, {2, L"core"}, {2, L"moda"}, {2, L"modb"}, {3, L""}}},
    };
    // With equal CRC texts, a forged file can only be caught by its sha256, not by its crc.
    ASSERT_EQ(CrcText(genuine.at("b1.bin")), CrcText(forged("b1.bin")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // cases is const, so the tamper works on a copy.
        SignedRelease served = c.served;
        c.tamper(served);
        for (const auto& [name, bytes] : served.files)
            ASSERT_TRUE(server_.AddFile(name, bytes));
        ASSERT_TRUE(server_.AddFile("wardenhive.xml", served.manifest));
        const std::wstring sig = server_.RootDir() + L"wardenhive.xml.sig";
        ::DeleteFileW(sig.c_str());
        if (!served.signature.empty()) {
            ASSERT_TRUE(server_.AddFile("wardenhive.xml.sig", served.signature));
        }
        // The settings file names an update URL, which is never fetched with a key.
        Install("wardenhive.ini",
                "[common]\r\nupdatekey=" + (c.key ? publisher.PublicKeyHex() : std::string()) +
                    "\r\nupdateurl=" + server_.Url("/wardenhive.ini") + "\r\n");
        auto settingsRequests = [&] {
            int count = 0;
            for (const auto& request : server_.Requests())
                count += request.path == "/wardenhive.ini";
            return count;
        };
        // The server's log accumulates across cases, so only requests made during this case are
        // counted.
        const int settingsRequestsBefore = settingsRequests();
        // The served settings file has an empty key; a case checks it only by counting requests
        // for it.
        ASSERT_TRUE(server_.AddFile("wardenhive.ini", "[common]\r\nupdatekey=\r\n"));
        // Version 1 lists wardenhive.xml and data.dat in internal_dat plus an empty core module,
        // so the first stage fetches the new manifest and data.dat.
        Install("wardenhive.xml",
                "<registry><info sign=\"S\" date=\"20261201\" version=\"1\"><modulelist>"
                "<module1 name=\"internal_dat\"><filelist><file1 path=\"wardenhive.xml\" url=\"" +
                    server_.Url("/wardenhive.xml") +
                    "\" crc=\"0\"/><file2 path=\"data.dat\" url=\"" + server_.Url("/data.dat") +
                    "\" crc=\"0\"/></filelist></module1><module2 name=\"core\"/>"
                    "</modulelist></info></registry>");

        CCoreContext context(installDir_);
        MUpdateImpl driver;
        RecordingSink sink(context, driver);
        ASSERT_TRUE(context.LoadStagedManifest());
        ASSERT_EQ(driver.Init(&context, &sink), S_OK);
        driver.ClearTempDirectory();
        ASSERT_EQ(driver.Start({L"internal_dat"}), S_OK);
        ASSERT_TRUE(sink.WaitEnded());
        driver.Cancel();

        EXPECT_EQ(c.events, sink.Events());
        const std::wstring temp = context.GetTempDir();
        // A rejected manifest or data file ends the run with a single message 7; every case that
        // keeps the manifest reports more. For "data file with a forged CRC", events {7 data.dat}
        // has one element, so both temp files are expected to read empty.
        const bool manifestKept = c.events.size() > 1;
        EXPECT_EQ(manifestKept ? served.manifest : "", ReadWholeFile(temp + L"wardenhive.xml"));
        EXPECT_EQ(manifestKept ? genuine.at("data.dat") : "", ReadWholeFile(temp + L"data.dat"));
        // With a key, a file that failed its check is not left in the temp folder.
        for (const auto& [name, bytes] : served.files) {
            const std::string staged = ReadWholeFile(temp + util::AnsiToWide(name));
            // With a key, each staged file is either empty or byte-for-byte genuine.
            EXPECT_TRUE(!c.key || staged.empty() || staged == genuine.at(name)) << name;
        }
        // Without a key the settings URL is requested exactly once in the case; with a key never.
        EXPECT_EQ(c.key ? 0 : 1, settingsRequests() - settingsRequestsBefore);
    }
}

TEST_F(UpdateDriverTest, MissingInstalledFileIsNoticed) {
    // The manifest lists a nested path, b\c.bin, so the check must resolve subfolders under
    // installDir_.
    Install("wardenhive.xml", ManifestXml({{"core", {{"a.bin", "u", ""}, {"b\\c.bin", "u", ""}}}}));
    ASSERT_TRUE(context_.LoadInstalledManifest());
    ASSERT_EQ(driver_.Init(&context_, &sink_), S_OK);
    Install("a.bin", "a");
    EXPECT_TRUE(driver_.AnyInstalledFileMissing());
    Install("b\\c.bin", "c");
    EXPECT_FALSE(driver_.AnyInstalledFileMissing());
}

// The updater written from the resource records its command line in command_line.txt; the test
// checks the quoted program path, then the launch mode and completeFlag at the end.
TEST_F(UpdateDriverTest, LaunchesTheUpdaterFromTheResource) {
    HRSRC resource = ::FindResourceW(nullptr, L"IDR_UPDATE", L"BINDATA");
    ASSERT_NE(resource, nullptr);
    const std::string embedded(
        static_cast<const char*>(::LockResource(::LoadResource(nullptr, resource))),
        ::SizeofResource(nullptr, resource));
    ASSERT_EQ(driver_.Init(&context_, &sink_), S_OK);
    struct Case {
        LaunchMode mode;
        int complete;
        const char* ending;
    };
    for (const Case& c :
         {Case{LaunchMode::Normal, 1, "Normal 1"}, Case{LaunchMode::Embedding, 0, "Embedding 0"}}) {
        SCOPED_TRACE(c.ending);
        const std::wstring recorded = installDir_ + L"command_line.txt";
        ::DeleteFileW(recorded.c_str());
        driver_.SetLaunchMode(c.mode);
        ASSERT_TRUE(driver_.LaunchPatchwright(c.complete));
        // Polls up to 400 × 25 ms = 10 s for the started updater to write its command line.
        for (int i = 0; i < 400 && ReadWholeFile(recorded).empty(); ++i)
            ::Sleep(25);
        const std::string commandLine = ReadWholeFile(recorded);
        EXPECT_THAT(commandLine, ::testing::EndsWith(c.ending));
        EXPECT_THAT(commandLine, ::testing::StartsWith("\"" + util::WideToUtf8(installDir_) +
                                                       "patchwright.exe\""));
        // The written updater is compared with the resource bytes, read here the same way.
        EXPECT_EQ(ReadWholeFile(installDir_ + L"patchwright.exe"), embedded);
    }
}

TEST(DeleteFolderTreeTest, RemovesTheTreeButNotWhatLinksPointAt) {
    TestHttpServer folders;  // only for its fresh work folder
    namespace fs = std::filesystem;
    const fs::path root = fs::path(folders.WorkDir()) / L"temp";
    const fs::path outside = fs::path(folders.WorkDir()) / L"outside";
    auto makeTree = [&] {
        fs::create_directories(root / L"a" / L"b" / L"c");
        std::ofstream(root / L"top.txt") << "x";
        std::ofstream(root / L"a" / L"b" / L"c" / L"deep.txt") << "x";
        ::SetFileAttributesW((root / L"a" / L"b" / L"c" / L"deep.txt").c_str(),
                             FILE_ATTRIBUTE_READONLY);
    };
    makeTree();
    // A trailing backslash is accepted, and the read-only deep.txt does not stop the tree's
    // removal.
    DeleteFolderTree(root.wstring() + L"\\");
    EXPECT_FALSE(FileExists(root.wstring()));

    // A link inside the tree is never entered. (Wine cannot remove a Linux link, so
    // here the link and the folders above it stay.)
    makeTree();
    fs::create_directories(outside);
    std::ofstream(outside / L"keep.txt") << "keep";
    ASSERT_TRUE(
        testsupport::CreateLinuxSymlink(outside.wstring(), (root / L"a" / L"link").wstring()));
    // Called without a trailing backslash; keep.txt outside must survive while the tree's own
    // files go.
    DeleteFolderTree(root.wstring());
    EXPECT_TRUE(FileExists((outside / L"keep.txt").wstring()));
    EXPECT_FALSE(FileExists((root / L"top.txt").wstring()));
    EXPECT_FALSE(FileExists((root / L"a" / L"b").wstring()));
}

}  // namespace
