// The CoreServer object in-process: its ICoreServer answers, its dispatch interface, the
// connection point and how Notify turns messages into events.
#include "apps/quillhost/core_server.h"

#include <olectl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bridge/module_folder_fixture.h"
#include "testing/event_sink/core_events_sink.h"
#include "testing/http_server/test_http_server.h"
#include "testing/process_support/process_support.h"
#include "update/update_driver.h"
#include "json/json.h"
#include "util/unique_bstr.h"
#include "util/unique_handle.h"

using Microsoft::WRL::ComPtr;

namespace {

using Event = core_events::Notification;

class CoreServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CCoreServerImp::Create(&lifetime_, folder_.Dir(), &server_), S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(server_->QueryInterface(IID_PPV_ARGS(&container)), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(DIID_CoreServerEvents, &point_), S_OK);
    }
    void TearDown() override {
        point_.Reset();
        if (server_) server_->Release();
        ::CoUninitialize();
    }

    // A page's event receiver: records events into the shared journal and may claim pages.
    // `hold`, when given, keeps the receiver inside each event until it is set.
    DWORD Advise(int id, bool claims, HANDLE hold = nullptr) {
        core_events::Handlers handlers;
        handlers.onNotify = [this, id, hold](const Event& event) {
            if (hold) ::WaitForSingleObject(hold, 30000);
            Record(id, event);
        };
        handlers.onOpenPage = [this, id, claims](const std::wstring& url) {
            Record(id, {L"page", url, 0, L""});
            return claims;
        };
        handlers.onBreach = [](DISPID dispid, const wchar_t* what) {
            ADD_FAILURE() << "event " << dispid << " breaks its contract: " << what;
        };
        ComPtr<core_events::Sink> sink;
        sink = util::Adopt(core_events::CreateSink(std::move(handlers)));
        DWORD cookie = 0;
        EXPECT_EQ(point_->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
        return cookie;
    }
    HRESULT Notify(const wchar_t* module, const wchar_t* method, LONG type, IUnknown* result) {
        util::UniqueBstr moduleText = util::UniqueBstr::Copy(module);
        util::UniqueBstr methodText = util::UniqueBstr::Copy(method);
        return server_->Notify(moduleText.get(), methodText.get(), type, result);
    }

    void Record(int id, const Event& event) {
        std::lock_guard<std::mutex> hold(journalLock_);
        journal_.push_back({id, event});
    }
    // What sink `id` received once it has `count` entries (events arrive on threads of their
    // own); what it has after 20 s otherwise.
    std::vector<std::wstring> Received(int id, size_t count) {
        std::vector<std::wstring> texts;
        quillhost_test::WaitUntil(20000, [&] {
            texts.clear();
            std::lock_guard<std::mutex> hold(journalLock_);
            for (const auto& [sink, e] : journal_) {
                if (sink != id) continue;
                texts.push_back(e.module + L" " + e.method + L" " + std::to_wstring(e.type) +
                                L" " + (e.paramIsNumber ? L"#" : L"") + e.param);
            }
            return texts.size() >= count;
        });
        return texts;
    }

    bridge_test::ModuleFolder folder_;
    AppLifetime lifetime_;
    CCoreServerImp* server_ = nullptr;
    ComPtr<IConnectionPoint> point_;
    std::mutex journalLock_;
    std::vector<std::pair<int, Event>> journal_;
};

TEST_F(CoreServerTest, AnswersFromTheInstalledManifest) {
    const struct {
        const wchar_t* domain;
        bool legal;
    } domains[] = {{L"pages.test", true},   {L"PAGES.Test", true}, {L"test", false},
                   {L"sub.pages.test", false}, {L"", false}};
    for (const auto& d : domains) {
        util::UniqueBstr text = util::UniqueBstr::Copy(d.domain);
        VARIANT_BOOL legal = VARIANT_TRUE;
        EXPECT_EQ(server_->CheckDomain(text.get(), &legal), S_OK);
        EXPECT_EQ(legal == VARIANT_TRUE, d.legal) << d.domain;
    }
    int version = 0;
    EXPECT_EQ(server_->get_MainVersion(&version), S_OK);
    EXPECT_EQ(version, 7);
    int port = 0;
    EXPECT_EQ(server_->get_Port(&port), S_OK);
    // The published port is the one the loopback server answers on.
    EXPECT_EQ(quillhost_test::ReplyBody(
                  quillhost_test::HttpGet(port, "/CallLocal?method=core.GetFullVersion")),
              "\"2026.12.01.7\"");
}

TEST_F(CoreServerTest, DispatchGoesThroughTheTypeLibrary) {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(server_->QueryInterface(IID_PPV_ARGS(&dispatch)), S_OK);
    OLECHAR name[] = L"Port";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 4);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    ::VariantInit(&result);
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                               &result, nullptr, nullptr),
              S_OK);
    int port = 0;
    server_->get_Port(&port);
    EXPECT_EQ(V_VT(&result), VT_I4);
    EXPECT_EQ(V_I4(&result), port);
}

SAFEARRAY* Names(std::initializer_list<const wchar_t*> names) {
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    LONG index = 0;
    for (const wchar_t* name : names) {
        util::UniqueBstr text = util::UniqueBstr::Copy(name);
        ::SafeArrayPutElement(array, &index, text.get());
        ++index;
    }
    return array;
}

HRESULT InitWith(CCoreServerImp* server, std::initializer_list<const wchar_t*> names) {
    VARIANT list;
    ::VariantInit(&list);
    V_VT(&list) = VT_ARRAY | VT_BSTR;
    V_ARRAY(&list) = Names(names);
    const HRESULT hr = server->Init(list);
    ::VariantClear(&list);
    return hr;
}

TEST_F(CoreServerTest, InitChecksModuleFilesAndAFailureSticks) {
    EXPECT_EQ(InitWith(server_, {}), S_OK);
    EXPECT_EQ(InitWith(server_, {L"vitalis", L"nosuchmodule"}), S_OK);
    EXPECT_TRUE(server_->IsInitialised());
    EXPECT_EQ(InitWith(server_, {L"broken"}), S_FALSE);  // one of its files is missing
    EXPECT_FALSE(server_->IsInitialised());
    EXPECT_EQ(InitWith(server_, {L"vitalis"}), S_FALSE);  // never set again

    VARIANT notAnArray;
    ::VariantInit(&notAnArray);
    V_VT(&notAnArray) = VT_I4;
    EXPECT_EQ(server_->Init(notAnArray), E_INVALIDARG);
}

TEST_F(CoreServerTest, EventsReachEverySinkInTheOrderFired) {
    const DWORD first = Advise(1, false);
    const DWORD second = Advise(2, false);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    ComPtr<IJsonValue> progress;
    ASSERT_EQ(CreateJsonValue(&progress), S_OK);
    progress->SetInt(25);
    EXPECT_EQ(Notify(L"core", L"update", kMsgUpdateProgress, progress.Get()), S_OK);
    EXPECT_EQ(Notify(L"vitalis", L"StartWork", 5, nullptr), S_OK);

    const std::vector<std::wstring> expected = {L"core update 8 25", L"vitalis StartWork 5 #0"};
    EXPECT_EQ(Received(1, 2), expected);
    EXPECT_EQ(Received(2, 2), expected);

    // A freed slot is taken by the next connection; unknown cookies are refused.
    EXPECT_EQ(point_->Unadvise(first), S_OK);
    EXPECT_EQ(point_->Unadvise(first), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point_->Unadvise(99), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(Advise(3, false), 1u);
}

TEST_F(CoreServerTest, EventsFromInProcessCallersCarryTheirWholeTexts) {
    Advise(1, false);
    // Plain wide strings, not BSTRs: what stands before them is no length.
    struct PlainText {
        uint32_t padding;
        uint32_t notALength;
        wchar_t text[16];
    };
    PlainText module{0, 4, L"vitalis"};
    PlainText method{0, 2, L"StartWork"};
    EXPECT_EQ(server_->Notify(module.text, method.text, 5, nullptr), S_OK);
    EXPECT_EQ(Received(1, 1), std::vector<std::wstring>{L"vitalis StartWork 5 #0"});
}

TEST_F(CoreServerTest, UpdateWhileAnUpdateRunsStartsNothing) {
    // The installation's data module comes from a server that holds every answer back until
    // the test lets it go, so the run is still running when the page asks again.
    testsupport::TestHttpServer updates;
    ASSERT_TRUE(updates.Start());
    ASSERT_TRUE(updates.AddFile("data.dat", std::string(200000, 'd')));
    ASSERT_TRUE(updates.SetRules(R"({"/data.dat": {"pause_after": 1000, "pause_until": "go"}})"));
    point_.Reset();
    server_->Release();
    server_ = nullptr;
    std::ofstream(std::filesystem::path(folder_.Dir() + L"wardenhive.xml"), std::ios::binary)
        << "<registry><info sign=\"s\" date=\"2026.12.01\" version=\"7\"><modulelist>"
           "<module1 name=\"internal_dat\"><filelist><file1 path=\"data.dat\" url=\""
        << updates.Url("/data.dat")
        << "\" crc=\"\"/></filelist></module1></modulelist></info></registry>";
    ASSERT_EQ(CCoreServerImp::Create(&lifetime_, folder_.Dir(), &server_), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server_->QueryInterface(IID_PPV_ARGS(&container)), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID_CoreServerEvents, &point_), S_OK);
    Advise(1, false);

    const auto runsStarted = [&] {  // each run asks for the file's start once
        int count = 0;
        for (const testsupport::RecordedRequest& request : updates.Requests())
            count += request.path == "/data.dat" && request.range.rfind("bytes=0-", 0) == 0;
        return count;
    };
    const auto runsEnded = [&] {
        int count = 0;
        for (const std::wstring& event : Received(1, 0)) {
            count += event.rfind(L"core update 4 ", 0) == 0 || event.rfind(L"core update 7 ", 0) == 0;
        }
        return count;
    };
    EXPECT_EQ(server_->Update(), S_OK);
    ASSERT_TRUE(quillhost_test::WaitUntil(20000, [&] { return runsStarted() == 1; }));
    EXPECT_EQ(server_->Update(), S_OK);  // the run holds inside its download
    ASSERT_TRUE(updates.AddFile("go", ""));

    // The run ends with "nothing new" (the data module is all there is), and it was the only one.
    ASSERT_TRUE(quillhost_test::WaitUntil(30000, [&] { return runsEnded() >= 1; }));
    EXPECT_EQ(runsStarted(), 1);
    EXPECT_EQ(runsEnded(), 1);
    EXPECT_EQ(Received(1, 0).back().rfind(L"core update 4 ", 0), 0u);
}

TEST_F(CoreServerTest, AnUpdateThatCannotStartLeavesNothingRunning) {
    Advise(1, false);
    int driversMade = 0;
    server_->SetUpdateDriverMaker([&driversMade]() -> std::unique_ptr<MUpdateImpl> {
        if (driversMade++ == 0) throw std::bad_alloc();
        return std::make_unique<MUpdateImpl>();
    });
    EXPECT_EQ(server_->Update(), E_OUTOFMEMORY);
    // Nothing is marked as running: the next Update starts a run, which ends with a message.
    EXPECT_EQ(server_->Update(), S_OK);
    EXPECT_EQ(driversMade, 2);
    const std::vector<std::wstring> received = Received(1, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].rfind(L"core update 4 ", 0) == 0 ||
                received[0].rfind(L"core update 7 ", 0) == 0)
        << received[0];
}

TEST_F(CoreServerTest, AnObjectThatIsNoEventReceiverCannotConnect) {
    ComPtr<IJsonValue> other;  // any object that does not answer the events interface
    ASSERT_EQ(CreateJsonValue(&other), S_OK);
    DWORD cookie = 7;
    EXPECT_EQ(point_->Advise(other.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
}

TEST_F(CoreServerTest, UpdateStopAndPassEndMessages) {
    Advise(1, false);
    ComPtr<IJsonValue> path;
    ASSERT_EQ(CreateJsonValue(&path), S_OK);
    path->SetString(util::UniqueBstr::Copy(L"core.dll").get());
    // A stopped update reaches the pages without its path and tells the driver to stop.
    EXPECT_EQ(Notify(L"core", L"update", kMsgUpdateStopped, path.Get()), kStopUpdate);
    // A pass that downloaded nothing ends as "nothing to install".
    EXPECT_EQ(Notify(L"core", L"update", kMsgUpdatePassDone, nullptr), S_OK);
    EXPECT_EQ(Received(1, 2), (std::vector<std::wstring>{L"core update 7 #0", L"core update 4 #0"}));
}

TEST_F(CoreServerTest, ASinkThatDoesNotReturnHoldsBackOnlyItsOwnEvents) {
    util::UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Advise(1, false, release.get());
    Advise(2, false);
    // Firing returns while the first sink is still inside the first event.
    for (LONG type : {5, 6, 9}) {
        EXPECT_EQ(Notify(L"vitalis", L"Scan", type, nullptr), S_OK);
    }
    const std::vector<std::wstring> expected = {L"vitalis Scan 5 #0", L"vitalis Scan 6 #0",
                                                L"vitalis Scan 9 #0"};
    EXPECT_EQ(Received(2, 3), expected);
    EXPECT_TRUE(Received(1, 0).empty());
    ::SetEvent(release.get());
    EXPECT_EQ(Received(1, 3), expected);
}

TEST_F(CoreServerTest, OpenPageStopsAtTheFirstSinkThatClaimsIt) {
    LONG handled = 0;
    util::UniqueBstr url = util::UniqueBstr::Copy(L"http://pages.test/vigil.html");
    EXPECT_EQ(server_->OpenPage(url.get(), &handled), S_OK);
    EXPECT_EQ(handled, 0);  // nobody connected

    Advise(1, false);
    Advise(2, true);
    Advise(3, true);
    EXPECT_EQ(server_->OpenPage(url.get(), &handled), S_OK);
    EXPECT_EQ(handled, 1);
    ASSERT_EQ(journal_.size(), 2u);  // the third sink is not asked
    EXPECT_EQ(journal_[0].first, 1);
    EXPECT_EQ(journal_[1].first, 2);
    EXPECT_EQ(journal_[1].second.method, L"http://pages.test/vigil.html");
}

// "StartWork" of the sample module goes on in the background until "FinishWork", which
// nobody calls here: the release must still end (a release that waited for ever would hang
// the test until ctest gives up on it).
TEST_F(CoreServerTest, ReleaseEndsWhileAModuleCallNeverCompletes) {
    ASSERT_EQ(InitWith(server_, {L"vitalis"}), S_OK);
    ComPtr<IJsonBase> result;
    ASSERT_TRUE(SUCCEEDED(server_->CallLocal(L"vitalis", L"StartWork", L"", &result)));
    ASSERT_TRUE(server_->IsServerBusy());
    point_.Reset();
    server_->Release();
    server_ = nullptr;
    EXPECT_EQ(lifetime_.serverLocks, 0);
}

TEST(CoreServerWithoutManifest, LeavesThePortUnpublished) {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        bridge_test::ModuleFolder folder;
        ::DeleteFileW((folder.Dir() + L"wardenhive.xml").c_str());
        AppLifetime lifetime;
        CCoreServerImp* server = nullptr;
        ASSERT_EQ(CCoreServerImp::Create(&lifetime, folder.Dir(), &server), S_OK);
        int port = 0;
        EXPECT_EQ(server->get_Port(&port), S_OK);
        EXPECT_EQ(port, -1);
        EXPECT_FALSE(server->IsInitialised());
        IJsonBase* result = nullptr;
        EXPECT_EQ(server->CallLocal(L"core", L"GetFullVersion", L"", &result), E_FAIL);
        EXPECT_EQ(result, nullptr);
        server->Release();
    }
    ::CoUninitialize();
}

}  // namespace
