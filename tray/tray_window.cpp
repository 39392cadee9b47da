/*
 * Connects the tray icon to the core and to the process lifetime. Tray requests such as local
 * method calls, the port, the context, page opening and the update timer are passed on to
 * ITrayCore. ShowIcon ties the icon's visibility to the core application's keep-alive. OnExit
 * hides the icon, then asks the core application to shut down, or calls ExitApplication itself
 * once DetachCore has cleared that pointer.
 */
#include "tray/tray_window.h"

#include <windows.h>
#include <shellapi.h>

namespace tray {

HRESULT MTrayWindow::Create(HINSTANCE instance, ILifeCycleCoreApplication* coreApplication,
                            ITrayCore* core) {
    coreApplication_ = coreApplication;
    core_ = core;
    return CreateTray(instance);
}

HRESULT MTrayWindow::CallLocalMethod(const wchar_t* module, const wchar_t* method,
                                     const wchar_t* param, IJsonBase** result) {
    // Cleared first so that the caller sees null on the E_FAIL path.
    if (result)
        *result = nullptr;
    if (!core_ || !core_->IsInitialised())
        return E_FAIL;
    return core_->CallLocal(module, method, param, result);
}

int MTrayWindow::GetPort() {
    return core_ ? core_->GetPort() : -1;
}

void MTrayWindow::OnTimer(UINT_PTR id) {
    if (id == kUpdateTimerId && core_)
        core_->StartUpdate();
}

void MTrayWindow::OnExit() {
    // Calls that a module still runs in the background lose their page when the server
    // stops: give them a moment to notice.
    if (core_ && core_->IsServerBusy()) {
        core_->StopServer();
        ::Sleep(2000);
    }
    // Besides hiding the icon, this clears keep-alive while a core application is still attached.
    ShowIcon(0, kShowIconReserved);
    if (ILifeCycleCoreApplication* application = coreApplication_.load()) {
        application->TryShutdown();
    } else {
        // Detached from the core: nothing else holds the process.
        ExitApplication();
    }
}

HRESULT MTrayWindow::LaunchPage(const std::wstring& url) {
    // Stays 0 unless the core opens the page itself; only then do the browser hook and the shell
    // fallback run.
    LONG handled = 0;
    if (core_)
        core_->OpenPage(url.c_str(), &handled);
    if (handled)
        return S_OK;
    if (hooks().openBrowser) {
        hooks().openBrowser(url);
        return S_OK;
    }
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", L"iexplore", url.c_str(), nullptr, SW_SHOW));
    // ShellExecuteW reports success with a value above 32; lower values are error codes.
    return result > 32 ? S_OK : E_FAIL;
}

CCoreContext* MTrayWindow::GetContext() {
    return core_ ? core_->GetContext() : nullptr;
}

LONG STDMETHODCALLTYPE MTrayWindow::ShowIcon(LONG show, LONG) {
    UpdateIcon(show == 1);
    if (ILifeCycleCoreApplication* application = coreApplication_.load()) {
        application->SetKeepAlive(show);
    }
    return 0;
}

LONG STDMETHODCALLTYPE MTrayWindow::ExitApplication() {
    // Each item is optional; both are released before the quit message ends the loop.
    if (processItems_.revokeRunningObject)
        processItems_.revokeRunningObject();
    if (processItems_.releaseInstanceMutex)
        processItems_.releaseInstanceMutex();
    ::PostMessageW(window(), WM_APPQUIT, 0, 0);
    return 0;
}

LONG STDMETHODCALLTYPE MTrayWindow::DetachCore() {
    // Atomic because OnExit and ShowIcon load it, and after this they skip the core application.
    coreApplication_ = nullptr;
    return 0;
}

}  // namespace tray
