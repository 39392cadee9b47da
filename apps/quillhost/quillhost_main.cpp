/*
 * Windows entry point that hands the instance and full command line to RunQuillhost.
 */
#include <windows.h>

#include "apps/quillhost/quillhost_app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // GetCommandLineW keeps the program path, unlike the unused PWSTR argument.
    return RunQuillhost(instance, ::GetCommandLineW());
}
