#include "common/coreserver_registration.h"

#include <oleauto.h>
#include <wrl/client.h>

#include "coreserver.h"  // generated from coreserver.idl
#include "util/hresult.h"

namespace {

constexpr wchar_t kClassName[] = L"ZurvoCoreServer Class";
constexpr wchar_t kProgId[] = L"ZurvoVelmoraCore.Server.1";
constexpr wchar_t kIndependentProgId[] = L"ZurvoVelmoraCore.Server";
// The standard marshalers: type-library driven (dual interfaces) and plain IDispatch.
constexpr wchar_t kTypeLibMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";
constexpr wchar_t kDispatchMarshaler[] = L"{00020420-0000-0000-C000-000000000046}";

util::RegValueSpec Text(std::wstring name, std::wstring text) {
    return {std::move(name), REG_SZ, std::move(text), 0};
}
util::RegValueSpec Default(std::wstring text) { return Text(L"", std::move(text)); }
util::RegValueSpec Number(std::wstring name, DWORD number) {
    return {std::move(name), REG_DWORD, L"", number};
}

std::vector<util::RegKeySpec> InterfaceKeys(REFIID iid, const wchar_t* name,
                                            const wchar_t* marshaler) {
    const std::wstring key = L"Interface\\" + util::GuidText(iid);
    return {
        {HKEY_CLASSES_ROOT, key, {Default(name)}, true, true},
        {HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid32", {Default(marshaler)}},
        {HKEY_CLASSES_ROOT, key + L"\\TypeLib", {Default(util::GuidText(LIBID_velmoracore)), Text(L"Version", L"1.0")}},
    };
}

}  // namespace

CoreServerRegistryContent CoreServerRegistryKeys(const std::wstring& modulePath) {
    const std::wstring quotedModule = L"\"" + modulePath + L"\"";
    const std::wstring appIdKey = std::wstring(L"AppID\\") + kCoreServerAppId;
    const std::wstring classId = util::GuidText(CLSID_CoreServer);
    const std::wstring typeLibId = util::GuidText(LIBID_velmoracore);
    const std::wstring classKey = L"CLSID\\" + classId;

    CoreServerRegistryContent content;
    content.appIdKeys = {
        {HKEY_CLASSES_ROOT, appIdKey, {Default(L"velmoracore"), Text(L"DllSurrogate", L"")}, true},
        {HKEY_CLASSES_ROOT, L"AppID\\velmoracore.EXE", {Text(L"AppID", kCoreServerAppId)}, true},
        {HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + appIdKey, {Number(L"ROTFlags", 1)}, true},
    };
    content.classKeys = {
        {HKEY_CLASSES_ROOT, kProgId, {Default(kClassName)}, true},
        {HKEY_CLASSES_ROOT, std::wstring(kProgId) + L"\\CLSID", {Default(classId)}},
        {HKEY_CLASSES_ROOT, kIndependentProgId, {Default(kClassName)}, true},
        {HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CLSID", {Default(classId)}},
        {HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CurVer", {Default(kProgId)}},
        {HKEY_CLASSES_ROOT,
         classKey,
         {Default(kClassName), Text(L"AppID", kCoreServerAppId),
          Text(L"LocalizedString", L"@" + quotedModule + L",-101")},
         true,
         true},
        {HKEY_CLASSES_ROOT, classKey + L"\\ProgID", {Default(kProgId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\VersionIndependentProgID", {Default(kIndependentProgId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\Programmable", {}, false, true},
        {HKEY_CLASSES_ROOT, classKey + L"\\LocalServer32", {Default(quotedModule)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\TypeLib", {Default(typeLibId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\Elevation", {Number(L"Enabled", 1)}},
    };
    // Clients of either bitness marshal ICoreServer through the type library, and a 32-bit
    // client looks up only the win32 entry: the library is named for both platforms in both
    // views (RegisterTypeLib writes only this program's platform, in its own view).
    const std::wstring typeLibKey = L"TypeLib\\" + typeLibId;
    content.classKeys.push_back({HKEY_CLASSES_ROOT, typeLibKey, {}, true});
    for (const wchar_t* platform : {L"win32", L"win64"}) {
        content.classKeys.push_back(
            {HKEY_CLASSES_ROOT, typeLibKey + L"\\1.0\\0\\" + platform, {Default(modulePath)}});
    }
    for (auto& key : InterfaceKeys(IID_ICoreServer, L"ICoreServer", kTypeLibMarshaler)) {
        content.classKeys.push_back(std::move(key));
    }
    for (auto& key : InterfaceKeys(DIID_CoreServerEvents, L"CoreServerEvents", kDispatchMarshaler)) {
        content.classKeys.push_back(std::move(key));
    }
    return content;
}

HRESULT RegisterCoreServer(const std::wstring& modulePath) {
    return util::GuardHResult([&] {
        const CoreServerRegistryContent content = CoreServerRegistryKeys(modulePath);
        for (REGSAM view : util::kBothRegistryViews) {
            RETURN_IF_FAILED(util::WriteRegKeys(content.appIdKeys, view));
        }
        Microsoft::WRL::ComPtr<ITypeLib> typeLib;
        RETURN_IF_FAILED(::LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, &typeLib));
        std::wstring path = modulePath;  // the API takes a writable string
        RETURN_IF_FAILED(::RegisterTypeLib(typeLib.Get(), path.data(), nullptr));
        for (REGSAM view : util::kBothRegistryViews) {
            RETURN_IF_FAILED(util::WriteRegKeys(content.classKeys, view));
        }
        return S_OK;
    });
}

HRESULT UnregisterCoreServer(const std::wstring& modulePath) {
    return util::GuardHResult([&] {
        const CoreServerRegistryContent content = CoreServerRegistryKeys(modulePath);
        // A library that was never registered is not an error here.
        LOG_IF_FAILED(::UnRegisterTypeLib(LIBID_velmoracore, 1, 0, LOCALE_NEUTRAL, util::kNativeTypeLibSysKind));
        HRESULT result = S_OK;
        for (REGSAM view : util::kBothRegistryViews) {
            const HRESULT hr = util::DeleteRegKeys(content.classKeys, view);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        for (REGSAM view : util::kBothRegistryViews) {
            const HRESULT hr = util::DeleteRegKeys(content.appIdKeys, view);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        return result;
    });
}
