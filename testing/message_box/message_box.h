// Answers the message boxes of another process the way a person would: finds the real box
// window by its caption and presses its buttons.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport {

struct MessageBoxView {
    HWND window = nullptr;
    std::wstring caption;
    std::wstring text;
    std::vector<int> buttons;  // control ids (IDYES, IDNO, IDRETRY, ...), in window order
    int defaultButton = 0;     // the button drawn as default (BS_DEFPUSHBUTTON); 0 if none
    bool hasIcon = false;
};

// Waits up to timeoutMs for a visible message box of the process with this id whose caption
// is caption; null when none came.
HWND WaitForMessageBox(DWORD processId, const std::wstring& caption, DWORD timeoutMs = 20000);
// Every box of the process, whatever its caption.
std::vector<HWND> MessageBoxesOf(DWORD processId);

MessageBoxView ReadMessageBox(HWND box);

// Presses the button with this id (BM_CLICK); false when the box has no such button.
bool PressButton(HWND box, int buttonId);

}  // namespace testsupport
