#include "bridge/core_local.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wrl/client.h>

#include "bridge/core_methods.h"
#include "common/core_context.h"
#include "common/core_interfaces.h"
#include "util/ascii.h"
#include "common/manifest.h"
#include "util/com_object.h"
#include "util/hresult.h"
#include "util/unique_bstr.h"
#include "util/unique_handle.h"

using Microsoft::WRL::ComPtr;

namespace {

// Operations whose use is reported as a usage event, with the title reported.
struct UsageEvent {
    const wchar_t* module;
    const wchar_t* method;
    const wchar_t* title;
};
constexpr UsageEvent kUsageEvents[] = {
    {L"vitalis", L"StartCalculateScore", L"系统安全检查"},
    {L"purgeon", L"Scan", L"清理恶意软件和插件"},
    {L"utilon", L"ShowTraceErase", L"历史痕迹清理"},
    {L"mendor", L"ScanIE", L"浏览器修复"},
    {L"mendor", L"ScanAutoStart", L"启动项管理"},
    {L"patchon", L"Scan", L"系统漏洞修复"},
    {L"utilon", L"ShowUProtected", L"U盘病毒免疫"},
    {L"surfmate", L"EnableSurfmate", L"启用IE防挂马"},
    {L"surfmate", L"DisableSurfmate", L"禁用IE防挂马"},
    {L"core", L"SetAutoStartup", L"设置开机自启动"},
};

// A call with exactly this parameter text (ASCII case ignored) is never reported.
constexpr wchar_t kUnreportedParam[] = L"fun=CalculateProc";

std::wstring_view ViewOf(const wchar_t* text) {
    return text ? std::wstring_view(text) : std::wstring_view();
}

class CCoreLocalImp final : public util::ComObject<CCoreLocalImp, util::MultiThreaded, ICoreLocal,
                                                   ICoreLocalEventsFire, ICoreLocalHost>,
                            private ICoreMethodHost {
  public:
    CCoreLocalImp(CCoreContext* context, ICoreSvrEventsFire* owner)
        : context_(context), owner_(owner) {}

    ~CCoreLocalImp() override {
        // A module may have made one of its own objects the event sink: it goes while its
        // library is still loaded.
        sink_.Reset();
        // Release each module object before its library goes, in table order.
        for (auto& entry : modules_) {
            entry.second.object.Reset();
            entry.second.library.reset();
        }
    }

    // ICoreLocal
    STDMETHODIMP Call(BSTR module, BSTR method, BSTR param, IJsonBase** result) override {
        if (!result)
            return E_POINTER;
        *result = nullptr;
        return util::GuardHResult([&]() -> HRESULT {
            ReportUsage(module, method, param);
            if (util::EqualsIgnoreAsciiCase(ViewOf(module), L"core")) {
                // A failed core method shows only as a missing result.
                RunCoreMethod(*this, method, param, result);
                return S_OK;
            }
            return CallModule(module, method, param, result);
        });
    }

    STDMETHODIMP GetMainWindow(LONG* handle) override {
        if (!handle)
            return E_POINTER;
        *handle = static_cast<LONG>(reinterpret_cast<LONG_PTR>(mainWindow_.load()));
        return S_OK;
    }

    STDMETHODIMP SetEventSink(IUnknown* sink) override {
        std::lock_guard<std::mutex> lock(sinkLock_);
        sink_ = sink;
        return S_OK;
    }

    STDMETHODIMP ClearEventSink() override {
        std::lock_guard<std::mutex> lock(sinkLock_);
        sink_.Reset();
        return S_OK;
    }

    STDMETHODIMP_(BOOL) HasPendingAsync() override {
        std::lock_guard<std::mutex> lock(pendingLock_);
        return pending_.empty() ? FALSE : TRUE;
    }

    STDMETHODIMP UninitModules() override {
        for (const ComPtr<ILocalModule>& module : LoadedModules())
            module->Uninit();
        return S_OK;
    }

    // ICoreLocalEventsFire
    STDMETHODIMP Fire(BSTR module, BSTR method, LONG messageType, IJsonBase* param) override {
        util::GuardHResult([&]() -> HRESULT {
            if (EndsLocalCall(messageType))
                EndPendingCall(ViewOf(module), ViewOf(method));
            if (PassToSink(module, method, messageType, param)) {
                if (FAILED(owner_->Notify(module, method, messageType, param)))
                    return S_OK;
            }
            if (!HasPendingAsync())
                NotifyAllCallsDone();
            return S_OK;
        });
        return S_OK;
    }

    // ICoreLocalHost
    void STDMETHODCALLTYPE SetMainWindow(HWND window) override { mainWindow_ = window; }

  private:
    struct LoadedModule {
        util::UniqueModule library;
        ComPtr<ILocalModule> object;
    };

    // A module call between the start of its Invoke and the decision whether it goes on in
    // the background. A module thread may end the call before Invoke has even returned;
    // such an early end is counted here so that the call is not left pending for ever.
    struct CallInProgress {
        PendingCall call;
        int earlyEnds = 0;
    };

    // ICoreMethodHost
    CCoreContext& Context() override { return *context_; }
    std::vector<PendingCall> PendingCalls() override {
        std::lock_guard<std::mutex> lock(pendingLock_);
        return pending_;
    }

    void ReportUsage(BSTR module, BSTR method, BSTR param) {
        if (param && util::EqualsIgnoreAsciiCase(param, kUnreportedParam))
            return;
        for (const UsageEvent& usage : kUsageEvents) {
            if (util::EqualsIgnoreAsciiCase(ViewOf(module), usage.module) &&
                util::EqualsIgnoreAsciiCase(ViewOf(method), usage.method)) {
                context_->ReportEvent(usage.title, nullptr, nullptr, 0, 0, 0, 0, 0, 0);
                return;
            }
        }
    }

    HRESULT CallModule(BSTR module, BSTR method, BSTR param, IJsonBase** result) {
        const std::wstring name(ViewOf(module));
        ComPtr<ILocalModule> object;
        RETURN_IF_FAILED(FindOrLoadModule(name, &object));

        std::list<CallInProgress>::iterator inProgress;
        {
            std::lock_guard<std::mutex> lock(pendingLock_);
            inProgress = inProgress_.insert(inProgress_.end(),
                                            CallInProgress{{name, std::wstring(ViewOf(method))}});
        }
        LONG isAsync = 0;
        const HRESULT hr = object->Invoke(method, param, result, &isAsync);
        std::lock_guard<std::mutex> lock(pendingLock_);
        if (SUCCEEDED(hr) && isAsync == 1 && inProgress->earlyEnds == 0) {
            pending_.push_back(std::move(inProgress->call));
        }
        inProgress_.erase(inProgress);
        return hr;
    }

    HRESULT FindOrLoadModule(const std::wstring& name, ComPtr<ILocalModule>* object) {
        // Held while loading, so that two threads never load one module twice. Recursive,
        // because a module's Getproxy may call into the dispatcher.
        std::lock_guard<std::recursive_mutex> lock(modulesLock_);
        const auto found = modules_.find(name);
        if (found != modules_.end()) {
            *object = found->second.object;
            return S_OK;
        }
        LoadedModule loaded;
        RETURN_IF_FAILED(LoadModule(name, &loaded));
        *object = loaded.object;
        modules_.emplace(name, std::move(loaded));
        return S_OK;
    }

    HRESULT LoadModule(const std::wstring& name, LoadedModule* loaded) {
        const std::vector<FILE_INFO>* files = context_->InstalledManifest().FindModule(name);
        if (!files)
            return E_FAIL;
        const auto library = std::find_if(files->begin(), files->end(),
                                          [](const FILE_INFO& file) { return file.proxy == 1; });
        // A library path that leaves the program folder is never loaded.
        if (library == files->end() || !library->HasSafePath())
            return E_FAIL;
        const std::wstring path = context_->GetModuleDir() + library->path;
        if (path.size() >= MAX_PATH)
            return E_FAIL;

        loaded->library.reset(::LoadLibraryW(path.c_str()));
        if (!loaded->library)
            return E_FAIL;
        // Through a plain function-pointer type: FARPROC has no parameters to match.
        const auto getproxy = reinterpret_cast<GetproxyFunction>(
            reinterpret_cast<void (*)()>(::GetProcAddress(loaded->library.get(), kGetproxyExport)));
        if (!getproxy)
            return E_FAIL;
        const HRESULT hr = getproxy(static_cast<ICoreLocal*>(this), &loaded->object);
        if (FAILED(hr)) {
            loaded->object.Reset();
            return hr;
        }
        return loaded->object ? S_OK : E_FAIL;
    }

    std::vector<ComPtr<ILocalModule>> LoadedModules() {
        std::lock_guard<std::recursive_mutex> lock(modulesLock_);
        std::vector<ComPtr<ILocalModule>> objects;
        for (const auto& entry : modules_)
            objects.push_back(entry.second.object);
        return objects;
    }

    void EndPendingCall(std::wstring_view module, std::wstring_view method) {
        const auto matches = [&](const PendingCall& call) {
            return call.module == module && call.method == method;
        };
        std::lock_guard<std::mutex> lock(pendingLock_);
        const auto pending = std::find_if(pending_.begin(), pending_.end(), matches);
        if (pending != pending_.end()) {
            pending_.erase(pending);
            return;
        }
        const auto early =
            std::find_if(inProgress_.begin(), inProgress_.end(),
                         [&](const CallInProgress& entry) { return matches(entry.call); });
        if (early != inProgress_.end())
            ++early->earlyEnds;
    }

    // Hands the event to the event sink, if one is set. True when the pages should get it
    // too: there is no sink, or the sink answered 1.
    bool PassToSink(BSTR module, BSTR method, LONG messageType, IJsonBase* param) {
        ComPtr<IUnknown> sink;
        {
            std::lock_guard<std::mutex> lock(sinkLock_);
            sink = sink_;
        }
        if (!sink)
            return true;
        // The sink's first operation has the shape of Fire.
        auto* fire = reinterpret_cast<ICoreLocalEventsFire*>(sink.Get());
        return fire->Fire(module, method, messageType, param) == 1;
    }

    void NotifyAllCallsDone() {
        util::UniqueBstr module = util::UniqueBstr::Copy(L"core");
        util::UniqueBstr method = util::UniqueBstr::Copy(L"AsynMethodComplete");
        if (!module.valid() || !method.valid())
            return;
        owner_->Notify(module.get(), method.get(), kMsgAsyncCallsDone, nullptr);
    }

    CCoreContext* const context_;
    ICoreSvrEventsFire* const owner_;
    std::atomic<HWND> mainWindow_{nullptr};

    std::mutex sinkLock_;
    ComPtr<IUnknown> sink_;

    std::recursive_mutex modulesLock_;
    std::map<std::wstring, LoadedModule, LocaleLess> modules_;

    std::mutex pendingLock_;
    std::vector<PendingCall> pending_;
    std::list<CallInProgress> inProgress_;
};

}  // namespace

HRESULT CreateCoreLocal(CCoreContext* context, ICoreSvrEventsFire* owner, ICoreLocal** dispatcher) {
    if (!dispatcher)
        return E_POINTER;
    *dispatcher = nullptr;
    if (!context || !owner)
        return E_INVALIDARG;
    *dispatcher = util::ComObjectFactory<CCoreLocalImp>::Create(context, owner);
    return *dispatcher ? S_OK : E_OUTOFMEMORY;
}
