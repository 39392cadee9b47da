// Process-wide lifetime state of quillhost: what keeps the process running and what the
// tray, the class factory and the CoreServer object share about it.
#pragma once

#include <windows.h>

#include <atomic>

#include "apps/quillhost/command_line.h"
#include "common/core_interfaces.h"
#include "apps/quillhost/process_state.h"

class CCoreServerImp;

struct AppLifetime {
    LaunchMode launchMode = LaunchMode::Normal;
    quillhost::ProcessState process;            // instance mutex, running-object-table cookie
    std::atomic<CCoreServerImp*> singleton{nullptr};  // what the class factory hands out
    std::atomic<ILifeCycleShellApplication*> shell{nullptr};  // the tray window object
    HWND trayWindow = nullptr;             // receives tray::WM_APPQUIT
    std::atomic<LONG> keepAlive{0};        // follows the visibility of the tray icon
    std::atomic<LONG> strongConnections{0};
    std::atomic<LONG> serverLocks{0};
};
