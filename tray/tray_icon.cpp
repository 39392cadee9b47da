/*
 * Implements CTrayIcon. CreateTray registers a hidden message window whose GWLP_USERDATA points
 * back at the object, fills the notification data, and builds the popup menu from the menu
 * resource plus the settings' items. WindowProc routes the icon's callback message, menu commands,
 * timers and the quit message to virtual handlers; the base versions answer with neutral defaults
 * (port 80, no context, no page launched), so a derived class supplies the real behaviour.
 * OnCommand maps a command id to a page via kPageCommands, the online-scan address, a local call
 * or exit, and TrayHooks, when set, replace message boxes, connection checks and usage reports.
 */
#include "tray/tray_icon.h"

#include <cwchar>

#include "common/core_context.h"
#include "tray/menu_items.h"
#include "tray/tray_resource.h"
#include "util/hresult.h"
#include "util/unique_bstr.h"

#include <wrl/client.h>

namespace tray {
namespace {

// The tip is cut to this many characters before it is copied into szTip; a 100-character title
// therefore leaves 63 characters.
constexpr size_t kTipChars = 63;    // what the notification area shows
// Both LoadText and the final CutTo in RefreshCompanionLabel use this limit, so longer labels are
// truncated silently.
constexpr int kMenuTextChars = 30;  // labels of the configurable items
constexpr int kMenuImageSize = 16;

// The online-scan service lives on a host of its own, whatever the settings' domain.
constexpr const wchar_t kOnlineScanAddress[] =
    L"http://scan.wardenhive.com/an/an_onlinekillvirus.jsp";

constexpr const wchar_t kOfflineMessage[] = L"离线状态下无法使用此功能。";
constexpr const wchar_t kCallFailedMessage[] = L"调用失败，程序可能还没有初始化。";

// One row per page-opening command: the page appended to the main address when connected, the one
// appended when not, and an optional usage action reported alongside.
struct PageCommand {
    UINT id;
    const wchar_t* onlinePage;
    const wchar_t* offlinePage;
    const wchar_t* usage;  // telemetry action, or null
};

// The items that open a page: the page name is appended to the main address.
constexpr PageCommand kPageCommands[] = {
    {kCmdReport, L"report.html", L"report.html", nullptr},
    {kCmdReportAlt, L"report.html", L"report.html", nullptr},
    {kCmdVigil, L"vigil.html", L"off_vigil.html", nullptr},
    {kCmdBrowserRepair, L"ie.html", L"ie.html", nullptr},
    {kCmdStartup, L"startup.html", L"startup.html", nullptr},
    {kCmdSystemRepair, L"sysrepair.html", L"sysrepair.html", nullptr},
    {kCmdProtect, L"protect.html", L"off_protect.html", nullptr},
    {kCmdOneClickRepair, L"onekey.html", L"onekey.html", L"一键修复"},
    {kCmdSettings, L"setting.html", L"setting.html", nullptr},
};

// A copy of text cut to at most maxChars characters.
std::wstring CutTo(std::wstring_view text, size_t maxChars) {
    // substr clamps maxChars to the text's length, so shorter text is copied whole.
    return std::wstring(text.substr(0, maxChars));
}

// The string resource id, at most maxChars characters; empty when it cannot be loaded.
std::wstring LoadText(HINSTANCE instance, UINT id, int maxChars) {
    // One extra slot for the terminator LoadStringW writes. A missing resource returns 0 and
    // leaves an empty string, which BuildMenu takes as the signal to skip the item.
    std::wstring text(static_cast<size_t>(maxChars) + 1, L'\0');
    const int length = ::LoadStringW(instance, id, text.data(), maxChars + 1);
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

// format with its first "%s" replaced by argument.
std::wstring FillIn(std::wstring format, std::wstring_view argument) {
    // Only the first "%s" is replaced and nothing else in format is interpreted, so other '%'
    // sequences stay literal; with no "%s" the format comes back unchanged.
    const size_t at = format.find(L"%s");
    if (at != std::wstring::npos)
        format.replace(at, 2, argument);
    return format;
}

// True only when result is a JSON value whose string is exactly "1". A null result, another JSON
// type or "0" all give false, which RefreshCompanionLabel shows as the off state.
bool IsTextOne(IJsonBase* result) {
    Microsoft::WRL::ComPtr<IJsonValue> value;
    if (!result || FAILED(result->QueryInterface(IID_PPV_ARGS(&value))))
        return false;
    util::UniqueBstr text;
    if (FAILED(value->GetString(text.put())))
        return false;
    return text.view() == L"1";
}

}  // namespace

std::wstring MakeMainAddress(bool connected, std::wstring_view domain, int port) {
    if (connected)
        return L"http://" + std::wstring(domain) + L"/";
    return L"http://127.0.0.1:" + std::to_wstring(port) + L"/";
}

CTrayIcon::~CTrayIcon() {
    // The notification data names this object's window, so the icon is removed before the window
    // handle is released below.
    if (created_) {
        ::Shell_NotifyIconW(NIM_DELETE, &notifyData_);
    }
    if (window_) {
        // The window outlives nothing of this object: stop it from reaching it first.
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        windowHandle_.reset();
        window_ = nullptr;
    }
}

// Base default: success with no result, so RefreshCompanionLabel sees the off state and the
// USB-immunity item shows no message.
HRESULT CTrayIcon::CallLocalMethod(const wchar_t*, const wchar_t*, const wchar_t*,
                                   IJsonBase** result) {
    if (result)
        *result = nullptr;
    return S_OK;
}

int CTrayIcon::GetPort() {
    return 80;
}
void CTrayIcon::OnTimer(UINT_PTR) {}
void CTrayIcon::OnExit() {}
HRESULT CTrayIcon::LaunchPage(const std::wstring&) {
    return S_OK;
}
void CTrayIcon::OnLButtonDown(POINT) {}
CCoreContext* CTrayIcon::GetContext() {
    return nullptr;
}
void CTrayIcon::OnLButtonUp(POINT) {}
void CTrayIcon::OnRButtonUp(POINT cursor) {
    ShowContextMenu(cursor);
}
void CTrayIcon::OnRButtonDown(POINT) {}
void CTrayIcon::OnLButtonDblClk(POINT) {
    OpenMainPage();
}
void CTrayIcon::OnRButtonDblClk(POINT cursor) {
    OnRButtonDown(cursor);
}

void CTrayIcon::SetHooks(TrayHooks hooks) {
    hooks_ = std::move(hooks);
}

// A second call returns at once, keeping the first window, menu and icon.
HRESULT CTrayIcon::CreateTray(HINSTANCE instance) {
    if (created_)
        return S_OK;
    instance_ = instance;

    // The title fills the "%s" of the tip; without a context Title() is empty and the tip is only
    // the fixed text.
    const std::wstring tip = CutTo(FillIn(L"%s正在保护您的电脑", Title()), kTipChars);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &CTrayIcon::WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kTrayWindowClass;
    // An already registered class is accepted, so a later tray in the same process can create its
    // window again after an earlier one was destroyed.
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return util::LastErrorAsHResult();
    }
    // Passing this as the creation parameter lets WindowProc store it at WM_NCCREATE, before the
    // messages that need it. The window is created without WS_VISIBLE and is not shown here.
    windowHandle_.reset(::CreateWindowExW(0, kTrayWindowClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                          nullptr, nullptr, instance, this));
    if (!windowHandle_)
        return util::LastErrorAsHResult();
    window_ = windowHandle_.get();

    icon_.reset(static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(IDI_TRAY), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR)));
    // The size this platform's shell expects for every field below, balloon fields included.
    notifyData_.cbSize = sizeof(NOTIFYICONDATAW);
    notifyData_.hWnd = window_;
    notifyData_.uID = kTrayIconId;
    notifyData_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    notifyData_.uCallbackMessage = WM_TRAYNOTIFY;
    // icon_ owns the handle and notifyData_ only borrows it, so icon_ must outlive any NIM_ADD or
    // NIM_MODIFY that uses this data.
    notifyData_.hIcon = icon_.get();
    // wcsncpy copies at most size-1 characters, and notifyData_ was value-initialised, so the last
    // slot stays zero and the tip is always terminated.
    wcsncpy(notifyData_.szTip, tip.c_str(), ARRAYSIZE(notifyData_.szTip) - 1);

    // created_ is set only after the window, data and menu exist, so UpdateIcon and the destructor
    // touch the shell only for a complete tray.
    BuildMenu();
    created_ = true;
    return S_OK;
}

void CTrayIcon::BuildMenu() {
    menuResource_.reset(::LoadMenuW(instance_, MAKEINTRESOURCEW(IDR_TRAY_MENU)));
    // Only the first popup of the menu resource is used. menuResource_ owns the whole menu, so
    // menu_ is valid only while menuResource_ holds it.
    menu_ = menuResource_ ? ::GetSubMenu(menuResource_.get(), 0) : nullptr;
    if (!menu_)
        return;

    std::wstring specText;
    if (CCoreContext* context = GetContext()) {
        context->ReadMenuSpec(specText);
    }
    const MenuSpec spec = ParseMenuSpec(specText);
    // Every insertion goes to position 0. The separator inserted first therefore ends up just
    // above the resource's own items once the entries are stacked above it, e.g. entries A, B give
    // A, B, separator, exit.
    if (spec.hasGroups)
        ::InsertMenuW(menu_, 0, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);

    // Inserting at the top from the last entry back leaves them in their written order.
    for (auto entry = spec.entries.rbegin(); entry != spec.entries.rend(); ++entry) {
        if (entry->separator) {
            ::InsertMenuW(menu_, 0, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
            continue;
        }
        // An item whose string cannot be loaded is left out together with its bitmap; a missing
        // bitmap only leaves the item without an image.
        const std::wstring text = LoadText(instance_, entry->stringId, kMenuTextChars);
        if (text.empty())
            continue;
        if (!::InsertMenuW(menu_, 0, MF_BYPOSITION | MF_STRING, entry->commandId, text.c_str())) {
            continue;
        }
        HBITMAP bitmap = static_cast<HBITMAP>(
            ::LoadImageW(instance_, MAKEINTRESOURCEW(entry->bitmapId), IMAGE_BITMAP, kMenuImageSize,
                         kMenuImageSize, LR_DEFAULTCOLOR));
        if (!bitmap)
            continue;
        // The menu only borrows the handle, so menuBitmaps_ keeps each bitmap alive as long as the
        // tray. The same bitmap serves both the checked and unchecked state.
        menuBitmaps_.emplace_back(bitmap);
        ::SetMenuItemBitmaps(menu_, 0, MF_BYPOSITION, bitmap, bitmap);
    }
}

// Nothing happens before CreateTray succeeds, since notifyData_ is still empty then.
void CTrayIcon::UpdateIcon(bool show) {
    if (!created_)
        return;
    ::Shell_NotifyIconW(show ? NIM_ADD : NIM_DELETE, &notifyData_);
}

bool CTrayIcon::IsConnected() {
    // An isConnected hook takes precedence over the real connection check.
    return hooks_.isConnected ? hooks_.isConnected() : IsNetConnected();
}

std::wstring CTrayIcon::Title() {
    CCoreContext* context = GetContext();
    return context ? context->GetTitle() : std::wstring();
}

std::wstring CTrayIcon::MainAddress(bool connected) {
    std::wstring domain;
    if (connected) {
        if (CCoreContext* context = GetContext())
            domain = context->GetDomain();
    }
    return MakeMainAddress(connected, domain, GetPort());
}

void CTrayIcon::OpenMainPage() {
    const bool connected = IsConnected();  // asked once: the address and the page agree
    std::wstring url = MainAddress(connected);
    if (!connected)
        url += L"offline.html";
    LaunchPage(url);
}

void CTrayIcon::RefreshCompanionLabel() {
    if (!menu_)
        return;
    Microsoft::WRL::ComPtr<IJsonBase> result;
    // The label reads "on" only when the call succeeds and returns the text "1". Any failure sets
    // the "off" label rather than keeping the previous one.
    const bool on = SUCCEEDED(CallLocalMethod(L"surfmate", L"IsInIsInstallSurfmate", nullptr,
                                              result.ReleaseAndGetAddressOf())) &&
                    IsTextOne(result.Get());
    const std::wstring format = LoadText(instance_, IDS_WEB_PROTECTION_STATE, kMenuTextChars);
    std::wstring label = CutTo(FillIn(format, on ? L"(已开启)" : L"(已关闭)"), kMenuTextChars);

    // The item is found by command id (FALSE selects by command), so this only changes something
    // when the settings put a kCmdProtect item in the menu.
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_STRING;
    item.dwTypeData = label.data();
    ::SetMenuItemInfoW(menu_, kCmdProtect, FALSE, &item);
}

// Making the window foreground before TrackPopupMenu and posting WM_NULL after it is the usual
// Win32 sequence that lets the popup close when the user clicks elsewhere.
void CTrayIcon::ShowContextMenu(POINT cursor) {
    ::SetForegroundWindow(window_);
    // Refreshed on every opening, so the companion state is read fresh each time the menu appears.
    RefreshCompanionLabel();
    if (menu_) {
        ::TrackPopupMenu(menu_, TPM_RIGHTALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window_,
                         nullptr);
    }
    ::PostMessageW(window_, WM_NULL, 0, 0);
}

void CTrayIcon::ShowMessage(const wchar_t* text, const std::wstring& caption) {
    if (hooks_.showMessage) {
        hooks_.showMessage(window_, text, caption);
        return;
    }
    ::MessageBoxW(window_, text, caption.c_str(), MB_ICONINFORMATION);
}

void CTrayIcon::ReportUsage(const wchar_t* action) {
    if (hooks_.reportUsage) {
        hooks_.reportUsage(action);
        return;
    }
    if (CCoreContext* context = GetContext()) {
        // Without a hook or a context, no usage record is sent.
        context->ReportEvent(action, nullptr, nullptr, 0, 0, 0, 0, 0, 0);
    }
}

void CTrayIcon::OnCommand(UINT commandId) {
    // Connection, title and address are computed once before the switch, so every branch,
    // including the message caption, sees one connection state.
    const bool connected = IsConnected();
    const std::wstring title = Title();
    std::wstring url = MainAddress(connected);

    switch (commandId) {
        case kCmdExit:
            OnExit();
            return;
        case kCmdOnlineScan:
            if (!connected) {
                ShowMessage(kOfflineMessage, title);
                return;
            }
            // The online scan ignores the main address and goes to its own fixed host, and only
            // when connected.
            url = kOnlineScanAddress;
            ReportUsage(L"在线杀毒");
            break;
        case kCmdUsbImmunity: {
            Microsoft::WRL::ComPtr<IJsonBase> result;
            // Only a failed call shows a message; the case returns either way, so no page is
            // launched.
            if (FAILED(CallLocalMethod(L"utilon", L"ShowUProtected", nullptr,
                                       result.ReleaseAndGetAddressOf()))) {
                ShowMessage(kCallFailedMessage, title);
            }
            return;
        }
        default:
            for (const PageCommand& page : kPageCommands) {
                if (page.id != commandId)
                    continue;
                url += connected ? page.onlinePage : page.offlinePage;
                if (page.usage)
                    ReportUsage(page.usage);
                break;
            }
            break;
    }
    LaunchPage(url);
}

LRESULT CALLBACK CTrayIcon::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Storing lpCreateParams here makes self available for every later message. Messages before
    // this, or after the destructor clears the slot, fall through to DefWindowProc.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto* self = reinterpret_cast<CTrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return ::DefWindowProcW(window, message, wParam, lParam);

    switch (message) {
        case WM_TRAYNOTIFY: {
            POINT cursor{};
            ::GetCursorPos(&cursor);
            switch (LOWORD(lParam)) {
                case WM_LBUTTONDOWN:
                    self->OnLButtonDown(cursor);
                    break;
                case WM_LBUTTONUP:
                    self->OnLButtonUp(cursor);
                    break;
                case WM_LBUTTONDBLCLK:
                    self->OnLButtonDblClk(cursor);
                    break;
                case WM_RBUTTONDOWN:
                    self->OnRButtonDown(cursor);
                    break;
                case WM_RBUTTONUP:
                    self->OnRButtonUp(cursor);
                    break;
                case WM_RBUTTONDBLCLK:
                    self->OnRButtonDblClk(cursor);
                    break;
                default:
                    break;
            }
            break;
        }
        case WM_COMMAND:
            // Only the low word of wParam is the command id, which matches the 16-bit limit
            // ParseMenuSpec enforces.
            self->OnCommand(LOWORD(wParam));
            break;
        case WM_TIMER:
            self->OnTimer(static_cast<UINT_PTR>(wParam));
            break;
        case WM_APPQUIT:
            // The mutex is released here as well, so a WM_APPQUIT posted without ExitApplication
            // still gives it back; the release hook may therefore run more than once.
            if (self->processItems_.releaseInstanceMutex)
                self->processItems_.releaseInstanceMutex();
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tray
