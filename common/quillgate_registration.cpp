/*
 * Builds the registry entries of the in-process control and writes or removes them.
 * QuillgateRegistryKeys turns the module path into two lists of key specs: application id keys,
 * and class keys that cover the class, both program ids and the marshaling of the two interfaces.
 * RegisterQuillgate and UnregisterQuillgate both build the same lists, so removal deletes exactly
 * what registration wrote. Registration goes app id keys, type library, class keys; removal goes
 * type library, class keys, app id keys. Both run under the system default thread locale and
 * inside util::GuardHResult.
 */
#include "common/quillgate_registration.h"

#include <oleauto.h>

#include "quillgate.h"  // generated from quillgate.idl
#include "util/hresult.h"

namespace {

constexpr wchar_t kClassId[] = L"{E55624A3-B56C-41d7-9962-96E45467B276}";
constexpr wchar_t kTypeLibId[] = L"{1C192E6B-758E-4344-A391-0F1C030ACCF1}";
constexpr wchar_t kControlIid[] = L"{E1EFA808-C161-4795-9960-E3800019BBD6}";
constexpr wchar_t kServerEventsIid[] = L"{9C0B8009-4B12-41EA-8C7C-DABD67FE167C}";
constexpr wchar_t kClassName[] = L"ZurvoVelmoraSvr Class";
constexpr wchar_t kProgId[] = L"RizadErodudeVid.Server.1";
constexpr wchar_t kIndependentProgId[] = L"RizadErodudeVid.Server";
constexpr wchar_t kTypeLibMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";


// Adds the four keys of one interface under Interface\{iid}. The first names the interface. Both
// proxy-stub entries point at kTypeLibMarshaler, so calls on the interface are marshaled from its
// type library. The TypeLib subkey names kTypeLibId, version 1.0.
void AddInterfaceKeys(std::vector<util::RegKeySpec>& keys, const wchar_t* iid,
                      const wchar_t* name) {
    const std::wstring key = std::wstring(L"Interface\\") + iid;
    keys.push_back({HKEY_CLASSES_ROOT, key, {util::RegDefault(name)}, true, true});
    keys.push_back({HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid32", {util::RegDefault(kTypeLibMarshaler)}});
    keys.push_back({HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid", {util::RegDefault(kTypeLibMarshaler)}});
    keys.push_back(
        {HKEY_CLASSES_ROOT, key + L"\\TypeLib", {util::RegDefault(kTypeLibId), util::RegText(L"Version", L"1.0")}});
}

// Registration runs with the system's default locale; the caller's comes back afterwards.
class SystemLocaleScope {
  public:
    // The previous locale is read before switching, so the destructor can restore it on every way
    // out of the scope, including early returns from RETURN_IF_FAILED.
    SystemLocaleScope() : previous_(::GetThreadLocale()) {
        ::SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    }
    ~SystemLocaleScope() { ::SetThreadLocale(previous_); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

  private:
    LCID previous_;
};

}  // namespace

// Only the InprocServer32 default value depends on modulePath; every other value is a constant.
// For example, "C:\x\quillgate.dll" becomes the default value of CLSID\{...}\InprocServer32.
QuillgateRegistryContent QuillgateRegistryKeys(const std::wstring& modulePath) {
    const std::wstring appIdKey = std::wstring(L"AppID\\") + kQuillgateAppId;
    const std::wstring classKey = kQuillgateClassKey;

    QuillgateRegistryContent content;
    // The second key maps the module name to the same application id, through a value named AppID.
    content.appIdKeys = {
        {HKEY_CLASSES_ROOT, appIdKey, {util::RegDefault(L"RizadErodudeVid")}, true},
        {HKEY_CLASSES_ROOT, L"AppID\\RizadErodudeVid.DLL", {util::RegText(L"AppID", kQuillgateAppId)}, true},
    };
    // CurVer sends the version-independent id to kProgId, and both ids name kClassId. The
    // Programmable key is written with no values, so only its existence is recorded.
    content.classKeys = {
        {HKEY_CLASSES_ROOT, kProgId, {util::RegDefault(kClassName)}, true},
        {HKEY_CLASSES_ROOT, std::wstring(kProgId) + L"\\CLSID", {util::RegDefault(kClassId)}},
        {HKEY_CLASSES_ROOT, kIndependentProgId, {util::RegDefault(kClassName)}, true},
        {HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CLSID", {util::RegDefault(kClassId)}},
        {HKEY_CLASSES_ROOT, std::wstring(kIndependentProgId) + L"\\CurVer", {util::RegDefault(kProgId)}},
        {HKEY_CLASSES_ROOT,
         classKey,
         {util::RegDefault(kClassName), util::RegText(L"AppID", kQuillgateAppId)},
         true,
         true},
        {HKEY_CLASSES_ROOT, classKey + L"\\ProgID", {util::RegDefault(kProgId)}},
        {HKEY_CLASSES_ROOT,
         classKey + L"\\VersionIndependentProgID",
         {util::RegDefault(kIndependentProgId)}},
        {HKEY_CLASSES_ROOT, classKey + L"\\Programmable", {}},
        {HKEY_CLASSES_ROOT,
         classKey + L"\\InprocServer32",
         {util::RegDefault(modulePath), util::RegText(L"ThreadingModel", L"Apartment")}},
        {HKEY_CLASSES_ROOT, classKey + L"\\TypeLib", {util::RegDefault(kTypeLibId)}},
    };
    // Interface keys go into classKeys, so they share its single registry view and are written and
    // deleted together with the class.
    AddInterfaceKeys(content.classKeys, kControlIid, L"IVelmoraSvr");
    AddInterfaceKeys(content.classKeys, kServerEventsIid, L"IServerEvents");
    return content;
}

HRESULT RegisterQuillgate(const std::wstring& modulePath) {
    return util::GuardHResult([&] {
        SystemLocaleScope locale;
        const QuillgateRegistryContent content = QuillgateRegistryKeys(modulePath);
        // The app id keys are written to each view in kBothRegistryViews, and the loop stops at
        // the first failure.
        for (REGSAM view : util::kBothRegistryViews) {
            RETURN_IF_FAILED(util::WriteRegKeys(content.appIdKeys, view));
        }
        // If the type library fails, the class keys are never written, but the app id keys already
        // written stay.
        RETURN_IF_FAILED(util::RegisterTypeLibraryOf(modulePath));
        // The class names this DLL: only processes of its own bitness can load it, and the
        // control of the other bitness keeps its own entries in the other view.
        RETURN_IF_FAILED(util::WriteRegKeys(content.classKeys, util::kOwnRegistryView));
        return S_OK;
    });
}

HRESULT UnregisterQuillgate(const std::wstring& modulePath) {
    return util::GuardHResult([&] {
        SystemLocaleScope locale;
        const QuillgateRegistryContent content = QuillgateRegistryKeys(modulePath);
        // A library that was never registered is not an error here.
        ::UnRegisterTypeLib(LIBID_velmoractlLib, 1, 0, LOCALE_NEUTRAL, util::kNativeTypeLibSysKind);
        // Class keys are deleted first. result keeps the first failure, and the app id keys are
        // still attempted in both views after an earlier failure.
        HRESULT result = util::DeleteRegKeys(content.classKeys, util::kOwnRegistryView);
        for (REGSAM view : util::kBothRegistryViews) {
            const HRESULT hr = util::DeleteRegKeys(content.appIdKeys, view);
            if (FAILED(hr) && SUCCEEDED(result))
                result = hr;
        }
        return result;
    });
}
