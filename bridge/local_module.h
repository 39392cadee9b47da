// The contract between the core and a local module DLL.
//
// A module DLL exports "Getproxy" (see GetproxyFunction). The core loads the DLL on the
// first call that names the module, calls Getproxy with its dispatcher and keeps the
// returned ILocalModule until it shuts down. Calls arrive through ILocalModule::Invoke; a
// module that finishes a call later, or has progress to tell, raises events through
// ICoreLocalEventsFire, which it queries from the ICoreLocal it was given.
//
// The dispatcher owns the modules it loaded and outlives them: a module keeps the
// ICoreLocal it was given, and the ICoreLocalEventsFire it queried, without counting them.
// (A counted reference released on a module's own thread could end the dispatcher there,
// which frees the module's DLL under that thread.)
//
// Strings passed into these operations are BSTRs owned by the caller: the receiver copies
// what it keeps. BSTRs handed out are freed by the caller. JSON results are IJsonBase
// objects handed out with one reference that the receiver releases.
#pragma once

#include <oleauto.h>
#include <unknwn.h>
#include <windows.h>

#include "json/json_interfaces.h"

// The core's side of the contract, given to the module by Getproxy.
struct ICoreLocal : public IUnknown {
    // Calls method of module ("core" or a local module) with the decoded query text as
    // param. *result receives a JSON result or stays null.
    virtual HRESULT STDMETHODCALLTYPE Call(BSTR module, BSTR method, BSTR param,
                                           IJsonBase** result) = 0;
    // The handle of the tray's message window as a 32-bit value (0 while there is none).
    virtual HRESULT STDMETHODCALLTYPE GetMainWindow(LONG* handle) = 0;
    // Sets the object that sees module events first. Its first operation after the
    // IUnknown ones must have the shape of ICoreLocalEventsFire::Fire; when it returns 1
    // the event also goes to the pages. The sink is AddRef'd; the previous one released.
    virtual HRESULT STDMETHODCALLTYPE SetEventSink(IUnknown* sink) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearEventSink() = 0;
    // TRUE while a call that a module continues in the background has not ended.
    virtual BOOL STDMETHODCALLTYPE HasPendingAsync() = 0;
    // Asks every loaded module to stop its work (ILocalModule::Uninit); they stay loaded.
    virtual HRESULT STDMETHODCALLTYPE UninitModules() = 0;
};
__CRT_UUID_DECL(ICoreLocal, 0x147B6861, 0x4EF0, 0x4D0F, 0x96, 0x53, 0xB9, 0x85, 0xB3, 0xB0, 0x3B,
                0x6B)

// Message types 10, 13, 14, 16 and 17 end a call that a module continued in the
// background; any other type is progress or news and is passed on to the pages as it is.
inline bool EndsLocalCall(LONG messageType) noexcept {
    return messageType == 10 || messageType == 13 || messageType == 14 || messageType == 16 ||
           messageType == 17;
}

// Events from a module: queried from the ICoreLocal that Getproxy received. module and
// method name the call the event belongs to (same characters, same case as the call);
// param may be null. Always succeeds.
struct ICoreLocalEventsFire : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Fire(BSTR module, BSTR method, LONG messageType,
                                           IJsonBase* param) = 0;
};
__CRT_UUID_DECL(ICoreLocalEventsFire, 0x36923277, 0x3156, 0x42F7, 0xB2, 0x81, 0x14, 0xED, 0x0C,
                0x09, 0xA7, 0xF7)

// The module's side of the contract.
// IID {F6FE498D-7A1A-4853-9FB8-4980259E5174}.
struct ILocalModule : public IUnknown {
    // Kept for the slot order; the core never calls it.
    virtual HRESULT STDMETHODCALLTYPE Reserved() = 0;
    // method: the method name; param: the whole decoded query text (its "method",
    // "main_wnd" and "api_sign" pairs included). *isAsync is 0 on entry; the module sets
    // it to 1 when the call goes on after Invoke returns, and then must end it later by
    // firing a type that EndsLocalCall for the same module and method.
    virtual HRESULT STDMETHODCALLTYPE Invoke(BSTR method, BSTR param, IJsonBase** result,
                                             LONG* isAsync) = 0;
    // Stop all work; called when the core's server stops.
    virtual HRESULT STDMETHODCALLTYPE Uninit() = 0;
};
__CRT_UUID_DECL(ILocalModule, 0xF6FE498D, 0x7A1A, 0x4853, 0x9F, 0xB8, 0x49, 0x80, 0x25, 0x9E, 0x51,
                0x74)

// The "Getproxy" export: on success *module holds one reference to the module object.
typedef HRESULT(WINAPI* GetproxyFunction)(ICoreLocal* core, ILocalModule** module);
constexpr char kGetproxyExport[] = "Getproxy";
