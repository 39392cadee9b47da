// The browser control: the VelmoraSvr object a page creates, and the counters of the DLL
// that serves it.
#pragma once

#include <unknwn.h>
#include <windows.h>

namespace quillgate {

// Creates a control. With outer set (aggregation) iid must be IUnknown and the answer is the
// control's own, non-delegating IUnknown.
HRESULT CreateVelmoraSvr(IUnknown* outer, REFIID iid, void** object) noexcept;

// Live objects and server locks of the DLL; DllCanUnloadNow answers S_OK only at zero.
LONG LiveObjects() noexcept;
void LockServer(bool lock) noexcept;

// The DLL's own module (where the type library and the version resource live).
HMODULE OwnModule() noexcept;

// Removes the hidden window's class when the DLL is unloaded.
void UnregisterWindowClass() noexcept;

}  // namespace quillgate
