/*
 * Receives CoreServerEvents as an IDispatch sink for tests. Invoke checks each event's argument
 * count and types, copies the arguments into wide strings and passes them to the handlers given at
 * construction. A check that fails goes through Breach, which reports it to onBreach and returns
 * the error HRESULT.
 */
#include "testing/event_sink/core_events_sink.h"

#include "coreserver.h"  // generated from coreserver.idl
#include "util/unique_bstr.h"

namespace core_events {

STDMETHODIMP Sink::QueryInterface(REFIID iid, void** object) {
    // The events interface is a dispatch interface, so a request for it is answered with the
    // IDispatch pointer.
    if (iid == DIID_CoreServerEvents)
        return ComObject::QueryInterface(IID_IDispatch, object);
    return ComObject::QueryInterface(iid, object);
}

STDMETHODIMP Sink::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

// Calls onBreach when it is set and returns answer unchanged, so each failed check reports and
// returns in one statement.
HRESULT Sink::Breach(DISPID id, const wchar_t* what, HRESULT answer) {
    if (handlers_.onBreach)
        handlers_.onBreach(id, what);
    return answer;
}

STDMETHODIMP Sink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                          UINT*) {
    if (!params)
        return Breach(id, L"no arguments", E_INVALIDARG);
    // rgvarg holds the arguments last first: for OnCoreNotify, args[3] is module and args[0] is
    // param.
    const VARIANT* args = params->rgvarg;
    if (id == kDispidOnCoreNotify) {
        if (params->cArgs != 4)
            return Breach(id, L"not four arguments", DISP_E_BADPARAMCOUNT);
        const VARTYPE paramType = V_VT(&args[0]);
        if (V_VT(&args[3]) != VT_BSTR || V_VT(&args[2]) != VT_BSTR || V_VT(&args[1]) != VT_I4 ||
            (paramType != VT_BSTR && paramType != VT_I4)) {
            return Breach(id, L"not (BSTR, BSTR, I4, BSTR or I4)", DISP_E_TYPEMISMATCH);
        }
        if (handlers_.onNotify) {
            // A numeric param becomes decimal text, so a 0 arrives as "0" with paramIsNumber set.
            const bool number = paramType == VT_I4;
            handlers_.onNotify({std::wstring(util::BstrView(V_BSTR(&args[3]))),
                                std::wstring(util::BstrView(V_BSTR(&args[2]))), V_I4(&args[1]),
                                number ? std::to_wstring(V_I4(&args[0]))
                                       : std::wstring(util::BstrView(V_BSTR(&args[0]))),
                                number});
        }
        return S_OK;
    }
    if (id == kDispidOnOpenPage) {
        if (params->cArgs != 2)
            return Breach(id, L"not two arguments", DISP_E_BADPARAMCOUNT);
        if (V_VT(&args[1]) != VT_BSTR || V_VT(&args[0]) != (VT_BYREF | VT_BOOL) ||
            !V_BOOLREF(&args[0])) {
            return Breach(id, L"not (BSTR, BOOL*)", DISP_E_TYPEMISMATCH);
        }
        // The page counts as taken only when onOpenPage exists and returns true; otherwise handled
        // keeps the value the caller put there.
        const bool take = handlers_.onOpenPage &&
                          handlers_.onOpenPage(std::wstring(util::BstrView(V_BSTR(&args[1]))));
        if (take)
            *V_BOOLREF(&args[0]) = VARIANT_TRUE;
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

Sink* CreateSink(Handlers handlers) {
    return util::ComObjectFactory<Sink>::Create(std::move(handlers));
}

}  // namespace core_events
