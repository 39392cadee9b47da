// CoreServer: the one COM object of quillhost. Clients learn the loopback port, the
// version and the domain check through ICoreServer, start updates, and receive
// OnCoreNotify events; inside the process the dispatcher, the update driver and the tray
// raise those events through ICoreSvrEventsFire. The object owns the core context, the
// loopback server and the update driver.
//
// Threads that call in, and what guards what:
// - COM worker threads (the multithreaded apartment) run every ICoreServer,
//   IConnectionPointContainer and IExternalConnection call, any number at once;
// - the loopback server's HTTP worker threads run page calls through the dispatcher, and
//   reach Notify when a module or the dispatcher raises an event; the server's own handler
//   lock lets one request at a time into the dispatcher;
// - the update worker and its progress reporter call Notify with update progress and end
//   of pass, and the worker runs the hand-over;
// - the tray (the main thread, which also runs the message loop) calls through ITrayCore
//   and ILifeCycleCoreApplication, and OpenPage.
// objectLock_ serialises the result notifications Notify turns into events (one event
// payload built and fired at a time); the sink list has its own lock inside CEventSinks,
// never held while a sink is called; updateLock_ guards the creation of update_;
// typeInfoLock_ the type information loaded on first use. The initialised flag and the
// update flags are atomics; context_ and server_ are
// built before the object is published and destroyed after the last reference goes.
#pragma once

#include <ocidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/quillhost/app_lifetime.h"
#include "common/core_interfaces.h"
#include "coreserver.h"  // generated from coreserver.idl
#include "apps/quillhost/event_sinks.h"
#include "tray/tray_core.h"
#include "util/com_object.h"

class CCoreContext;
class CLocalWebServer;
class MUpdateImpl;

namespace util {
template <>
struct InterfaceBases<ICoreServer> {
    using type = BaseList<IDispatch>;
};
}  // namespace util

class CCoreServerImp final
    : public util::ComObject<CCoreServerImp, util::MultiThreaded, ICoreServer,
                             IConnectionPointContainer, ICoreSvrEventsFire, IExternalConnection,
                             ILifeCycleCoreApplication>,
      public ITrayCore {
public:
    // Runs the construction steps: context, manifests, loopback server, port, telemetry.
    // moduleDir: the installation folder (empty: the running program's folder).
    static HRESULT Create(AppLifetime* lifetime, const std::wstring& moduleDir,
                          CCoreServerImp** server);

    // IDispatch
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                               DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* exception, UINT* argError) override;
    // ICoreServer
    STDMETHODIMP CheckDomain(BSTR domain, VARIANT_BOOL* legal) override;
    STDMETHODIMP Update() override;
    STDMETHODIMP get_MainVersion(int* version) override;
    STDMETHODIMP get_Port(int* port) override;
    STDMETHODIMP Init(VARIANT moduleList) override;
    STDMETHODIMP SetVisable(VARIANT_BOOL visible) override;
    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;
    // ICoreSvrEventsFire
    STDMETHODIMP Notify(BSTR module, BSTR method, LONG messageType, IUnknown* result) override;
    STDMETHODIMP OpenPage(BSTR url, LONG* handled) override;
    // IExternalConnection
    STDMETHODIMP_(DWORD) AddConnection(DWORD type, DWORD reserved) override;
    STDMETHODIMP_(DWORD) ReleaseConnection(DWORD type, DWORD reserved, BOOL lastCloses) override;
    // ILifeCycleCoreApplication
    LONG STDMETHODCALLTYPE SetKeepAlive(LONG keepAlive) override;
    LONG STDMETHODCALLTYPE TryShutdown() override;
    void STDMETHODCALLTYPE Disconnect() override;
    void STDMETHODCALLTYPE Terminate() override;
    // ITrayCore
    bool IsInitialised() override;
    HRESULT CallLocal(const wchar_t* module, const wchar_t* method, const wchar_t* param,
                      IJsonBase** result) override;
    int GetPort() override;
    HRESULT StartUpdate() override;
    CCoreContext* GetContext() override;
    HRESULT OpenPage(const wchar_t* url, LONG* handled) override;
    bool IsServerBusy() override;
    void StopServer() override;

    // The tray's window: the dispatcher answers it as the main window.
    void SetMainWindow(HWND window);

    // Makes the update driver on the first Update; the default builds an MUpdateImpl.
    // A maker that throws stands for a driver that cannot be built (memory exhausted).
    using UpdateDriverMaker = std::function<std::unique_ptr<MUpdateImpl>()>;
    void SetUpdateDriverMaker(UpdateDriverMaker maker);

    // Fires OnCoreNotify to every connected client.
    HRESULT FireCoreNotify(BSTR module, BSTR method, LONG messageType, const VARIANT& param);

private:
    class EventsPoint;
    friend class EventsPoint;
    friend struct util::ComObjectFactory<CCoreServerImp>;
    friend class util::ComObject<CCoreServerImp, util::MultiThreaded, ICoreServer,
                                 IConnectionPointContainer, ICoreSvrEventsFire,
                                 IExternalConnection, ILifeCycleCoreApplication>;

    explicit CCoreServerImp(AppLifetime* lifetime);
    ~CCoreServerImp() override;
    HRESULT Construct(const std::wstring& moduleDir);
    HRESULT TypeInfo(ITypeInfo** info);
    void HandOverToUpdater();

    AppLifetime* const lifetime_;
    std::mutex objectLock_;  // serialises result notifications
    std::atomic<LONG> initialised_{0};
    std::unique_ptr<CCoreContext> context_;
    std::unique_ptr<CLocalWebServer> server_;
    std::unique_ptr<MUpdateImpl> update_;
    UpdateDriverMaker makeUpdateDriver_;
    std::mutex updateLock_;  // guards the creation of update_ and its maker
    std::atomic<LONG> coreFilesUpdated_{0};
    std::atomic<LONG> dataUpdated_{0};
    std::atomic<LONG> updateRunning_{0};
    CEventSinks sinks_;
    std::unique_ptr<EventsPoint> eventsPoint_;
    Microsoft::WRL::ComPtr<ITypeInfo> typeInfo_;
    std::mutex typeInfoLock_;
};
