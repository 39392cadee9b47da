// Small helpers for result codes: propagate failures, map Win32 errors, and keep
// exceptions from crossing an interface boundary. Every failure they see leaves a line in
// the debugger output (util/trace.h), so failures that are handled on purpose stay visible.
#pragma once

#include <windows.h>

#include <new>

#include "util/trace.h"

// Returns a failed result to the caller.
#define RETURN_IF_FAILED(expr)                            \
    do {                                                  \
        const HRESULT hr_returned_ = (expr);              \
        if (FAILED(hr_returned_)) {                       \
            ::util::Trace(__func__, #expr, hr_returned_); \
            return hr_returned_;                          \
        }                                                 \
    } while (0)

// Evaluates to the result after tracing a failure: for failures that are swallowed on
// purpose (best-effort clean-up, optional steps).
#define LOG_IF_FAILED(expr) ::util::TraceIfFailed(__func__, #expr, (expr))

namespace util {

inline HRESULT TraceIfFailed(const char* where, const char* what, HRESULT hr) noexcept {
    if (FAILED(hr))
        Trace(where, what, hr);
    return hr;
}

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
        Trace(__func__, "out of memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    } catch (...) {
        Trace(__func__, "exception", E_FAIL);
        return E_FAIL;
    }
}

}  // namespace util
