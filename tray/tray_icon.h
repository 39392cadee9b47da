// The notification-area icon of the resident program: a hidden message window, the icon's
// notification data, the context menu and the commands of its items.
//
// CTrayIcon does the window, icon and menu work and answers each operation with a neutral
// default; MTrayWindow connects the operations to the CoreServer object.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_interfaces.h"
#include "tray/tray_window_ids.h"
#include "util/unique_gdi.h"

class CCoreContext;

namespace tray {

constexpr UINT kTrayIconId = 11;
constexpr UINT_PTR kUpdateTimerId = 1000;

// Menu command ids that the items of the settings file can name.
enum TrayCommand : UINT {
    kCmdExit = 105,
    kCmdReport = 214,
    kCmdReportAlt = 0x800B,
    kCmdOnlineScan = 0x800C,
    kCmdVigil = 0x800D,
    kCmdBrowserRepair = 0x800E,
    kCmdStartup = 0x800F,
    kCmdSystemRepair = 0x8010,
    kCmdProtect = 0x8012,
    kCmdOneClickRepair = 0x8014,
    kCmdSettings = 0x8016,
    kCmdUsbImmunity = 0x8018,
};

// "http://<domain>/" when connected, else the loopback server's "http://127.0.0.1:<port>/".
std::wstring MakeMainAddress(bool connected, std::wstring_view domain, int port);

// The tray's contacts with the desktop and the network, replaceable for tests. An empty
// member means the real behaviour.
struct TrayHooks {
    // Opens url in a new browser window (the real one starts "iexplore" with it).
    std::function<void(const std::wstring& url)> openBrowser;
    // Shows an information message box owned by owner.
    std::function<void(HWND owner, const std::wstring& text, const std::wstring& caption)>
        showMessage;
    // The connection state (the real one asks WinINet).
    std::function<bool()> isConnected;
    // Sends a usage record with the given action text (the real one goes to the context's
    // telemetry hook).
    std::function<void(const std::wstring& action)> reportUsage;
};

// The whole-process items that ending the program gives back: the program owns them (the
// instance mutex, the running-object-table registration) and the tray only asks for their
// release. Each must be safe to call more than once and from any thread; empty does nothing.
struct ProcessItems {
    std::function<void()> revokeRunningObject;
    std::function<void()> releaseInstanceMutex;
};

class CTrayIcon {
  public:
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    virtual HRESULT CallLocalMethod(const wchar_t* module, const wchar_t* method,
                                    const wchar_t* param, IJsonBase** result);
    virtual int GetPort();
    virtual void OnTimer(UINT_PTR id);
    virtual void OnExit();
    virtual HRESULT LaunchPage(const std::wstring& url);
    virtual ~CTrayIcon();
    virtual void OnLButtonDown(POINT cursor);
    virtual CCoreContext* GetContext();
    virtual void OnLButtonUp(POINT cursor);
    virtual void OnRButtonUp(POINT cursor);
    virtual void OnRButtonDown(POINT cursor);
    virtual void OnLButtonDblClk(POINT cursor);
    virtual void OnRButtonDblClk(POINT cursor);

    // Replaces the desktop and network contacts; call before Create.
    void SetHooks(TrayHooks hooks);

    HWND window() const { return window_; }
    HMENU menu() const { return menu_; }
    const NOTIFYICONDATAW& notifyData() const { return notifyData_; }
    bool created() const { return created_; }

    // The main address for the given connection state.
    std::wstring MainAddress(bool connected);
    // Sets the web-protection item's label to the browser-companion state.
    void RefreshCompanionLabel();

  protected:
    CTrayIcon() = default;

    // Creates the hidden window, the notification data and the menu from the resources of
    // instance. The icon is not added here.
    HRESULT CreateTray(HINSTANCE instance);
    // Adds (true) or removes (false) the icon when the tray was created.
    void UpdateIcon(bool show);
    void OpenMainPage();
    bool IsConnected();
    const TrayHooks& hooks() const { return hooks_; }

    // The items that ending the program releases; empty until the start-up code gives them.
    ProcessItems processItems_;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void BuildMenu();
    void ShowContextMenu(POINT cursor);
    void OnCommand(UINT commandId);
    void ShowMessage(const wchar_t* text, const std::wstring& caption);
    void ReportUsage(const wchar_t* action);
    std::wstring Title();

    TrayHooks hooks_;
    NOTIFYICONDATAW notifyData_{};
    HINSTANCE instance_ = nullptr;
    util::UniqueWindow windowHandle_;
    HWND window_ = nullptr;
    util::UniqueMenu menuResource_;  // owns the popup below
    HMENU menu_ = nullptr;
    std::vector<util::UniqueBitmap> menuBitmaps_;
    util::UniqueIcon icon_;
    std::atomic<bool> created_{false};
};

}  // namespace tray
