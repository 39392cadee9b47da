#include "apps/quillhost/quillhost_app.h"

#include <objbase.h>
#include <oleauto.h>

#include <string>

#include "apps/quillhost/app_lifetime.h"
#include "apps/quillhost/command_line.h"
#include "apps/quillhost/core_server.h"
#include "common/coreserver_registration.h"
#include "common/instance_mutex.h"
#include "tray/tray_window.h"
#include "util/com_object.h"
#include "util/program_path.h"

namespace {

// Hands out the one CoreServer object; never builds a second one.
class CApplicationClassFactory final
    : public util::ComObject<CApplicationClassFactory, util::MultiThreaded, IClassFactory> {
public:
    explicit CApplicationClassFactory(AppLifetime* lifetime) : lifetime_(lifetime) {}

    STDMETHODIMP CreateInstance(IUnknown*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        CCoreServerImp* singleton = lifetime_->singleton.load();
        if (!singleton) return E_NOINTERFACE;
        return static_cast<ICoreServer*>(singleton)->QueryInterface(iid, object);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            ++lifetime_->serverLocks;
        } else {
            --lifetime_->serverLocks;
        }
        return S_OK;
    }

private:
    AppLifetime* const lifetime_;
};

// A second instance forwards a trailing "ShowPage" to the running one and does nothing else.
void ForwardToRunningInstance(const wchar_t* commandLine) {
    if (!EndsWithShowPageSwitch(commandLine)) return;
    HWND tray = ::FindWindowW(tray::kTrayWindowClass, nullptr);
    if (!tray) return;
    ::SetForegroundWindow(tray);
    ::PostMessageW(tray, tray::WM_TRAYNOTIFY, 0, WM_LBUTTONDBLCLK);
}

HRESULT PerformRegistration(RegistrationSwitch which) {
    const std::wstring path = util::RunningProgramPath();
    if (path.empty()) return E_FAIL;
    return which == RegistrationSwitch::Register ? RegisterCoreServer(path)
                                                 : UnregisterCoreServer(path);
}

void RunMessageLoop() {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

int Serve(HINSTANCE instance, AppLifetime& lifetime) {
    CCoreServerImp* server = nullptr;
    // Without the CoreServer object there is nothing to serve: end before the loop with
    // the reason as the exit code, and let a new instance start.
    const HRESULT created = CCoreServerImp::Create(&lifetime, L"", &server);
    if (FAILED(created)) {
        quillhost::ReleaseInstanceMutex(lifetime.process);
        return static_cast<int>(created);
    }

    // The tray lives until the process exits (its destructor removes the icon then), so a
    // COM thread that is still showing or hiding the icon never outlives it.
    static tray::MTrayWindow trayWindow;
    lifetime.shell = &trayWindow;
    lifetime.singleton = server;
    lifetime.keepAlive = lifetime.launchMode == LaunchMode::Normal ? 1 : 0;

    DWORD cookie = 0;
    if (SUCCEEDED(::RegisterActiveObject(static_cast<ICoreServer*>(server), CLSID_CoreServer,
                                         ACTIVEOBJECT_WEAK, &cookie))) {
        lifetime.process.runningObjectCookie = cookie;
    }

    trayWindow.SetProcessItems(
        {[&lifetime] { quillhost::RevokeRunningObject(lifetime.process); },
         [&lifetime] { quillhost::ReleaseInstanceMutex(lifetime.process); }});
    const HRESULT trayCreated =
        trayWindow.Create(instance, static_cast<ILifeCycleCoreApplication*>(server), server);
    if (FAILED(trayCreated)) {
        // Without its window nothing could end the message loop.
        lifetime.shell = nullptr;
        lifetime.singleton = nullptr;
        quillhost::RevokeRunningObject(lifetime.process);
        quillhost::ReleaseInstanceMutex(lifetime.process);
        server->Release();
        return static_cast<int>(trayCreated);
    }
    lifetime.trayWindow = trayWindow.window();
    server->SetMainWindow(trayWindow.window());
    if (lifetime.launchMode != LaunchMode::Embedding &&
        lifetime.launchMode != LaunchMode::Automation) {
        trayWindow.ShowIcon(1, kShowIconReserved);
    }
    if (lifetime.launchMode == LaunchMode::ShowPage) {
        ::PostMessageW(trayWindow.window(), tray::WM_TRAYNOTIFY, 0, WM_LBUTTONDBLCLK);
    }

    // Everything is ready before the class object is registered: calls may arrive at once.
    CApplicationClassFactory* factory =
        util::ComObjectFactory<CApplicationClassFactory>::Create(&lifetime);
    DWORD classCookie = 0;
    bool classRegistered = false;
    if (factory) {
        classRegistered = SUCCEEDED(::CoRegisterClassObject(
            CLSID_CoreServer, static_cast<IClassFactory*>(factory), CLSCTX_LOCAL_SERVER,
            REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &classCookie));
        if (classRegistered && FAILED(::CoResumeClassObjects())) {
            ::CoRevokeClassObject(classCookie);
            classRegistered = false;
        }
    }

    RunMessageLoop();

    // Tear-down: the module's reference goes (its release waits for pending local calls,
    // stops the loopback server and the update), then the class object.
    lifetime.singleton = nullptr;
    quillhost::RevokeRunningObject(lifetime.process);
    lifetime.shell = nullptr;
    trayWindow.DetachCore();
    server->Release();
    HRESULT revoked = S_OK;
    if (classRegistered) revoked = ::CoRevokeClassObject(classCookie);
    if (factory) factory->Release();
    ::Sleep(1000);
    return static_cast<int>(revoked);
}

}  // namespace

int RunQuillhost(HINSTANCE instance, const wchar_t* commandLine) {
    const HRESULT comInit = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Process-wide: COM threads may still reach it while the program winds down.
    static AppLifetime lifetime;

    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kInstanceMutexName);
    const bool alreadyRunning = ::GetLastError() == ERROR_ALREADY_EXISTS;
    lifetime.process.instanceMutex = mutex;
    int exitCode = 0;
    if (alreadyRunning) {
        ForwardToRunningInstance(commandLine);
    } else if (FAILED(comInit)) {
        exitCode = -1;
    } else if (const RegistrationSwitch which = FindRegistrationSwitch(commandLine);
               which != RegistrationSwitch::None) {
        exitCode = static_cast<int>(PerformRegistration(which));
    } else {
        lifetime.launchMode = FindLaunchMode(commandLine);
        exitCode = Serve(instance, lifetime);
    }
    quillhost::ReleaseInstanceMutex(lifetime.process);
    if (SUCCEEDED(comInit)) ::CoUninitialize();
    return exitCode;
}
