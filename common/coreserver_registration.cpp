/*
 * Builds the registry keys of the CoreServer local server and writes or deletes them.
 * CoreServerRegistryKeys derives every key from the module path and the generated class, library
 * and interface ids, and splits them into application-id keys and class keys. RegisterCoreServer
 * writes the application-id keys in both registry views, registers the type library, then writes
 * the class keys in both views, stopping at the first failure. UnregisterCoreServer unregisters
 * the type library, deletes class keys before application-id keys, carries on past failures and
 * returns the first one.
 */
#include "common/coreserver_registration.h"

#include <oleauto.h>

#include "coreserver.h"  // generated from coreserver.idl
#include "util/hresult.h"

namespace {

constexpr wchar_t kClassName[] = L"ZurvoCoreServer Class";
constexpr wchar_t kProgId[] = L"ZurvoVelmoraCore.Server.1";
constexpr wchar_t kIndependentProgId[] = L"ZurvoVelmoraCore.Server";
// The standard marshalers: type-library driven (dual interfaces) and plain IDispatch.
constexpr wchar_t kTypeLibMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";
constexpr wchar_t kDispatchMarshaler[] = L"{00020420-0000-0000-C000-000000000046}";


// Returns three keys under Interface\{iid}: the named key itself, the proxy/stub class that
// marshals the interface, and the type library id with version 1.0 that describes it. Both
// interfaces below share this shape and differ only in name and marshaler.
std::vector<util::RegKeySpec> InterfaceKeys(REFIID iid, const wchar_t* name,
                                            const wchar_t* marshaler) {
    const std::wstring key = L"Interface\\" + util::GuidText(iid);
    return {
        {HKEY_CLASSES_ROOT, key, {util::RegDefault(name)}, true, true},
        {HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid32", {util::RegDefault(marshaler)}},
        {HKEY_CLASSES_ROOT, key + L"\\TypeLib", {util::RegDefault(util::GuidText(LIBID_velmoracore)), util::RegText(L"Version", L"1.0")}},
    };
}

}  // namespace

CoreServerRegistryContent CoreServerRegistryKeys(const std::wstring& modulePath) {
    // The quotes keep a path with spaces whole, so C:\Program Files\x.exe becomes "C:\Program
    // Files\x.exe" both in LocalServer32 and in the @path,-101 resource reference of
    // LocalizedString.
    const std::wstring quotedModule = L"\"" + modulePath + L"\"";
    const std::wstring appIdKey = std::wstring(L"AppID\\") + kCoreServerAppId;
    const std::wstring classId = util::GuidText(CLSID_CoreServer);
    const std::wstring typeLibId = util::GuidText(LIBID_velmoracore);
    const std::wstring classKey = L"CLSID\\" + classId;

    CoreServerRegistryContent content;
    // The application id is reachable both by its own key and by the executable name
    // velmoracore.EXE, whose AppID value points back at that id; ROTFlags goes under
    // HKEY_LOCAL_MACHINE\Software\Classes rather than HKEY_CLASSES_ROOT.
    content.appIdKeys = {
        {HKEY_CLASSES_ROOT, appIdKey, {util::RegDefault(L"velmoracore"), util::RegText(L"DllSurrogate", L"")}, true},
        {HKEY_CLASSES_ROOT, L"AppID\\velmoracore.EXE", {util::RegText(L"AppID", kCoreServerAppId)}, true},
        {HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + appIdKey, {util::RegNumber(L"ROTFlags", 1)}, true},
    };
    // CurVer leads from the version-independent program id to the versioned one, and both name the
    // class. The class key links back to the application id, starts the quoted module as its local
    // server, and names the type library.
    content.classKeys = {
        {HKEY_CLASSES_ROOT, kProgId, {util::RegDefault(kClassName)}, true},
        {HKEY_CLASSES_ROOT, std::wstring(kProgId) + L"\\CLSID", {util::RegDefault(classId)}},
        {HKEY_CLASSES_ROOT, kIndependentProgId, {util::RegDefault(kClassName)}, true},
        {HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CLSID", {util::RegDefault(classId)}},
        {HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CurVer", {util::RegDefault(kProgId)}},
        {HKEY_CLASSES_ROOT,
         classKey,
         {util::RegDefault(kClassName), util::RegText(L"AppID", kCoreServerAppId),
          util::RegText(L"LocalizedString", L"@" + quotedModule + L",-101")},
         true,
         true},
        {HKEY_CLASSES_ROOT, classKey + L"\\ProgID", {util::RegDefault(kProgId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\VersionIndependentProgID", {util::RegDefault(kIndependentProgId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\Programmable", {}, false, true},
        {HKEY_CLASSES_ROOT, classKey + L"\\LocalServer32", {util::RegDefault(quotedModule)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\TypeLib", {util::RegDefault(typeLibId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\Elevation", {util::RegNumber(L"Enabled", 1)}},
    };
    // Clients of either bitness marshal ICoreServer through the type library, and a 32-bit
    // client looks up only the win32 entry: the library is named for both platforms in both
    // views (RegisterTypeLib writes only this program's platform, in its own view).
    const std::wstring typeLibKey = L"TypeLib\\" + typeLibId;
    // The platform subkeys below take the unquoted module path as their default value.
    content.classKeys.push_back({HKEY_CLASSES_ROOT, typeLibKey, {}, true});
    // Both platforms are written whatever this program's bitness is, and the list is later written
    // in both views, which gives four platform entries in all.
    for (const wchar_t* platform : {L"win32", L"win64"}) {
        content.classKeys.push_back(
            {HKEY_CLASSES_ROOT, typeLibKey + L"\\1.0\\0\\" + platform, {util::RegDefault(modulePath)}});
    }
    // ICoreServer is marshaled by the type-library marshaler.
    for (auto& key : InterfaceKeys(IID_ICoreServer, L"ICoreServer", kTypeLibMarshaler)) {
        content.classKeys.push_back(std::move(key));
    }
    // The events interface is marshaled by the plain IDispatch marshaler.
    for (auto& key : InterfaceKeys(DIID_CoreServerEvents, L"CoreServerEvents", kDispatchMarshaler)) {
        content.classKeys.push_back(std::move(key));
    }
    return content;
}

// The application-id keys are written before the class keys that point at them through AppID, and
// the type library is registered between the two groups. A failure returns at once and leaves
// whatever was already written in place.
HRESULT RegisterCoreServer(const std::wstring& modulePath) {
    return util::GuardHResult([&] {
        const CoreServerRegistryContent content = CoreServerRegistryKeys(modulePath);
        for (REGSAM view : util::kBothRegistryViews) {
            RETURN_IF_FAILED(util::WriteRegKeys(content.appIdKeys, view));
        }
        RETURN_IF_FAILED(util::RegisterTypeLibraryOf(modulePath));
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
        // Every delete is attempted even after a failure. result keeps only the first failing
        // HRESULT, so a later error never hides an earlier one.
        HRESULT result = S_OK;
        for (REGSAM view : util::kBothRegistryViews) {
            const HRESULT hr = util::DeleteRegKeys(content.classKeys, view);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        // The application-id keys go last, after the class keys in both views.
        for (REGSAM view : util::kBothRegistryViews) {
            const HRESULT hr = util::DeleteRegKeys(content.appIdKeys, view);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        return result;
    });
}
