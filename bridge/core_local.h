// The call dispatcher: every local call of a page or of the tray goes through it. It
// answers the module "core" itself, loads local module DLLs on first use, keeps the list
// of calls that modules continue in the background, and relays module events to the
// CoreServer object.
#pragma once

#include <windows.h>

#include "bridge/local_module.h"

class CCoreContext;
struct ICoreSvrEventsFire;

// Host-side settings of a dispatcher made by CreateCoreLocal (not part of the module
// contract). IID {5C0E8D5A-2B57-4B8E-9E0D-7A3C51F3B0A2}.
struct ICoreLocalHost : public IUnknown {
    // The window whose handle GetMainWindow answers (the tray's message window).
    virtual void STDMETHODCALLTYPE SetMainWindow(HWND window) = 0;
};
__CRT_UUID_DECL(ICoreLocalHost, 0x5C0E8D5A, 0x2B57, 0x4B8E, 0x9E, 0x0D, 0x7A, 0x3C, 0x51, 0xF3,
                0xB0, 0xA2)

// Creates a dispatcher. context and owner are not counted: both must outlive it. The
// dispatcher answers ICoreLocal, ICoreLocalEventsFire and ICoreLocalHost.
HRESULT CreateCoreLocal(CCoreContext* context, ICoreSvrEventsFire* owner, ICoreLocal** dispatcher);
