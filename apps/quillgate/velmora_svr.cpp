/*
 * Implements a browser-hosted COM control that links a page's script to a separate core server
 * process, which it reaches through COM and through a loopback HTTP port. The page first calls
 * Init, which stores the page's callback name and module list, finds or starts the core,
 * subscribes a CServerEventReceiver to the core's events and has the core check the page's domain.
 * CallLocal then sends GET requests to the core's port and returns the reply text. Core events
 * reach the receiver, which hands them to the control through IVelmoraSvrEventsFire, and the
 * control turns them into calls of the page callback with module, method, type and parameter. On a
 * type 3 event the control drops the core and starts a watcher thread. That thread polls for a new
 * running core and posts a message to a hidden window, so reconnection runs on the page's thread.
 */
#include "apps/quillgate/velmora_svr.h"

#include <objsafe.h>
#include <ocidl.h>
#include <oleauto.h>
#include <servprov.h>
#include <shlguid.h>
#include <wininet.h>
#include <exdisp.h>
#include <mshtml.h>
#include <wrl/client.h>

#include <atomic>
#include <string>
#include <vector>

#include "apps/quillgate/call_request.h"
#include "coreserver.h"  // generated from coreserver.idl
#include "quillgate.h"   // generated from quillgate.idl
#include "util/hresult.h"
#include "util/strconv.h"
#include "util/unique_bstr.h"
#include "util/unique_handle.h"

// Linker-provided symbol whose address is this module's base; OwnModule returns that address as
// the HMODULE.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace quillgate {

namespace {

using Microsoft::WRL::ComPtr;

// Cookie value the receiver holds while it has no subscription; EventAdvise refuses to subscribe
// unless the cookie equals it.
constexpr DWORD kNotConnected = 0xFEFEFEFE;
// Private message the watcher thread posts to the hidden window, so that reconnection runs on the
// window's thread, which is the page's thread.
constexpr UINT kCoreBackMessage = WM_USER + 101;
// The only safety bits the control reports or accepts; SetInterfaceSafetyOptions rejects a mask
// that contains any other bit.
constexpr DWORD kSafetyOptions =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
// Class and title of the hidden message window; CreateHiddenWindow registers the class at most
// once per process.
constexpr wchar_t kWindowClass[] = L"VelmoraCtlWndClass";
constexpr wchar_t kWindowTitle[] = L"VelmoraCtlWnd";
// How long the page thread waits for "quillhost /regserver" to end. Registration takes a
// second or two; a program that hangs must not freeze the page for ever.
constexpr DWORD kRegisterCoreWaitMs = 15000;
// How often the reconnection thread looks for a new core.
constexpr DWORD kCorePollMs = 1000;
// Connect and send timeout applied to the session, connection and request handles of each
// CallLocal exchange.
constexpr DWORD kInternetTimeoutMs = 4000;
// Bytes requested per InternetReadFile call; the reply body is appended block by block.
constexpr DWORD kReadBlock = 511;

// Number of controls and receivers alive, raised in their constructors and lowered in their
// destructors; LiveObjects adds serverLocks to it.
std::atomic<LONG> liveObjects{0};
std::atomic<LONG> serverLocks{0};
// Set once the hidden window class is registered or found already registered;
// UnregisterWindowClass unregisters only while it is set.
std::atomic<bool> windowClassRegistered{false};

// Lets util::UniqueResource own a WinINet handle and close it with InternetCloseHandle when the
// owner goes out of scope.
struct InternetHandleTraits {
    using Type = HINTERNET;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::InternetCloseHandle(h); }
};
using UniqueInternet = util::UniqueResource<InternetHandleTraits>;

// Replaces target with an owned copy of source. A null source empties target and succeeds; on
// allocation failure target keeps its old value.
HRESULT CopyBstr(BSTR source, util::UniqueBstr& target) {
    if (!source) {
        target.reset();
        return S_OK;
    }
    util::UniqueBstr copy = util::UniqueBstr::Copy(util::BstrView(source));
    if (!copy.valid())
        return E_OUTOFMEMORY;
    target = std::move(copy);
    return S_OK;
}

// Grows the buffer while GetModuleFileNameW fills it completely, since a full buffer means
// truncation. For a 300-character path the first call returns 260 at MAX_PATH, the buffer doubles
// to 520, the second call returns 300 and the string is cut to 300. A failed call gives an empty
// string.
std::wstring ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The type information of IVelmoraSvr from the DLL's embedded type library.
HRESULT LoadControlTypeInfo(ComPtr<ITypeInfo>& typeInfo) {
    // The caller's ComPtr serves as the cache, so once it is loaded later calls return at once.
    if (typeInfo)
        return S_OK;
    ComPtr<ITypeLib> library;
    // REGKIND_NONE loads the library from the DLL's own file without registering it.
    RETURN_IF_FAILED(::LoadTypeLibEx(ModulePath(OwnModule()).c_str(), REGKIND_NONE, &library));
    return library->GetTypeInfoOfGuid(IID_IVelmoraSvr, &typeInfo);
}

class CVelmoraSvrImp;

// The event sink for CoreServerEvents. Its IDispatch is the sink; the control reaches its
// IServerEvents methods through the interface table. The pointer to the control is not
// counted: the control detaches it before it goes.
class CServerEventReceiver final : public IServerEvents {
  public:
    // fire_ is the control's IVelmoraSvrEventsFire and is not AddRef'd. The count starts at 1, and
    // the control's receiver_ takes over that creation reference.
    explicit CServerEventReceiver(IVelmoraSvrEventsFire* fire) : fire_(fire) { ++liveObjects; }

    // After Detach, event 1 is dropped with S_OK and event 2 fails with E_FAIL, so no call reaches
    // a control that has gone.
    void Detach() noexcept { fire_ = nullptr; }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // DIID_CoreServerEvents is answered too, because the connection point asks the sink for
        // its source interface before accepting it.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IServerEvents ||
            iid == DIID_CoreServerEvents) {
            *object = static_cast<IServerEvents*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = ::InterlockedDecrement(&refs_);
        if (left == 0)
            delete this;
        return left;
    }

    // Reports no type information: the core reaches the sink only by DISPID through Invoke, so
    // name lookup is not offered.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info)
            *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return util::GuardHResult([&]() -> HRESULT {
            // Dispatch IDs 1 and 2 are the two events handled; any other ID is accepted and
            // ignored.
            if (member != 1 && member != 2)
                return S_OK;  // other events are not ours
            if (!params || (params->cArgs > 0 && !params->rgvarg))
                return E_INVALIDARG;
            // DISPPARAMS stores arguments in reverse. For event 1, args[3] is the module, args[2]
            // the method, args[1] the message type and args[0] the parameter.
            VARIANT* args = params->rgvarg;  // last argument first
            if (member == 1) {
                if (params->cArgs != 4)
                    return DISP_E_BADPARAMCOUNT;
                // Only the two strings are type-checked; the message type and parameter pass on as
                // VARIANTs, and DoFireCoreNotify coerces the type.
                if (V_VT(&args[3]) != VT_BSTR || V_VT(&args[2]) != VT_BSTR)
                    return DISP_E_TYPEMISMATCH;
                if (!fire_)
                    return S_OK;
                util::UniqueBstr module, method;
                // The copies are handed over with release(), because FireCoreNotify takes
                // ownership of both strings and frees them itself.
                RETURN_IF_FAILED(CopyBstr(V_BSTR(&args[3]), module));
                RETURN_IF_FAILED(CopyBstr(V_BSTR(&args[2]), method));
                return fire_->FireCoreNotify(module.release(), method.release(), args[1], args[0]);
            }
            if (params->cArgs != 2)
                return DISP_E_BADPARAMCOUNT;
            // Event 2 carries a URL and a by-reference VARIANT_BOOL, which the control sets to
            // VARIANT_TRUE when the page call succeeds; a null reference is rejected.
            if (V_VT(&args[1]) != VT_BSTR || V_VT(&args[0]) != (VT_BOOL | VT_BYREF) ||
                !V_BOOLREF(&args[0])) {
                return DISP_E_TYPEMISMATCH;
            }
            // Unlike event 1, event 2 fails on a detached receiver, so the core learns that the
            // page did not handle it.
            if (!fire_)
                return E_FAIL;
            util::UniqueBstr url;
            RETURN_IF_FAILED(CopyBstr(V_BSTR(&args[1]), url));
            return fire_->FireOpenPage(url.release(), V_BOOLREF(&args[0]));
        });
    }

    STDMETHODIMP EventAdvise(IDispatch* core) override {
        return util::GuardHResult([&]() -> HRESULT {
            if (!core)
                return E_INVALIDARG;
            // A second subscription while one is active is refused; EventUnAdvise must clear the
            // cookie first.
            if (cookie_ != kNotConnected)
                return E_FAIL;
            ComPtr<IConnectionPointContainer> container;
            RETURN_IF_FAILED(core->QueryInterface(IID_PPV_ARGS(&container)));
            ComPtr<IConnectionPoint> point;
            RETURN_IF_FAILED(container->FindConnectionPoint(DIID_CoreServerEvents, &point));
            DWORD cookie = 0;
            // The sink is passed as IServerEvents, the same pointer QueryInterface gives for
            // IDispatch, so the core's Invoke lands in this object.
            const HRESULT hr = point->Advise(static_cast<IServerEvents*>(this), &cookie);
            if (SUCCEEDED(hr))
                cookie_ = cookie;
            return hr;
        });
    }
    STDMETHODIMP EventUnAdvise(IDispatch* core) override {
        return util::GuardHResult([&]() -> HRESULT {
            // The cookie is cleared before any check. After this call the receiver counts as
            // unsubscribed even if the core cannot be reached or Unadvise fails.
            const DWORD cookie = cookie_;
            cookie_ = kNotConnected;
            if (!core)
                return E_INVALIDARG;
            // Nothing was subscribed, so the call succeeds without touching the core.
            if (cookie == kNotConnected)
                return S_OK;
            ComPtr<IConnectionPointContainer> container;
            RETURN_IF_FAILED(core->QueryInterface(IID_PPV_ARGS(&container)));
            ComPtr<IConnectionPoint> point;
            RETURN_IF_FAILED(container->FindConnectionPoint(DIID_CoreServerEvents, &point));
            return point->Unadvise(cookie);
        });
    }

  private:
    // The destructor is private, so only Release reaching zero destroys the object.
    ~CServerEventReceiver() { --liveObjects; }

    LONG refs_ = 1;
    DWORD cookie_ = kNotConnected;
    IVelmoraSvrEventsFire* fire_;
};

class CVelmoraSvrImp final : public IVelmoraSvr,
                             public IObjectSafety,
                             public IObjectWithSite,
                             public IVelmoraSvrEventsFire {
  public:
    // Class-factory entry; aggregation is only allowed when IUnknown is requested. The inner count
    // starts at 1, the QueryInterface raises it to 2, and releasing the creation reference leaves
    // 1 for the caller. If the interface is unsupported, the count drops to 0 and the object is
    // deleted.
    static HRESULT Create(IUnknown* outer, REFIID iid, void** object) {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer && iid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        CVelmoraSvrImp* control = new (std::nothrow) CVelmoraSvrImp(outer);
        if (!control)
            return E_OUTOFMEMORY;
        const HRESULT hr = control->inner_.QueryInterface(iid, object);
        control->inner_.Release();  // the creation reference
        return hr;
    }

    // IUnknown: every interface delegates to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        // outer_ is the aggregating object, or inner_ itself when there is none, so identity and
        // counting follow the controlling unknown.
        return outer_->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }

    // IDispatch, through the type library.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        RETURN_IF_FAILED(LoadControlTypeInfo(typeInfo_));
        return typeInfo_.CopyTo(info);
    }
    // Names and calls are resolved against IVelmoraSvr's type information, loaded on first use;
    // DispInvoke then calls the matching IVelmoraSvr method on this object.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        RETURN_IF_FAILED(LoadControlTypeInfo(typeInfo_));
        return ::DispGetIDsOfNames(typeInfo_.Get(), names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* exception, UINT* argError) override {
        RETURN_IF_FAILED(LoadControlTypeInfo(typeInfo_));
        return ::DispInvoke(static_cast<IVelmoraSvr*>(this), typeInfo_.Get(), member, flags, params,
                            result, exception, argError);
    }

    // IVelmoraSvr
    STDMETHODIMP Init(BSTR callBack, BSTR moduleList, int version) override {
        return Guarded([&] { return DoInit(callBack, moduleList, version); });
    }
    STDMETHODIMP CallLocal(BSTR param, BSTR* result) override {
        return Guarded([&] { return DoCallLocal(param, result); });
    }
    STDMETHODIMP GetLocalSvrPort(int* port) override {
        return Guarded([&]() -> HRESULT {
            if (!port)
                return E_POINTER;
            // The local copy keeps the core alive for the whole call, even if an event handled
            // during the cross-apartment call resets coreServer_.
            ComPtr<ICoreServer> core = coreServer_;
            // The port is given out only once the page is marked inited and the core has judged
            // its domain allowed.
            if (!core || !inited_ || !legal_)
                return E_FAIL;
            return core->get_Port(port);
        });
    }
    STDMETHODIMP GetCtlVersion(BSTR* version) override {
        return Guarded([&] { return DoGetCtlVersion(version); });
    }
    STDMETHODIMP UnInit() override {
        // Only ends the core subscription; the core pointer, page script and flags stay as they
        // are.
        return Guarded([&] {
            UnadviseCore();
            return S_OK;
        });
    }

    // IObjectSafety
    STDMETHODIMP GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override {
        if (!supported || !enabled)
            return E_POINTER;
        // The probe asks this object whether it implements iid; options are reported only for
        // interfaces it has.
        ComPtr<IUnknown> probe;
        const HRESULT hr = inner_.QueryInterface(iid, &probe);
        if (FAILED(hr)) {
            *supported = 0;
            *enabled = 0;
            return hr;
        }
        *supported = kSafetyOptions;
        *enabled = safetyEnabled_;
        return S_OK;
    }
    STDMETHODIMP SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override {
        ComPtr<IUnknown> probe;
        if (FAILED(inner_.QueryInterface(iid, &probe)))
            return E_NOINTERFACE;
        if (mask & ~kSafetyOptions)
            return E_FAIL;
        // Only the bits in mask change. If bit A is set, mask B with enabled B leaves both A and B
        // set, while mask A with enabled 0 clears only A.
        safetyEnabled_ = (safetyEnabled_ & ~mask) | (enabled & mask);
        return S_OK;
    }

    // IObjectWithSite
    STDMETHODIMP SetSite(IUnknown* site) override {
        // The site is kept for CheckPageDomain, which reaches the browser and document through it;
        // a null site clears it.
        site_ = site;
        return S_OK;
    }
    STDMETHODIMP GetSite(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!site_)
            return E_FAIL;
        return site_->QueryInterface(iid, object);
    }

    // IVelmoraSvrEventsFire: the receiver's way in, on the page's thread.
    STDMETHODIMP FireCoreNotify(BSTR module, BSTR method, VARIANT msgType, VARIANT param) override {
        // The receiver passes freshly allocated strings, and these owners free them when the call
        // returns, whatever the outcome.
        util::UniqueBstr ownedModule(module), ownedMethod(method);
        return Guarded([&] { return DoFireCoreNotify(module, method, msgType, param); });
    }
    STDMETHODIMP FireOpenPage(BSTR url, VARIANT_BOOL* handled) override {
        util::UniqueBstr ownedUrl(url);
        return Guarded([&]() -> HRESULT {
            // The page callback receives module "core", method "openbrowser", type 19 and the URL.
            const HRESULT hr = CallPage(L"core", L"openbrowser", 19, url);
            if (SUCCEEDED(hr) && handled)
                *handled = VARIANT_TRUE;
            return hr;
        });
    }

    // The hidden window's one message: a new core runs.
    void OnCoreBack() noexcept {
        Guarded([&] {
            // On success the control reconnects, refreshes port_ and resubscribes. A synthetic
            // type 4 "core"/"update" event then runs the domain check and informs the page.
            HRESULT hr = ConnectCore();
            int port = 0;
            if (SUCCEEDED(hr)) {
                ComPtr<ICoreServer> core = coreServer_;
                hr = core ? core->get_Port(&port) : E_FAIL;
            }
            if (SUCCEEDED(hr)) {
                port_ = port;
                hr = AdviseCore();
            }
            if (SUCCEEDED(hr)) {
                // none stays VT_EMPTY, so the page gets a null parameter; FireCoreNotify takes
                // ownership of the two new strings.
                VARIANT type, none;
                ::VariantInit(&type);
                ::VariantInit(&none);
                V_VT(&type) = VT_I4;
                V_I4(&type) = 4;
                FireCoreNotify(::SysAllocString(L"core"), ::SysAllocString(L"update"), type, none);
            }
            // The waiting thread learns the outcome; after a failure it looks again later.
            coreBackSucceeded_ = SUCCEEDED(hr);
            // coreBackSucceeded_ is stored before the event is set, so the woken watcher reads
            // this attempt's outcome; waitEvent_ is null when no watcher is waiting.
            if (HANDLE wait = waitEvent_.load())
                ::SetEvent(wait);
            return hr;
        });
    }

  private:
    // The non-delegating IUnknown: the object's identity and its reference count.
    class Inner final : public IUnknown {
      public:
        // owner_ is not counted: Inner is a member of its owner and deletes it when its count
        // reaches zero.
        explicit Inner(CVelmoraSvrImp* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
            if (!object)
                return E_POINTER;
            *object = nullptr;
            // IUnknown returns Inner itself, the object's identity. Every other interface is a
            // base of the owner, whose AddRef goes to the controlling unknown.
            if (iid == IID_IUnknown) {
                *object = static_cast<IUnknown*>(this);
            } else if (iid == IID_IDispatch || iid == IID_IVelmoraSvr) {
                *object = static_cast<IVelmoraSvr*>(owner_);
            } else if (iid == IID_IObjectSafety) {
                *object = static_cast<IObjectSafety*>(owner_);
            } else if (iid == IID_IObjectWithSite) {
                *object = static_cast<IObjectWithSite*>(owner_);
            } else if (iid == IID_IVelmoraSvrEventsFire) {
                *object = static_cast<IVelmoraSvrEventsFire*>(owner_);
            } else {
                return E_NOINTERFACE;
            }
            // For an aggregated object this AddRef reaches the outer object through the owner's
            // delegating AddRef, except for IUnknown, which counts on Inner.
            static_cast<IUnknown*>(*object)->AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&refs_); }
        STDMETHODIMP_(ULONG) Release() override {
            const ULONG left = ::InterlockedDecrement(&refs_);
            if (left == 0) {
                refs_ = 1;  // a release from the destructor's clean-up must not re-enter
                delete owner_;
            }
            return left;
        }

      private:
        CVelmoraSvrImp* owner_;
        LONG refs_ = 1;
    };

    // Without aggregation outer_ points at inner_, so the delegating IUnknown calls count on
    // inner_.
    explicit CVelmoraSvrImp(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_) {
        ++liveObjects;
    }

    // The order matters. Window data is cleared first so a posted reconnect message finds no
    // object. The subscription then ends, and the receiver is cut off before the watcher thread is
    // stopped and joined. The window is destroyed last.
    ~CVelmoraSvrImp() {
        if (window_)
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);  // no reconnection from here on
        UnadviseCore();
        // If UnadviseCore could not drop the receiver, it is still detached and disconnected here,
        // so no later event reaches this object.
        if (receiver_) {
            receiver_->Detach();
            ::CoDisconnectObject(static_cast<IServerEvents*>(receiver_.Get()), 0);
        }
        StopWatching();
        if (window_)
            ::DestroyWindow(window_);
        --liveObjects;
    }

    // Runs a method body with the object kept alive (a page callback may drop the last
    // reference of the page) and no exception leaving it.
    template <typename Body>
    HRESULT Guarded(Body&& body) noexcept {
        // The reference is taken on inner_, which deletes this object, so the object lives until
        // the body returns even if the caller's last reference is released inside.
        inner_.AddRef();
        const HRESULT hr = util::GuardHResult(body);
        inner_.Release();
        return hr;
    }

    // Steps in order: store the strings, unsubscribe from any earlier core, connect (which sends
    // the module list), read the port and subscribe. Then check the domain, which also loads the
    // page script and callback DISPID that CallPage needs.
    HRESULT DoInit(BSTR callBack, BSTR moduleList, int version) {
        // The callback name must be non-empty, because CheckPageDomain resolves it to the DISPID
        // that every page call uses.
        if (!callBack || ::SysStringLen(callBack) == 0)
            return E_INVALIDARG;
        RETURN_IF_FAILED(CopyBstr(moduleList, moduleList_));
        RETURN_IF_FAILED(CopyBstr(callBack, callBackMethod_));
        RETURN_IF_FAILED(UnadviseCore());
        const HRESULT connected = ConnectCore();
        RETURN_IF_FAILED(connected);
        ComPtr<ICoreServer> core = coreServer_;
        if (!core)
            return E_FAIL;  // the core went away during the call
        int port = 0;
        RETURN_IF_FAILED(core->get_Port(&port));
        port_ = port;
        RETURN_IF_FAILED(AdviseCore());
        int mainVersion = 0;
        // A core that cannot report its main version counts as version 0.
        if (FAILED(core->get_MainVersion(&mainVersion)))
            mainVersion = 0;
        const HRESULT domain = CheckPageDomain();
        RETURN_IF_FAILED(domain);
        // Version 3 with main version 5 and Init returning S_OK is current, so the page is told at
        // once with type 4. Version 6, a negative version, or Init returning S_FALSE instead asks
        // the core to Update, and the page waits for a later type 4 or 7 event. An empty module
        // list makes any non-negative version current.
        const bool current = version >= 0 && (moduleList_.view().empty() ||
                                              (version <= mainVersion && connected != S_FALSE));
        if (current) {
            updated_ = 1;
            inited_ = 1;
            CallPage(L"core", L"update", 4, nullptr);
        } else {
            updated_ = 0;
            core->Update();
        }
        // domain is S_OK here, since every failure has already returned.
        return domain;
    }

    HRESULT ConnectCore() {
        // A connected core is reused. Otherwise a running instance is taken, then a new local
        // server is created. If creation fails, quillhost is asked to register its classes and
        // creation is tried once more.
        if (!coreServer_) {
            ComPtr<IUnknown> object;
            if (FAILED(::GetActiveObject(CLSID_CoreServer, nullptr, &object))) {
                HRESULT hr = ::CoCreateInstance(CLSID_CoreServer, nullptr, CLSCTX_LOCAL_SERVER,
                                                IID_PPV_ARGS(&object));
                if (FAILED(hr)) {
                    RegisterCore();
                    hr = ::CoCreateInstance(CLSID_CoreServer, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_PPV_ARGS(&object));
                    RETURN_IF_FAILED(hr);
                }
            }
            ComPtr<ICoreServer> core;
            RETURN_IF_FAILED(object.As(&core));
            coreServer_ = core;
        }
        ComPtr<ICoreServer> core = coreServer_;
        // Every call, reconnections included, sends the module list to the core again as a BSTR
        // array with one element per piece.
        const std::vector<std::wstring> pieces = SplitModuleList(moduleList_.view());
        SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(pieces.size()));
        if (!array)
            return E_OUTOFMEMORY;
        VARIANT modules;
        ::VariantInit(&modules);
        V_VT(&modules) = VT_ARRAY | VT_BSTR;
        V_ARRAY(&modules) = array;
        HRESULT hr = S_OK;
        // The loop stops at the first failure; the address of i serves as the element index.
        for (LONG i = 0; i < static_cast<LONG>(pieces.size()) && SUCCEEDED(hr); ++i) {
            if (pieces[i].empty())
                continue;  // an empty piece stays a null string
            util::UniqueBstr text = util::UniqueBstr::Copy(pieces[i]);
            // SafeArrayPutElement stores its own copy of the string. text is therefore freed after
            // each pass, and VariantClear later frees the array and its copies.
            hr = text.valid() ? ::SafeArrayPutElement(array, &i, text.get()) : E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) {
            hr = core->Init(modules);
            // SetVisable's result is ignored; only Init's result is returned.
            if (SUCCEEDED(hr))
                core->SetVisable(VARIANT_TRUE);
        }
        ::VariantClear(&modules);
        return hr;
    }

    // Has quillhost.exe beside this DLL register its classes, waiting a bounded time.
    void RegisterCore() {
        const std::wstring path = ModulePath(OwnModule());
        const size_t slash = path.find_last_of(L'\\');
        if (slash == std::wstring::npos)
            return;
        // The quotes keep a directory containing spaces as one program path. CreateProcessW may
        // write into the command line, hence the non-const buffer.
        std::wstring commandLine = L"\"" + path.substr(0, slash) + L"\\quillhost.exe\" /regserver";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION info = {};
        if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info)) {
            return;
        }
        // The handles close on return. The process is awaited for at most kRegisterCoreWaitMs and
        // its exit code is not examined; the caller simply retries creation.
        util::UniqueHandle process(info.hProcess), thread(info.hThread);
        ::WaitForSingleObject(process.get(), kRegisterCoreWaitMs);
    }

    // Reaches the browser through the site, records its window handle, loads the document's script
    // object and callback DISPID, then asks the core whether the document's domain is allowed.
    // legal_ changes only when the whole chain succeeds.
    HRESULT CheckPageDomain() {
        if (!site_)
            return E_FAIL;
        ComPtr<IServiceProvider> provider;
        if (FAILED(site_.As(&provider)))
            return E_FAIL;
        ComPtr<IWebBrowser2> browser;
        RETURN_IF_FAILED(provider->QueryService(SID_SWebBrowserApp, IID_PPV_ARGS(&browser)));
        SHANDLE_PTR window = 0;
        if (SUCCEEDED(browser->get_HWND(&window))) {
            // The window handle is stored as decimal text, so 0x1A2B becomes "6699"; DoCallLocal
            // passes this text to SignedQuery.
            util::UniqueBstr text =
                util::UniqueBstr::Copy(std::to_wstring(static_cast<long long>(window)));
            if (!text.valid())
                return E_OUTOFMEMORY;
            mainWindow_ = std::move(text);
        }
        ComPtr<IDispatch> documentObject;
        RETURN_IF_FAILED(browser->get_Document(&documentObject));
        if (!documentObject)
            return E_FAIL;
        ComPtr<IHTMLDocument2> document;
        if (FAILED(documentObject.As(&document)))
            return E_FAIL;
        // Cleared first, so that a page without a script object leaves nothing from an earlier
        // document.
        script_.Reset();
        ComPtr<IDispatch> script;
        RETURN_IF_FAILED(document->get_Script(&script));
        if (!script)
            return E_FAIL;
        script_ = script;
        // GetIDsOfNames takes an array of names; the address of this pointer serves as a
        // one-element array.
        LPOLESTR name = callBackMethod_.get();
        RETURN_IF_FAILED(
            script_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_SYSTEM_DEFAULT, &callBackId_));
        util::UniqueBstr domain;
        RETURN_IF_FAILED(document->get_domain(domain.put()));
        ComPtr<ICoreServer> core = coreServer_;
        if (!core)
            return E_FAIL;
        VARIANT_BOOL legal = VARIANT_FALSE;
        RETURN_IF_FAILED(core->CheckDomain(domain.get(), &legal));
        legal_ = legal != VARIANT_FALSE ? 1 : 0;
        return S_OK;
    }

    // A request containing method=core.CheckModulesExist is allowed before Init and connects to
    // the core if needed. Any other request needs a page marked inited whose domain the core
    // allowed.
    HRESULT DoCallLocal(BSTR param, BSTR* result) {
        if (!result)
            return E_POINTER;
        *result = nullptr;
        if (!param)
            return E_INVALIDARG;
        const std::wstring_view page = util::BstrView(param);
        if (page.find(L"method=core.CheckModulesExist") != std::wstring_view::npos) {
            if (!coreServer_) {
                if (FAILED(ConnectCore()))
                    return E_FAIL;
                ComPtr<ICoreServer> core = coreServer_;
                int port = 0;
                if (core && SUCCEEDED(core->get_Port(&port)))
                    port_ = port;
            }
        } else if (!legal_ || !inited_) {
            return E_FAIL;
        }
        // A core without an installed manifest publishes no port: nothing to send to.
        if (!UsablePort(port_))
            return S_OK;
        // The page text and the browser window text go into the query; an empty result from
        // SignedQuery fails the call.
        const std::wstring query = SignedQuery(page, mainWindow_.view());
        if (query.empty())
            return E_FAIL;
        std::string body;
        // If the exchange fails or is cut short, the call still succeeds with a null result, so
        // the page gets no text rather than an error.
        if (!Exchange(L"CallLocal?" + query, body))
            return S_OK;
        // The reply bytes are read as ANSI text and widened before being returned.
        util::UniqueBstr text = util::UniqueBstr::Copy(util::AnsiToWide(body));
        if (!text.valid())
            return E_OUTOFMEMORY;
        *result = text.release();
        return S_OK;
    }

    // One GET to the loopback server; false when nothing complete came back.
    bool Exchange(const std::wstring& target, std::string& body) {
        // One timeout value is applied to the session, connection and request handles.
        DWORD timeout = kInternetTimeoutMs;
        UniqueInternet internet(
            ::InternetOpenW(L"MyAgent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        if (!internet)
            return false;
        ::InternetSetOptionW(internet.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout,
                             sizeof(timeout));
        // Connects to the core's server on the loopback address at port_, cut to 16 bits.
        UniqueInternet connection(::InternetConnectW(
            internet.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(port_ & 0xFFFF), nullptr,
            nullptr, INTERNET_SERVICE_HTTP, 0, 1));
        if (!connection)
            return false;
        ::InternetSetOptionW(connection.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout,
                             sizeof(timeout));
        ::InternetSetOptionW(connection.get(), INTERNET_OPTION_SEND_TIMEOUT, &timeout,
                             sizeof(timeout));
        // RELOAD fetches the reply from the server rather than the cache, NO_CACHE_WRITE keeps it
        // out of the cache, and KEEP_CONNECTION asks for the connection to be kept alive.
        constexpr DWORD kFlags =
            INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION;
        UniqueInternet request(::HttpOpenRequestW(connection.get(), L"GET", target.c_str(),
                                                  L"HTTP/1.0", nullptr, nullptr, kFlags, 1));
        if (!request)
            return false;
        ::InternetSetOptionW(request.get(), INTERNET_OPTION_SEND_TIMEOUT, &timeout,
                             sizeof(timeout));
        if (!::HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0))
            return false;
        char block[kReadBlock];
        for (;;) {
            DWORD read = 0;
            // A read error abandons the exchange; a read of zero bytes marks the end of the reply.
            if (!::InternetReadFile(request.get(), block, kReadBlock, &read))
                return false;
            if (read == 0)
                break;
            body.append(block, read);
        }
        return true;  // request, connection and Internet handle close in that order
    }

    // The version is read once from this DLL's version resource and cached in version_. If the
    // resource or its FileVersion string is missing, the call succeeds with a null string and
    // tries again next time.
    HRESULT DoGetCtlVersion(BSTR* version) {
        if (!version)
            return E_POINTER;
        *version = nullptr;
        if (!version_.valid()) {
            const std::wstring path = ModulePath(OwnModule());
            DWORD ignored = 0;
            const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
            if (size == 0)
                return S_OK;
            std::vector<BYTE> data(size);
            if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
                return S_OK;
            struct Translation {
                WORD language;
                WORD codePage;
            }* translation = nullptr;
            UINT length = 0;
            // Only the first language and code-page pair of the translation table is used.
            if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                                  reinterpret_cast<void**>(&translation), &length) ||
                length < sizeof(Translation)) {
                return S_OK;
            }
            wchar_t key[64];
            // Builds the string key: language 0x0409 with code page 0x04B0 gives
            // \StringFileInfo\040904b0\FileVersion.
            swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                     translation->codePage, L"FileVersion");
            wchar_t* text = nullptr;
            if (!::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&text), &length) ||
                !text) {
                return S_OK;
            }
            // length counts characters and may include the terminator; wcsnlen stops the text at
            // its real end.
            std::wstring value(text, wcsnlen(text, length));
            for (wchar_t& c : value) {
                if (c == L'.')
                    c = L',';
            }
            util::UniqueBstr cached = util::UniqueBstr::Copy(value);
            if (!cached.valid())
                return E_OUTOFMEMORY;
            version_ = std::move(cached);
        }
        // Each caller receives its own copy, while the cached string stays with the control.
        util::UniqueBstr copy = util::UniqueBstr::Copy(version_.view());
        if (!copy.valid())
            return E_OUTOFMEMORY;
        *version = copy.release();
        return S_OK;
    }

    HRESULT AdviseCore() {
        // A receiver is created on first subscription and again after UnadviseCore has dropped the
        // previous one; otherwise the existing one is reused.
        if (!receiver_) {
            CServerEventReceiver* receiver =
                new (std::nothrow) CServerEventReceiver(static_cast<IVelmoraSvrEventsFire*>(this));
            if (!receiver)
                return E_OUTOFMEMORY;
            // Takes over the creation reference (mingw's ComPtr::Attach would add one).
            *receiver_.GetAddressOf() = receiver;
        }
        ComPtr<ICoreServer> core = coreServer_;
        if (!core)
            return E_FAIL;
        // The local reference keeps the receiver alive while the cross-apartment Advise runs.
        ComPtr<CServerEventReceiver> receiver = receiver_;
        return receiver->EventAdvise(core.Get());
    }

    HRESULT UnadviseCore() {
        ComPtr<ICoreServer> core = coreServer_;
        // Local copies keep both objects alive even if an event handled during the outgoing call
        // resets the members.
        ComPtr<CServerEventReceiver> receiver = receiver_;
        if (!core || !receiver)
            return S_OK;
        const HRESULT hr = receiver->EventUnAdvise(core.Get());
        // Only the receiver just unsubscribed is torn down; a receiver_ replaced in the meantime
        // is left alone. After a failure the receiver stays, and the next AdviseCore reuses it.
        if (SUCCEEDED(hr) && receiver_ == receiver) {
            // The subscription is over: references the core's side may still hold on the
            // receiver (through its stub) are cut, so it goes with the control.
            receiver_->Detach();
            ::CoDisconnectObject(static_cast<IServerEvents*>(receiver_.Get()), 0);
            receiver_.Reset();
        }
        return hr;
    }

    HRESULT DoFireCoreNotify(BSTR module, BSTR method, const VARIANT& msgType,
                             const VARIANT& param) {
        if (!script_)
            return S_OK;  // no page yet: the event is dropped
        VARIANT number;
        ::VariantInit(&number);
        // The type may arrive as any numeric VARIANT and is coerced to a 32-bit integer; a type
        // that cannot be coerced is rejected.
        if (FAILED(::VariantChangeType(&number, const_cast<VARIANT*>(&msgType), 0, VT_I4)))
            return DISP_E_TYPEMISMATCH;
        const LONG type = V_I4(&number);
        // Only a string parameter reaches the page; any other kind is passed on as a null string.
        const BSTR text = V_VT(&param) == VT_BSTR ? V_BSTR(&param) : nullptr;
        switch (type) {
            // Type 3 ends the use of this core. The subscription and the pointer are dropped, the
            // watcher starts looking for a new core, and the page is told with no parameter.
            case 3:
                UnadviseCore();
                coreServer_.Reset();
                WatchCoreReturn();
                CallPage(module, method, 3, nullptr);
                break;
            case 7:
                // Type 7 is handled like type 4 only while the page is not yet marked updated;
                // afterwards it is dropped.
                if (updated_)
                    break;
                [[fallthrough]];
            case 4: {
                // The domain check is repeated against the current core and page. Failure clears
                // inited_ but leaves updated_ unchanged; either way the page receives the event.
                if (SUCCEEDED(CheckPageDomain()) && legal_) {
                    inited_ = 1;
                    updated_ = 1;
                } else {
                    inited_ = 0;
                }
                CallPage(module, method, type, nullptr);
                break;
            }
            case 8:
                // Type 8 reaches the page only before it is marked updated.
                if (!updated_)
                    CallPage(module, method, 8, text);
                break;
            default:
                CallPage(module, method, type, text);
        }
        return S_OK;
    }

    // Calls the page callback as callback(module, method, type, param). Fails with E_FAIL until
    // CheckPageDomain has loaded the page script.
    HRESULT CallPage(const wchar_t* module, const wchar_t* method, LONG type,
                     const wchar_t* param) {
        ComPtr<IDispatch> script = script_;
        if (!script)
            return E_FAIL;
        // DISPPARAMS lists arguments last first. ("core", "update", 4, null) fills args[3]="core",
        // args[2]="update", args[1]=4 and args[0]=a null string.
        VARIANT args[4];
        for (VARIANT& arg : args)
            ::VariantInit(&arg);
        V_VT(&args[0]) = VT_BSTR;
        // A null param is passed as a null BSTR rather than allocated.
        V_BSTR(&args[0]) = param ? ::SysAllocString(param) : nullptr;
        V_VT(&args[1]) = VT_I4;
        V_I4(&args[1]) = type;
        V_VT(&args[2]) = VT_BSTR;
        V_BSTR(&args[2]) = ::SysAllocString(method ? method : L"");
        V_VT(&args[3]) = VT_BSTR;
        V_BSTR(&args[3]) = ::SysAllocString(module ? module : L"");
        HRESULT hr = S_OK;
        // Failure to allocate any string other than a deliberately null param fails the call; the
        // strings already made are freed below either way.
        if ((param && !V_BSTR(&args[0])) || !V_BSTR(&args[2]) || !V_BSTR(&args[3])) {
            hr = E_OUTOFMEMORY;
        } else {
            DISPPARAMS params = {args, nullptr, 4, 0};
            hr = script->Invoke(callBackId_, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                &params, nullptr, nullptr, nullptr);
        }
        for (VARIANT& arg : args)
            ::VariantClear(&arg);
        return hr;
    }

    // After the core announced its exit: the hidden window (kept for the control's life)
    // and a thread that looks for the next core. A second announcement replaces the thread.
    void WatchCoreReturn() {
        // A running watcher is stopped and joined before its stop event is replaced, so only one
        // thread waits at a time.
        StopWatching();
        if (!window_)
            window_ = CreateHiddenWindow();
        // Manual-reset, so once set it stays set for every wait the thread makes afterwards.
        stopWatching_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stopWatching_)
            return;
        // If thread creation fails, no automatic reconnection takes place until the next type 3
        // event.
        watcher_.reset(::CreateThread(nullptr, 0, &CVelmoraSvrImp::WatchThread, this, 0, nullptr));
    }

    // Ends the waiting thread, if any, and waits for it: it never outlives the control.
    void StopWatching() {
        if (watcher_) {
            ::SetEvent(stopWatching_.get());
            // The thread may still need this apartment (the release of what it found goes
            // through it), so the wait keeps serving COM calls.
            HANDLE thread = watcher_.get();
            DWORD index = 0;
            ::CoWaitForMultipleHandles(0, INFINITE, 1, &thread, &index);
            watcher_.reset();
        }
        // With no thread running, only the stop event is released.
        stopWatching_.reset();
    }

    static DWORD WINAPI WatchThread(void* context) {
        auto* self = static_cast<CVelmoraSvrImp*>(context);
        // The thread joins its own single-threaded apartment so GetActiveObject can return a proxy
        // to the core. It leaves the apartment only if joining succeeded.
        const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        self->WaitForCore();
        if (SUCCEEDED(init))
            ::CoUninitialize();
        return 0;
    }

    void WaitForCore() {
        const HANDLE stop = stopWatching_.get();
        for (;;) {
            ComPtr<IUnknown> core;
            // Polls every kCorePollMs for a core registered as running; a set stop event or a
            // failed wait ends the thread.
            while (FAILED(::GetActiveObject(CLSID_CoreServer, nullptr, &core))) {
                if (::WaitForSingleObject(stop, kCorePollMs) != WAIT_TIMEOUT)
                    return;
            }
            core.Reset();  // found: the page thread connects by itself
            // Without the hidden window there is nowhere to deliver the reconnect message.
            if (!window_)
                return;
            // Auto-reset event that OnCoreBack sets after its attempt; it lives for this round
            // only and is published through waitEvent_.
            util::UniqueHandle wait(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
            if (!wait)
                return;
            coreBackSucceeded_ = false;
            waitEvent_ = wait.get();
            const bool posted = ::PostMessageW(window_, kCoreBackMessage, 0, 0) != FALSE;
            const HANDLE handles[] = {wait.get(), stop};
            // If the post failed, the thread behaves as though stop was signalled.
            const DWORD woke =
                posted ? ::WaitForMultipleObjects(2, handles, FALSE, INFINITE) : WAIT_OBJECT_0 + 1;
            waitEvent_ = nullptr;
            // Either stop was signalled or the reconnection worked, so the watcher's job is done.
            if (woke != WAIT_OBJECT_0 || coreBackSucceeded_)
                return;
            // The reconnection failed (the new core was not ready yet): look again later.
            core.Reset();
            if (::WaitForSingleObject(stop, kCorePollMs) != WAIT_TIMEOUT)
                return;
        }
    }

    HWND CreateHiddenWindow() {
        // All controls in the process share one class; a class that already exists from an earlier
        // registration counts as registered.
        if (!windowClassRegistered.load()) {
            WNDCLASSEXW windowClass = {};
            windowClass.cbSize = sizeof(windowClass);
            windowClass.lpfnWndProc = &CVelmoraSvrImp::WindowProc;
            windowClass.hInstance = OwnModule();
            windowClass.lpszClassName = kWindowClass;
            if (::RegisterClassExW(&windowClass) ||
                ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
                windowClassRegistered = true;
            }
        }
        // WS_POPUP without WS_VISIBLE keeps the window hidden; it exists only to receive
        // kCoreBackMessage.
        HWND window = ::CreateWindowExW(0, kWindowClass, kWindowTitle, WS_POPUP, 0, 0, 100, 100,
                                        nullptr, nullptr, OwnModule(), nullptr);
        // The control pointer is stored in the window so WindowProc can find it; the destructor
        // sets it back to 0.
        if (window)
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return window;
    }

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // A zero user-data value means the control is not attached or is being destroyed, and the
        // message is dropped.
        if (message == kCoreBackMessage) {
            auto* self =
                reinterpret_cast<CVelmoraSvrImp*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self)
                self->OnCoreBack();
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // Declared first, because the constructor initializes outer_ from &inner_.
    Inner inner_;
    IUnknown* outer_;
    // Filled by LoadControlTypeInfo on first IDispatch use.
    ComPtr<ITypeInfo> typeInfo_;
    ComPtr<IUnknown> site_;
    // Safety bits the host enabled through SetInterfaceSafetyOptions.
    DWORD safetyEnabled_ = 0;

    util::UniqueBstr moduleList_;
    // The page's script object and the DISPID of the callback named in Init. Both are set by
    // CheckPageDomain and used by CallPage.
    ComPtr<IDispatch> script_;
    DISPID callBackId_ = DISPID_UNKNOWN;
    util::UniqueBstr callBackMethod_;
    // Set to 1 by DoInit on its current path and by a type 4 or 7 event whose domain check passed;
    // cleared when that check fails. Together with legal_ it gates CallLocal and GetLocalSvrPort.
    LONG inited_ = 0;
    // 1 when the core's last CheckDomain judged the page's domain allowed.
    LONG legal_ = 0;
    ComPtr<ICoreServer> coreServer_;
    // Counted reference to the receiver subscribed to coreServer_; the receiver points back
    // without a count.
    ComPtr<CServerEventReceiver> receiver_;
    // Port of the core's loopback server, used by Exchange.
    int port_ = 0;
    util::UniqueBstr mainWindow_;
    // 1 after the page was told the core is up to date; it silences later type 7 and type 8 events
    // until a non-current Init resets it.
    LONG updated_ = 0;
    util::UniqueBstr version_;
    // Event shared between the watcher and page threads; null when no reconnection attempt is
    // pending.
    std::atomic<HANDLE> waitEvent_{nullptr};
    std::atomic<bool> coreBackSucceeded_{false};

    HWND window_ = nullptr;
    // Event that tells the watcher thread to stop, followed by the watcher thread's own handle.
    util::UniqueHandle stopWatching_;
    util::UniqueHandle watcher_;
};

}  // namespace

// Creation runs inside util::GuardHResult, as the other COM entry points here do.
HRESULT CreateVelmoraSvr(IUnknown* outer, REFIID iid, void** object) noexcept {
    return util::GuardHResult([&] { return CVelmoraSvrImp::Create(outer, iid, object); });
}

LONG LiveObjects() noexcept {
    // Non-zero while any control or receiver exists or the server is locked.
    return liveObjects.load() + serverLocks.load();
}

// Each lock must be matched by an unlock to bring the count back.
void LockServer(bool lock) noexcept {
    if (lock)
        ++serverLocks;
    else
        --serverLocks;
}

// The address of __ImageBase is this module's base address, which serves as its HMODULE.
HMODULE OwnModule() noexcept {
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

void UnregisterWindowClass() noexcept {
    // exchange unregisters at most once per registration; a later CreateHiddenWindow registers the
    // class again.
    if (windowClassRegistered.exchange(false))
        ::UnregisterClassW(kWindowClass, OwnModule());
}

}  // namespace quillgate
