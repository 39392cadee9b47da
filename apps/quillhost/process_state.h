// The process-wide items that ending the program gives back: the instance mutex and the
// running-object-table registration of the CoreServer object. The start-up code owns the
// struct and fills it; the tray (through the hooks the start-up code gives it) and the
// CoreServer's lifetime code release the items through these functions, from any thread,
// each item exactly once.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>

namespace quillhost {

struct ProcessState {
    std::atomic<HANDLE> instanceMutex{nullptr};
    std::atomic<DWORD> runningObjectCookie{0};
};

// Releases and closes the instance mutex if it is still held; a new instance may start.
inline void ReleaseInstanceMutex(ProcessState& state) noexcept {
    if (HANDLE mutex = state.instanceMutex.exchange(nullptr)) {
        ::ReleaseMutex(mutex);  // fails harmlessly when this thread does not own it
        ::CloseHandle(mutex);
    }
}

// Revokes the running-object-table registration if there is one.
inline void RevokeRunningObject(ProcessState& state) noexcept {
    if (DWORD cookie = state.runningObjectCookie.exchange(0)) {
        ::RevokeActiveObject(cookie, nullptr);
    }
}

}  // namespace quillhost
