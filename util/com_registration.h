// Registry content of a COM server as data: one table drives both registration and
// unregistration, so the two stay symmetric. Each key of the table is created with its
// values on registration; keys marked `removedWhole` are deleted with everything below
// them on unregistration (and, when also `replacedWhole`, before registration).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

namespace util {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" for registry keys and values.
std::wstring GuidText(REFGUID guid);

struct RegValueSpec {
    std::wstring name;  // empty: the key's default value
    DWORD type = REG_SZ;  // REG_SZ or REG_DWORD
    std::wstring text;
    DWORD number = 0;
};

struct RegKeySpec {
    HKEY root = HKEY_CLASSES_ROOT;
    std::wstring path;
    std::vector<RegValueSpec> values;
    bool removedWhole = false;   // unregistration deletes this key and its subtree
    bool replacedWhole = false;  // registration deletes the old key first
};

// The registry views a server registers in: the native one, and the 32-bit one that
// 32-bit clients read.
inline constexpr REGSAM kBothRegistryViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};

// The view of this program's own bitness: where an in-process server registers, since only
// clients of the same bitness can load it.
inline constexpr REGSAM kOwnRegistryView = sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
// The platform this program's type libraries are registered for (TypeLib\{LIBID}\1.0\0\win64
// or ...\win32): the one RegisterTypeLib writes and UnRegisterTypeLib must name.
inline constexpr SYSKIND kNativeTypeLibSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

// Values of a table: a text, the key's default text, a number.
RegValueSpec RegText(std::wstring name, std::wstring text);
RegValueSpec RegDefault(std::wstring text);
RegValueSpec RegNumber(std::wstring name, DWORD number);

// Registers the type library that modulePath carries as its resource 1, for this program's
// platform.
HRESULT RegisterTypeLibraryOf(const std::wstring& modulePath);

// Writes every key and value of the table into one view; stops at the first failure.
HRESULT WriteRegKeys(const std::vector<RegKeySpec>& keys, REGSAM view);
// Deletes the keys marked removedWhole, in reverse table order; a key that is already
// absent is not an error.
HRESULT DeleteRegKeys(const std::vector<RegKeySpec>& keys, REGSAM view);

}  // namespace util
