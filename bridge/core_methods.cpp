/*
 * Answers the calls addressed to the module "core". RunCoreMethod matches the method name in any
 * ASCII case and hands it to one small handler, which builds a JSON result. SetAutoStartup and
 * CheckModulesExist first parse the parameter text with ParseParamMap. The autostart helpers keep
 * one value named after the product title, in ANSI, under the machine-wide Run key. GetAsynWorkFun
 * reads the dispatcher's pending calls through ICoreMethodHost. Each handler leaves *result null
 * on failure, and the dispatcher shows that only as a missing result.
 */
#include "bridge/core_methods.h"

#include <wininet.h>

#include <wrl/client.h>

#include "common/core_context.h"
#include "json/json.h"
#include "common/manifest.h"
#include "util/ascii.h"
#include "util/hresult.h"
#include "util/program_path.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr wchar_t kRunKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr DWORD kValueBufferBytes = 1040;

enum class ValueState { kPresent, kAbsent, kUnreadable };

// ERROR_MORE_DATA still means the value exists; it only did not fit the buffer. Any other error,
// such as access denied, is kUnreadable and kept apart from kAbsent.
ValueState QueryAutostartValue(HKEY runKey, const std::string& ansiTitle) {
    BYTE buffer[kValueBufferBytes];
    DWORD size = sizeof(buffer);
    const LONG status =
        ::RegQueryValueExA(runKey, ansiTitle.c_str(), nullptr, nullptr, buffer, &size);
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)
        return ValueState::kPresent;
    if (status == ERROR_FILE_NOT_FOUND)
        return ValueState::kAbsent;
    return ValueState::kUnreadable;
}

// QueryInterface adds the caller's reference, and the caller's ComPtr releases the local one.
HRESULT HandOut(IJsonBase* root, IJsonBase** result) {
    return root->QueryInterface(IID_PPV_ARGS(result));
}

HRESULT HandOutInt(LONG number, IJsonBase** result) {
    ComPtr<IJsonValue> value;
    RETURN_IF_FAILED(CreateJsonInt(number, &value));
    return HandOut(value.Get(), result);
}

const std::wstring* FindParam(const ParamMap& params, const wchar_t* key) {
    const auto found = params.find(key);
    return found == params.end() ? nullptr : &found->second;
}

HRESULT GetAutoStartup(CCoreContext& context, IJsonBase** result) {
    return HandOutInt(AutostartEntryExists(context.GetTitle()) ? 1 : 0, result);
}

HRESULT SetAutoStartup(CCoreContext& context, const ParamMap& params, IJsonBase** result) {
    const std::wstring* wanted = FindParam(params, L"autostartup");
    // The value "0" removes the entry, and any other non-empty value creates it. A missing or
    // empty value is rejected with no result.
    if (!wanted || wanted->empty())
        return E_INVALIDARG;
    const std::wstring title = context.GetTitle();
    const bool done = *wanted == L"0" ? RemoveAutostartEntry(title)
                                      : CreateAutostartEntry(title, util::RunningProgramPath());
    return HandOutInt(done ? 1 : 0, result);
}

HRESULT GetFullVersion(CCoreContext& context, IJsonBase** result) {
    ComPtr<IJsonValue> value;
    RETURN_IF_FAILED(CreateJsonValue(&value));
    const std::wstring version = context.InstalledVersionText();
    if (!version.empty()) {
        BSTR text = ::SysAllocStringLen(version.data(), static_cast<UINT>(version.size()));
        if (!text)
            return E_OUTOFMEMORY;
        const HRESULT hr = value->SetString(text);
        ::SysFreeString(text);
        RETURN_IF_FAILED(hr);
    }
    return HandOut(value.Get(), result);
}

HRESULT CheckModulesExist(CCoreContext& context, const ParamMap& params, IJsonBase** result) {
    const std::wstring* modules = FindParam(params, L"modules");
    if (!modules || modules->empty())
        return E_INVALIDARG;
    // Only the text before the first ';' is read, then split on commas, and empty names are
    // dropped. For example, "a,,b;c" gives the names a and b. Without a ';', find gives npos and
    // the whole value is used.
    const std::wstring_view list = std::wstring_view(*modules).substr(0, modules->find(L';'));
    std::vector<std::wstring> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(L',', start);
        const std::wstring_view name = list.substr(start, comma - start);
        if (!name.empty())
            names.emplace_back(name);
        if (comma == std::wstring_view::npos)
            break;
        start = comma + 1;
    }
    return HandOutInt(CheckModuleFiles(context, names) ? 1 : 0, result);
}

HRESULT GetAsynWorkFun(ICoreMethodHost& host, IJsonBase** result) {
    ComPtr<IJsonVector> calls;
    RETURN_IF_FAILED(CreateJsonVector(&calls));
    // PendingCalls copies the list under the dispatcher's lock, so this walks a snapshot. The
    // result holds one object per call, such as [{"vitalis":"StartWork"}].
    for (const PendingCall& call : host.PendingCalls()) {
        ComPtr<IJsonDic> entry;
        ComPtr<IJsonValue> method;
        RETURN_IF_FAILED(CreateJsonDic(&entry));
        RETURN_IF_FAILED(CreateJsonString(call.method, &method));
        RETURN_IF_FAILED(JsonDicSet(entry.Get(), call.module, method.Get()));
        RETURN_IF_FAILED(calls->Add(entry.Get()));
    }
    return HandOut(calls.Get(), result);
}

HRESULT IsNetWrokConn(IJsonBase** result) {
    DWORD flags = 0x20;
    return HandOutInt(::InternetGetConnectedState(&flags, 0) ? 1 : 0, result);
}

}  // namespace

// Splits on '&'. A segment is kept only when it has '=' after at least one character. The keys
// method and api_sign are dropped in any ASCII case, and a later duplicate key overwrites an
// earlier one. For example, "method=core.X&autostartup=1&x" gives only autostartup=1.
ParamMap ParseParamMap(std::wstring_view param) {
    ParamMap params;
    size_t start = 0;
    for (;;) {
        const size_t amp = param.find(L'&', start);
        const std::wstring_view segment = param.substr(start, amp - start);
        const size_t equals = segment.find(L'=');
        if (equals != std::wstring_view::npos && equals > 0) {
            const std::wstring_view key = segment.substr(0, equals);
            if (!util::EqualsIgnoreAsciiCase(key, L"method") && !util::EqualsIgnoreAsciiCase(key, L"api_sign")) {
                params[std::wstring(key)] = std::wstring(segment.substr(equals + 1));
            }
        }
        if (amp == std::wstring_view::npos)
            break;
        start = amp + 1;
    }
    return params;
}

HRESULT RunCoreMethod(ICoreMethodHost& host, const wchar_t* method, const wchar_t* param,
                      IJsonBase** result) {
    // *result is cleared before any check, so every failure path leaves it null.
    if (!result)
        return E_POINTER;
    *result = nullptr;
    if (!method)
        return E_INVALIDARG;
    return util::GuardHResult([&]() -> HRESULT {
        const std::wstring_view name(method);
        CCoreContext& context = host.Context();
        if (util::EqualsIgnoreAsciiCase(name, L"SetAutoStartup")) {
            return SetAutoStartup(context, ParseParamMap(param ? param : L""), result);
        }
        if (util::EqualsIgnoreAsciiCase(name, L"GetAutoStartup"))
            return GetAutoStartup(context, result);
        if (util::EqualsIgnoreAsciiCase(name, L"GetFullVersion"))
            return GetFullVersion(context, result);
        if (util::EqualsIgnoreAsciiCase(name, L"CheckModulesExist")) {
            return CheckModulesExist(context, ParseParamMap(param ? param : L""), result);
        }
        if (util::EqualsIgnoreAsciiCase(name, L"GetAsynWorkFun"))
            return GetAsynWorkFun(host, result);
        if (util::EqualsIgnoreAsciiCase(name, L"IsNetWrokConn"))
            return IsNetWrokConn(result);
        // An unknown method name is an argument error, the same as a null one.
        return E_INVALIDARG;
    });
}

bool CheckModuleFiles(CCoreContext& context, const std::vector<std::wstring>& names) {
    const std::wstring& moduleDir = context.GetModuleDir();
    for (const std::wstring& name : names) {
        const std::vector<FILE_INFO>* files = context.InstalledManifest().FindModule(name);
        // A module that the manifest does not list does not count as missing, so an empty list of
        // names, or a list of only unknown names, answers true.
        if (!files)
            continue;
        for (const FILE_INFO& file : *files) {
            // A path that leaves the folder names no file of the installation: missing.
            if (!file.HasSafePath())
                return false;
            const std::wstring path = moduleDir + file.path;
            if (path.size() >= MAX_PATH)
                return false;
            WIN32_FIND_DATAW found;
            util::UniqueFindHandle search(::FindFirstFileW(path.c_str(), &found));
            if (!search)
                return false;
        }
    }
    return true;
}

bool AutostartEntryExists(const std::wstring& title) {
    if (title.empty())
        return false;
    util::UniqueRegKey runKey;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, KEY_QUERY_VALUE, runKey.put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    // The value name is converted to the ANSI code page because the A registry functions read it.
    // A value that cannot be read counts as present.
    return QueryAutostartValue(runKey.get(), util::WideToAnsi(title)) != ValueState::kAbsent;
}

bool CreateAutostartEntry(const std::wstring& title, const std::wstring& programPath) {
    if (title.empty() || programPath.empty())
        return false;
    util::UniqueRegKey runKey;
    // RegCreateKeyExW also creates the Run key if it is missing. It opens the key with query
    // rights, which the check below needs before any write.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, nullptr, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, runKey.put(),
                          nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::string ansiTitle = util::WideToAnsi(title);
    switch (QueryAutostartValue(runKey.get(), ansiTitle)) {
        case ValueState::kPresent:
            // An existing value is left as it is, even if it names another program path.
            return true;
        case ValueState::kUnreadable:
            return false;
        case ValueState::kAbsent:
            break;
    }
    // The path is quoted, and the size counts the terminating zero. For example, C:\a.exe (8
    // characters) becomes a 10-character command stored as 11 bytes.
    const std::string command = "\"" + util::WideToAnsi(programPath) + "\"";
    return ::RegSetValueExA(runKey.get(), ansiTitle.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>(command.size() + 1)) == ERROR_SUCCESS;
}

bool RemoveAutostartEntry(const std::wstring& title) {
    if (title.empty())
        return false;
    util::UniqueRegKey runKey;
    const LONG opened =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, KEY_SET_VALUE, runKey.put());
    // A missing Run key means there is no entry, which counts as removed, the same as a missing
    // value below.
    if (opened == ERROR_FILE_NOT_FOUND)
        return true;
    if (opened != ERROR_SUCCESS)
        return false;
    const LONG deleted = ::RegDeleteValueA(runKey.get(), util::WideToAnsi(title).c_str());
    return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}
