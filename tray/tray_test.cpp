/*
 * Tests the menu-spec parser, the main-address builder, and MTrayWindow on fake cores.
 * FakeTrayCore records local calls, offered pages, update starts and server stops, and returns
 * scripted results; FakeCoreApplication records keep-alive and shutdown requests. TrayWindowTest
 * writes a settings file into a fresh temporary folder, builds a CCoreContext on it, and creates
 * the tray with hooks that record every browser launch, message box, connection query and usage
 * report. Each test sends window messages directly and then checks those records. The menu,
 * command and companion-label cases run as tables, each traced by its input.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/core_context.h"
#include "json/json.h"
#include "tray/menu_items.h"
#include "tray/tray_window.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace tray {
namespace {

// ---------------------------------------------------------------------------------------
// Menu specification

struct SpecCase {
    const wchar_t* spec;
    bool hasGroups;
    std::vector<MenuSpecEntry> entries;
};

TEST(MenuSpecTest, ParsesGroupsAndSkipsMalformedOnes) {
    // A separator entry keeps all three ids at zero, because ParseMenuSpec copies no ids into it.
    const MenuSpecEntry sep{true, 0, 0, 0};
    const SpecCase cases[] = {
        {L"", false, {}},
        {L"9,1,2,3", true, {}},  // group 0 is never shown
        {L"g0,1,2,3;g1,32780,212,225;g2,32781,213,226",
         true,
         {{false, 32780, 212, 225}, {false, 32781, 213, 226}}},
        {L"g0;g1,32780,212,225;g2,-1,0,0;g3,32786,214,224",
         true,
         {{false, 32780, 212, 225}, sep, {false, 32786, 214, 224}}},
        {L"g0;g1,32780,212", true, {}},                               // three fields
        {L"g0;g1,,212,225", true, {}},                                // empty command id
        {L"g0;g1,32780,,225", true, {}},                              // empty bitmap id
        {L"g0;g1,abc,212,225;g2,12ab,212,225", true, {}},             // not numbers
        {L"g0;g1,70000,212,225;g2,-2,212,225", true, {}},             // no 16-bit command id
        {L"g0;g1,32780,212,225;", true, {{false, 32780, 212, 225}}},  // trailing ';'
        {L"g0;g1, 32780 ,212,225,extra", true, {{false, 32780, 212, 225}}},
        {L";", true, {}},
    };
    // Each row is traced by its spec in UTF-8, so a failure names the input that caused it.
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.spec));
        const MenuSpec spec = ParseMenuSpec(c.spec);
        EXPECT_EQ(spec.hasGroups, c.hasGroups);
        // The sizes are asserted first so the element loop never indexes past the parsed entries.
        ASSERT_EQ(spec.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(spec.entries[i].separator, c.entries[i].separator) << i;
            EXPECT_EQ(spec.entries[i].commandId, c.entries[i].commandId) << i;
            EXPECT_EQ(spec.entries[i].bitmapId, c.entries[i].bitmapId) << i;
            EXPECT_EQ(spec.entries[i].stringId, c.entries[i].stringId) << i;
        }
    }
}

TEST(MainAddressTest, DomainWhenConnectedLoopbackPortOtherwise) {
    EXPECT_EQ(MakeMainAddress(true, L"www.example.test", 8123), L"http://www.example.test/");
    EXPECT_EQ(MakeMainAddress(false, L"www.example.test", 8123), L"http://127.0.0.1:8123/");
}

// ---------------------------------------------------------------------------------------
// Test doubles for the CoreServer object

class FakeTrayCore final : public ITrayCore {
  public:
    bool IsInitialised() override { return initialised; }
    HRESULT CallLocal(const wchar_t* module, const wchar_t* method, const wchar_t*,
                      IJsonBase** result) override {
        // Each call is recorded as "module.method" before the scripted result is applied, so
        // failing calls appear in calls too.
        calls.push_back(std::wstring(module) + L"." + method);
        *result = nullptr;
        // A failing callResult returns with *result left null; resultText matters only on success.
        if (FAILED(callResult))
            return callResult;
        if (resultText) {
            IJsonValue* value = nullptr;
            // The value created here carries the one reference handed to the caller through
            // *result.
            if (FAILED(CreateJsonValue(&value)))
                return E_OUTOFMEMORY;
            BSTR text = ::SysAllocString(resultText);
            value->SetString(text);
            ::SysFreeString(text);
            *result = value;
        }
        return callResult;
    }
    int GetPort() override { return 8123; }
    HRESULT StartUpdate() override {
        ++updates;
        return S_OK;
    }
    CCoreContext* GetContext() override { return context; }
    // Records every offered URL. With claimPages set it reports the page as handled, and the tray
    // is expected to start no browser.
    HRESULT OpenPage(const wchar_t* url, LONG* handled) override {
        offeredPages.push_back(url);
        if (claimPages)
            *handled = 1;
        return S_OK;
    }
    bool IsServerBusy() override { return busy; }
    void StopServer() override { ++stops; }

    CCoreContext* context = nullptr;
    bool initialised = true;
    HRESULT callResult = S_OK;
    const wchar_t* resultText = nullptr;
    bool claimPages = false;
    bool busy = false;
    std::vector<std::wstring> calls;
    std::vector<std::wstring> offeredPages;
    int updates = 0;
    int stops = 0;
};

class FakeCoreApplication final : public ILifeCycleCoreApplication {
  public:
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release return fixed counts and never delete: the object is a fixture member and
    // outlives the tray.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    LONG STDMETHODCALLTYPE SetKeepAlive(LONG keepAlive) override {
        keepAliveCalls.push_back(keepAlive);
        return 0;
    }
    LONG STDMETHODCALLTYPE TryShutdown() override {
        ++shutdownRequests;
        return 1;
    }
    void STDMETHODCALLTYPE Disconnect() override {}
    void STDMETHODCALLTYPE Terminate() override {}

    std::vector<LONG> keepAliveCalls;
    int shutdownRequests = 0;
};

struct Message {
    std::wstring text;
    std::wstring caption;
};

// A settings file in a folder of its own, a context reading it, and a tray on the fakes with
// every desktop contact recorded.
class TrayWindowTest : public ::testing::Test {
  protected:
    // The process id plus a per-fixture counter give each test its own folder, so parallel test
    // processes and successive tests in one process never share a settings file.
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"tray_test_" + std::to_wstring(::GetCurrentProcessId()) +
                  L"_" + std::to_wstring(counter_++) + L"\\";
        ::CreateDirectoryW(folder_.c_str(), nullptr);
    }
    void TearDown() override {
        // The tray goes before the context, which core_.context points at; the settings file and
        // the folder are removed last.
        tray_.reset();
        context_.reset();
        ::DeleteFileW((folder_ + L"wardenhive.ini").c_str());
        ::RemoveDirectoryW(folder_.c_str());
    }

    // Writes the settings file (UTF-16 so that Chinese titles survive) and creates the tray.
    void CreateTray(const std::wstring& menu, const std::wstring& title = L"卫士") {
        const std::wstring ini = folder_ + L"wardenhive.ini";
        // The leading U+FEFF, written as raw 16-bit units, marks the file as UTF-16 so the context
        // reads non-ASCII titles and menu text correctly.
        const std::wstring text = L"\xFEFF[common]\r\ndomain=www.example.test\r\ntitle=" + title +
                                  L"\r\nmenu=" + menu + L"\r\n";
        std::ofstream out(ini.c_str(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size() * sizeof(wchar_t)));
        out.close();

        // A fresh context per call rereads the file, which lets MenuFollowsTheSettings create a
        // tray for each row.
        context_ = std::make_unique<CCoreContext>(folder_);
        core_.context = context_.get();
        tray_ = std::make_unique<MTrayWindow>();
        TrayHooks hooks;
        hooks.openBrowser = [this](const std::wstring& url) { browsed_.push_back(url); };
        hooks.showMessage = [this](HWND owner, const std::wstring& text,
                                   const std::wstring& caption) {
            // Checks that every message box is owned by the tray's hidden window.
            EXPECT_EQ(owner, tray_->window());
            messages_.push_back({text, caption});
        };
        // connected_ is read on each query, so a test can change the state between messages.
        hooks.isConnected = [this] { return connected_; };
        hooks.reportUsage = [this](const std::wstring& action) { usage_.push_back(action); };
        tray_->SetHooks(std::move(hooks));
        // An ASSERT failing inside this void helper only ends the helper; the calling test then
        // goes on with a tray that may be uncreated.
        ASSERT_EQ(tray_->Create(::GetModuleHandleW(nullptr), &application_, &core_), S_OK);
        ASSERT_TRUE(tray_->created());
    }

    void ClearRecords() {
        browsed_.clear();
        messages_.clear();
        usage_.clear();
        core_.calls.clear();
        core_.offeredPages.clear();
    }

    // Items of the tray's menu as "text|id", a separator as "-".
    std::vector<std::wstring> MenuItems() {
        std::vector<std::wstring> items;
        HMENU menu = tray_->menu();
        const int count = ::GetMenuItemCount(menu);
        for (int i = 0; i < count; ++i) {
            if (::GetMenuState(menu, i, MF_BYPOSITION) & MF_SEPARATOR) {
                items.push_back(L"-");
                continue;
            }
            // 64 characters is ample for labels cut to 30.
            wchar_t text[64] = {};
            ::GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
            items.push_back(std::wstring(text) + L"|" + std::to_wstring(::GetMenuItemID(menu, i)));
        }
        return items;
    }

    std::wstring ItemText(UINT commandId) {
        wchar_t text[64] = {};
        ::GetMenuStringW(tray_->menu(), commandId, text, 64, MF_BYCOMMAND);
        return text;
    }

    static int counter_;
    std::wstring folder_;
    std::unique_ptr<CCoreContext> context_;
    FakeTrayCore core_;
    FakeCoreApplication application_;
    std::unique_ptr<MTrayWindow> tray_;
    bool connected_ = true;
    std::vector<std::wstring> browsed_;
    std::vector<Message> messages_;
    std::vector<std::wstring> usage_;
};
int TrayWindowTest::counter_ = 0;

// Dispatches the thread's messages; true once WM_QUIT arrived.
bool PumpUntilQuit() {
    // PeekMessageW does not wait: false means the queue emptied without a WM_QUIT.
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT)
            return true;
        ::DispatchMessageW(&message);
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Window, notification data and menu

TEST_F(TrayWindowTest, WindowAndNotificationData) {
    CreateTray(L"", L"卫士");
    wchar_t className[64] = {};
    ::GetClassNameW(tray_->window(), className, 64);
    EXPECT_STREQ(className, L"TrayIcon1 Message");
    // The message window must stay hidden; it exists only to receive notifications and commands.
    EXPECT_FALSE(::IsWindowVisible(tray_->window()));

    const NOTIFYICONDATAW& data = tray_->notifyData();
    EXPECT_EQ(data.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(data.hWnd, tray_->window());
    EXPECT_EQ(data.uID, 11u);
    EXPECT_EQ(data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    // Pins the callback message id that notifications from the icon arrive with.
    EXPECT_EQ(data.uCallbackMessage, 0x040Au);
    EXPECT_NE(data.hIcon, nullptr);
    // The title replaces the "%s" at the start of the fixed tip text.
    EXPECT_STREQ(data.szTip, L"卫士正在保护您的电脑");
}

TEST_F(TrayWindowTest, LongTitleCutsTheTipTo63Characters) {
    CreateTray(L"", std::wstring(100, L'x'));
    // Of the 100 characters, 63 remain, the kTipChars limit.
    EXPECT_EQ(std::wstring(tray_->notifyData().szTip), std::wstring(63, L'x'));
}

struct MenuCase {
    const wchar_t* spec;
    std::vector<std::wstring> items;
};

// The resource's exit item 105 stays last. A non-empty spec adds a separator above it and the
// entries above that, in written order. In the last row, string 999 does not load and the second
// group has three fields, so only the settings item remains.
TEST_F(TrayWindowTest, MenuFollowsTheSettings) {
    const MenuCase cases[] = {
        {L"", {L"退出|105"}},
        {L"g0,32768,212,234;g1,32780,212,225;g2,32781,213,226",
         {L"  系统健康指数|32780", L"  在线杀毒|32781", L"-", L"退出|105"}},
        {L"g0;g1,32780,212,225;g2,-1,0,0;g3,32786,214,232",
         {L"  系统健康指数|32780", L"-", L"  网页防挂马|32786", L"-", L"退出|105"}},
        // A string that cannot be loaded and a short group leave their items out.
        {L"g0;g1,32780,212,999;g2,32781,213;g3,32790,215,234;",
         {L"  设置|32790", L"-", L"退出|105"}},
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.spec));
        CreateTray(c.spec);
        EXPECT_EQ(MenuItems(), c.items);
        // The tray is destroyed before the next row, releasing its window and menu; the window
        // class stays registered, which CreateTray accepts.
        tray_.reset();
    }
}

TEST_F(TrayWindowTest, MenuItemsCarryTheirBitmapsWhenTheyExist) {
    // Bitmap 220 is absent from the resources, so only item 32780 gets an image.
    CreateTray(L"g0;g1,32780,212,225;g2,32781,220,226");  // there is no bitmap 220
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_CHECKMARKS;
    ASSERT_TRUE(::GetMenuItemInfoW(tray_->menu(), 32780, FALSE, &item));
    EXPECT_NE(item.hbmpUnchecked, nullptr);
    // The same bitmap is expected for both check states.
    EXPECT_EQ(item.hbmpChecked, item.hbmpUnchecked);
    ASSERT_TRUE(::GetMenuItemInfoW(tray_->menu(), 32781, FALSE, &item));
    EXPECT_EQ(item.hbmpUnchecked, nullptr);
}

// ---------------------------------------------------------------------------------------
// Commands and page launcher

struct CommandCase {
    UINT id;
    bool connected;
    bool initialised;
    const wchar_t* page;     // url handed to the browser, or null
    const wchar_t* message;  // message box text, or null
    const wchar_t* usage;    // telemetry action, or null
};

// The rows cover each page command connected and offline, the online scan refused offline, the
// USB-immunity call with an uninitialised core, and an unknown id that opens the bare main
// address.
TEST_F(TrayWindowTest, CommandsOpenTheirPagesOrExplainWhyNot) {
    const wchar_t* const kOffline = L"离线状态下无法使用此功能。";
    const wchar_t* const kCallFailed = L"调用失败，程序可能还没有初始化。";
    const CommandCase cases[] = {
        {214, true, true, L"http://www.example.test/report.html", nullptr, nullptr},
        {214, false, true, L"http://127.0.0.1:8123/report.html", nullptr, nullptr},
        {0x800B, true, true, L"http://www.example.test/report.html", nullptr, nullptr},
        {0x800C, true, true, L"http://scan.wardenhive.com/an/an_onlinekillvirus.jsp", nullptr,
         L"在线杀毒"},
        {0x800C, false, true, nullptr, kOffline, nullptr},
        {0x800D, true, true, L"http://www.example.test/vigil.html", nullptr, nullptr},
        {0x800D, false, true, L"http://127.0.0.1:8123/off_vigil.html", nullptr, nullptr},
        {0x800E, false, true, L"http://127.0.0.1:8123/ie.html", nullptr, nullptr},
        {0x800F, true, true, L"http://www.example.test/startup.html", nullptr, nullptr},
        {0x8010, true, true, L"http://www.example.test/sysrepair.html", nullptr, nullptr},
        {0x8012, true, true, L"http://www.example.test/protect.html", nullptr, nullptr},
        {0x8012, false, true, L"http://127.0.0.1:8123/off_protect.html", nullptr, nullptr},
        {0x8014, true, true, L"http://www.example.test/onekey.html", nullptr, L"一键修复"},
        {0x8014, false, true, L"http://127.0.0.1:8123/onekey.html", nullptr, L"一键修复"},
        {0x8016, true, true, L"http://www.example.test/setting.html", nullptr, nullptr},
        {0x8018, true, true, nullptr, nullptr, nullptr},
        {0x8018, false, false, nullptr, kCallFailed, nullptr},
        {0x1234, true, true, L"http://www.example.test/", nullptr, nullptr},
        {0x1234, false, true, L"http://127.0.0.1:8123/", nullptr, nullptr},
    };
    CreateTray(L"");
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " connected " << c.connected);
        // Records are cleared per row so each row's expectations see only its own command.
        ClearRecords();
        connected_ = c.connected;
        core_.initialised = c.initialised;
        ::SendMessageW(tray_->window(), WM_COMMAND, c.id, 0);

        EXPECT_EQ(browsed_,
                  c.page ? std::vector<std::wstring>{c.page} : std::vector<std::wstring>{});
        // Every page goes to the core's OpenPage as well as the browser hook; with claimPages
        // false the two lists are expected to match.
        EXPECT_EQ(core_.offeredPages, browsed_);
        ASSERT_EQ(messages_.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(messages_[0].text, c.message);
            EXPECT_EQ(messages_[0].caption, L"卫士");
        }
        EXPECT_EQ(usage_,
                  c.usage ? std::vector<std::wstring>{c.usage} : std::vector<std::wstring>{});
    }
}

TEST_F(TrayWindowTest, UsbImmunityCallsTheLocalModule) {
    CreateTray(L"");
    // A failed local call must still be recorded and must produce the call-failed message.
    core_.callResult = E_FAIL;
    ::SendMessageW(tray_->window(), WM_COMMAND, 0x8018, 0);
    EXPECT_EQ(core_.calls, std::vector<std::wstring>{L"utilon.ShowUProtected"});
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, L"调用失败，程序可能还没有初始化。");
}

TEST_F(TrayWindowTest, PageClaimedByAConnectedControlStartsNoBrowser) {
    CreateTray(L"");
    core_.claimPages = true;
    ::SendMessageW(tray_->window(), WM_COMMAND, 0x8016, 0);
    EXPECT_EQ(core_.offeredPages,
              std::vector<std::wstring>{L"http://www.example.test/setting.html"});
    EXPECT_TRUE(browsed_.empty());
}

TEST_F(TrayWindowTest, DoubleClickOpensTheMainPage) {
    CreateTray(L"");
    // Offline, a double click opens the offline page on the loopback port; connected, it opens the
    // bare domain address, and a button-down opens nothing.
    connected_ = false;
    ::SendMessageW(tray_->window(), WM_TRAYNOTIFY, 0, WM_LBUTTONDBLCLK);
    connected_ = true;
    ::SendMessageW(tray_->window(), WM_TRAYNOTIFY, 0, WM_LBUTTONDBLCLK);
    ::SendMessageW(tray_->window(), WM_TRAYNOTIFY, 0, WM_LBUTTONDOWN);  // opens nothing
    EXPECT_EQ(browsed_, (std::vector<std::wstring>{L"http://127.0.0.1:8123/offline.html",
                                                   L"http://www.example.test/"}));
}

TEST_F(TrayWindowTest, TimerOneThousandStartsTheUpdate) {
    // A timer id other than kUpdateTimerId (1000) must not start an update.
    CreateTray(L"");
    ::SendMessageW(tray_->window(), WM_TIMER, 7, 0);
    EXPECT_EQ(core_.updates, 0);
    ::SendMessageW(tray_->window(), WM_TIMER, 1000, 0);
    EXPECT_EQ(core_.updates, 1);
}

struct CompanionCase {
    bool initialised;
    HRESULT callResult;
    const wchar_t* resultText;
    const wchar_t* label;
};

TEST_F(TrayWindowTest, WebProtectionLabelShowsTheBrowserCompanionState) {
    // Only a successful call returning "1" gives the "on" label. The uninitialised row expects no
    // call at all and the "off" label.
    const CompanionCase cases[] = {
        {true, S_OK, L"1", L"  网页防挂马(已开启)"},
        {true, S_OK, L"0", L"  网页防挂马(已关闭)"},
        {true, S_OK, nullptr, L"  网页防挂马(已关闭)"},
        {true, E_FAIL, L"1", L"  网页防挂马(已关闭)"},
        {false, S_OK, L"1", L"  网页防挂马(已关闭)"},
    };
    CreateTray(L"g0;g1,32786,214,232");
    for (const CompanionCase& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.label));
        core_.initialised = c.initialised;
        core_.callResult = c.callResult;
        core_.resultText = c.resultText;
        core_.calls.clear();
        tray_->RefreshCompanionLabel();
        // Read by command id, the same way RefreshCompanionLabel finds the item.
        EXPECT_EQ(ItemText(0x8012), c.label);
        EXPECT_EQ(core_.calls, c.initialised
                                   ? std::vector<std::wstring>{L"surfmate.IsInIsInstallSurfmate"}
                                   : std::vector<std::wstring>{});
    }
}

// ---------------------------------------------------------------------------------------
// Lifetime

TEST_F(TrayWindowTest, ShowIconSetsTheKeepAliveFlagUntilDetached) {
    CreateTray(L"");
    // The keep-alive calls are expected to record 1 and then 0, and nothing once DetachCore has
    // run.
    tray_->ShowIcon(1, 5);
    tray_->ShowIcon(0, 5);
    tray_->DetachCore();
    tray_->ShowIcon(1, 5);  // reaches no program any more
    EXPECT_EQ(application_.keepAliveCalls, (std::vector<LONG>{1, 0}));
}

TEST_F(TrayWindowTest, ExitItemHidesTheIconAndAsksTheCoreToShutDown) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        CreateTray(L"");
        // The fake is reset per round so counts start at zero; since application_ is a member, the
        // tray's pointer to it stays valid across the assignment.
        application_ = FakeCoreApplication();
        core_.stops = 0;
        core_.busy = busy;
        ::SendMessageW(tray_->window(), WM_COMMAND, 105, 0);
        // Only a busy server is expected to be stopped on exit; in both rounds the keep-alive flag
        // drops to 0 and one shutdown is requested.
        EXPECT_EQ(core_.stops, busy ? 1 : 0);
        EXPECT_EQ(application_.keepAliveCalls, std::vector<LONG>{0});
        EXPECT_EQ(application_.shutdownRequests, 1);
        EXPECT_TRUE(browsed_.empty());
        tray_.reset();
    }
}

TEST_F(TrayWindowTest, ExitReleasesTheProcessItemsAndEndsTheLoop) {
    CreateTray(L"");
    int revoked = 0, released = 0;
    tray_->SetProcessItems({[&revoked] { ++revoked; }, [&released] { ++released; }});

    // ExitApplication returns 0, revokes once and releases at least once, since the release may
    // run again when WM_APPQUIT is handled.
    EXPECT_EQ(tray_->ExitApplication(), 0);
    EXPECT_EQ(revoked, 1);
    EXPECT_GE(released, 1);
    EXPECT_TRUE(PumpUntilQuit());

    // The quit message alone gives the mutex back too.
    released = 0;
    ::PostMessageW(tray_->window(), WM_APPQUIT, 0, 0);
    // The posted WM_APPQUIT releases the mutex once more without revoking again, and still ends
    // the loop.
    EXPECT_TRUE(PumpUntilQuit());
    EXPECT_EQ(released, 1);
    EXPECT_EQ(revoked, 1);
}

TEST_F(TrayWindowTest, ExitItemOfADetachedTrayEndsTheLoopItself) {
    CreateTray(L"");
    // Once detached, the exit item is expected to post the quit itself and to ask no application
    // to shut down.
    tray_->DetachCore();
    ::SendMessageW(tray_->window(), WM_COMMAND, 105, 0);
    EXPECT_TRUE(PumpUntilQuit());
    EXPECT_EQ(application_.shutdownRequests, 0);
}

}  // namespace
}  // namespace tray
