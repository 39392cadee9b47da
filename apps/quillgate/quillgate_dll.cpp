// quillgate.dll: the class object of the browser control and the DLL's COM exports.
#include <windows.h>

#include <new>

#include "apps/quillgate/velmora_svr.h"
#include "common/quillgate_registration.h"
#include "quillgate.h"  // generated from quillgate.idl
#include "util/hresult.h"

namespace {

class ControlFactory final : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
            return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The factory is static; its references lock the server instead.
    STDMETHODIMP_(ULONG) AddRef() override {
        quillgate::LockServer(true);
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override {
        quillgate::LockServer(false);
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return quillgate::CreateVelmoraSvr(outer, iid, object);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        quillgate::LockServer(lock != FALSE);
        return S_OK;
    }
};

ControlFactory factory;

std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(quillgate::OwnModule(), path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_DETACH)
        quillgate::UnregisterWindowClass();
    return TRUE;
}

// The interfaces are marshaled by the system's type-library marshaler (their registry
// entries name it), so the only class served here is the control's.
extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_VelmoraSvr)
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() {
    return quillgate::LiveObjects() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT __stdcall DllRegisterServer() {
    const std::wstring path = OwnPath();
    if (path.empty())
        return E_FAIL;
    return RegisterQuillgate(path);
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
    const std::wstring path = OwnPath();
    if (path.empty())
        return E_FAIL;
    return UnregisterQuillgate(path);
}
