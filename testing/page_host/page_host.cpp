// A test browser for the control. On one single-threaded apartment with a message loop it
// plays what the browser gives an ActiveX control: it creates the control by its class id,
// sets its site to a client site that answers IServiceProvider for the web browser object
// (a real top-level window; a document with a domain and the script engine's global
// object), and runs a page script file in the platform's JScript engine with the control as
// the named item "control". The page's own callback and its calls are JScript.
//
//   page_host.exe LOG SCRIPT [options]
//     --domain D         the document's domain (default pages.test)
//     --site KIND        full (default), none (no site set), no-browser, no-document
//     --set NAME=VALUE   a value the script reads with host.arg(NAME)
//     --fake-core PORT   instead of quillhost, an in-process core object in the running object
//                        table answering Port PORT (test double for request and event checks)
//     --fake-version N   its MainVersion (default 1)
//     --fake-stale       its Init answers S_FALSE (an update is needed)
//
// The script's host object "host":
//   host.log(text)                 appends a line to LOG (UTF-8)
//   host.waitFor(fn, ms)           runs the message loop until fn() is true or ms passed
//   host.arg(name)                 a --set value, or ""
//   host.newControl()              another control, sited like the first
//   host.fireEvent(mod, meth, type, param)  the fake core raises OnCoreNotify
//   host.fireDuringInit(mod, meth, type, param)  the fake core raises that OnCoreNotify while it
//                                  answers MainVersion (as a core may while a page's Init waits)
//   host.failInits(n)              the fake core's next n Init calls fail
//   host.offerPage(url)            the fake core raises OnOpenPage; true when claimed
//   host.refuseDomain(bool)        the fake core's domain answer from now on
//   host.showCore(bool)            puts the fake core into the running object table or takes it out
//   host.plainGets(port, target, n)  n GETs of target by a plain WinINet loop, the same way the
//                                  control sends them; the milliseconds they took
//   host.coreCalls()               what the fake core was asked, e.g. "Init(a||b|);Port;"
//
// At the end the host logs "script error ..." lines for uncaught script errors, releases
// everything, logs "unloadable 1" when quillgate.dll then holds no object, and exits 0
// (2 when the script did not parse or run to its end, 1 on a set-up failure).
#include <activscp.h>
#include <wininet.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <servprov.h>
#include <shlguid.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "coreserver.h"  // generated from coreserver.idl
#include "quillgate.h"   // generated from quillgate.idl
#include "testing/page_host/browser_not_impl.h"
#include "util/com_object.h"
#include "util/hresult.h"
#include "util/strconv.h"
#include "util/unique_bstr.h"

using Microsoft::WRL::ComPtr;

namespace {

// {F414C260-6AC0-11CF-B6D1-00AA00BBBB58}
const CLSID kJScript = {
    0xf414c260, 0x6ac0, 0x11cf, {0xb6, 0xd1, 0x00, 0xaa, 0x00, 0xbb, 0xbb, 0x58}};

// Holds the command-line settings. PageHost keeps its own copy, and the fake core reads that copy
// through a reference, so the fake core's port, version and stale answer are fixed once the host
// has started.
struct Options {
    std::wstring log;
    std::wstring script;
    std::wstring domain = L"pages.test";
    // The site kind is one of "full", "none", "no-browser" or "no-document". Site and NewControl
    // only test for the three named exceptions, so any other text behaves like "full".
    std::wstring site = L"full";
    // Holds the --set pairs that host.arg looks up. When a name is repeated, the last value wins.
    std::map<std::wstring, std::wstring> values;
    bool fakeCore = false;
    // Comes from _wtoi, so text that is not a number gives port 0.
    int fakePort = 0;
    int fakeVersion = 1;
    bool fakeStale = false;
};

// Stays null until wmain opens the log, and LogLine writes nothing before that.
FILE* logFile = nullptr;

// Each line is converted to UTF-8 with a newline added and is flushed at once. The log then holds
// every line written up to an abrupt exit.
void LogLine(const std::wstring& text) {
    if (!logFile)
        return;
    const std::string utf8 = util::WideToUtf8(text) + "\n";
    fwrite(utf8.data(), 1, utf8.size(), logFile);
    fflush(logFile);
}

// Formats an HRESULT as eight lowercase hex digits with no prefix; for example, E_FAIL gives
// "80004005". The 16-character buffer holds these digits and the terminator.
std::wstring Hex(HRESULT hr) {
    wchar_t text[16];
    swprintf(text, 16, L"%08lx", static_cast<unsigned long>(hr));
    return text;
}

// --- the fake core --------------------------------------------------------------------------

class FakeCore final : public util::ComObject<FakeCore, util::SingleThreaded, ICoreServer,
                                              IConnectionPointContainer, IConnectionPoint> {
  public:
    // Keeps a reference to the options, not a copy. PageHost passes its own member and drops the
    // fake core in Finish, before that member goes away.
    FakeCore(const Options& options) : options_(options) {}

    // IDispatch: the control calls through the interface table only.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        // Reports zero type infos, so clients cannot bind by name. Every dispatch call on the fake
        // core answers E_NOTIMPL.
        if (count)
            *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }

    // Records "CheckDomain(<domain>);" and answers legal unless host.refuseDomain(true) was
    // called. It always returns S_OK, so a refusal is seen only through *legal.
    STDMETHODIMP CheckDomain(BSTR domain, VARIANT_BOOL* legal) override {
        calls_ += L"CheckDomain(" + std::wstring(util::BstrView(domain)) + L");";
        *legal = refused_ ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP Update() override {
        calls_ += L"Update;";
        return S_OK;
    }
    // An event stored by fireDuringInit is moved out before it is raised, so it goes out exactly
    // once even if a sink calls back into get_MainVersion. It is raised before the version is
    // written, so sinks receive it while the caller is still waiting for this answer. The BSTRs in
    // those arguments came into this object's ownership with FireLater and are freed here. This
    // call is not added to calls_.
    STDMETHODIMP get_MainVersion(int* version) override {
        if (!early_.empty()) {
            std::vector<VARIANT> args = std::move(early_);
            Fire(1, args, nullptr);
            for (VARIANT& arg : args)
                ::VariantClear(&arg);
        }
        *version = options_.fakeVersion;
        return S_OK;
    }
    // Records "Port;" and answers the --fake-core port.
    STDMETHODIMP get_Port(int* port) override {
        calls_ += L"Port;";
        *port = options_.fakePort;
        return S_OK;
    }
    // Records the module names joined by "|". For example, a BSTR array of "a", "", "b", ""
    // records "Init(a||b|);". A null element is shown as "<null>", and anything other than a
    // non-null BSTR array is shown as "Init(?);".
    STDMETHODIMP Init(VARIANT modules) override {
        calls_ += L"Init(";
        if (V_VT(&modules) == (VT_ARRAY | VT_BSTR) && V_ARRAY(&modules)) {
            SAFEARRAY* array = V_ARRAY(&modules);
            // With these starting bounds, if the bound queries fail the loop runs zero times
            // instead of reading past the array.
            LONG low = 0, high = -1;
            ::SafeArrayGetLBound(array, 1, &low);
            ::SafeArrayGetUBound(array, 1, &high);
            for (LONG i = low; i <= high; ++i) {
                BSTR text = nullptr;
                ::SafeArrayGetElement(array, &i, &text);
                if (i > low)
                    calls_ += L"|";
                calls_ += text ? std::wstring(util::BstrView(text)) : L"<null>";
                ::SysFreeString(text);
            }
        } else {
            calls_ += L"?";
        }
        calls_ += L");";
        // Each failing call uses up one of the count set by host.failInits and adds "failed;"
        // after its Init record. Once the count is used up, Init answers S_FALSE under
        // --fake-stale and S_OK otherwise.
        if (failInits_ > 0) {
            --failInits_;
            calls_ += L"failed;";
            return E_FAIL;
        }
        return options_.fakeStale ? S_FALSE : S_OK;
    }
    STDMETHODIMP SetVisable(VARIANT_BOOL) override {
        calls_ += L"SetVisable;";
        return S_OK;
    }

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // The fake core serves as its own single connection point, and only for DIID_CoreServerEvents.
    // The AddRef accounts for the pointer handed out.
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (iid != DIID_CoreServerEvents)
            return CONNECT_E_NOCONNECTION;
        *point = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    // IConnectionPoint
    STDMETHODIMP GetConnectionInterface(IID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer**) override {
        return E_NOTIMPL;
    }
    // The sink must answer DIID_CoreServerEvents and is stored as IDispatch. The cookie is its
    // 1-based position, so the second Advise gets cookie 2.
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        ComPtr<IDispatch> dispatch;
        if (!sink || FAILED(sink->QueryInterface(DIID_CoreServerEvents, &dispatch)))
            return CONNECT_E_CANNOTCONNECT;
        sinks_.push_back(dispatch);
        *cookie = static_cast<DWORD>(sinks_.size());
        calls_ += L"Advise;";
        return S_OK;
    }
    // The slot is emptied, not erased, so the cookies of later sinks keep their positions. A
    // cookie of 0, one past the end, or one already unadvised answers CONNECT_E_NOCONNECTION.
    STDMETHODIMP Unadvise(DWORD cookie) override {
        if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1])
            return CONNECT_E_NOCONNECTION;
        sinks_[cookie - 1].Reset();
        calls_ += L"Unadvise;";
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // The arguments must already be in Invoke's reversed order. Each sink is copied into a local
    // ComPtr so it stays alive if it unadvises during its own call. The size is read again on each
    // pass, so sinks added during the call are reached too. Invoke results are ignored, and when
    // handled is given the loop stops after the first sink that sets it.
    void Fire(DISPID member, std::vector<VARIANT>& args, VARIANT_BOOL* handled) {
        DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        for (size_t i = 0; i < sinks_.size(); ++i) {
            ComPtr<IDispatch> sink = sinks_[i];
            if (!sink)
                continue;
            sink->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr);
            if (handled && *handled)
                break;
        }
    }
    void Refuse(bool refused) { refused_ = refused; }
    void FailInits(int count) { failInits_ = count; }
    // Takes over the arguments (reversed, as Invoke takes them) of an event raised later.
    void FireLater(std::vector<VARIANT> args) { early_ = std::move(args); }
    const std::wstring& Calls() const { return calls_; }

  private:
    const Options& options_;
    bool refused_ = false;
    // Counts how many of the next Init calls still fail.
    int failInits_ = 0;
    // Collects the record that host.coreCalls returns. It only grows.
    std::wstring calls_;
    // Is indexed by cookie minus one, and an empty entry marks a sink that has been unadvised.
    std::vector<ComPtr<IDispatch>> sinks_;
    // Holds the pending arguments from fireDuringInit, owned here until get_MainVersion raises the
    // event.
    std::vector<VARIANT> early_;
};

// --- the browser objects --------------------------------------------------------------------

class Document final : public HtmlDocument2NotImpl<IHTMLDocument2> {
  public:
    // Keeps the engine so that get_Script can return the script's global object.
    Document(std::wstring domain, IActiveScript* engine)
        : domain_(std::move(domain)), engine_(engine) {}
    // The object has a single vtable, so every one of the four accepted IIDs returns the same
    // pointer.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IHTMLDocument &&
            iid != IID_IHTMLDocument2)
            return E_NOINTERFACE;
        *object = static_cast<IHTMLDocument2*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Deletes the object when the count reaches zero. The counter is not atomic, so the object is
    // used on the host's single apartment thread.
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    // Calling GetScriptDispatch with no item name returns the engine's global object, so the
    // page's script globals are reachable through document.Script.
    STDMETHODIMP get_Script(IDispatch** script) override {
        if (!script)
            return E_POINTER;
        return engine_->GetScriptDispatch(nullptr, script);
    }
    // Returns a fresh copy of the --domain text, which the caller frees.
    STDMETHODIMP get_domain(BSTR* domain) override {
        if (!domain)
            return E_POINTER;
        *domain = ::SysAllocString(domain_.c_str());
        return *domain ? S_OK : E_OUTOFMEMORY;
    }

  private:
    // Starts at one, for the reference that new returns.
    ULONG refs_ = 1;
    std::wstring domain_;
    ComPtr<IActiveScript> engine_;
};

class Browser final : public WebBrowser2NotImpl<IWebBrowser2> {
  public:
    Browser(HWND window, ComPtr<IDispatch> document)
        : window_(window), document_(std::move(document)) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IWebBrowser &&
            iid != IID_IWebBrowserApp && iid != IID_IWebBrowser2)
            return E_NOINTERFACE;
        *object = static_cast<IWebBrowser2*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    // Returns the hidden top-level window made by CreateBrowserWindow, as a handle-sized integer.
    STDMETHODIMP get_HWND(SHANDLE_PTR* window) override {
        if (!window)
            return E_POINTER;
        *window = reinterpret_cast<SHANDLE_PTR>(window_);
        return S_OK;
    }
    // Under the "no-document" site kind the browser holds no document, so the call answers E_FAIL
    // with a null output.
    STDMETHODIMP get_Document(IDispatch** document) override {
        if (!document)
            return E_POINTER;
        *document = nullptr;
        if (!document_)
            return E_FAIL;
        return document_.CopyTo(document);
    }

  private:
    ULONG refs_ = 1;
    HWND window_;
    ComPtr<IDispatch> document_;
};

class ClientSite final
    : public util::ComObject<ClientSite, util::SingleThreaded, IOleClientSite, IServiceProvider> {
  public:
    explicit ClientSite(ComPtr<IWebBrowser2> browser) : browser_(std::move(browser)) {}
    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP GetContainer(IOleContainer**) override { return E_NOTIMPL; }
    STDMETHODIMP ShowObject() override { return E_NOTIMPL; }
    STDMETHODIMP OnShowWindow(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    // Answers only SID_SWebBrowserApp and then queries the browser for the requested IID, so any
    // interface that Browser accepts can be reached. Under "no-browser" every service request gets
    // E_NOINTERFACE.
    STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (service != SID_SWebBrowserApp || !browser_)
            return E_NOINTERFACE;
        return browser_->QueryInterface(iid, object);
    }

  private:
    ComPtr<IWebBrowser2> browser_;
};

// --- the page host ----------------------------------------------------------------------------

class PageHost;

// Serves as the script's "host" named item. Names map to DISPIDs through HostNames, and Invoke
// forwards the work to the PageHost behind host_.
class HostObject final : public util::ComObject<HostObject, util::SingleThreaded, IDispatch> {
  public:
    explicit HostObject(PageHost* host) : host_(host) {}
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count)
            *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO*, UINT*) override;

  private:
    // Is a raw back pointer and is not owned. PageHost owns this object and drops it in Finish.
    PageHost* host_;
};

// Acts as the JScript engine's script site. It owns the engine, the first control, the shared
// client site and the optional fake core, and it hands the named items to the engine through
// GetItemInfo.
class PageHost final : public util::ComObject<PageHost, util::SingleThreaded, IActiveScriptSite> {
  public:
    explicit PageHost(Options options) : options_(std::move(options)) {}

    // The order matters. The window must exist before Site builds the browser, which captures the
    // window. The engine must exist before the document, which captures the engine. The fake core
    // must be in the running object table before the first control is created and sited. control_
    // and hostObject_ must be set before AddNamedItem, because the engine asks GetItemInfo for
    // them.
    int Run() {
        window_ = CreateBrowserWindow();
        if (!window_)
            return Fail(L"browser window", E_FAIL);
        HRESULT hr =
            ::CoCreateInstance(kJScript, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&engine_));
        if (FAILED(hr))
            return Fail(L"script engine", hr);
        if (FAILED(hr = engine_.As(&parser_)))
            return Fail(L"script parser", hr);
        if (FAILED(hr = parser_->InitNew()))
            return Fail(L"InitNew", hr);
        if (FAILED(hr = engine_->SetScriptSite(this)))
            return Fail(L"SetScriptSite", hr);

        // The running object table holds a strong reference until ShowCore(false) or Finish
        // revokes it.
        if (options_.fakeCore) {
            fakeCore_ = util::Adopt(util::ComObjectFactory<FakeCore>::Create(options_));
            hr = ::RegisterActiveObject(static_cast<ICoreServer*>(fakeCore_.Get()),
                                        CLSID_CoreServer, ACTIVEOBJECT_STRONG, &fakeCookie_);
            if (FAILED(hr))
                return Fail(L"fake core", hr);
        }
        if (FAILED(hr = NewControl(&control_)))
            return Fail(L"control", hr);
        hostObject_ = util::Adopt(util::ComObjectFactory<HostObject>::Create(this));

        // Visible named items become script globals called "control" and "host".
        const DWORD visible = SCRIPTITEM_ISVISIBLE;
        if (FAILED(hr = engine_->AddNamedItem(L"control", visible)) ||
            FAILED(hr = engine_->AddNamedItem(L"host", visible))) {
            return Fail(L"AddNamedItem", hr);
        }
        // The engine is in the started state, so ParseScriptText runs the page's code at once
        // instead of queuing it.
        if (FAILED(hr = engine_->SetScriptState(SCRIPTSTATE_STARTED)))
            return Fail(L"start engine", hr);

        const std::wstring text = ReadScript();
        // An empty file counts as a read failure too, and the host exits with code 1.
        if (text.empty())
            return Fail(L"read script", E_FAIL);
        // The engine may fill these exception strings, and the host frees them without logging
        // them. Uncaught runtime errors are logged through OnScriptError instead.
        EXCEPINFO exception = {};
        hr = parser_->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, 0,
                                      SCRIPTTEXT_ISVISIBLE, nullptr, &exception);
        ::SysFreeString(exception.bstrSource);
        ::SysFreeString(exception.bstrDescription);
        ::SysFreeString(exception.bstrHelpFile);
        // Exit code 2 means the script did not parse or run to its end, even if OnScriptError
        // already logged the cause.
        const int code = SUCCEEDED(hr) ? 0 : 2;
        if (FAILED(hr))
            LogLine(L"script failed " + Hex(hr));
        Finish();
        return code;
    }

    // Each control is created by its class id, and every control shares the one client site from
    // Site, so all controls see the same browser, document and window. Under "none" SetSite is
    // never called.
    HRESULT NewControl(IDispatch** control) {
        ComPtr<IDispatch> created;
        RETURN_IF_FAILED(::CoCreateInstance(CLSID_VelmoraSvr, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_PPV_ARGS(&created)));
        if (options_.site != L"none") {
            ComPtr<IObjectWithSite> withSite;
            RETURN_IF_FAILED(created.As(&withSite));
            RETURN_IF_FAILED(withSite->SetSite(static_cast<IOleClientSite*>(Site())));
        }
        *control = created.Detach();
        return S_OK;
    }

    // Pumps messages until fn() answers true or timeoutMs passed.
    bool WaitFor(IDispatch* fn, DWORD timeoutMs) {
        // Unsigned subtraction keeps the elapsed time right even when GetTickCount wraps.
        const DWORD start = ::GetTickCount();
        for (;;) {
            if (Holds(fn))
                return true;
            // The condition is checked once more at the deadline. A timeout of 0 therefore checks
            // it twice and pumps no messages.
            if (::GetTickCount() - start >= timeoutMs)
                return Holds(fn);
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG message;
            // Each wake-up, after an input event or 20 ms at most, drains the whole queue before
            // fn is checked again.
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
    }

    // Returns an empty string for a name that no --set gave.
    std::wstring Arg(const std::wstring& name) const {
        auto found = options_.values.find(name);
        return found == options_.values.end() ? std::wstring() : found->second;
    }
    FakeCore* Core() { return fakeCore_.Get(); }

    // Revokes any existing registration first, so calling showCore(true) twice leaves a single
    // entry. Without --fake-core it returns E_FAIL, which the script sees as an error.
    HRESULT ShowCore(bool show) {
        if (!fakeCore_)
            return E_FAIL;
        if (fakeCookie_)
            ::RevokeActiveObject(fakeCookie_, nullptr);
        fakeCookie_ = 0;
        if (!show)
            return S_OK;
        return ::RegisterActiveObject(static_cast<ICoreServer*>(fakeCore_.Get()), CLSID_CoreServer,
                                      ACTIVEOBJECT_STRONG, &fakeCookie_);
    }

    // IActiveScriptSite
    STDMETHODIMP GetLCID(LCID* lcid) override {
        if (lcid)
            *lcid = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    // Serves only IUnknown requests and never gives type information. Names are compared exactly,
    // with case mattering.
    STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item,
                             ITypeInfo** typeInfo) override {
        if (typeInfo)
            *typeInfo = nullptr;
        if (!(mask & SCRIPTINFO_IUNKNOWN))
            return TYPE_E_ELEMENTNOTFOUND;
        if (!item)
            return E_POINTER;
        *item = nullptr;
        if (wcscmp(name, L"control") == 0 && control_)
            return control_.CopyTo(item);
        if (wcscmp(name, L"host") == 0 && hostObject_)
            return hostObject_->QueryInterface(IID_PPV_ARGS(item));
        return TYPE_E_ELEMENTNOTFOUND;
    }
    STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
    STDMETHODIMP OnScriptError(IActiveScriptError* error) override {
        EXCEPINFO info = {};
        DWORD context = 0;
        ULONG line = 0;
        LONG column = 0;
        if (error) {
            error->GetExceptionInfo(&info);
            error->GetSourcePosition(&context, &line, &column);
        }
        LogLine(L"script error line " + std::to_wstring(line + 1) + L": " +
                std::wstring(util::BstrView(info.bstrDescription)));
        ::SysFreeString(info.bstrSource);
        ::SysFreeString(info.bstrDescription);
        ::SysFreeString(info.bstrHelpFile);
        return S_OK;
    }
    STDMETHODIMP OnEnterScript() override { return S_OK; }
    STDMETHODIMP OnLeaveScript() override { return S_OK; }

  private:
    // Logs the failing step and its HRESULT, releases whatever was already made, and yields exit
    // code 1.
    int Fail(const wchar_t* what, HRESULT hr) {
        LogLine(std::wstring(L"host failed: ") + what + L" " + Hex(hr));
        Finish();
        return 1;
    }

    // The site, document and browser are built once, on the first call, and reused for every later
    // control. The site kind decides which parts are left out.
    ClientSite* Site() {
        if (site_)
            return site_.Get();
        ComPtr<IDispatch> document;
        if (options_.site != L"no-document")
            document = util::Adopt<IDispatch>(new Document(options_.domain, engine_.Get()));
        ComPtr<IWebBrowser2> browser;
        if (options_.site != L"no-browser")
            browser = util::Adopt<IWebBrowser2>(new Browser(window_, document));
        site_ = util::Adopt(util::ComObjectFactory<ClientSite>::Create(browser));
        return site_.Get();
    }

    // Calls fn with no arguments through DISPID_VALUE and converts the result to a boolean, so 1
    // or "x" counts as true and 0 or "" as false. A call that fails, or a result that cannot be
    // converted, counts as false.
    bool Holds(IDispatch* fn) {
        if (!fn)
            return false;
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        VARIANT result;
        ::VariantInit(&result);
        bool holds = false;
        if (SUCCEEDED(fn->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                 &none, &result, nullptr, nullptr)) &&
            SUCCEEDED(::VariantChangeType(&result, &result, 0, VT_BOOL))) {
            holds = V_BOOL(&result) != VARIANT_FALSE;
        }
        ::VariantClear(&result);
        return holds;
    }

    // Reads the whole file as bytes in 4 KB blocks and decodes it as UTF-8. A missing file gives
    // an empty string.
    std::wstring ReadScript() const {
        FILE* file = _wfopen(options_.script.c_str(), L"rb");
        if (!file)
            return {};
        std::string bytes;
        char block[4096];
        size_t read;
        while ((read = fread(block, 1, sizeof(block), file)) > 0)
            bytes.append(block, read);
        fclose(file);
        return util::Utf8ToWide(bytes);
    }

    // The window is never shown and uses DefWindowProcW. The class registration result is not
    // checked, so a class that is already registered still lets CreateWindowExW succeed.
    HWND CreateBrowserWindow() {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"PageHostBrowser";
        ::RegisterClassExW(&windowClass);
        return ::CreateWindowExW(0, L"PageHostBrowser", L"page host", WS_OVERLAPPEDWINDOW, 0, 0,
                                 640, 480, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    }

    // Closes the engine, drops the controls and the fake core, and reports whether the DLL
    // holds no object any more.
    void Finish() {
        // The engine is disconnected and closed first, so the script drops its references to the
        // controls and the host object before the host releases its own. Finish may also run from
        // Fail before the engine exists.
        if (engine_) {
            engine_->SetScriptState(SCRIPTSTATE_DISCONNECTED);
            engine_->Close();
        }
        parser_.Reset();
        engine_.Reset();
        control_.Reset();
        hostObject_.Reset();
        site_.Reset();
        // The running object table's strong reference is revoked before the fake core's last
        // pointer is dropped here.
        if (fakeCore_) {
            if (fakeCookie_)
                ::RevokeActiveObject(fakeCookie_, nullptr);
            fakeCore_.Reset();
        }
        // Asks the DLL only after every object has been released. "unloadable 1" means
        // DllCanUnloadNow returned S_OK, and no line is written if the DLL is not loaded.
        if (HMODULE quillgate = ::GetModuleHandleW(L"quillgate.dll")) {
            using CanUnload = HRESULT(__stdcall*)();
            auto canUnload = reinterpret_cast<CanUnload>(
                reinterpret_cast<void*>(::GetProcAddress(quillgate, "DllCanUnloadNow")));
            if (canUnload)
                LogLine(canUnload() == S_OK ? L"unloadable 1" : L"unloadable 0");
        }
        // The window goes last, because the browser object handed out its handle.
        if (window_)
            ::DestroyWindow(window_);
        window_ = nullptr;
    }

    Options options_;
    HWND window_ = nullptr;
    ComPtr<IActiveScript> engine_;
    ComPtr<IActiveScriptParse> parser_;
    ComPtr<IDispatch> control_;
    ComPtr<HostObject> hostObject_;
    ComPtr<ClientSite> site_;
    ComPtr<FakeCore> fakeCore_;
    DWORD fakeCookie_ = 0;
};

// The DISPIDs start at 1 and follow the order of declaration, and HostNames and Invoke both rely
// on these values.
enum HostMember : DISPID {
    kLog = 1,
    kWaitFor,
    kArg,
    kNewControl,
    kFireEvent,
    kOfferPage,
    kRefuseDomain,
    kCoreCalls,
    kShowCore,
    kPlainGets,
    kFireDuringInit,
    kFailInits,
};

// Is built once, on first use. Lookups are exact and case-sensitive, so "Log" does not resolve.
const std::map<std::wstring, DISPID>& HostNames() {
    static const std::map<std::wstring, DISPID> names = {
        {L"log", kLog},
        {L"waitFor", kWaitFor},
        {L"arg", kArg},
        {L"newControl", kNewControl},
        {L"fireEvent", kFireEvent},
        {L"offerPage", kOfferPage},
        {L"refuseDomain", kRefuseDomain},
        {L"coreCalls", kCoreCalls},
        {L"showCore", kShowCore},
        {L"plainGets", kPlainGets},
        {L"fireDuringInit", kFireDuringInit},
        {L"failInits", kFailInits},
    };
    return names;
}

// Only the member name, names[0], is resolved. Any named-argument names get DISPID_UNKNOWN, and
// the call then fails with DISP_E_UNKNOWNNAME.
STDMETHODIMP HostObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids || count == 0)
        return E_INVALIDARG;
    auto found = HostNames().find(names[0]);
    ids[0] = found == HostNames().end() ? DISPID_UNKNOWN : found->second;
    for (UINT i = 1; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
}

// One request as the control sends it: HTTP/1.0 GET, no cache, 4 s connect and send
// time-outs, the reply read in 511-byte blocks.
bool PlainGet(int port, const std::wstring& target) {
    // Each call opens and closes its own session, connection and request handles, in reverse order
    // of opening, so no connection is reused between calls.
    HINTERNET internet =
        ::InternetOpenW(L"MyAgent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!internet)
        return false;
    // The same 4000 ms is used for the connect timeout on the session and the send timeout on the
    // connection.
    DWORD timeout = 4000;
    ::InternetSetOptionW(internet, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    bool done = false;
    if (HINTERNET connection =
            ::InternetConnectW(internet, L"127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr,
                               nullptr, INTERNET_SERVICE_HTTP, 0, 1)) {
        ::InternetSetOptionW(connection, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof(timeout));
        if (HINTERNET request = ::HttpOpenRequestW(
                connection, L"GET", target.c_str(), L"HTTP/1.0", nullptr, nullptr,
                INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION,
                1)) {
            if (::HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
                char block[511];
                DWORD read = 0;
                std::string body;
                while (::InternetReadFile(request, block, sizeof(block), &read) && read > 0)
                    body.append(block, read);
                // A reply with an empty body counts as a failure, as does any failed open or send.
                done = !body.empty();
            }
            ::InternetCloseHandle(request);
        }
        ::InternetCloseHandle(connection);
    }
    ::InternetCloseHandle(internet);
    return done;
}

// Empty and null values give "". Other values are converted to a BSTR, so 3 gives "3". A value
// that cannot be converted also gives "".
std::wstring TextOf(const VARIANT& value) {
    VARIANT text;
    ::VariantInit(&text);
    std::wstring result;
    if (V_VT(&value) == VT_EMPTY || V_VT(&value) == VT_NULL)
        return result;
    if (SUCCEEDED(::VariantChangeType(&text, const_cast<VARIANT*>(&value), 0, VT_BSTR)))
        result = std::wstring(util::BstrView(V_BSTR(&text)));
    ::VariantClear(&text);
    return result;
}

// Named arguments are ignored. Missing arguments read as null through arg, or as "" through text.
STDMETHODIMP HostObject::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO*, UINT*) {
    const UINT count = params ? params->cArgs : 0;
    // DISPPARAMS stores arguments last to first. With three arguments, position 0 is rgvarg[2].
    auto arg = [&](UINT position) -> VARIANT* {  // first argument is position 0
        return position < count ? &params->rgvarg[count - 1 - position] : nullptr;
    };
    auto text = [&](UINT position) { return arg(position) ? TextOf(*arg(position)) : L""; };
    if (result)
        ::VariantInit(result);
    switch (member) {
        case kLog:
            LogLine(text(0));
            return S_OK;
        case kWaitFor: {
            VARIANT* fn = arg(0);
            VARIANT* ms = arg(1);
            VARIANT limit;
            ::VariantInit(&limit);
            // The default timeout is 20000 ms when ms is missing or is not a number. If fn is not
            // a function object, the answer is false without waiting.
            DWORD timeout = 20000;
            if (ms && SUCCEEDED(::VariantChangeType(&limit, ms, 0, VT_I4)))
                timeout = V_I4(&limit);
            const bool held =
                fn && V_VT(fn) == VT_DISPATCH && host_->WaitFor(V_DISPATCH(fn), timeout);
            if (result) {
                V_VT(result) = VT_BOOL;
                V_BOOL(result) = held ? VARIANT_TRUE : VARIANT_FALSE;
            }
            return S_OK;
        }
        case kArg:
            if (result) {
                V_VT(result) = VT_BSTR;
                V_BSTR(result) = ::SysAllocString(host_->Arg(text(0)).c_str());
            }
            return S_OK;
        case kNewControl: {
            ComPtr<IDispatch> control;
            RETURN_IF_FAILED(host_->NewControl(&control));
            if (result) {
                V_VT(result) = VT_DISPATCH;
                V_DISPATCH(result) = control.Detach();
            }
            return S_OK;
        }
        case kFireEvent:
        case kFireDuringInit: {
            // Module, method and type are required. param is optional, and without a fake core the
            // call fails.
            if (!host_->Core() || count < 3)
                return E_FAIL;
            std::vector<VARIANT> args(4);
            for (VARIANT& a : args)
                ::VariantInit(&a);
            // Argument order reversed: param, msgType, method, module.
            util::UniqueBstr module = util::UniqueBstr::Copy(text(0));
            util::UniqueBstr method = util::UniqueBstr::Copy(text(1));
            V_VT(&args[3]) = VT_BSTR;
            V_BSTR(&args[3]) = module.get();
            V_VT(&args[2]) = VT_BSTR;
            V_BSTR(&args[2]) = method.get();
            V_VT(&args[1]) = VT_I4;
            // A type that is not a number becomes 0. For example, host.fireEvent("m", "f", "7")
            // sends the arguments 0, 7, "f", "m".
            V_I4(&args[1]) = _wtoi(text(2).c_str());
            util::UniqueBstr param;
            // An absent or undefined param is sent as the integer 0 instead of a string.
            if (arg(3) && V_VT(arg(3)) != VT_EMPTY) {
                param = util::UniqueBstr::Copy(text(3));
                V_VT(&args[0]) = VT_BSTR;
                V_BSTR(&args[0]) = param.get();
            } else {
                V_VT(&args[0]) = VT_I4;
                V_I4(&args[0]) = 0;
            }
            // Ownership of the three strings passes to the fake core, and get_MainVersion frees
            // them after raising the event.
            if (member == kFireDuringInit) {
                // The fake core keeps the texts until it raises the event.
                module.release();
                method.release();
                param.release();
                host_->Core()->FireLater(std::move(args));
                return S_OK;
            }
            // The UniqueBstr objects still own the strings and free them after the event returns.
            host_->Core()->Fire(1, args, nullptr);
            return S_OK;
        }
        case kOfferPage: {
            if (!host_->Core())
                return E_FAIL;
            util::UniqueBstr url = util::UniqueBstr::Copy(text(0));
            VARIANT_BOOL handled = VARIANT_FALSE;
            std::vector<VARIANT> args(2);
            for (VARIANT& a : args)
                ::VariantInit(&a);
            V_VT(&args[1]) = VT_BSTR;
            V_BSTR(&args[1]) = url.get();
            // The same handled variable is passed to the sinks by reference and to Fire, so Fire
            // stops at the first sink that claims the page, and that answer is returned.
            V_VT(&args[0]) = VT_BOOL | VT_BYREF;
            V_BOOLREF(&args[0]) = &handled;
            host_->Core()->Fire(2, args, &handled);
            if (result) {
                V_VT(result) = VT_BOOL;
                V_BOOL(result) = handled;
            }
            return S_OK;
        }
        case kRefuseDomain: {
            if (!host_->Core())
                return E_FAIL;
            VARIANT flag;
            ::VariantInit(&flag);
            // A missing argument, or one that cannot be converted, counts as false, which means
            // the domain is accepted.
            host_->Core()->Refuse(arg(0) &&
                                  SUCCEEDED(::VariantChangeType(&flag, arg(0), 0, VT_BOOL)) &&
                                  V_BOOL(&flag) != VARIANT_FALSE);
            return S_OK;
        }
        case kFailInits:
            if (!host_->Core())
                return E_FAIL;
            host_->Core()->FailInits(_wtoi(text(0).c_str()));
            return S_OK;
        case kShowCore: {
            VARIANT flag;
            ::VariantInit(&flag);
            // A missing argument counts as false and takes the fake core out of the running object
            // table.
            const bool show = arg(0) && SUCCEEDED(::VariantChangeType(&flag, arg(0), 0, VT_BOOL)) &&
                              V_BOOL(&flag) != VARIANT_FALSE;
            return host_->ShowCore(show);
        }
        case kPlainGets: {
            const int port = _wtoi(text(0).c_str());
            const std::wstring target = text(1);
            const int rounds = _wtoi(text(2).c_str());
            const DWORD start = ::GetTickCount();
            // The GETs run one after another, and the first failure fails the whole call. With
            // zero or negative rounds the call returns an elapsed time of about 0.
            for (int i = 0; i < rounds; ++i) {
                if (!PlainGet(port, target))
                    return E_FAIL;
            }
            if (result) {
                V_VT(result) = VT_I4;
                V_I4(result) = static_cast<LONG>(::GetTickCount() - start);
            }
            return S_OK;
        }
        case kCoreCalls:
            if (result) {
                V_VT(result) = VT_BSTR;
                // Without a fake core the result is an empty string.
                V_BSTR(result) =
                    ::SysAllocString(host_->Core() ? host_->Core()->Calls().c_str() : L"");
            }
            return S_OK;
        default:
            return DISP_E_MEMBERNOTFOUND;
    }
}

// The first two arguments are the log and script paths. Only --fake-stale stands alone; every
// other option takes the next argument as its value. A missing value or an unknown option makes
// parsing fail.
bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    if (argc < 3)
        return false;
    options.log = argv[1];
    options.script = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::wstring name = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (name == L"--fake-stale") {
            options.fakeStale = true;
            continue;
        }
        if (!value)
            return false;
        ++i;
        if (name == L"--domain") {
            options.domain = value;
        } else if (name == L"--site") {
            options.site = value;
        } else if (name == L"--set") {
            const std::wstring pair = value;
            const size_t equals = pair.find(L'=');
            if (equals == std::wstring::npos)
                return false;
            // The pair is split at the first "=", so "a=b=c" sets a to "b=c", and a pair without
            // "=" makes parsing fail.
            options.values[pair.substr(0, equals)] = pair.substr(equals + 1);
        } else if (name == L"--fake-core") {
            options.fakeCore = true;
            options.fakePort = _wtoi(value);
        } else if (name == L"--fake-version") {
            options.fakeVersion = _wtoi(value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Bad arguments or a log that cannot be opened return 1 before anything is logged. Otherwise the
// last log line is "exit N".
int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fwprintf(stderr, L"usage: page_host.exe LOG SCRIPT [options]\n");
        return 1;
    }
    // The log file is truncated on each run.
    logFile = _wfopen(options.log.c_str(), L"wb");
    if (!logFile)
        return 1;
    int code = 1;
    // OleInitialize puts this thread in a single-threaded apartment, which the host objects need,
    // since their reference counts are not atomic. Run and the final Release both finish before
    // OleUninitialize.
    if (SUCCEEDED(::OleInitialize(nullptr))) {
        PageHost* host = util::ComObjectFactory<PageHost>::Create(std::move(options));
        if (host) {
            code = host->Run();
            host->Release();
        }
        ::OleUninitialize();
    }
    LogLine(L"exit " + std::to_wstring(code));
    fclose(logFile);
    return code;
}
