/*
 * Implements the CoreServer COM object that pages script. IDispatch is served from the type
 * library in the running program, and CoreServerEvents reach connected pages through a single
 * connection point backed by sinks_. Create allocates the object and runs Construct, which loads
 * the installed and staged manifests and starts the local web server with the object as its event
 * target. Update builds the update driver once and starts a pass; the driver and server report
 * back through Notify, which runs a second pass, hands over to the updater, or reports nothing
 * new. Strong connections and the keep-alive count in the shared AppLifetime decide when
 * TryShutdown asks the shell to exit.
 */
#include "apps/quillhost/core_server.h"

#include <olectl.h>

#include <new>

#include "bridge/core_local.h"
#include "bridge/core_methods.h"
#include "bridge/local_web_server.h"
#include "common/core_context.h"
#include "json/json.h"
#include "tray/tray_icon.h"
#include "update/update_driver.h"
#include "util/ascii.h"
#include "util/hresult.h"
#include "util/program_path.h"
#include "util/unique_bstr.h"
#include "util/unique_variant.h"

using Microsoft::WRL::ComPtr;

namespace {

// Dispatch ids that the pages' CoreServerEvents sinks receive: 1 for notifications queued by
// FireCoreNotify, and 2 for the direct OpenPage query.
constexpr DISPID kDispidOnCoreNotify = 1;
constexpr DISPID kDispidOnOpenPage = 2;
// How long the hand-over and the release wait for queued events to reach the pages.
constexpr DWORD kEventDeliveryWaitMs = 3000;

// How long the release of the object and the hand-over to the updater wait for module
// calls that still run in the background. A module that never ends its call must not keep
// the program from exiting or an update from installing; its calls end with it.
constexpr DWORD kPendingCallsWaitMs = 10000;
// The polling step of WaitForPendingCalls, which gives at most about 100 checks within the
// 10-second bound.
constexpr DWORD kPendingCallsPollMs = 100;

// Waits until no module call runs in the background, or kPendingCallsWaitMs have passed.
void WaitForPendingCalls(CLocalWebServer& server) {
    // GetTickCount64 is used because the 32-bit tick count wraps after about 49 days, which would
    // break the deadline comparison.
    const ULONGLONG deadline = ::GetTickCount64() + kPendingCallsWaitMs;
    while (server.IsBusy() && ::GetTickCount64() < deadline) ::Sleep(kPendingCallsPollMs);
}

// The names held by the array of a VARIANT: an array of strings, or of VARIANTs that hold
// strings (as script engines build them), directly or by reference.
HRESULT ReadNameList(const VARIANT& list, std::vector<std::wstring>& names) {
    const VARTYPE type = V_VT(&list);
    if (!(type & VT_ARRAY)) return E_INVALIDARG;
    // A by-reference VARIANT whose reference is null is treated as holding no array.
    SAFEARRAY* array = (type & VT_BYREF) ? (V_ARRAYREF(&list) ? *V_ARRAYREF(&list) : nullptr)
                                         : V_ARRAY(&list);
    // Only one-dimensional arrays are accepted. An empty one, whose upper bound is below its lower
    // bound, adds nothing and still succeeds.
    if (!array || ::SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    VARTYPE elementType = VT_EMPTY;
    RETURN_IF_FAILED(::SafeArrayGetVartype(array, &elementType));
    if (elementType != VT_BSTR && elementType != VT_VARIANT) return E_INVALIDARG;
    LONG lower = 0;
    LONG upper = -1;
    RETURN_IF_FAILED(::SafeArrayGetLBound(array, 1, &lower));
    RETURN_IF_FAILED(::SafeArrayGetUBound(array, 1, &upper));
    // Both bounds are inclusive: lower 0 and upper 2 read three names.
    for (LONG index = lower; index <= upper; ++index) {
        if (elementType == VT_BSTR) {
            util::UniqueBstr name;
            // SafeArrayGetElement hands back a copy of the string, which name then owns.
            RETURN_IF_FAILED(::SafeArrayGetElement(array, &index, name.put()));
            names.emplace_back(name.view());
        } else {
            util::UniqueVariant element;
            RETURN_IF_FAILED(::SafeArrayGetElement(array, &index, element.get()));
            // A single element that is not a string fails the whole list, but names read before it
            // stay appended to the caller's vector.
            if (V_VT(element.get()) != VT_BSTR) return E_INVALIDARG;
            names.emplace_back(util::BstrView(V_BSTR(element.get())));
        }
    }
    return S_OK;
}

// Returns the text of a JSON string value. An absent result, one without IJsonValue, or a failing
// GetString all give an empty string.
std::wstring ReadJsonString(IUnknown* result) {
    ComPtr<IJsonValue> value;
    if (!result || FAILED(result->QueryInterface(IID_PPV_ARGS(&value)))) return {};
    util::UniqueBstr text;
    if (FAILED(value->GetString(text.put()))) return {};
    return std::wstring(text.view());
}

}  // namespace

// The connection point for CoreServerEvents. It lives inside the object and counts its
// references on the object.
class CCoreServerImp::EventsPoint final : public IConnectionPoint {
public:
    explicit EventsPoint(CCoreServerImp* owner) : owner_(owner) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IConnectionPoint)) {
            *object = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Reference counting is delegated to the owner, so a client holding only the point keeps the
    // whole object alive. The point has no count of its own.
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID_CoreServerEvents;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override {
        // Returns the owner as the container, with a reference added for the caller.
        if (!container) return E_POINTER;
        *container = owner_;
        owner_->AddRef();
        return S_OK;
    }
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        // Advise and Unadvise go to sinks_, the same set that FireCoreNotify posts to and OpenPage
        // invokes.
        return owner_->sinks_.Advise(sink, cookie);
    }
    STDMETHODIMP Unadvise(DWORD cookie) override { return owner_->sinks_.Unadvise(cookie); }
    STDMETHODIMP EnumConnections(IEnumConnections** connections) override {
        // Enumeration is not offered; the out pointer is still nulled when given.
        if (connections) *connections = nullptr;
        return E_NOTIMPL;
    }

private:
    CCoreServerImp* const owner_;
};

CCoreServerImp::CCoreServerImp(AppLifetime* lifetime)
    : lifetime_(lifetime), sinks_(DIID_CoreServerEvents) {
    // Each live object holds one server lock in the shared lifetime and drops it in the
    // destructor, so the lock count includes the object itself.
    ++lifetime_->serverLocks;
}

CCoreServerImp::~CCoreServerImp() {
    // Events already fired reach the pages that are still connected, within a bound.
    sinks_.Flush(kEventDeliveryWaitMs);
    // The update goes first: its worker may be handing over, which uses the server.
    if (update_) {
        update_->Cancel();
        update_.reset();
    }
    if (server_) {
        // Background module calls get up to kPendingCallsWaitMs to finish before the server is
        // stopped.
        WaitForPendingCalls(*server_);
        server_->Stop();
        server_.reset();
    }
    // The context goes last because Construct and Update handed the server and the update driver
    // raw pointers to it.
    context_.reset();
    --lifetime_->serverLocks;
}

HRESULT CCoreServerImp::Create(AppLifetime* lifetime, const std::wstring& moduleDir,
                               CCoreServerImp** server) {
    if (!server) return E_POINTER;
    *server = nullptr;
    // The object starts with one reference. If Construct fails, that reference is released and the
    // normal destructor runs; each of its steps checks whether its member exists.
    CCoreServerImp* created = util::ComObjectFactory<CCoreServerImp>::Create(lifetime);
    if (!created) return E_OUTOFMEMORY;
    const HRESULT hr = util::GuardHResult([&] { return created->Construct(moduleDir); });
    if (FAILED(hr)) {
        created->Release();
        return hr;
    }
    *server = created;
    return S_OK;
}

HRESULT CCoreServerImp::Construct(const std::wstring& moduleDir) {
    // The events point is made first, so FindConnectionPoint has a target once Construct has
    // passed this point.
    eventsPoint_ = std::make_unique<EventsPoint>(this);
    context_ = std::make_unique<CCoreContext>(moduleDir);
    context_->Init();
    // initialised_ is set only when the installed manifest loads. Without it, the server still
    // starts, but no port is recorded, no start event is reported, Init answers S_FALSE, and
    // CallLocal fails.
    if (context_->LoadInstalledManifest()) initialised_ = 1;
    context_->LoadStagedManifest();

    server_ = std::make_unique<CLocalWebServer>();
    int port = -1;
    // A server that cannot listen would publish a port nobody answers on: the object is
    // not made, and the program ends with the reason.
    RETURN_IF_FAILED(server_->Start(context_.get(), static_cast<ICoreSvrEventsFire*>(this), &port));

    if (initialised_) {
        // The port is stored in the context only for an initialised install; get_Port and GetPort
        // read it from there.
        context_->SetPort(port);
        context_->ReportEvent(L"程序启动", L"version", context_->InstalledVersionText().c_str(), 0,
                              0, 0, 0, 0, 0);
    }
    return S_OK;
}

// --- IDispatch, through the type library in the program's resources ----------------------

HRESULT CCoreServerImp::TypeInfo(ITypeInfo** info) {
    // The lock serialises the first load across dispatching threads, and the info is then cached
    // for the object's life.
    std::lock_guard<std::mutex> hold(typeInfoLock_);
    if (!typeInfo_) {
        const std::wstring path = util::RunningProgramPath();
        if (path.empty()) return E_FAIL;
        ComPtr<ITypeLib> library;
        // REGKIND_NONE loads the library from the running program without registering it.
        RETURN_IF_FAILED(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library));
        RETURN_IF_FAILED(library->GetTypeInfoOfGuid(IID_ICoreServer, &typeInfo_));
    }
    *info = typeInfo_.Get();
    (*info)->AddRef();
    return S_OK;
}

STDMETHODIMP CCoreServerImp::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

STDMETHODIMP CCoreServerImp::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    // Only index 0 exists, matching the count of 1 reported above.
    if (index != 0) return DISP_E_BADINDEX;
    return TypeInfo(info);
}

STDMETHODIMP CCoreServerImp::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                           DISPID* ids) {
    ComPtr<ITypeInfo> info;
    RETURN_IF_FAILED(TypeInfo(&info));
    return ::DispGetIDsOfNames(info.Get(), names, count, ids);
}

STDMETHODIMP CCoreServerImp::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    // Only IID_NULL is accepted, as IDispatch requires.
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    RETURN_IF_FAILED(TypeInfo(&info));
    // DispInvoke calls the ICoreServer method whose id matches, converting the arguments according
    // to the type info.
    return ::DispInvoke(static_cast<ICoreServer*>(this), info.Get(), id, flags, params, result,
                        exception, argError);
}

// --- ICoreServer ----------------------------------------------------------------------------

STDMETHODIMP CCoreServerImp::CheckDomain(BSTR domain, VARIANT_BOOL* legal) {
    if (!legal) return E_POINTER;
    *legal = VARIANT_FALSE;
    const std::wstring_view wanted = util::BstrView(domain);
    for (const std::wstring& listed : context_->InstalledManifest().Domains()) {
        if (util::EqualsIgnoreAsciiCase(listed, wanted)) {
            *legal = VARIANT_TRUE;
            break;
        }
    }
    return S_OK;
}

STDMETHODIMP CCoreServerImp::Update() {
    LONG idle = 0;
    // Only one update runs at a time. A call while updateRunning_ is already 1 returns S_OK
    // without doing anything.
    if (!updateRunning_.compare_exchange_strong(idle, 1)) return S_OK;
    // The per-pass flags are reset so that Notify judges only this run.
    coreFilesUpdated_ = 0;
    dataUpdated_ = 0;
    const HRESULT hr = util::GuardHResult([&] {
        {
            std::lock_guard<std::mutex> hold(updateLock_);
            // The driver is made once and reused by later updates. A maker set through
            // SetUpdateDriverMaker replaces the default, and both are read under updateLock_.
            if (!update_) {
                auto update =
                    makeUpdateDriver_ ? makeUpdateDriver_() : std::make_unique<MUpdateImpl>();
                if (!update) return E_OUTOFMEMORY;
                update->SetLaunchMode(lifetime_->launchMode);
                RETURN_IF_FAILED(
                    update->Init(context_.get(), static_cast<ICoreSvrEventsFire*>(this)));
                update_ = std::move(update);
            }
        }
        // Started outside the lock with the data module as the first pass; Notify drives
        // everything that follows.
        update_->ClearTempDirectory();
        return update_->Start({kInternalDataModule});
    });
    if (FAILED(hr)) updateRunning_ = 0;  // nothing runs: a later Update may try again
    return hr;
}

STDMETHODIMP CCoreServerImp::get_MainVersion(int* version) {
    if (!version) return E_POINTER;
    const int number = context_->InstalledManifest().VersionNumber();
    *version = number < 0 ? 0 : number;
    return S_OK;
}

STDMETHODIMP CCoreServerImp::get_Port(int* port) {
    if (!port) return E_POINTER;
    *port = context_->GetPort();
    return S_OK;
}

STDMETHODIMP CCoreServerImp::Init(VARIANT moduleList) {
    return util::GuardHResult([&] {
        std::vector<std::wstring> names;
        // The list is parsed before initialised_ is checked, so a malformed list returns the parse
        // error even on an uninitialised install.
        RETURN_IF_FAILED(ReadNameList(moduleList, names));
        if (!initialised_) return S_FALSE;
        if (!CheckModuleFiles(*context_, names)) {
            // A failed file check clears initialised_ for the rest of the object's life, so later
            // CallLocal calls fail with E_FAIL.
            initialised_ = 0;
            return S_FALSE;
        }
        return S_OK;
    });
}

STDMETHODIMP CCoreServerImp::SetVisable(VARIANT_BOOL visible) {
    ILifeCycleShellApplication* shell = lifetime_->shell;
    // Only showing is handled. VARIANT_FALSE or a missing shell does nothing, and S_OK is returned
    // either way.
    if (visible == VARIANT_TRUE && shell) shell->ShowIcon(1, kShowIconReserved);
    return S_OK;
}

// --- connection points ------------------------------------------------------------------------

STDMETHODIMP CCoreServerImp::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points) *points = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CCoreServerImp::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    // Only CoreServerEvents is offered.
    if (iid != DIID_CoreServerEvents) return CONNECT_E_NOCONNECTION;
    *point = eventsPoint_.get();
    (*point)->AddRef();
    return S_OK;
}

HRESULT CCoreServerImp::FireCoreNotify(BSTR module, BSTR method, LONG messageType,
                                       const VARIANT& param) {
    // Arguments in reverse order, as the dispatch convention wants them.
    VARIANT args[4];
    // All four are initialised first, so the VariantClear loop at the end is valid on every path,
    // including a failed copy or allocation.
    for (VARIANT& arg : args) ::VariantInit(&arg);
    // param is copied into args[0] and cleared again at the end along with the strings.
    HRESULT hr = ::VariantCopy(&args[0], const_cast<VARIANT*>(&param));
    V_VT(&args[1]) = VT_I4;
    V_I4(&args[1]) = messageType;
    V_VT(&args[2]) = VT_BSTR;
    // In-process callers may hand plain wide strings: read up to the terminating zero.
    V_BSTR(&args[2]) = ::SysAllocString(method ? method : L"");
    V_VT(&args[3]) = VT_BSTR;
    V_BSTR(&args[3]) = ::SysAllocString(module ? module : L"");
    // A failed copy keeps its own error; otherwise a null string means an allocation failed.
    if (SUCCEEDED(hr) && (!V_BSTR(&args[2]) || !V_BSTR(&args[3]))) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
        // Queued, not called: the firing thread may be answering the very page the event goes
        // to, and that page takes no event until its call returns.
        DISPPARAMS params{args, nullptr, 4, 0};
        hr = sinks_.Post(kDispidOnCoreNotify, params);
    }
    for (VARIANT& arg : args) ::VariantClear(&arg);
    return hr;
}

// --- ICoreSvrEventsFire -----------------------------------------------------------------------

STDMETHODIMP CCoreServerImp::Notify(BSTR module, BSTR method, LONG messageType,
                                    IUnknown* result) {
    return util::GuardHResult([&]() -> HRESULT {
        switch (messageType) {
            case kMsgModuleDownloaded:
                // A downloaded module other than the data module marks core files as changed. The
                // data module instead reloads the staged manifest and sets dataUpdated_ for the
                // pass-done step.
                if (ReadJsonString(result) != kInternalDataModule) {
                    coreFilesUpdated_ = 1;
                } else {
                    context_->LoadStagedManifest();
                    dataUpdated_ = 1;
                }
                return S_OK;
            case kMsgUpdatePassDone:
                // At pass-done, a fresh data download starts a second pass that applies the staged
                // modules. Otherwise, changed core files hand over to the updater. Otherwise, the
                // pages hear nothing-new and the update is marked idle.
                if (dataUpdated_) {
                    dataUpdated_ = 0;
                    const HRESULT hr = update_ ? update_->ApplyStagedModules() : E_UNEXPECTED;
                    if (FAILED(hr)) {
                        // The second pass could not start: the update ends here.
                        Notify(module, method, kMsgUpdateStopped, nullptr);
                    }
                    return hr;
                }
                if (coreFilesUpdated_) {
                    HandOverToUpdater();
                    return S_OK;
                }
                // This re-enters Notify, whose default branch posts nothing-new to the pages with
                // param 0.
                Notify(module, method, kMsgUpdateNothingNew, nullptr);
                updateRunning_ = 0;
                return S_OK;
            case kMsgUpdateStopped: {
                VARIANT zero;
                V_VT(&zero) = VT_I4;
                V_I4(&zero) = 0;
                // The pages receive the stop with param 0 before the flag is cleared.
                FireCoreNotify(module, method, messageType, zero);
                // Cleared only now: a page that calls Update from this very event (on the
                // worker that is still ending) would otherwise wait for that worker.
                updateRunning_ = 0;
                return kStopUpdate;
            }
            default: {
                // objectLock_ serialises the building and posting of forwarded results between
                // threads.
                std::lock_guard<std::mutex> hold(objectLock_);
                util::UniqueVariant param;
                ComPtr<IJsonBase> json;
                if (result && SUCCEEDED(result->QueryInterface(IID_PPV_ARGS(&json)))) {
                    util::UniqueBstr text;
                    RETURN_IF_FAILED(json->AppendTo(text.put()));
                    // A JSON value that produced no string is sent as an empty string rather than
                    // a null BSTR.
                    if (!text.valid()) text = util::UniqueBstr::Copy(L"");
                    if (!text.valid()) return E_OUTOFMEMORY;
                    V_VT(param.get()) = VT_BSTR;
                    V_BSTR(param.get()) = text.release();
                } else {
                    // A result without IJsonBase is sent as the integer 0.
                    V_VT(param.get()) = VT_I4;
                    V_I4(param.get()) = 0;
                }
                return FireCoreNotify(module, method, messageType, *param.get());
            }
        }
    });
}

// Runs on the update worker. The object stays alive meanwhile: its release cancels the
// update and waits for this thread first (a reference taken here could make the last
// release happen on this thread, which would then wait for itself).
void CCoreServerImp::HandOverToUpdater() {
    // Background module calls get up to 10 seconds before the object is revoked from the running
    // object table and the handover begins.
    WaitForPendingCalls(*server_);
    quillhost::RevokeRunningObject(lifetime_->process);
    {
        util::UniqueBstr core = util::UniqueBstr::Copy(L"core");
        util::UniqueBstr update = util::UniqueBstr::Copy(L"update");
        VARIANT zero;
        V_VT(&zero) = VT_I4;
        V_I4(&zero) = 0;
        // The pages receive pass-done from module "core" and method "update"; the flush below then
        // gives them up to 3 seconds to take it.
        FireCoreNotify(core.get(), update.get(), kMsgUpdatePassDone, zero);
    }
    // The pages learn of the hand-over before the process goes.
    sinks_.Flush(kEventDeliveryWaitMs);
    // A server still busy after the wait is stopped, then given two seconds before the updater
    // launches.
    if (server_->IsBusy()) {
        server_->Stop();
        ::Sleep(2000);
    }
    // The argument is 0 when an installed file is missing and 1 otherwise.
    update_->LaunchPatchwright(update_->AnyInstalledFileMissing() ? 0 : 1);
    if (ILifeCycleShellApplication* shell = lifetime_->shell) {
        shell->ShowIcon(0, kShowIconReserved);
    }
    // Posting rather than sending lets this worker return before the tray window acts on the quit.
    if (lifetime_->trayWindow) ::PostMessageW(lifetime_->trayWindow, tray::WM_APPQUIT, 0, 0);
}

STDMETHODIMP CCoreServerImp::OpenPage(BSTR url, LONG* handled) {
    if (!handled) return E_POINTER;
    // The URL is copied so the argument handed to the sinks stays valid for the whole call; a null
    // URL becomes empty.
    util::UniqueBstr urlCopy(::SysAllocString(url ? url : L""));
    if (!urlCopy.valid()) return E_OUTOFMEMORY;
    VARIANT_BOOL claimed = VARIANT_FALSE;
    VARIANT args[2];
    // A sink answers through the pointer to claimed. The arguments are again in reverse order, so
    // the URL is the first parameter.
    V_VT(&args[0]) = VT_BYREF | VT_BOOL;
    V_BOOLREF(&args[0]) = &claimed;
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = urlCopy.get();
    DISPPARAMS params{args, nullptr, 2, 0};
    // Unlike events, this is a direct call. The predicate reports to sinks_ whether some page has
    // claimed the URL yet.
    sinks_.Invoke(kDispidOnOpenPage, &params, [&] { return claimed == VARIANT_TRUE; });
    // *handled is left untouched when no page claims the URL.
    if (claimed == VARIANT_TRUE) *handled = 1;
    return S_OK;
}

// --- lifetime ---------------------------------------------------------------------------------

STDMETHODIMP_(DWORD) CCoreServerImp::AddConnection(DWORD type, DWORD) {
    // Weak connections are not counted, and 0 is returned for them.
    if (!(type & EXTCONN_STRONG)) return 0;
    return static_cast<DWORD>(++lifetime_->strongConnections);
}

STDMETHODIMP_(DWORD) CCoreServerImp::ReleaseConnection(DWORD type, DWORD, BOOL) {
    if (!(type & EXTCONN_STRONG)) return 0;
    const LONG left = --lifetime_->strongConnections;
    // Each release of a strong connection asks TryShutdown whether anything still keeps the
    // process.
    TryShutdown();
    return static_cast<DWORD>(left);
}

LONG STDMETHODCALLTYPE CCoreServerImp::SetKeepAlive(LONG keepAlive) {
    // Returns the previous value.
    return lifetime_->keepAlive.exchange(keepAlive);
}

LONG STDMETHODCALLTYPE CCoreServerImp::TryShutdown() {
    // Returns 1 while a strong connection or the keep-alive remains. Otherwise it returns the
    // shell's exit answer, or 0 when there is no shell.
    if (lifetime_->strongConnections != 0 || lifetime_->keepAlive != 0) return 1;
    ILifeCycleShellApplication* shell = lifetime_->shell;
    return shell ? shell->ExitApplication() : 0;
}

// Order matters: new activations are suspended first, then remote clients are cut off, the running
// object is revoked, and the factory stops handing this object out. The exchange detaches the
// shell only once, because any later caller finds null.
void STDMETHODCALLTYPE CCoreServerImp::Disconnect() {
    ::CoSuspendClassObjects();
    ::CoDisconnectObject(static_cast<ICoreServer*>(this), 0);
    quillhost::RevokeRunningObject(lifetime_->process);
    lifetime_->singleton = nullptr;
    if (ILifeCycleShellApplication* shell = lifetime_->shell.exchange(nullptr)) {
        shell->DetachCore();
    }
}

// Ends the process at once with exit code -1 as unsigned, skipping destructors and every other
// cleanup step.
void STDMETHODCALLTYPE CCoreServerImp::Terminate() {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(-1));
}

// --- what the tray uses ---------------------------------------------------------------------

bool CCoreServerImp::IsInitialised() { return initialised_ != 0; }

HRESULT CCoreServerImp::CallLocal(const wchar_t* module, const wchar_t* method,
                                  const wchar_t* param, IJsonBase** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    // Calls are refused unless the installed manifest loaded and no Init call has failed the
    // module file check.
    if (!initialised_) return E_FAIL;
    // Null texts become empty strings, and each must allocate.
    util::UniqueBstr moduleText = util::UniqueBstr::Copy(module ? module : L"");
    util::UniqueBstr methodText = util::UniqueBstr::Copy(method ? method : L"");
    util::UniqueBstr paramText = util::UniqueBstr::Copy(param ? param : L"");
    if (!moduleText.valid() || !methodText.valid() || !paramText.valid()) return E_OUTOFMEMORY;
    return server_->Call(moduleText.get(), methodText.get(), paramText.get(), result);
}

HRESULT CCoreServerImp::OpenPage(const wchar_t* url, LONG* handled) {
    util::UniqueBstr urlText = util::UniqueBstr::Copy(url ? url : L"");
    if (!urlText.valid()) return E_OUTOFMEMORY;
    // Forwards to the BSTR overload, which copies the URL once more.
    return OpenPage(urlText.get(), handled);
}

void CCoreServerImp::SetMainWindow(HWND window) {
    ComPtr<ICoreLocalHost> host;
    // Does nothing if the server or its dispatcher is missing, or if the dispatcher lacks
    // ICoreLocalHost.
    if (server_ && server_->Dispatcher() &&
        SUCCEEDED(server_->Dispatcher()->QueryInterface(IID_PPV_ARGS(&host)))) {
        host->SetMainWindow(window);
    }
}

int CCoreServerImp::GetPort() { return context_->GetPort(); }

// Shares Update's guard, so it is a no-op while an update runs.
HRESULT CCoreServerImp::StartUpdate() { return Update(); }

void CCoreServerImp::SetUpdateDriverMaker(UpdateDriverMaker maker) {
    std::lock_guard<std::mutex> hold(updateLock_);
    makeUpdateDriver_ = std::move(maker);
}

CCoreContext* CCoreServerImp::GetContext() { return context_.get(); }

// Reports false when no server exists.
bool CCoreServerImp::IsServerBusy() { return server_ && server_->IsBusy(); }

void CCoreServerImp::StopServer() {
    if (server_) server_->Stop();
}
