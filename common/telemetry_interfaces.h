// The plain (not COM) interfaces of the telemetry library statlog.dll. Strings are
// NUL-terminated UTF-16 and any of them may be null.
#pragma once

#include <windows.h>

struct TelemetryReporter {
    virtual void STDMETHODCALLTYPE Release() = 0;
    // One record; the six integers are zero when the caller has nothing to say.
    virtual HRESULT STDMETHODCALLTYPE Send(const wchar_t* action, const wchar_t* detail,
                                           const wchar_t* data, int value1, int value2, int value3,
                                           int value4, int value5, int value6) = 0;

  protected:
    ~TelemetryReporter() = default;
};

struct TelemetryCollector {
    virtual void STDMETHODCALLTYPE Release() = 0;
    // *reporter receives a new reporter (or stays null) for this product and machine.
    virtual HRESULT STDMETHODCALLTYPE CreateReporter(const wchar_t* product, const wchar_t* channel,
                                                     const wchar_t* version,
                                                     const wchar_t* machineId,
                                                     const wchar_t* serverUrl,
                                                     TelemetryReporter** reporter) = 0;
    // Made once at start with (0, 0).
    virtual HRESULT STDMETHODCALLTYPE SetUp(int first, int second) = 0;

  protected:
    ~TelemetryCollector() = default;
};

// The export of statlog.dll: stores a new collector in *collector (null on failure).
using CreateStatlogCollectorFn = HRESULT(STDMETHODCALLTYPE*)(TelemetryCollector** collector);

// The export of a loaded statlog.dll; null when it has none.
inline CreateStatlogCollectorFn FindCreateStatlogCollector(HMODULE library) {
    const FARPROC found = ::GetProcAddress(library, "CreateStatlogCollector");
    return reinterpret_cast<CreateStatlogCollectorFn>(reinterpret_cast<void (*)()>(found));
}
