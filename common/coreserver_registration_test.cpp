/*
 * Registers the CoreServer against the running test program and reads back each text and number
 * value in both registry views. It then checks the type library's win32 and win64 entries,
 * registers a second time, unregisters, and checks that every top key is gone in both views.
 * Unregistering a second time must also succeed. The test writes to the real HKEY_CLASSES_ROOT and
 * HKEY_LOCAL_MACHINE, so it needs write access to both.
 */
#include "common/coreserver_registration.h"

#include <gtest/gtest.h>

#include <string>

#include "util/ascii.h"
#include "util/program_path.h"
#include "util/unique_handle.h"

namespace {

// Opens the key read-only in the given view. UniqueRegKey closes it on return, so the open only
// tests existence.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
    util::UniqueRegKey key;
    return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

// The string value (empty name: default), or "<absent>".
std::wstring ReadText(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    // bytes counts bytes, not characters, as RegGetValueW expects. A value longer than 1024
    // characters fails the read and is reported as absent.
    wchar_t buffer[1024];
    DWORD bytes = sizeof(buffer);
    if (::RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ | view, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS) {
        return L"<absent>";
    }
    return buffer;
}

// 0xFFFFFFFF marks a missing or non-DWORD value, so a comparison with 1 fails on it.
DWORD ReadNumber(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (::RegGetValueW(root, path.c_str(), name, RRF_RT_REG_DWORD | view, nullptr, &value,
                       &bytes) != ERROR_SUCCESS) {
        return 0xFFFFFFFF;
    }
    return value;
}

// The ids are spelled out here rather than taken from the generated headers, so a registration
// written under a different id shows up as a mismatch.
const wchar_t kClassKey[] = L"CLSID\\{89AF7AEE-8C56-4661-A8FB-440431438D7E}";
const wchar_t kAppIdKey[] = L"AppID\\{A2B9521D-E570-4fc6-83A7-B570809DEB85}";
const wchar_t kTypeLibKey[] = L"TypeLib\\{16932E13-33C2-4ebb-98F3-9AC870C5B06A}";
const wchar_t kCoreServerInterfaceKey[] = L"Interface\\{5AAA79E7-D3DC-41F0-97B5-BFE2067D9B11}";
const wchar_t kEventsInterfaceKey[] = L"Interface\\{0586EFC8-F8C2-435D-BA4D-90DCC3F77F1A}";

TEST(CoreServerRegistration, WritesTheServerEntriesInBothViewsAndRemovesThemAgain) {
    const std::wstring program = util::RunningProgramPath();
    const std::wstring quoted = L"\"" + program + L"\"";
    ASSERT_EQ(RegisterCoreServer(program), S_OK);

    for (REGSAM view : util::kBothRegistryViews) {
        SCOPED_TRACE(view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view");
        // A null value name reads the key's default value.
        const struct {
            HKEY root;
            std::wstring key;
            const wchar_t* value;
            std::wstring expected;
        } texts[] = {
            {HKEY_CLASSES_ROOT, kAppIdKey, nullptr, L"velmoracore"},
            {HKEY_CLASSES_ROOT, kAppIdKey, L"DllSurrogate", L""},
            {HKEY_CLASSES_ROOT, L"AppID\\velmoracore.EXE", L"AppID",
             L"{A2B9521D-E570-4fc6-83A7-B570809DEB85}"},
            {HKEY_CLASSES_ROOT, L"ZurvoVelmoraCore.Server.1", nullptr, L"ZurvoCoreServer Class"},
            {HKEY_CLASSES_ROOT, L"ZurvoVelmoraCore.Server.1\\CLSID", nullptr,
             L"{89AF7AEE-8C56-4661-A8FB-440431438D7E}"},
            {HKEY_CLASSES_ROOT, L"ZurvoVelmoraCore.Server\\CurVer", nullptr,
             L"ZurvoVelmoraCore.Server.1"},
            {HKEY_CLASSES_ROOT, kClassKey, nullptr, L"ZurvoCoreServer Class"},
            {HKEY_CLASSES_ROOT, kClassKey, L"AppID", L"{A2B9521D-E570-4fc6-83A7-B570809DEB85}"},
            {HKEY_CLASSES_ROOT, kClassKey, L"LocalizedString", L"@" + quoted + L",-101"},
            {HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\ProgID", nullptr,
             L"ZurvoVelmoraCore.Server.1"},
            {HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\VersionIndependentProgID", nullptr,
             L"ZurvoVelmoraCore.Server"},
            {HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\LocalServer32", nullptr, quoted},
            {HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\TypeLib", nullptr,
             L"{16932E13-33C2-4ebb-98F3-9AC870C5B06A}"},
            {HKEY_CLASSES_ROOT, std::wstring(kCoreServerInterfaceKey) + L"\\ProxyStubClsid32",
             nullptr, L"{00020424-0000-0000-C000-000000000046}"},
            {HKEY_CLASSES_ROOT, std::wstring(kCoreServerInterfaceKey) + L"\\TypeLib", L"Version",
             L"1.0"},
            {HKEY_CLASSES_ROOT, std::wstring(kEventsInterfaceKey) + L"\\ProxyStubClsid32",
             nullptr, L"{00020420-0000-0000-C000-000000000046}"},
        };
        for (const auto& t : texts) {
            // Class and interface ids are compared without regard to case, as COM reads them.
            const std::wstring read = ReadText(t.root, t.key, t.value, view);
            // Only texts starting with a brace are compared ignoring case, because the ids here
            // mix cases, such as 4fc6. Every other text, including the quoted path and the empty
            // DllSurrogate, must match exactly.
            if (t.expected.rfind(L"{", 0) == 0)
                EXPECT_TRUE(util::EqualsIgnoreAsciiCase(read, t.expected)) << t.key << L": " << read;
            else
                EXPECT_EQ(read, t.expected) << t.key;
        }
        // Programmable has no values, so only its existence is checked.
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\Programmable", view));
        EXPECT_EQ(ReadNumber(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\Elevation",
                             L"Enabled", view),
                  1u);
        // ROTFlags is read from HKEY_LOCAL_MACHINE\Software\Classes, where the registration put
        // it, not from HKEY_CLASSES_ROOT.
        EXPECT_EQ(ReadNumber(HKEY_LOCAL_MACHINE, std::wstring(L"Software\\Classes\\") + kAppIdKey,
                             L"ROTFlags", view),
                  1u);
    }
    // Clients of both bitnesses find the type library: a 32-bit one looks for win32 only.
    for (REGSAM view : util::kBothRegistryViews) {
        // Two platforms in two views give four keys, all expected to exist.
        for (const wchar_t* platform : {L"\\1.0\\0\\win32", L"\\1.0\\0\\win64"}) {
            EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(kTypeLibKey) + platform, view))
                << platform << (view == KEY_WOW64_64KEY ? " 64-bit view" : " 32-bit view");
        }
    }

    // Registering again replaces the class key whole and succeeds.
    ASSERT_EQ(RegisterCoreServer(program), S_OK);

    // This removes what the second registration left.
    ASSERT_EQ(UnregisterCoreServer(program), S_OK);
    for (REGSAM view : util::kBothRegistryViews) {
        SCOPED_TRACE(view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view");
        // Only top keys are checked, since a top key that is gone takes its subkeys with it.
        for (const std::wstring& key :
             {std::wstring(kClassKey), std::wstring(kAppIdKey), std::wstring(L"AppID\\velmoracore.EXE"),
              std::wstring(L"ZurvoVelmoraCore.Server"), std::wstring(L"ZurvoVelmoraCore.Server.1"),
              std::wstring(kCoreServerInterfaceKey), std::wstring(kEventsInterfaceKey),
              std::wstring(kTypeLibKey)}) {
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key, view)) << key;
        }
    }
    // Unregistering what is not registered is not an error.
    EXPECT_EQ(UnregisterCoreServer(program), S_OK);
}

}  // namespace
