// What identifies the tray window to other processes: its class name and the messages it
// takes. No dependencies, so that tests and tools can post to a running quillhost.
#pragma once

#include <windows.h>

namespace tray {

constexpr UINT WM_TRAYNOTIFY = 0x040A;  // from the notification area (lParam: mouse message)
constexpr UINT WM_APPQUIT = 0x0464;     // ends the message loop
constexpr const wchar_t kTrayWindowClass[] = L"TrayIcon1 Message";

}  // namespace tray
