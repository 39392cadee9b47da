// A DLL that loads but exports nothing: a module library without "Getproxy".
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
