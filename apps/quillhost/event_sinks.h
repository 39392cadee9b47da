// The sinks of one outgoing dispatch interface. Each sink is kept in the process
// Global Interface Table, so events can be fired from any thread of the process, and
// its Advise-time reference is held beside the table cookie until Unadvise, which keeps
// a sink in another process alive even where the table alone would not.
//
// Cookies are slot index + 1; a freed slot is reused by the next Advise.
#pragma once

#include <objidl.h>
#include <oaidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <mutex>

#include "util/hresult.h"
#include <vector>

class CEventSinks {
public:
    explicit CEventSinks(REFIID eventsIid) : eventsIid_(eventsIid) {}
    ~CEventSinks();
    CEventSinks(const CEventSinks&) = delete;
    CEventSinks& operator=(const CEventSinks&) = delete;

    // CONNECT_E_CANNOTCONNECT when the sink does not answer the events interface.
    HRESULT Advise(IUnknown* sink, DWORD* cookie);
    // CONNECT_E_NOCONNECTION for a cookie that names no connection.
    HRESULT Unadvise(DWORD cookie);

    // Calls Invoke(dispid) on every connected sink, in slot order. After each call,
    // `stop` (a callable taking nothing) may end the round by returning true. Sink
    // failures are ignored. Runs on any thread; COM is entered for the call.
    template <typename Stop>
    void Invoke(DISPID dispid, DISPPARAMS* params, Stop&& stop);
    void Invoke(DISPID dispid, DISPPARAMS* params) {
        Invoke(dispid, params, [] { return false; });
    }


private:
    struct Slot {
        DWORD tableCookie = 0;
        Microsoft::WRL::ComPtr<IUnknown> sink;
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
            if (pastEnd) break;
            continue;
        }
        // A dead or failing sink costs only its own event.
        LOG_IF_FAILED(sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params,
                                   nullptr, nullptr, nullptr));
        if (stop()) break;
    }
    if (SUCCEEDED(init)) ::CoUninitialize();
}
