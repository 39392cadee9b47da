/*
 * Drives the dispatcher from CreateCoreLocal end to end against a module folder fixture, whose
 * installed manifest and sample module libraries it loads on SetUp. A RecordingOwner stands in for
 * the CoreServer object and a RecordingSink for an event sink, and both keep what they receive in
 * an EventRecorder. Each test calls ICoreLocal::Call or fires ICoreLocalEventsFire::Fire directly,
 * then compares the recorded events, the call outcome, the pending state or the telemetry log.
 * Events arrive from module threads, so every check of them goes through EventRecorder::WaitFor
 * rather than reading the list at once.
 */
#include "bridge/core_local.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "bridge/module_folder_fixture.h"
#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "json/json.h"
#include "testing/statlog/statlog_log.h"
#include "util/com_object.h"
#include "util/unique_bstr.h"

namespace {

using Microsoft::WRL::ComPtr;

// One event as the owner or the sink saw it, kept as plain strings so that whole event lists
// compare with ==.
struct Event {
    std::wstring module;
    std::wstring method;
    LONG type;
    std::wstring param;  // JSON text; empty without an object

    bool operator==(const Event& other) const {
        return module == other.module && method == other.method && type == other.type &&
               param == other.param;
    }
};

// gtest finds this overload by argument-dependent lookup and uses it to print events in failure
// messages.
void PrintTo(const Event& event, std::ostream* out) {
    *out << "(" << testing::PrintToString(event.module) << ", "
         << testing::PrintToString(event.method) << ", " << event.type << ", "
         << testing::PrintToString(event.param) << ")";
}

// Gives an empty string both for a null object and for one that does not answer IJsonBase, so "no
// object" and "empty text" look the same in Event::param.
std::wstring TextOf(IUnknown* object) {
    ComPtr<IJsonBase> json;
    std::wstring text;
    if (object && SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(&json)))) {
        JsonToText(json.Get(), text);
    }
    return text;
}

// Thread-safe event list. Record may run on a module thread while the test thread waits in
// WaitFor.
class EventRecorder {
  public:
    void Record(BSTR module, BSTR method, LONG type, IUnknown* param) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Null BSTRs are stored as empty strings so that the Event constructor never reads a null
        // pointer.
        events_.push_back({module ? module : L"", method ? method : L"", type, TextOf(param)});
        changed_.notify_all();
    }
    // The events once there are at least count of them (or after ten seconds).
    std::vector<Event> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // When the wait times out, the shorter list is returned and the equality check that
        // follows fails, so the test does not hang. WaitFor(0) returns at once with whatever has
        // arrived so far.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The CoreServer object's event interface, recording what the dispatcher raises.
class RecordingOwner final
    : public util::ComObject<RecordingOwner, util::MultiThreaded, ICoreSvrEventsFire> {
  public:
    // Records every notification and always succeeds, so the dispatcher's Fire never takes its
    // early return on a failed Notify.
    STDMETHODIMP Notify(BSTR module, BSTR method, LONG type, IUnknown* result) override {
        events.Record(module, method, type, result);
        return S_OK;
    }
    STDMETHODIMP OpenPage(BSTR, LONG*) override { return E_NOTIMPL; }

    EventRecorder events;
};

// An event sink that records and answers a fixed value.
class RecordingSink final
    : public util::ComObject<RecordingSink, util::MultiThreaded, ICoreLocalEventsFire> {
  public:
    // PassToSink lets an event through to the owner only when the sink answers exactly 1. S_FALSE
    // (1) passes the event on, and S_OK (0) keeps it from the owner.
    explicit RecordingSink(HRESULT answer) : answer_(answer) {}
    STDMETHODIMP Fire(BSTR module, BSTR method, LONG type, IJsonBase* param) override {
        events.Record(module, method, type, param);
        return answer_;
    }

    EventRecorder events;

  private:
    const HRESULT answer_;
};

struct CallOutcome {
    HRESULT hr;
    bool hasResult;
    std::wstring text;
};

// The event that NotifyAllCallsDone sends once nothing is pending. It carries no object, so its
// text is empty. The test expects 20 as its type.
const Event kAllCallsDone{L"core", L"AsynMethodComplete", 20, L""};

class DispatcherTest : public testing::Test {
  protected:
    // The manifest must be loaded before any call, because LoadModule and CheckModuleFiles look
    // modules up in it.
    void SetUp() override {
        ASSERT_TRUE(context_.LoadInstalledManifest());
        owner_ = util::Adopt(util::ComObjectFactory<RecordingOwner>::Create());
        ASSERT_HRESULT_SUCCEEDED(CreateCoreLocal(&context_, owner_.Get(), &core_));
    }

    // A null argument is passed as a null BSTR. This exercises ViewOf's empty view and
    // RunCoreMethod's null-method check.
    CallOutcome Call(const wchar_t* module, const wchar_t* method, const wchar_t* param) {
        util::UniqueBstr moduleText, methodText, paramText;
        if (module)
            moduleText = util::UniqueBstr::Copy(module);
        if (method)
            methodText = util::UniqueBstr::Copy(method);
        if (param)
            paramText = util::UniqueBstr::Copy(param);
        ComPtr<IJsonBase> result;
        const HRESULT hr =
            core_->Call(moduleText.get(), methodText.get(), paramText.get(), result.GetAddressOf());
        return {hr, result != nullptr, TextOf(result.Get())};
    }

    // Reads the whole statlog log each time. Tests compare its size before and after a call rather
    // than relying on an empty log.
    std::vector<StatlogRecord> Telemetry() {
        std::vector<StatlogRecord> records;
        EXPECT_TRUE(ReadStatlogLog(folder_.Dir() + kStatlogLogName, records));
        return records;
    }

    // Declared before context_, so the folder exists when context_ is built from folder_.Dir().
    // Reordering these members would hand the context a folder that is not yet set up.
    bridge_test::ModuleFolder folder_;
    CCoreContext context_{folder_.Dir()};
    ComPtr<RecordingOwner> owner_;
    ComPtr<ICoreLocal> core_;
};

// Usage is reported before the call is dispatched, so the outcome of the call itself does not
// matter here.
TEST_F(DispatcherTest, ReportsUsageOfListedOperationsOnly) {
    const struct {
        const wchar_t* module;
        const wchar_t* method;
        const wchar_t* param;
        const wchar_t* title;  // null: nothing reported
    } cases[] = {
        {L"vitalis", L"StartCalculateScore", L"fun=CalculateProc", nullptr},
        {L"vitalis", L"StartCalculateScore", L"FUN=calculateproc", nullptr},
        {L"vitalis", L"StartCalculateScore", L"fun=CalculateProc&x=1", L"系统安全检查"},
        {L"Vitalis", L"startcalculatescore", nullptr, L"系统安全检查"},
        {L"surfmate", L"DisableSurfmate", L"", L"禁用IE防挂马"},
        {L"core", L"SetAutoStartup", L"autostartup=", L"设置开机自启动"},
        {L"vitalis", L"GetInfo", L"", nullptr},
        {L"surfmate", L"IsInIsInstallSurfmate", L"", nullptr},
    };
    // Suppression needs the whole parameter to equal kUnreportedParam in ASCII case:
    // "FUN=calculateproc" is skipped, but "fun=CalculateProc&x=1" is reported. Module and method
    // names match in any ASCII case, and the core module is reported too.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.module << "." << c.method);
        const size_t before = Telemetry().size();
        Call(c.module, c.method, c.param);
        const std::vector<StatlogRecord> after = Telemetry();
        if (!c.title) {
            EXPECT_EQ(after.size(), before);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1);
        const StatlogRecord& record = after.back();
        EXPECT_EQ(record.action, c.title);
        EXPECT_EQ(record.detail, L"");
        EXPECT_EQ(record.data, L"");
        // ReportUsage passes null detail and data and six zeros, so only the title differs between
        // records.
        EXPECT_EQ(record.values, (std::array<int, 6>{}));
    }
}

TEST_F(DispatcherTest, SynchronousCallReturnsTheModuleResultAndLoadsTheModuleOnce) {
    const std::wstring expected =
        L"{\"method\":\"GetInfo\",\"module\":\"vitalis\",\"proxies\":1,"
        L"\"stamp\":{\"writer\":\"sample\"}}";
    for (int round = 0; round < 2; ++round) {
        // The second round still expects "proxies":1, which the test takes as sign that the module
        // was not loaded again.
        const CallOutcome outcome = Call(L"vitalis", L"GetInfo", L"method=vitalis.GetInfo");
        EXPECT_EQ(outcome.hr, S_OK);
        EXPECT_EQ(outcome.text, expected);
    }
    EXPECT_FALSE(core_->HasPendingAsync());
    // The library is the module's first file marked as one, not its first file.
    EXPECT_EQ(Call(L"surfmate", L"GetInfo", L"").text,
              L"{\"method\":\"GetInfo\",\"module\":\"surfmate\",\"proxies\":1,"
              L"\"stamp\":{\"writer\":\"sample\"}}");
    // Synchronous calls raise no event at all, not even the completion event.
    EXPECT_TRUE(owner_->events.WaitFor(0).empty());
}

// Four first calls race into FindOrLoadModule. modulesLock_ is held across the load, so only one
// Getproxy may run, and a later call still reports one proxy.
TEST_F(DispatcherTest, ConcurrentFirstCallsLoadTheModuleOnce) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([this] { Call(L"vitalis", L"GetInfo", L""); });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_NE(Call(L"vitalis", L"GetInfo", L"").text.find(L"\"proxies\":1,"), std::wstring::npos);
}

// StartWork is answered as asynchronous, so CallModule moves it from inProgress_ to pending_. It
// leaves pending_ only when the module fires its end event.
TEST_F(DispatcherTest, AsynchronousCallStaysPendingUntilTheModuleEndsIt) {
    EXPECT_EQ(Call(L"vitalis", L"StartWork", L"").hr, S_OK);
    EXPECT_TRUE(core_->HasPendingAsync());
    EXPECT_EQ(Call(L"core", L"GetAsynWorkFun", L"").text, L"[{\"vitalis\":\"StartWork\"}]");

    // Progress while the call is pending is passed on, without the completion event.
    const Event notice{L"vitalis", L"Notice", 5, L"\"news\""};
    Call(L"vitalis", L"Notice", L"");
    // The completion event is held back while StartWork is still pending, so the owner sees only
    // the notice.
    EXPECT_EQ(owner_->events.WaitFor(1), std::vector<Event>{notice});
    EXPECT_TRUE(core_->HasPendingAsync());

    EXPECT_EQ(Call(L"vitalis", L"FinishWork", L"").text, L"1");
    const Event done{L"vitalis", L"StartWork", 10, L"{\"done\":1}"};
    // Ending StartWork empties pending_, so in the same Fire the end event is followed by
    // kAllCallsDone.
    EXPECT_EQ(owner_->events.WaitFor(3), (std::vector<Event>{notice, done, kAllCallsDone}));
    EXPECT_FALSE(core_->HasPendingAsync());
    EXPECT_EQ(Call(L"core", L"GetAsynWorkFun", L"").text, L"[]");
}

// QuickWork is ended by the module before Invoke returns. EndPendingCall then finds the call only
// in inProgress_ and counts an early end, and CallModule does not add it to pending_.
TEST_F(DispatcherTest, CallThatEndsBeforeInvokeReturnsIsNotLeftPending) {
    EXPECT_EQ(Call(L"vitalis", L"QuickWork", L"").hr, S_OK);
    EXPECT_FALSE(core_->HasPendingAsync());
    EXPECT_EQ(Call(L"core", L"GetAsynWorkFun", L"").text, L"[]");
    EXPECT_EQ(owner_->events.WaitFor(2),
              (std::vector<Event>{{L"vitalis", L"QuickWork", 10, L"{\"done\":1}"}, kAllCallsDone}));
}

// Every Fire that leaves nothing pending is followed by the completion event, even when no
// asynchronous call was ever made.
TEST_F(DispatcherTest, EventWithNothingPendingIsFollowedByTheCompletionEvent) {
    Call(L"vitalis", L"Notice", L"");
    EXPECT_EQ(owner_->events.WaitFor(2),
              (std::vector<Event>{{L"vitalis", L"Notice", 5, L"\"news\""}, kAllCallsDone}));
}

TEST_F(DispatcherTest, EventSinkDecidesWhetherThePagesSeeModuleEvents) {
    const Event notice{L"vitalis", L"Notice", 5, L"\"news\""};
    const struct {
        HRESULT answer;
        std::vector<Event> toOwner;
    } cases[] = {
        {S_OK, {kAllCallsDone}},
        {S_FALSE, {notice, kAllCallsDone}},
    };
    // Each case builds its own owner and dispatcher, so events from the fixture's dispatcher and
    // from the other case never mix into the list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ComPtr<RecordingOwner> owner;
        owner = util::Adopt(util::ComObjectFactory<RecordingOwner>::Create());
        ComPtr<ICoreLocal> core;
        ASSERT_HRESULT_SUCCEEDED(CreateCoreLocal(&context_, owner.Get(), &core));
        ComPtr<RecordingSink> sink;
        sink = util::Adopt(util::ComObjectFactory<RecordingSink>::Create(c.answer));
        core->SetEventSink(sink.Get());

        ComPtr<ICoreLocalEventsFire> fire;
        ASSERT_HRESULT_SUCCEEDED(core.As(&fire));
        util::UniqueBstr module = util::UniqueBstr::Copy(L"vitalis");
        util::UniqueBstr method = util::UniqueBstr::Copy(L"Notice");
        ComPtr<IJsonValue> news;
        ASSERT_HRESULT_SUCCEEDED(CreateJsonString(L"news", &news));
        // Fire always answers S_OK, whatever the sink decides.
        EXPECT_EQ(fire->Fire(module.get(), method.get(), 5, news.Get()), S_OK);

        EXPECT_EQ(sink->events.WaitFor(1), std::vector<Event>{notice});
        // The completion event is sent even when the sink withholds the event itself.
        EXPECT_EQ(owner->events.WaitFor(c.toOwner.size()), c.toOwner);

        // Without a sink every event goes to the pages.
        core->ClearEventSink();
        fire->Fire(module.get(), method.get(), 5, news.Get());
        std::vector<Event> expected = c.toOwner;
        expected.insert(expected.end(), {notice, kAllCallsDone});
        EXPECT_EQ(owner->events.WaitFor(expected.size()), expected);
        // After ClearEventSink the sink gets nothing more, so it still holds only the first event.
        EXPECT_EQ(sink->events.WaitFor(1).size(), 1u);
    }
}

// A failed call leaves *result null, because Call clears it first, and never leaves anything
// pending.
TEST_F(DispatcherTest, FailedLoadsAndCallsGiveNoResultAndNothingPending) {
    const struct {
        const wchar_t* module;
        const wchar_t* method;
        HRESULT hr;
    } cases[] = {
        {L"nosuch", L"GetInfo", E_FAIL},    // not in the manifest
        {L"Vitalis", L"GetInfo", E_FAIL},   // module names are case-sensitive
        {L"absent", L"GetInfo", E_FAIL},    // library missing
        {L"noproxy", L"GetInfo", E_FAIL},   // no file marked as the library
        {L"noexport", L"GetInfo", E_FAIL},  // no Getproxy
        {L"escape", L"GetInfo", E_FAIL},    // library path leaves the folder
        {nullptr, L"GetInfo", E_FAIL},
        {L"vitalis", L"RefuseWork", E_ABORT},  // marked asynchronous but failed
        {L"vitalis", L"NoSuchMethod", E_NOTIMPL},
    };
    // A null module becomes an empty name, which the manifest does not hold. RefuseWork shows that
    // a failed Invoke is never made pending, even when it is marked asynchronous.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.module ? c.module : L"(null)") << "." << c.method);
        const CallOutcome outcome = Call(c.module, c.method, L"");
        EXPECT_EQ(outcome.hr, c.hr);
        EXPECT_FALSE(outcome.hasResult);
        EXPECT_FALSE(core_->HasPendingAsync());
    }
    // The library with a path that leaves the folder must never have been loaded, not just have
    // failed to answer.
    EXPECT_EQ(::GetModuleHandleW((folder_.Dir() + L"escape.dll").c_str()), nullptr);
}

TEST_F(DispatcherTest, CoreCallsSucceedAndShowFailureOnlyAsMissingResult) {
    const struct {
        const wchar_t* method;
        const wchar_t* param;
        bool hasResult;
        const wchar_t* text;
    } cases[] = {
        {L"getfullversion", L"", true, L"\"2026.12.01.7\""},
        {L"NoSuchMethod", L"", false, L""},
        {nullptr, L"", false, L""},
        {L"CheckModulesExist", L"method=core.CheckModulesExist&api_sign=x", false, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.method ? c.method : L"(null)"));
        // "CORE" in capitals still goes to RunCoreMethod, and Call answers S_OK even when the core
        // method fails.
        const CallOutcome outcome = Call(L"CORE", c.method, c.param);
        EXPECT_EQ(outcome.hr, S_OK);
        EXPECT_EQ(outcome.hasResult, c.hasResult);
        EXPECT_EQ(outcome.text, c.text);
    }
}

// The answer E_ABORT after UninitModules shows that the loaded module object was stopped but kept,
// not dropped and loaded again.
TEST_F(DispatcherTest, UninitModulesStopsLoadedModules) {
    ASSERT_EQ(Call(L"vitalis", L"GetInfo", L"").hr, S_OK);
    EXPECT_EQ(core_->UninitModules(), S_OK);
    EXPECT_EQ(Call(L"vitalis", L"StartWork", L"").hr, E_ABORT);
    EXPECT_FALSE(core_->HasPendingAsync());
}

// WatchEvents has the module make one of its own objects the dispatcher's event sink. That sink
// lets the notice through, and the completion event follows.
TEST_F(DispatcherTest, AModulesOwnEventSinkGoesBeforeItsLibrary) {
    ASSERT_EQ(Call(L"vitalis", L"WatchEvents", L"").hr, S_OK);
    ASSERT_EQ(Call(L"vitalis", L"Notice", L"").hr, S_OK);
    ASSERT_EQ(owner_->events.WaitFor(2).size(), 2u);  // let through by the sink, then type 20
    // The destructor must release that sink before FreeLibrary. Otherwise its Release would run in
    // code that is no longer loaded.
    core_.Reset();  // the last reference: the sink's code must still be loaded when it goes
    EXPECT_EQ(::GetModuleHandleW(L"vitalis.dll"), nullptr);
}

// GetMainWindow narrows the handle to a LONG, so the value set here is chosen to fit.
TEST_F(DispatcherTest, MainWindowIsZeroUntilTheHostSetsIt) {
    LONG handle = -1;
    EXPECT_EQ(core_->GetMainWindow(&handle), S_OK);
    EXPECT_EQ(handle, 0);
    ComPtr<ICoreLocalHost> host;
    ASSERT_HRESULT_SUCCEEDED(core_.As(&host));
    host->SetMainWindow(reinterpret_cast<HWND>(static_cast<LONG_PTR>(0x1234)));
    EXPECT_EQ(core_->GetMainWindow(&handle), S_OK);
    EXPECT_EQ(handle, 0x1234);
}

}  // namespace
