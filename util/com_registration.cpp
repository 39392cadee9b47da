/*
 * Turns a table of key specs into registry writes and deletions within one chosen view.
 * WriteRegKeys walks the table in order: it clears a key's subtree through DeleteTree when asked,
 * then creates the key and stores its values through WriteValue. DeleteRegKeys walks the table
 * backwards and removes only the marked keys. FromStatus maps registry status codes to HRESULTs,
 * and RegisterTypeLibraryOf registers a module's type library apart from the table.
 */
#include "util/com_registration.h"

#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include "util/hresult.h"
#include "util/unique_handle.h"

namespace util {

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40];
    // StringFromGUID2 returns the characters written including the terminating NUL, or 0 when the
    // buffer is too small; a GUID needs 39, so 40 fits, and the NUL is dropped from the result.
    const int length = ::StringFromGUID2(guid, text, 40);
    return length > 1 ? std::wstring(text, length - 1) : std::wstring();
}

namespace {

HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT WriteValue(HKEY key, const RegValueSpec& value) {
    const wchar_t* name = value.name.empty() ? nullptr : value.name.c_str();
    if (value.type == REG_DWORD) {
        return FromStatus(::RegSetValueExW(key, name, 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&value.number),
                                           sizeof(value.number)));
    }
    // Any type other than REG_DWORD is written as REG_SZ, and the size counts the terminating NUL,
    // so "abc" is (3 + 1) * 2 = 8 bytes.
    const DWORD bytes = static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t));
    return FromStatus(::RegSetValueExW(key, name, 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(value.text.c_str()), bytes));
}

HRESULT DeleteTree(HKEY root, const std::wstring& path, REGSAM view) {
    UniqueRegKey key;
    LSTATUS status = ::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, key.put());
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return FromStatus(status);
    // With a null subkey, RegDeleteTreeW empties the key of its subkeys and values but leaves the
    // key itself, which RegDeleteKeyExW then removes by path in the same view.
    status = ::RegDeleteTreeW(key.get(), nullptr);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
    key.reset();
    status = ::RegDeleteKeyExW(root, path.c_str(), view, 0);
    return status == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(status);
}

}  // namespace

RegValueSpec RegText(std::wstring name, std::wstring text) {
    return {std::move(name), REG_SZ, std::move(text), 0};
}
RegValueSpec RegDefault(std::wstring text) {
    return RegText(L"", std::move(text));
}
RegValueSpec RegNumber(std::wstring name, DWORD number) {
    return {std::move(name), REG_DWORD, L"", number};
}

HRESULT RegisterTypeLibraryOf(const std::wstring& modulePath) {
    Microsoft::WRL::ComPtr<ITypeLib> typeLib;
    RETURN_IF_FAILED(::LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, &typeLib));
    std::wstring path = modulePath;  // the API takes a writable string
    return ::RegisterTypeLib(typeLib.Get(), path.data(), nullptr);
}

HRESULT WriteRegKeys(const std::vector<RegKeySpec>& keys, REGSAM view) {
    for (const RegKeySpec& spec : keys) {
        // The subtree is cleared before the key is created, so a replacedWhole key listed after
        // one of its own subkeys would erase that subkey again; such a key has to come before its
        // children in the table.
        if (spec.replacedWhole) {
            const HRESULT hr = DeleteTree(spec.root, spec.path, view);
            if (FAILED(hr)) return hr;
        }
        UniqueRegKey key;
        const LSTATUS status =
            ::RegCreateKeyExW(spec.root, spec.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | view, nullptr, key.put(), nullptr);
        if (status != ERROR_SUCCESS) return FromStatus(status);
        for (const RegValueSpec& value : spec.values) {
            const HRESULT hr = WriteValue(key.get(), value);
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

HRESULT DeleteRegKeys(const std::vector<RegKeySpec>& keys, REGSAM view) {
    HRESULT result = S_OK;
    for (auto spec = keys.rbegin(); spec != keys.rend(); ++spec) {
        if (!spec->removedWhole) continue;
        const HRESULT hr = DeleteTree(spec->root, spec->path, view);
        // Deletion goes on after a failure so that as many keys as possible are removed, and the
        // first failure is the one returned.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

}  // namespace util
