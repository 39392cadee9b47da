// The registry content of the CoreServer local server and its type library.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "util/com_registration.h"

// {A2B9521D-E570-4fc6-83A7-B570809DEB85}
inline constexpr wchar_t kCoreServerAppId[] = L"{A2B9521D-E570-4fc6-83A7-B570809DEB85}";

struct CoreServerRegistryContent {
    std::vector<util::RegKeySpec> appIdKeys;  // registered first, removed last
    std::vector<util::RegKeySpec> classKeys;  // class, program ids and interface marshaling
};

// modulePath: the full path of quillhost.exe (without quotes).
CoreServerRegistryContent CoreServerRegistryKeys(const std::wstring& modulePath);

// "RegServer": application id entries, then class entries and the type library, in both
// registry views.
HRESULT RegisterCoreServer(const std::wstring& modulePath);
// "UnregServer": class entries and the type library first, application id entries last.
HRESULT UnregisterCoreServer(const std::wstring& modulePath);
