/*
 * Finds and operates the message boxes of another process through the window API. MessageBoxesOf
 * enumerates top-level windows and keeps the visible dialog-class windows that the process owns.
 * WaitForMessageBox polls that list every 50 ms for a matching caption. ReadMessageBox collects
 * the caption, text, buttons and icon state, and PressButton clicks a button by its id.
 */
#include "testing/message_box/message_box.h"

#include <dlgs.h>

#include <chrono>
#include <thread>

namespace testsupport {
namespace {

constexpr int kTextId = 0xFFFF;  // the static text of a message box
// Message boxes use the system dialog class, whose name is this atom string.
constexpr wchar_t kDialogClass[] = L"#32770";

std::wstring WindowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    // The buffer leaves room for the terminating null; the resize trims it to the count actually
    // copied, which can be shorter if the text changed in between.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(window, text.data(), length + 1)));
    return text;
}

struct Search {
    DWORD processId;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectBox(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    // Longer class names are truncated to 15 characters and so can never equal the dialog class.
    wchar_t className[16] = {};
    ::GetClassNameW(window, className, 16);
    if (owner == search->processId && ::IsWindowVisible(window) &&
        ::lstrcmpW(className, kDialogClass) == 0) {
        search->found.push_back(window);
    }
    // Returning TRUE keeps the enumeration going, so every matching box is collected.
    return TRUE;
}

BOOL CALLBACK CollectButton(HWND child, LPARAM param) {
    auto* view = reinterpret_cast<MessageBoxView*>(param);
    wchar_t className[16] = {};
    ::GetClassNameW(child, className, 16);
    // Only visible children of the Button class count, matched without regard to case.
    if (::lstrcmpiW(className, L"Button") != 0 || !::IsWindowVisible(child))
        return TRUE;
    const int id = ::GetDlgCtrlID(child);
    view->buttons.push_back(id);
    // The low four style bits hold the button type, so only a default push button matches.
    if ((::GetWindowLongW(child, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON)
        view->defaultButton = id;
    return TRUE;
}

}  // namespace

std::vector<HWND> MessageBoxesOf(DWORD processId) {
    Search search{processId, {}};
    ::EnumWindows(CollectBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForMessageBox(DWORD processId, const std::wstring& caption, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        for (HWND box : MessageBoxesOf(processId)) {
            if (WindowText(box) == caption)
                return box;
        }
        // Unsigned subtraction keeps the elapsed time correct across a GetTickCount wraparound.
        if (::GetTickCount() - start >= timeoutMs)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

MessageBoxView ReadMessageBox(HWND box) {
    MessageBoxView view;
    view.window = box;
    view.caption = WindowText(box);
    if (HWND text = ::GetDlgItem(box, kTextId))
        view.text = WindowText(text);
    ::EnumChildWindows(box, CollectButton, reinterpret_cast<LPARAM>(&view));
    if (HWND icon = ::GetDlgItem(box, stc1))  // the message box's icon control
        view.hasIcon = ::SendMessageW(icon, STM_GETICON, 0, 0) != 0;
    return view;
}

bool PressButton(HWND box, int buttonId) {
    HWND button = ::GetDlgItem(box, buttonId);
    if (!button)
        return false;
    DWORD_PTR ignored = 0;
    // SMTO_ABORTIFHUNG with a 5-second limit keeps a hung target from blocking the test; a zero
    // return means the send failed or timed out.
    return ::SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored) != 0;
}

}  // namespace testsupport
