// The in-process interfaces that tie the dispatcher, the update driver and the tray to the
// one CoreServer object, and the message types of the events that reach the pages.
#pragma once

#include <unknwn.h>
#include <oleauto.h>
#include <windows.h>

// Raises page events; implemented by the CoreServer object. Callers keep their own reference
// to the result object (null, or an object answering IJsonBase).
struct ICoreSvrEventsFire : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Notify(BSTR module, BSTR method, LONG messageType,
                                             IUnknown* result) = 0;
    // *handled (set to 0 by the caller) becomes 1 when a connected browser control took the page.
    virtual HRESULT STDMETHODCALLTYPE OpenPage(BSTR url, LONG* handled) = 0;
};

// {65400996-FE64-4192-8C03-19CEA882FFD6}
__CRT_UUID_DECL(ICoreSvrEventsFire, 0x65400996, 0xfe64, 0x4192, 0x8c, 0x03, 0x19, 0xce, 0xa8, 0x82,
                0xff, 0xd6)

// Steers the lifetime of the process; implemented by the CoreServer object.
struct ILifeCycleCoreApplication : public IUnknown {
    // Stores the keep-alive flag and returns the previous one.
    virtual LONG STDMETHODCALLTYPE SetKeepAlive(LONG keepAlive) = 0;
    // 1 when the process stays; otherwise the result of the shell's ExitApplication.
    virtual LONG STDMETHODCALLTYPE TryShutdown() = 0;
    virtual void STDMETHODCALLTYPE Disconnect() = 0;
    // Does not return.
    virtual void STDMETHODCALLTYPE Terminate() = 0;
};

// {B9F90C2C-7321-4431-9138-C736E998847F}
__CRT_UUID_DECL(ILifeCycleCoreApplication, 0xb9f90c2c, 0x7321, 0x4431, 0x91, 0x38, 0xc7, 0x36, 0xe9,
                0x98, 0x84, 0x7f)

// The shell side of the lifetime (the tray window). A plain table: no reference counting.
struct ILifeCycleShellApplication {
    // show: 1 adds the notification-area icon, 0 removes it; reserved is always 5. Returns 0.
    virtual LONG STDMETHODCALLTYPE ShowIcon(LONG show, LONG reserved) = 0;
    virtual LONG STDMETHODCALLTYPE ExitApplication() = 0;
    virtual LONG STDMETHODCALLTYPE DetachCore() = 0;

  protected:
    ~ILifeCycleShellApplication() = default;
};

// The reserved argument of ShowIcon.
constexpr LONG kShowIconReserved = 5;

// Message types of Notify. Any other number a local module raises reaches the pages unchanged.
constexpr LONG kMsgModuleDownloaded = 2;  // "core","update": files of the named module came down
constexpr LONG kMsgUpdatePassDone = 3;    // "core","update": a run finished / core exits to update
constexpr LONG kMsgUpdateNothingNew = 4;  // "core","update": nothing to install / control ready
constexpr LONG kMsgUpdateStopped = 7;     // "core","update": the update stopped (failed file path)
constexpr LONG kMsgUpdateProgress = 8;    // "core","update": progress in percent
constexpr LONG kMsgOpenBrowser = 19;      // "core","openbrowser": a page asks to be shown
constexpr LONG kMsgAsyncCallsDone = 20;   // "core","AsynMethodComplete": nothing pending any more

// Ends a pending asynchronous local call of the same module and method.
constexpr LONG kMsgAsyncComplete10 = 10;
constexpr LONG kMsgAsyncComplete13 = 13;
constexpr LONG kMsgAsyncComplete14 = 14;
constexpr LONG kMsgAsyncComplete16 = 16;
constexpr LONG kMsgAsyncComplete17 = 17;

constexpr bool IsAsyncCompletionType(LONG messageType) {
    return messageType == kMsgAsyncComplete10 || messageType == kMsgAsyncComplete13 ||
           messageType == kMsgAsyncComplete14 || messageType == kMsgAsyncComplete16 ||
           messageType == kMsgAsyncComplete17;
}

// Success code by which the answer to a kMsgUpdateStopped Notify tells the update driver to stop.
constexpr HRESULT kStopUpdate = MAKE_HRESULT(SEVERITY_SUCCESS, 4, 2);  // 0x40002
static_assert(kStopUpdate == 0x40002, "facility 4, code 2");
