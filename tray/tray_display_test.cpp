// The notification-area icon itself: needs an X display (run under Xvfb).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "tray/tray_window.h"

namespace tray {
namespace {

class IdleCore final : public ITrayCore {
  public:
    bool IsInitialised() override { return false; }
    HRESULT CallLocal(const wchar_t*, const wchar_t*, const wchar_t*, IJsonBase** result) override {
        *result = nullptr;
        return E_FAIL;
    }
    int GetPort() override { return 8123; }
    HRESULT StartUpdate() override { return S_OK; }
    CCoreContext* GetContext() override { return nullptr; }
    HRESULT OpenPage(const wchar_t*, LONG*) override { return S_OK; }
    bool IsServerBusy() override { return false; }
    void StopServer() override {}
};

// True when the notification area holds the icon of window with id 11: only then does it
// accept a change of the tip.
bool IconIsShown(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kTrayIconId;
    data.uFlags = NIF_TIP;
    wcscpy(data.szTip, L"probe");
    return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(TrayDisplayTest, ShowIconAddsAndRemovesTheIcon) {
    IdleCore core;
    MTrayWindow tray;
    ASSERT_EQ(tray.Create(::GetModuleHandleW(nullptr), nullptr, &core), S_OK);
    EXPECT_FALSE(IconIsShown(tray.window()));
    tray.ShowIcon(1, kShowIconReserved);
    EXPECT_TRUE(IconIsShown(tray.window()));
    tray.ShowIcon(0, kShowIconReserved);
    EXPECT_FALSE(IconIsShown(tray.window()));
}

}  // namespace
}  // namespace tray
