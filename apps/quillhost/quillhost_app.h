// The quillhost program: single instance, switches, registration, the CoreServer
// singleton with its tray, the message loop and the orderly end.
#pragma once

#include <windows.h>

// Runs the program for the given command line; returns the process exit code.
int RunQuillhost(HINSTANCE instance, const wchar_t* commandLine);
