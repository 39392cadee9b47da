// The uninstaller: asks the user, waits until neither quillhost nor the browser runs, sends
// its telemetry record, deletes the files of the installed manifest, runs the uninstall
// section of wardenhive.inf and removes the installation folder, writing its progress to
// the console in the ANSI code page.
#pragma once

#include <windows.h>

#include <string>

#include "common/manifest.h"

namespace uninstall {

// The message-box texts for the product title (which may be empty).
std::wstring ConfirmationText(const std::wstring& title);
std::wstring StillRunningText(const std::wstring& title);

// installDir + file.path when the file may be deleted: the path is safe (relative, no "..",
// see FILE_INFO::HasSafePath), the whole path fits a MAX_PATH buffer, and no folder between
// installDir and the file is a link. Empty otherwise.
std::wstring InstalledFilePath(const std::wstring& installDir, const FILE_INFO& file);

// "rundll32.exe advpack.dll,LaunchINFSection <infPath>,DefaultUninstall".
std::wstring UninstallCommand(const std::wstring& infPath);

// True when quillhost's instance mutex exists, or a process named iexplore.exe (in any case)
// runs.
bool CoreOrBrowserRunning();

// The whole sequence; the exit code, which is always 0.
int RunUninstall();

}  // namespace uninstall
