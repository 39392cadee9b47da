// patchwright.exe MODE COMPLETE: started hidden by quillhost when an update has brought new
// files. Always ends with exit code 0.
#include <windows.h>

#include <string>

#include "apps/patchwright/patchwright_app.h"

int wmain() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;
    std::wstring programDir(path, length);
    programDir.erase(programDir.find_last_of(L'\\'));
    RunPatchwright(programDir, ::GetCommandLineW());
    return 0;
}
