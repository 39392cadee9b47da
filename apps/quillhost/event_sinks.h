// The sinks of one outgoing dispatch interface. Each sink is kept in the process
// Global Interface Table, so events can be fired from any thread of the process, and
// its Advise-time reference is held beside the table cookie until Unadvise, which keeps
// a sink in another process alive even where the table alone would not.
//
// Events are delivered in two ways. Invoke calls every sink on the caller's thread and
// returns when all have answered: for events whose answer the caller needs. Post queues the
// event for each connected sink and returns at once; each sink has an outbox of its own with
// one thread that delivers its events in the order they were posted. So the thread that
// fires never waits on a page (a page blocked in a call of its own cannot take an event until
// that call returns), and a dead or slow sink delays only its own later events.
//
// Cookies are slot index + 1; a freed slot is reused by the next Advise.
#pragma once

#include <objidl.h>
#include <oaidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <mutex>
#include <vector>

#include "util/hresult.h"

class CEventSinks {
  public:
    explicit CEventSinks(REFIID eventsIid) : eventsIid_(eventsIid) {}
    // Stops every outbox: events not yet delivered are dropped, and a thread that is still
    // inside a sink's call after a short wait is left to end on its own.
    ~CEventSinks();
    CEventSinks(const CEventSinks&) = delete;
    CEventSinks& operator=(const CEventSinks&) = delete;

    // CONNECT_E_CANNOTCONNECT when the sink does not answer the events interface.
    HRESULT Advise(IUnknown* sink, DWORD* cookie);
    // CONNECT_E_NOCONNECTION for a cookie that names no connection. Events still queued
    // for the sink are dropped.
    HRESULT Unadvise(DWORD cookie);

    // Calls Invoke(dispid) on every connected sink, in slot order. After each call,
    // `stop` (a callable taking nothing) may end the round by returning true. Sink
    // failures are ignored. Runs on any thread; COM is entered for the call.
    template <typename Stop>
    void Invoke(DISPID dispid, DISPPARAMS* params, Stop&& stop);
    void Invoke(DISPID dispid, DISPPARAMS* params) {
        Invoke(dispid, params, [] { return false; });
    }

    // Queues Invoke(dispid) with a copy of the arguments (in, by value: no VT_BYREF) for every
    // sink connected now. E_OUTOFMEMORY when the copy fails; nothing is queued then.
    HRESULT Post(DISPID dispid, const DISPPARAMS& params);

    // Waits until every outbox has delivered what was posted before the call, or timeoutMs
    // passed; true when all was delivered.
    bool Flush(DWORD timeoutMs);

  private:
    class Outbox;
    struct Slot {
        DWORD tableCookie = 0;
        Microsoft::WRL::ComPtr<IUnknown> sink;
        std::shared_ptr<Outbox> outbox;
    };

    HRESULT Table(IGlobalInterfaceTable** table);
    // The sink of one slot as IDispatch for this thread; false when the slot is free.
    bool SinkAt(size_t index, Microsoft::WRL::ComPtr<IDispatch>& sink, bool& pastEnd);

    const IID eventsIid_;
    std::mutex lock_;
    std::vector<Slot> slots_;
    Microsoft::WRL::ComPtr<IGlobalInterfaceTable> table_;
};

template <typename Stop>
void CEventSinks::Invoke(DISPID dispid, DISPPARAMS* params, Stop&& stop) {
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (size_t index = 0;; ++index) {
        Microsoft::WRL::ComPtr<IDispatch> sink;
        bool pastEnd = false;
        if (!SinkAt(index, sink, pastEnd)) {
            if (pastEnd)
                break;
            continue;
        }
        // A dead or failing sink costs only its own event.
        LOG_IF_FAILED(sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params,
                                   nullptr, nullptr, nullptr));
        if (stop())
            break;
    }
    if (SUCCEEDED(init))
        ::CoUninitialize();
}
