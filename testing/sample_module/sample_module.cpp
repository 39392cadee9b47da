// A sample local module. It answers under the name of its DLL file (copied as
// vitalis.dll it is the module "vitalis") and offers:
//
//   "GetInfo"     synchronous; result {"method":"GetInfo","module":<name>,"proxies":<n>,
//                 "stamp":{...}}: n counts the module objects Getproxy made in this process,
//                 and "stamp" is an object of this DLL's own IJsonBase implementation.
//   "StartWork"   asynchronous; the work ends with event type 10 and the result {"done":1}
//                 once "FinishWork" is called.
//   "FinishWork"  synchronous; lets every started work end; result: how many it released.
//   "Notice"      synchronous; the module's thread then raises event type 5 with "news".
//   "QuickWork"   asynchronous, but its end (event type 10, result {"done":1}) is raised
//                 before Invoke returns: the dispatcher learns of the end before it learns
//                 that the call went on in the background.
//   "RefuseWork"  marks the call asynchronous but fails with E_ABORT.
//   "WatchEvents" makes an object of this DLL the dispatcher's event sink; it lets every
//                 event through to the pages.
//   "Echo"        synchronous; result: the parameter string it received, as a JSON string.
//
// Any other method fails with E_NOTIMPL. Events are raised from the module's own thread.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <wrl/client.h>

#include "bridge/local_module.h"
#include "json/json.h"
#include "util/com_object.h"
#include "util/hresult.h"
#include "util/unique_bstr.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using Microsoft::WRL::ComPtr;

constexpr LONG kWorkDoneType = 10;
constexpr LONG kNoticeType = 5;

std::atomic<LONG> proxiesMade{0};

// The base name of this DLL without its extension.
std::wstring OwnModuleName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length =
        ::GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return L"sample_module";
    std::wstring name(path, length);
    name.erase(0, name.find_last_of(L"\\/") + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    return name;
}

// A JSON object written by this DLL itself, not by the core's implementation.
class CSampleStamp final : public util::ComObject<CSampleStamp, util::MultiThreaded, IJsonBase> {
  public:
    STDMETHODIMP AppendTo(BSTR* text) override {
        if (!text)
            return E_POINTER;
        static constexpr wchar_t kStamp[] = L"{\"writer\":\"sample\"}";
        const UINT oldLength = *text ? ::SysStringLen(*text) : 0;
        const UINT addLength = static_cast<UINT>(wcslen(kStamp));
        BSTR joined = ::SysAllocStringLen(nullptr, oldLength + addLength);
        if (!joined)
            return E_OUTOFMEMORY;
        if (oldLength)
            wmemcpy(joined, *text, oldLength);
        wmemcpy(joined + oldLength, kStamp, addLength);
        ::SysFreeString(*text);
        *text = joined;
        return S_OK;
    }
};

// An event sink that lives in this DLL: it sees every event and lets it through.
class CSampleEventSink final
    : public util::ComObject<CSampleEventSink, util::MultiThreaded, ICoreLocalEventsFire> {
  public:
    STDMETHODIMP Fire(BSTR, BSTR, LONG, IJsonBase*) override { return S_FALSE; }  // 1: pass on
};

class CSampleModule final
    : public util::ComObject<CSampleModule, util::MultiThreaded, ILocalModule> {
  public:
    CSampleModule(ICoreLocalEventsFire* events, std::wstring name)
        : coreEvents_(events), name_(std::move(name)) {
        worker_ = std::thread([this] { RunWorker(); });
    }
    ~CSampleModule() override { StopWorker(); }

    STDMETHODIMP Reserved() override { return E_NOTIMPL; }

    STDMETHODIMP Invoke(BSTR method, BSTR param, IJsonBase** result, LONG* isAsync) override {
        if (!result || !isAsync)
            return E_POINTER;
        *result = nullptr;
        const std::wstring name = method ? method : L"";
        return util::GuardHResult([&]() -> HRESULT {
            if (name == L"GetInfo")
                return MakeInfo(result);
            if (name == L"Echo") {
                ComPtr<IJsonValue> echo;
                RETURN_IF_FAILED(CreateJsonString(util::BstrView(param), &echo));
                return echo->QueryInterface(IID_PPV_ARGS(result));
            }
            if (name == L"StartWork") {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    return E_ABORT;
                ++startedWork_;
                *isAsync = 1;
                return S_OK;
            }
            if (name == L"FinishWork") {
                LONG released = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    released = startedWork_;
                    startedWork_ = 0;
                    for (LONG i = 0; i < released; ++i) {
                        events_.push_back({L"StartWork", kWorkDoneType});
                    }
                }
                wake_.notify_one();
                return MakeNumber(released, result);
            }
            if (name == L"Notice") {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    events_.push_back({L"Notice", kNoticeType});
                }
                wake_.notify_one();
                return S_OK;
            }
            if (name == L"NoticeNow") {
                // A progress notice raised on the caller's thread before the answer, as a
                // module may do while it handles a call.
                RaiseEvent({L"NoticeNow", kNoticeType});
                return MakeNumber(1, result);
            }
            if (name == L"QuickWork") {
                std::unique_lock<std::mutex> lock(mutex_);
                if (stopping_)
                    return E_ABORT;
                events_.push_back({L"QuickWork", kWorkDoneType});
                const unsigned long long raisedBefore = raisedEvents_;
                const size_t waiting = events_.size();
                wake_.notify_all();
                raised_.wait(lock,
                             [&] { return stopping_ || raisedEvents_ >= raisedBefore + waiting; });
                if (stopping_)
                    return E_ABORT;
                *isAsync = 1;
                return S_OK;
            }
            if (name == L"RefuseWork") {
                *isAsync = 1;
                return E_ABORT;
            }
            if (name == L"WatchEvents") {
                ComPtr<ICoreLocal> core;
                RETURN_IF_FAILED(coreEvents_->QueryInterface(IID_PPV_ARGS(&core)));
                ComPtr<ICoreLocalEventsFire> sink;
                sink = util::Adopt(util::ComObjectFactory<CSampleEventSink>::Create());
                if (!sink)
                    return E_OUTOFMEMORY;
                return core->SetEventSink(sink.Get());
            }
            return E_NOTIMPL;
        });
    }

    STDMETHODIMP Uninit() override {
        StopWorker();
        return S_OK;
    }

  private:
    struct Event {
        std::wstring method;
        LONG type;
    };

    HRESULT MakeInfo(IJsonBase** result) {
        ComPtr<IJsonDic> info;
        RETURN_IF_FAILED(CreateJsonDic(&info));
        ComPtr<IJsonValue> method, module, proxies;
        RETURN_IF_FAILED(CreateJsonString(L"GetInfo", &method));
        RETURN_IF_FAILED(CreateJsonString(name_, &module));
        RETURN_IF_FAILED(CreateJsonInt(proxiesMade.load(), &proxies));
        ComPtr<IJsonBase> stamp;
        stamp = util::Adopt(util::ComObjectFactory<CSampleStamp>::Create());
        if (!stamp)
            return E_OUTOFMEMORY;
        RETURN_IF_FAILED(JsonDicSet(info.Get(), L"method", method.Get()));
        RETURN_IF_FAILED(JsonDicSet(info.Get(), L"module", module.Get()));
        RETURN_IF_FAILED(JsonDicSet(info.Get(), L"proxies", proxies.Get()));
        RETURN_IF_FAILED(JsonDicSet(info.Get(), L"stamp", stamp.Get()));
        return info->QueryInterface(IID_PPV_ARGS(result));
    }

    static HRESULT MakeNumber(LONG number, IJsonBase** result) {
        ComPtr<IJsonValue> value;
        RETURN_IF_FAILED(CreateJsonInt(number, &value));
        return value->QueryInterface(IID_PPV_ARGS(result));
    }

    void RunWorker() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
            if (stopping_)
                return;
            const Event event = events_.front();
            events_.pop_front();
            lock.unlock();
            RaiseEvent(event);
            lock.lock();
            ++raisedEvents_;
            raised_.notify_all();
        }
    }

    void RaiseEvent(const Event& event) {
        ComPtr<IJsonBase> param;
        if (event.type == kWorkDoneType) {
            ComPtr<IJsonDic> done;
            ComPtr<IJsonValue> one;
            if (FAILED(CreateJsonDic(&done)) || FAILED(CreateJsonInt(1, &one)) ||
                FAILED(JsonDicSet(done.Get(), L"done", one.Get()))) {
                return;
            }
            done.As(&param);
        } else {
            ComPtr<IJsonValue> news;
            if (FAILED(CreateJsonString(L"news", &news)))
                return;
            news.As(&param);
        }
        util::UniqueBstr module = util::UniqueBstr::Copy(name_);
        util::UniqueBstr method = util::UniqueBstr::Copy(event.method);
        if (!module.valid() || !method.valid())
            return;
        coreEvents_->Fire(module.get(), method.get(), event.type, param.Get());
    }

    // Ends the thread; events not raised yet and work not finished are dropped.
    void StopWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            events_.clear();
            startedWork_ = 0;
        }
        wake_.notify_one();
        raised_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }

    // Not counted: the dispatcher owns this module and outlives it. A counted reference
    // released on the worker thread could end the dispatcher there, and with it this DLL.
    ICoreLocalEventsFire* const coreEvents_;
    const std::wstring name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable raised_;
    unsigned long long raisedEvents_ = 0;
    std::deque<Event> events_;
    LONG startedWork_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI Getproxy(ICoreLocal* core, ILocalModule** module) {
    if (!module)
        return E_POINTER;
    *module = nullptr;
    if (!core)
        return E_INVALIDARG;
    return util::GuardHResult([&]() -> HRESULT {
        ComPtr<ICoreLocalEventsFire> events;
        RETURN_IF_FAILED(core->QueryInterface(IID_PPV_ARGS(&events)));
        *module = util::ComObjectFactory<CSampleModule>::Create(events.Get(), OwnModuleName());
        if (!*module)
            return E_OUTOFMEMORY;
        ++proxiesMade;
        return S_OK;
    });
}
