// A receiver of CoreServerEvents for tests, through IDispatch: the events interface is a
// dispatch interface, so IDispatch answers for it. It states the events as quillhost fires
// them:
//   DISPID 1 OnCoreNotify(module, method, type, param): exactly four arguments, in reverse
//            order in rgvarg: BSTR module, BSTR method, VT_I4 type, and param: the result's
//            JSON text as a BSTR, or the number 0 (VT_I4) when there is no result;
//   DISPID 2 OnOpenPage(url, handled): not declared in the type library; two arguments,
//            BSTR url and VT_BYREF|VT_BOOL handled, which a receiver that takes the page sets.
// An event that breaks this shape is answered DISP_E_BADPARAMCOUNT or DISP_E_TYPEMISMATCH
// and reported to the handler as a breach, so a test sees it.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <functional>
#include <string>

#include "util/com_object.h"

namespace core_events {

constexpr DISPID kDispidOnCoreNotify = 1;
constexpr DISPID kDispidOnOpenPage = 2;

struct Notification {
    std::wstring module;
    std::wstring method;
    LONG type = 0;
    std::wstring param;  // the JSON text, or the number in decimal
    bool paramIsNumber = false;
};

struct Handlers {
    std::function<void(const Notification&)> onNotify;
    // Answers whether this receiver takes the page.
    std::function<bool(const std::wstring& url)> onOpenPage;
    // An event that does not have the shape above: its DISPID and what was wrong.
    std::function<void(DISPID id, const wchar_t* what)> onBreach;
};

class Sink final : public util::ComObject<Sink, util::MultiThreaded, IDispatch> {
  public:
    explicit Sink(Handlers handlers) : handlers_(std::move(handlers)) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override;

  private:
    HRESULT Breach(DISPID id, const wchar_t* what, HRESULT answer);

    const Handlers handlers_;
};

// A new sink with one reference for the caller.
Sink* CreateSink(Handlers handlers);

}  // namespace core_events
