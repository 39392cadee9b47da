// The updater program: installs what an update left in the staging folder "temp" beside
// it, reports the outcome to telemetry and starts quillhost again in the mode it had.
#pragma once

#include <string>
#include <string_view>

#include "common/launch_mode.h"

// The whole run for this command line (the program's own path first); programDir is the
// folder of patchwright.exe without a trailing backslash. Asks nothing, shows nothing.
void RunPatchwright(const std::wstring& programDir, std::wstring_view commandLine);

// The line that starts quillhost again: its quoted path, a slash and the mode word the
// updater was given (nothing after the slash without one).
std::wstring QuillhostRestartLine(const std::wstring& programDir, const UpdaterCommand& command);
