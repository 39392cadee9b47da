// The tray window object of the resident program: the notification-area icon and menu of
// CTrayIcon, tied to the CoreServer object and taking part in the process lifetime.
#pragma once

#include "common/core_interfaces.h"
#include "tray/tray_core.h"
#include "tray/tray_icon.h"

namespace tray {

class MTrayWindow final : public CTrayIcon, public ILifeCycleShellApplication {
  public:
    MTrayWindow() = default;
    ~MTrayWindow() override = default;

    // Ties the tray to the CoreServer object (neither is owned: the start-up code keeps the
    // object alive while the message loop runs and detaches it before it goes) and creates
    // the window, the notification data and the menu. The icon is added later by ShowIcon.
    HRESULT Create(HINSTANCE instance, ILifeCycleCoreApplication* coreApplication, ITrayCore* core);
    // The instance mutex and running-object-table registration that ExitApplication gives
    // back; call before Create.
    void SetProcessItems(ProcessItems items) { processItems_ = std::move(items); }

    HRESULT CallLocalMethod(const wchar_t* module, const wchar_t* method, const wchar_t* param,
                            IJsonBase** result) override;
    int GetPort() override;
    void OnTimer(UINT_PTR id) override;
    void OnExit() override;
    HRESULT LaunchPage(const std::wstring& url) override;
    CCoreContext* GetContext() override;

    LONG STDMETHODCALLTYPE ShowIcon(LONG show, LONG reserved) override;
    LONG STDMETHODCALLTYPE ExitApplication() override;
    LONG STDMETHODCALLTYPE DetachCore() override;

  private:
    std::atomic<ILifeCycleCoreApplication*> coreApplication_{nullptr};
    ITrayCore* core_ = nullptr;
};

}  // namespace tray
