/*
 * Runs the core methods through RunCoreMethod, using a host whose pending-call list a test sets
 * directly and a module folder fixture whose installed manifest each fixture test loads first. The
 * Run helper reduces each call to its HRESULT, whether a result came back, and that result's JSON
 * text. The autostart tests write the fixture's title under the machine's Run key and remove it
 * before and after each test. They read the value back as raw ANSI bytes to compare it byte for
 * byte.
 */
#include "bridge/core_methods.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include "bridge/module_folder_fixture.h"
#include "common/core_context.h"
#include "json/json.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kRunKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A repeated key keeps its last value, and a value is split at the first "=" only, so "k=v=w"
// gives v=w. An empty value is kept, while a segment without "=" or with an empty key drops out.
// "A" and "a" stay two keys, so the map's order tells keys apart by case.
TEST(ParamMapTest, SplitsPairsAndLeavesOutMethodAndSignature) {
    const struct {
        const wchar_t* param;
        ParamMap expected;
    } cases[] = {
        {L"method=core.SetAutoStartup&autostartup=0&api_sign=x", {{L"autostartup", L"0"}}},
        {L"a=1&a=2", {{L"a", L"2"}}},
        {L"x=abc", {{L"x", L"abc"}}},
        {L"METHOD=a.b&Api_Sign=s&main_wnd=12", {{L"main_wnd", L"12"}}},
        {L"empty=&A=1&a=2", {{L"empty", L""}, {L"A", L"1"}, {L"a", L"2"}}},
        {L"novalue&=x&k=v=w&&", {{L"k", L"v=w"}}},
        {L"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseParamMap(c.param), c.expected) << testing::PrintToString(c.param);
    }
}

// A dispatcher stand-in with a fixed list of pending calls.
class TestHost final : public ICoreMethodHost {
  public:
    explicit TestHost(CCoreContext& context) : context_(context) {}
    CCoreContext& Context() override { return context_; }
    // Returns a copy of pending, so a test can change the list between calls.
    std::vector<PendingCall> PendingCalls() override { return pending; }

    std::vector<PendingCall> pending;

  private:
    CCoreContext& context_;
};

// hasResult tells a null result apart from one whose JSON text is empty; text stays empty when
// nothing came back.
struct MethodOutcome {
    HRESULT hr;
    bool hasResult;
    std::wstring text;
};

class CoreMethodsTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(context_.LoadInstalledManifest()); }

    // The ComPtr starts null, so hasResult shows whether RunCoreMethod stored a result at all, and
    // JSON text is only taken from a result that exists.
    MethodOutcome Run(const wchar_t* method, const wchar_t* param) {
        ComPtr<IJsonBase> result;
        const HRESULT hr = RunCoreMethod(host_, method, param, result.GetAddressOf());
        std::wstring text;
        if (result)
            JsonToText(result.Get(), text);
        return {hr, result != nullptr, text};
    }

    // Members are built in declaration order: folder_ must exist before context_ reads its Dir(),
    // and context_ must exist before host_ keeps a reference to it.
    bridge_test::ModuleFolder folder_;
    CCoreContext context_{folder_.Dir()};
    TestHost host_{context_};
};

// The modules value is a comma list whose empty items are skipped. A missing file in any listed
// module that the manifest knows yields 0, while an unknown name alone does not. An empty value, a
// key in another case and a null param each count as a missing parameter.
TEST_F(CoreMethodsTest, CheckModulesExist) {
    const struct {
        const wchar_t* param;
        HRESULT hr;
        const wchar_t* text;
    } cases[] = {
        {L"modules=vitalis", S_OK, L"1"},
        {L"modules=vitalis,nosuchmodule", S_OK, L"1"},
        {L"modules=vitalis,broken", S_OK, L"0"},
        {L"modules=a;broken", S_OK, L"1"},  // only the text before ";" counts
        {L"modules=,vitalis,,surfmate,", S_OK, L"1"},
        {L"modules=absent", S_OK, L"0"},
        {L"modules=longpath", S_OK, L"0"},
        {L"modules=escape", S_OK, L"0"},  // its file exists, but outside the folder
        {L"modules=", E_INVALIDARG, L""},
        {L"Modules=vitalis", E_INVALIDARG, L""},
        {nullptr, E_INVALIDARG, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.param ? c.param : L"(null)"));
        const MethodOutcome outcome = Run(L"CheckModulesExist", c.param);
        EXPECT_EQ(outcome.hr, c.hr);
        EXPECT_EQ(outcome.hasResult, SUCCEEDED(c.hr));
        EXPECT_EQ(outcome.text, c.text);
    }
    // Called directly, because through RunCoreMethod an empty modules value gives E_INVALIDARG
    // rather than an empty list.
    EXPECT_TRUE(CheckModuleFiles(context_, {}));
}

// Each pending call becomes a one-member object module:method, kept in list order. The lower-case
// name shows that names ignore case, and both a null and an empty param are accepted here.
TEST_F(CoreMethodsTest, GetAsynWorkFunListsPendingCallsInOrder) {
    EXPECT_EQ(Run(L"GetAsynWorkFun", nullptr).text, L"[]");
    host_.pending = {{L"vitalis", L"StartCalculateScore"}, {L"mendor", L"ScanIE"}};
    EXPECT_EQ(Run(L"getasynworkfun", L"").text,
              L"[{\"vitalis\":\"StartCalculateScore\"},{\"mendor\":\"ScanIE\"}]");
}

// GetFullVersionX shows that names must match whole, not by prefix.
TEST_F(CoreMethodsTest, VersionNetworkAndUnknownNames) {
    const struct {
        const wchar_t* method;
        HRESULT hr;
        const wchar_t* text;
    } cases[] = {
        {L"GetFullVersion", S_OK, L"\"2026.12.01.7\""},
        {L"IsNetWrokConn", S_OK, L"1"},  // Wine always reports a connection
        {L"NoSuchMethod", E_INVALIDARG, L""},
        {L"GetFullVersionX", E_INVALIDARG, L""},
        {nullptr, E_INVALIDARG, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.method ? c.method : L"(null)"));
        const MethodOutcome outcome = Run(c.method, L"");
        EXPECT_EQ(outcome.hr, c.hr);
        EXPECT_EQ(outcome.text, c.text);
    }
}

// With no manifest loaded from a folder that does not exist, GetFullVersion still succeeds and
// answers an empty JSON string.
TEST(CoreMethodsWithoutManifestTest, FullVersionOfNoManifestIsAnEmptyString) {
    CCoreContext context(L"C:\\no-such-folder\\");
    TestHost host(context);
    ComPtr<IJsonBase> result;
    ASSERT_EQ(RunCoreMethod(host, L"GetFullVersion", L"", result.GetAddressOf()), S_OK);
    std::wstring text;
    JsonToText(result.Get(), text);
    EXPECT_EQ(text, L"\"\"");
}

// The Run value named title as raw ANSI bytes; empty when it does not exist.
std::string ReadRunValue(const std::wstring& title) {
    util::UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return {};
    }
    char data[1040];
    DWORD size = sizeof(data);
    DWORD type = 0;
    // The ANSI query returns the bytes as stored in the ANSI code page; a value that is not
    // REG_SZ, or has no bytes, reads as absent, like a missing key.
    if (::RegQueryValueExA(key.get(), util::WideToAnsi(title).c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0) {
        return {};
    }
    return std::string(data, size);  // with its terminating zero
}

// The value expected after autostartup=1: this test program's own path, quoted, converted to the
// ANSI code page, with the terminating zero that ReadRunValue keeps.
std::string QuotedProgramPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return "\"" + util::WideToAnsi(std::wstring(path, length)) + "\"" + std::string(1, '\0');
}

// These tests change the machine's Run key (ctest lock "run_key") and remove what they wrote.
class AutostartTest : public CoreMethodsTest {
  protected:
    void SetUp() override {
        CoreMethodsTest::SetUp();
        // Clears an entry left by an earlier run, so each test starts with GetAutoStartup at 0 and
        // leaves nothing behind even when it fails.
        RemoveAutostartEntry(bridge_test::ModuleFolder::kTitle);
    }
    void TearDown() override { RemoveAutostartEntry(bridge_test::ModuleFolder::kTitle); }

    const std::wstring title_ = bridge_test::ModuleFolder::kTitle;
};

// autostartup=1 creates the entry and 0 removes it, and both answer 1. The method pair in front of
// the value does not disturb the call.
TEST_F(AutostartTest, SetAndGetAutoStartup) {
    EXPECT_EQ(Run(L"GetAutoStartup", L"").text, L"0");
    EXPECT_EQ(Run(L"SetAutoStartup", L"autostartup=0").text, L"1");  // nothing to remove

    EXPECT_EQ(Run(L"SetAutoStartup", L"method=core.SetAutoStartup&autostartup=1").text, L"1");
    EXPECT_EQ(Run(L"getautostartup", L"").text, L"1");
    EXPECT_EQ(ReadRunValue(title_), QuotedProgramPath());

    EXPECT_EQ(Run(L"SetAutoStartup", L"autostartup=0").text, L"1");
    EXPECT_EQ(Run(L"GetAutoStartup", L"").text, L"0");
    EXPECT_EQ(ReadRunValue(title_), "");
}

// With a value already under the title, autostartup=yes still answers 1 while the stored path
// stays the other program's.
TEST_F(AutostartTest, ExistingEntryIsLeftAsItIs) {
    ASSERT_TRUE(CreateAutostartEntry(title_, L"C:\\elsewhere\\other.exe"));
    EXPECT_EQ(Run(L"SetAutoStartup", L"autostartup=yes").text, L"1");
    EXPECT_EQ(ReadRunValue(title_),
              std::string("\"C:\\elsewhere\\other.exe\"") + std::string(1, '\0'));
}

TEST_F(AutostartTest, MissingOrEmptyParameterGivesNoResultAndChangesNothing) {
    // Each param lacks a usable autostartup value: empty, a key in another case, no pairs at all,
    // or only the method pair.
    for (const wchar_t* param : {L"autostartup=", L"Autostartup=1", L"", L"method=core.x"}) {
        SCOPED_TRACE(testing::PrintToString(param));
        const MethodOutcome outcome = Run(L"SetAutoStartup", param);
        EXPECT_EQ(outcome.hr, E_INVALIDARG);
        EXPECT_FALSE(outcome.hasResult);
        EXPECT_EQ(ReadRunValue(title_), "");
    }
}

TEST_F(AutostartTest, NonAsciiProgramPathIsWrittenWhole) {
    // Read back through the ANSI interface: a byte count taken from the UTF-16 text, or one
    // that misses the terminating zero, shows as a different value.
    const std::wstring path = L"C:\\Programme\\W\u00e4chter \u00c9t\u00e9\\quillhost.exe";
    ASSERT_TRUE(CreateAutostartEntry(title_, path));
    // The expected bytes come from WideToAnsi on the same path, so the check holds whichever ANSI
    // code page the system uses.
    const std::string ansi = util::WideToAnsi(path);
    EXPECT_EQ(ReadRunValue(title_), "\"" + ansi + "\"" + std::string(1, '\0'));
}

}  // namespace
