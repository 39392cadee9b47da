#include "apps/quillhost/event_sinks.h"

#include <ocidl.h>
#include <olectl.h>

#include <new>

using Microsoft::WRL::ComPtr;

CEventSinks::~CEventSinks() {
    for (Slot& slot : slots_) {
        if (slot.tableCookie && table_) table_->RevokeInterfaceFromGlobal(slot.tableCookie);
    }
}

HRESULT CEventSinks::Table(IGlobalInterfaceTable** table) {
    // Called with the lock held.
    if (!table_) {
        const HRESULT hr = ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr,
                                              CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&table_));
        if (FAILED(hr)) return hr;
    }
    *table = table_.Get();
    return S_OK;
}

HRESULT CEventSinks::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    ComPtr<IUnknown> events;
    HRESULT hr = sink->QueryInterface(eventsIid_, reinterpret_cast<void**>(events.GetAddressOf()));
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;
    // Events go out through IDispatch, whose marshaling every process has; the table
    // holds that interface of the sink.
    ComPtr<IDispatch> dispatch;
    hr = events.As(&dispatch);
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;

    std::lock_guard<std::mutex> hold(lock_);
    IGlobalInterfaceTable* table = nullptr;
    hr = Table(&table);
    if (FAILED(hr)) return hr;
    DWORD tableCookie = 0;
    hr = table->RegisterInterfaceInGlobal(dispatch.Get(), IID_IDispatch, &tableCookie);
    if (FAILED(hr)) return hr;

    size_t index = 0;
    while (index < slots_.size() && slots_[index].tableCookie != 0) ++index;
    try {
        if (index == slots_.size()) {
            if (slots_.capacity() == 0) slots_.reserve(4);
            slots_.emplace_back();
        }
    } catch (const std::bad_alloc&) {
        table->RevokeInterfaceFromGlobal(tableCookie);
        return CONNECT_E_ADVISELIMIT;
    }
    slots_[index].tableCookie = tableCookie;
    slots_[index].sink = dispatch;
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
        if (table_) table_->RevokeInterfaceFromGlobal(removed.tableCookie);
    }
    return S_OK;  // `removed.sink` is released outside the lock
}

bool CEventSinks::SinkAt(size_t index, ComPtr<IDispatch>& sink, bool& pastEnd) {
    DWORD tableCookie = 0;
    ComPtr<IGlobalInterfaceTable> table;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pastEnd = index >= slots_.size();
        if (pastEnd) return false;
        tableCookie = slots_[index].tableCookie;
        table = table_;
    }
    if (!tableCookie || !table) return false;
    return SUCCEEDED(table->GetInterfaceFromGlobal(tableCookie, IID_PPV_ARGS(&sink)));
}
