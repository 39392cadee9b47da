#include "apps/quillhost/event_sinks.h"

#include <ocidl.h>
#include <olectl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <new>
#include <thread>

#include "util/unique_handle.h"

using Microsoft::WRL::ComPtr;

namespace {

// How long the destructor waits for an outbox thread that is inside a sink's call.
constexpr DWORD kOutboxStopWaitMs = 2000;

// One posted event: its DISPID and its own copy of the arguments, shared by the outboxes.
struct PostedEvent {
    DISPID dispid = 0;
    std::vector<VARIANT> args;

    PostedEvent() = default;
    PostedEvent(const PostedEvent&) = delete;
    PostedEvent& operator=(const PostedEvent&) = delete;
    ~PostedEvent() {
        for (VARIANT& arg : args)
            ::VariantClear(&arg);
    }
};

}  // namespace

// One sink's queue and the thread that delivers it. The thread holds the outbox alive, so a
// thread left inside a hung sink's call when its connection goes can end on its own later.
class CEventSinks::Outbox : public std::enable_shared_from_this<CEventSinks::Outbox> {
  public:
    Outbox(ComPtr<IGlobalInterfaceTable> table, DWORD tableCookie)
        : table_(std::move(table)),
          tableCookie_(tableCookie),
          finished_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    bool Start() {
        if (!finished_)
            return false;
        try {
            thread_ = std::thread([self = shared_from_this()] { self->Run(); });
            return true;
        } catch (...) {
            return false;
        }
    }

    void Push(std::shared_ptr<const PostedEvent> event) {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_)
            return;
        queue_.push_back(std::move(event));
        changed_.notify_all();
    }

    // Waits until everything queued so far is delivered, or the deadline passes.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_until(hold, deadline,
                                   [this] { return stopping_ || (queue_.empty() && !busy_); });
    }

    // Drops what is queued and ends the thread after its current call. With waitMs, waits that
    // long for the thread to end; a thread that has not ended by then is left to itself.
    void Stop(DWORD waitMs) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            queue_.clear();
            changed_.notify_all();
        }
        if (!thread_.joinable())
            return;
        if (waitMs && ::WaitForSingleObject(finished_.get(), waitMs) == WAIT_OBJECT_0) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

  private:
    void Run() {
        const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ComPtr<IDispatch> sink;
        const bool haveSink = SUCCEEDED(
            LOG_IF_FAILED(table_->GetInterfaceFromGlobal(tableCookie_, IID_PPV_ARGS(&sink))));
        for (;;) {
            std::shared_ptr<const PostedEvent> event;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    break;
                event = std::move(queue_.front());
                queue_.pop_front();
                busy_ = true;
            }
            if (haveSink)
                Deliver(sink.Get(), *event);
            event.reset();
            std::lock_guard<std::mutex> hold(lock_);
            busy_ = false;
            changed_.notify_all();
        }
        sink.Reset();
        if (SUCCEEDED(init))
            ::CoUninitialize();
        ::SetEvent(finished_.get());
    }

    static void Deliver(IDispatch* sink, const PostedEvent& event) {
        // The call gets arguments of its own: a sink in this process could change them.
        std::vector<VARIANT> args(event.args.size());
        HRESULT hr = S_OK;
        for (size_t i = 0; i < args.size(); ++i) {
            ::VariantInit(&args[i]);
            if (SUCCEEDED(hr))
                hr = ::VariantCopy(&args[i], const_cast<VARIANT*>(&event.args[i]));
        }
        if (SUCCEEDED(hr)) {
            DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
            // A dead or failing sink costs only its own event.
            LOG_IF_FAILED(sink->Invoke(event.dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                       &params, nullptr, nullptr, nullptr));
        }
        for (VARIANT& arg : args)
            ::VariantClear(&arg);
    }

    const ComPtr<IGlobalInterfaceTable> table_;
    const DWORD tableCookie_;
    util::UniqueHandle finished_;  // set when the thread is about to end
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const PostedEvent>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
};

CEventSinks::~CEventSinks() {
    for (Slot& slot : slots_) {
        if (slot.outbox)
            slot.outbox->Stop(kOutboxStopWaitMs);
    }
    for (Slot& slot : slots_) {
        if (slot.tableCookie && table_)
            table_->RevokeInterfaceFromGlobal(slot.tableCookie);
    }
}

HRESULT CEventSinks::Table(IGlobalInterfaceTable** table) {
    // Called with the lock held.
    if (!table_) {
        const HRESULT hr = ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr,
                                              CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&table_));
        if (FAILED(hr))
            return hr;
    }
    *table = table_.Get();
    return S_OK;
}

HRESULT CEventSinks::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    if (!sink)
        return E_POINTER;
    ComPtr<IUnknown> events;
    HRESULT hr = sink->QueryInterface(eventsIid_, reinterpret_cast<void**>(events.GetAddressOf()));
    if (hr == E_NOINTERFACE)
        return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr))
        return hr;
    // Events go out through IDispatch, whose marshaling every process has; the table
    // holds that interface of the sink.
    ComPtr<IDispatch> dispatch;
    hr = events.As(&dispatch);
    if (hr == E_NOINTERFACE)
        return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr))
        return hr;

    std::lock_guard<std::mutex> hold(lock_);
    IGlobalInterfaceTable* table = nullptr;
    hr = Table(&table);
    if (FAILED(hr))
        return hr;
    DWORD tableCookie = 0;
    hr = table->RegisterInterfaceInGlobal(dispatch.Get(), IID_IDispatch, &tableCookie);
    if (FAILED(hr))
        return hr;

    size_t index = 0;
    while (index < slots_.size() && slots_[index].tableCookie != 0)
        ++index;
    std::shared_ptr<Outbox> outbox;
    try {
        if (index == slots_.size()) {
            if (slots_.capacity() == 0)
                slots_.reserve(4);
            slots_.emplace_back();
        }
        outbox = std::make_shared<Outbox>(table_, tableCookie);
    } catch (const std::bad_alloc&) {
        table->RevokeInterfaceFromGlobal(tableCookie);
        return CONNECT_E_ADVISELIMIT;
    }
    if (!outbox->Start()) {
        table->RevokeInterfaceFromGlobal(tableCookie);
        return CONNECT_E_ADVISELIMIT;
    }
    slots_[index].tableCookie = tableCookie;
    slots_[index].sink = dispatch;
    slots_[index].outbox = std::move(outbox);
    *cookie = static_cast<DWORD>(index + 1);
    return S_OK;
}

HRESULT CEventSinks::Unadvise(DWORD cookie) {
    Slot removed;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (cookie == 0 || cookie > slots_.size() || slots_[cookie - 1].tableCookie == 0) {
            return CONNECT_E_NOCONNECTION;
        }
        removed = std::move(slots_[cookie - 1]);
        slots_[cookie - 1] = Slot{};
        // A cross-process sink may refuse to be revoked; the held reference below is what
        // keeps it alive, and it goes now in any case.
        if (table_)
            table_->RevokeInterfaceFromGlobal(removed.tableCookie);
    }
    // The sink may be the caller, inside one of its own events: do not wait for its outbox.
    if (removed.outbox)
        removed.outbox->Stop(0);
    return S_OK;  // `removed.sink` is released outside the lock
}

HRESULT CEventSinks::Post(DISPID dispid, const DISPPARAMS& params) {
    return util::GuardHResult([&]() -> HRESULT {
        auto event = std::make_shared<PostedEvent>();
        event->dispid = dispid;
        event->args.resize(params.cArgs);
        for (VARIANT& arg : event->args)
            ::VariantInit(&arg);
        for (UINT i = 0; i < params.cArgs; ++i) {
            if (V_VT(&params.rgvarg[i]) & VT_BYREF)
                return E_INVALIDARG;
            RETURN_IF_FAILED(::VariantCopy(&event->args[i], &params.rgvarg[i]));
        }
        std::lock_guard<std::mutex> hold(lock_);
        for (Slot& slot : slots_) {
            if (slot.outbox)
                slot.outbox->Push(event);
        }
        return S_OK;
    });
}

bool CEventSinks::Flush(DWORD timeoutMs) {
    std::vector<std::shared_ptr<Outbox>> outboxes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (Slot& slot : slots_) {
            if (slot.outbox)
                outboxes.push_back(slot.outbox);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool all = true;
    for (const auto& outbox : outboxes)
        all = outbox->WaitIdle(deadline) && all;
    return all;
}

bool CEventSinks::SinkAt(size_t index, ComPtr<IDispatch>& sink, bool& pastEnd) {
    DWORD tableCookie = 0;
    ComPtr<IGlobalInterfaceTable> table;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pastEnd = index >= slots_.size();
        if (pastEnd)
            return false;
        tableCookie = slots_[index].tableCookie;
        table = table_;
    }
    if (!tableCookie || !table)
        return false;
    return SUCCEEDED(table->GetInterfaceFromGlobal(tableCookie, IID_PPV_ARGS(&sink)));
}
