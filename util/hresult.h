// Small helpers for result codes: propagate failures, map Win32 errors, and keep
// exceptions from crossing an interface boundary.
#pragma once

#include <windows.h>

#include <new>

#define RETURN_IF_FAILED(expr)                  \
    do {                                        \
        const HRESULT hr_returned_ = (expr);    \
        if (FAILED(hr_returned_)) return hr_returned_; \
    } while (0)

namespace util {

// The calling thread's last Win32 error as an HRESULT; E_FAIL when none is set.
inline HRESULT LastErrorAsHResult() noexcept {
    const DWORD error = ::GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// Runs body (returning HRESULT) and turns any escaping exception into a code:
// exhausted memory is E_OUTOFMEMORY, anything else E_FAIL.
template <typename Body>
HRESULT GuardHResult(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace util
