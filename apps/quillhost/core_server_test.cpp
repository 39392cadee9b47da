// The CoreServer object in-process: its ICoreServer answers, its dispatch interface, the
// connection point and how Notify turns messages into events.
#include "apps/quillhost/core_server.h"

#include <olectl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/module_folder_fixture.h"
#include "testing/process_support/process_support.h"
#include "json/json.h"
#include "util/unique_bstr.h"
#include "util/unique_handle.h"

using Microsoft::WRL::ComPtr;

namespace {

struct Event {
    std::wstring module;
    std::wstring method;
    LONG type;
    std::wstring param;  // the JSON text, or "#n" for a number argument
};

std::wstring ArgText(const VARIANT& value) {
    if (V_VT(&value) == VT_BSTR) return std::wstring(util::BstrView(V_BSTR(&value)));
    if (V_VT(&value) == VT_I4) return L"#" + std::to_wstring(V_I4(&value));
    return L"?";
}

// A page's event receiver: records OnCoreNotify calls into a shared journal, may claim
// OnOpenPage offers, and may act on an event the way a page's script would.
class RecordingSink final : public util::ComObject<RecordingSink, util::MultiThreaded, IDispatch> {
public:
    RecordingSink(std::vector<std::pair<int, Event>>& journal, int id, bool claims,
                  std::function<void(LONG type)> onNotify)
        : journal_(journal), id_(id), claims_(claims), onNotify_(std::move(onNotify)) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid == DIID_CoreServerEvents) return ComObject::QueryInterface(IID_IDispatch, object);
        return ComObject::QueryInterface(iid, object);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        if (id == 1 && params->cArgs == 4 && V_VT(&params->rgvarg[1]) == VT_I4) {
            {
                // Update events come from the update's threads.
                static std::mutex journalLock;
                std::lock_guard<std::mutex> hold(journalLock);
                journal_.push_back({id_,
                                    {ArgText(params->rgvarg[3]), ArgText(params->rgvarg[2]),
                                     V_I4(&params->rgvarg[1]), ArgText(params->rgvarg[0])}});
            }
            if (onNotify_) onNotify_(V_I4(&params->rgvarg[1]));
            return S_OK;
        }
        if (id == 2 && params->cArgs == 2) {
            journal_.push_back({id_, {L"page", ArgText(params->rgvarg[1]), 0, L""}});
            if (claims_) *V_BOOLREF(&params->rgvarg[0]) = VARIANT_TRUE;
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    std::vector<std::pair<int, Event>>& journal_;
    const int id_;
    const bool claims_;
    const std::function<void(LONG type)> onNotify_;
};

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

    DWORD Advise(int id, bool claims, std::function<void(LONG type)> onNotify = nullptr) {
        ComPtr<RecordingSink> sink;
        sink.Attach(util::ComObjectFactory<RecordingSink>::Create(journal_, id, claims,
                                                                  std::move(onNotify)));
        DWORD cookie = 0;
        EXPECT_EQ(point_->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
        return cookie;
    }
    HRESULT Notify(const wchar_t* module, const wchar_t* method, LONG type, IUnknown* result) {
        util::UniqueBstr moduleText = util::UniqueBstr::Copy(module);
        util::UniqueBstr methodText = util::UniqueBstr::Copy(method);
        return server_->Notify(moduleText.get(), methodText.get(), type, result);
    }

    bridge_test::ModuleFolder folder_;
    AppLifetime lifetime_;
    CCoreServerImp* server_ = nullptr;
    ComPtr<IConnectionPoint> point_;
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

TEST_F(CoreServerTest, EventsReachEverySinkInConnectionOrder) {
    const DWORD first = Advise(1, false);
    const DWORD second = Advise(2, false);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    ComPtr<IJsonValue> progress;
    ASSERT_EQ(CreateJsonValue(&progress), S_OK);
    progress->SetInt(25);
    EXPECT_EQ(Notify(L"core", L"update", kMsgUpdateProgress, progress.Get()), S_OK);
    EXPECT_EQ(Notify(L"vitalis", L"StartWork", 5, nullptr), S_OK);

    ASSERT_EQ(journal_.size(), 4u);
    const std::pair<int, std::wstring> expected[] = {
        {1, L"core update 8 25"}, {2, L"core update 8 25"},
        {1, L"vitalis StartWork 5 #0"}, {2, L"vitalis StartWork 5 #0"}};
    for (size_t i = 0; i < journal_.size(); ++i) {
        const Event& e = journal_[i].second;
        EXPECT_EQ(journal_[i].first, expected[i].first);
        EXPECT_EQ(e.module + L" " + e.method + L" " + std::to_wstring(e.type) + L" " + e.param,
                  expected[i].second);
    }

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
    ASSERT_EQ(journal_.size(), 1u);
    EXPECT_EQ(journal_[0].second.module, L"vitalis");
    EXPECT_EQ(journal_[0].second.method, L"StartWork");
}

TEST_F(CoreServerTest, UpdateWhileAnUpdateRunsStartsNothing) {
    // The manifest has no "internal_dat": a run finds nothing and ends with message 4. A
    // page that asks for an update in that event asks while the run is still going.
    util::UniqueHandle asked(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HRESULT again = E_FAIL;
    Advise(1, false, [&](LONG type) {
        if (type == kMsgUpdateNothingNew && ::WaitForSingleObject(asked.get(), 0) != 0) {
            again = server_->Update();
            ::SetEvent(asked.get());
        }
    });
    EXPECT_EQ(server_->Update(), S_OK);
    ASSERT_EQ(::WaitForSingleObject(asked.get(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(again, S_OK);

    // The object's release waits for the update's threads: every event is in by then.
    point_.Reset();
    server_->Release();
    server_ = nullptr;
    int runsEnded = 0;
    for (const auto& entry : journal_) {
        const LONG type = entry.second.type;
        runsEnded += type == kMsgUpdateNothingNew || type == kMsgUpdateStopped;
    }
    EXPECT_EQ(runsEnded, 1);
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
    ASSERT_EQ(journal_.size(), 2u);
    EXPECT_EQ(journal_[0].second.type, kMsgUpdateStopped);
    EXPECT_EQ(journal_[0].second.param, L"#0");
    EXPECT_EQ(journal_[1].second.type, kMsgUpdateNothingNew);
    EXPECT_EQ(journal_[1].second.param, L"#0");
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
