// The registry content of the browser control (quillgate.dll) and its type library.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "util/com_registration.h"

inline constexpr wchar_t kQuillgateAppId[] = L"{341F8928-BD1B-48fd-B4EA-EB8248FA8701}";
inline constexpr wchar_t kQuillgateClassKey[] = L"CLSID\\{E55624A3-B56C-41d7-9962-96E45467B276}";

struct QuillgateRegistryContent {
    std::vector<util::RegKeySpec> appIdKeys;  // registered first, removed last
    std::vector<util::RegKeySpec> classKeys;  // class, program ids and interface marshaling
};

// modulePath: the full path of quillgate.dll.
QuillgateRegistryContent QuillgateRegistryKeys(const std::wstring& modulePath);

// Writes the entries and registers the type library (resource 1 of modulePath), with the
// thread locale set to the system default for the duration. The class and interface entries
// go to the registry view of this program's bitness only (a 32-bit and a 64-bit control can
// be installed side by side); the application id entries to both.
HRESULT RegisterQuillgate(const std::wstring& modulePath);
// Removes the type library and the entries; the parent keys AppID and CLSID stay.
HRESULT UnregisterQuillgate(const std::wstring& modulePath);
