/*
 * Keeps the per-process state of the core. The module folder is resolved on first use and cached.
 * The temp folder, settings file and manifest paths are built from it, and each is left empty when
 * it would not fit MAX_PATH. Settings come from the [common] section of the settings file; two of
 * them are cached once non-empty, under settingsLock_. Telemetry objects are made lazily under
 * telemetryLock_. The library is loaded once and kept. The collector and reporter are released by
 * DropTelemetry, which the timer started in Init calls through g_context, and the next report
 * makes them again.
 */
#include "common/core_context.h"

#include "util/hresult.h"
#include "util/program_path.h"
#include "util/unique_handle.h"

#include <objbase.h>
#include <wininet.h>

#include <cwchar>

namespace {

constexpr wchar_t kIniName[] = L"wardenhive.ini";
constexpr wchar_t kManifestName[] = L"wardenhive.xml";
constexpr wchar_t kTempFolder[] = L"temp\\";
constexpr wchar_t kCommonSection[] = L"common";
constexpr wchar_t kStatlogName[] = L"statlog.dll";
// Subkey under HKCR\CLSID whose default value holds the machine id.
constexpr wchar_t kMachineIdKey[] = L"{11B1ED32-4681-4375-99B4-92F730B4FB6F}";
constexpr wchar_t kProduct[] = L"ZurvoWardenhive";
constexpr wchar_t kChannel[] = L"normal";
constexpr wchar_t kTelemetryUrl[] = L"http://stat.wardenhive.example:80/servercenter/servercenter";
constexpr UINT kReleaseIntervalMs = 60000;
// A longer value is cut: 400 characters come back as the first 259, since one unit holds the
// terminating NUL.
constexpr DWORD kSettingBufferChars = MAX_PATH;

// The one context of the process, for the release timer.
std::atomic<CCoreContext*> g_context{nullptr};

// dir + name when it fits a MAX_PATH buffer with its terminating NUL; empty otherwise.
std::wstring JoinPath(const std::wstring& dir, const wchar_t* name) {
    // An empty folder yields an empty path rather than a bare file name that other calls would
    // resolve elsewhere. A 256-character folder plus the 14-character settings name gives 270, too
    // long.
    if (dir.empty())
        return {};
    std::wstring path = dir + name;
    if (path.size() >= MAX_PATH)
        return {};
    return path;
}

bool CanOpenForReading(const std::wstring& path) {
    if (path.empty())
        return false;
    // Shares reading only, so a file that another handle holds open for writing counts as
    // unreadable.
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid();
}

// The machine id under HKCR\CLSID, created with a new GUID on first use. False only when
// HKCR\CLSID is missing; a value that cannot be read or stored leaves the id empty.
bool ReadOrCreateMachineId(std::wstring& machineId) {
    machineId.clear();
    util::UniqueRegKey clsid;
    // Create-subkey access is asked for so that a missing id can be created below.
    LSTATUS opened = ::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0,
                                     KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY, clsid.put());
    if (opened == ERROR_ACCESS_DENIED) {  // an id stored earlier can still be read
        opened = ::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_QUERY_VALUE, clsid.put());
    }
    // Only a missing HKCR\CLSID is a failure; every other open error returns true with an empty
    // id.
    if (opened == ERROR_FILE_NOT_FOUND)
        return false;
    if (opened != ERROR_SUCCESS)
        return true;

    util::UniqueRegKey key;
    if (::RegOpenKeyExW(clsid.get(), kMachineIdKey, 0, KEY_QUERY_VALUE, key.put()) ==
        ERROR_SUCCESS) {
        wchar_t value[kSettingBufferChars + 1] = {};
        DWORD type = 0;
        // The size offered leaves the last unit of the zeroed buffer untouched, and wcsnlen stops
        // at the bytes read. A value stored without its NUL therefore still ends.
        DWORD bytes = kSettingBufferChars * sizeof(wchar_t);
        if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value),
                               &bytes) == ERROR_SUCCESS &&
            type == REG_SZ) {
            machineId.assign(value, ::wcsnlen(value, bytes / sizeof(wchar_t)));
        }
        return true;
    }
    if (::RegCreateKeyExW(clsid.get(), kMachineIdKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          key.put(), nullptr) != ERROR_SUCCESS) {
        return true;
    }
    GUID guid;
    wchar_t text[40];
    // StringFromGUID2 writes 38 characters and a NUL, which fits in 40.
    if (FAILED(::CoCreateGuid(&guid)) || ::StringFromGUID2(guid, text, 40) == 0)
        return true;
    // The size includes the terminating NUL.
    const DWORD bytes = static_cast<DWORD>((::wcslen(text) + 1) * sizeof(wchar_t));
    if (::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                         bytes) == ERROR_SUCCESS) {
        // machineId is set only once the value is stored, so a later run reads this same id.
        machineId = text;
    }
    return true;
}

}  // namespace

CCoreContext::CCoreContext(std::wstring moduleDir) : requestedModuleDir_(std::move(moduleDir)) {
    // Both manifests read settings such as the update URL back through this context.
    installed_.SetContext(this);
    staged_.SetContext(this);
}

CCoreContext::~CCoreContext() {
    if (releaseTimer_)
        ::KillTimer(nullptr, releaseTimer_);
    // Clears g_context only when it still points here, so a newer context's registration stands.
    CCoreContext* self = this;
    g_context.compare_exchange_strong(self, nullptr);
    // The telemetry objects are released before the library that made them is unloaded.
    DropTelemetry();
    if (statlog_)
        ::FreeLibrary(statlog_);
}

void CCoreContext::Init() {
    // The timer has no window, so its callback runs only when this thread dispatches messages.
    // Each context creates it at most once.
    g_context = this;
    if (!releaseTimer_)
        releaseTimer_ = ::SetTimer(nullptr, 0, kReleaseIntervalMs, OnReleaseTimer);
    std::lock_guard<std::mutex> lock(telemetryLock_);
    EnsureCollector();
    if (collector_)
        collector_->SetUp(0, 0);
}

void CALLBACK CCoreContext::OnReleaseTimer(HWND, UINT, UINT_PTR, DWORD) {
    if (CCoreContext* context = g_context.load())
        context->DropTelemetry();
}

const std::wstring& CCoreContext::GetModuleDir() {
    if (!moduleDir_.empty())
        return moduleDir_;
    std::wstring dir;
    // A failure leaves moduleDir_ empty, so the next call tries again. "C:\A" becomes "C:\A\", and
    // a result of MAX_PATH characters or more is not kept.
    if (requestedModuleDir_.empty()) {
        dir = util::RunningProgramFolder();
        if (dir.empty())
            return moduleDir_;  // failed or cut short
    } else {
        dir = requestedModuleDir_;
        if (dir.back() != L'\\' && dir.back() != L'/')
            dir += L'\\';
    }
    if (dir.size() < MAX_PATH)
        moduleDir_ = std::move(dir);
    return moduleDir_;
}

const std::wstring& CCoreContext::GetTempDir() {
    if (tempDir_.empty())
        tempDir_ = JoinPath(GetModuleDir(), kTempFolder);
    return tempDir_;
}

std::wstring CCoreContext::GetIniPath() {
    return JoinPath(GetModuleDir(), kIniName);
}

std::wstring CCoreContext::ReadCommonValue(const wchar_t* key) {
    const std::wstring ini = GetIniPath();
    if (ini.empty())
        return {};  // never fall back to a settings file of the Windows folder
    wchar_t value[kSettingBufferChars] = {};
    ::GetPrivateProfileStringW(kCommonSection, key, L"", value, kSettingBufferChars, ini.c_str());
    return value;
}

std::wstring CCoreContext::ReadCachedValue(const wchar_t* key, std::wstring& cache) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    // An empty value is not cached, so it is read again until the file provides one. The copy is
    // made under the lock.
    if (cache.empty())
        cache = ReadCommonValue(key);
    return cache;
}

bool CCoreContext::ReadMenuSpec(std::wstring& menu) {
    menu = ReadCommonValue(L"menu");
    return !menu.empty();
}

std::wstring CCoreContext::GetDomain() {
    return ReadCachedValue(L"domain", domain_);
}

std::wstring CCoreContext::GetTitle() {
    return ReadCachedValue(L"title", title_);
}

bool CCoreContext::ReadUpdateUrl(std::wstring& url) {
    url = ReadCommonValue(L"updateurl");
    return !url.empty();
}

bool CCoreContext::LoadInstalledManifest() {
    const std::wstring path = JoinPath(GetModuleDir(), kManifestName);
    return !path.empty() && SUCCEEDED(installed_.Load(path));
}

bool CCoreContext::LoadStagedManifest() {
    std::wstring path = JoinPath(GetTempDir(), kManifestName);
    // The temp copy is used only when it can be opened; otherwise the installed copy is loaded
    // into the staged manifest as well.
    if (!CanOpenForReading(path))
        path = JoinPath(GetModuleDir(), kManifestName);
    return !path.empty() && SUCCEEDED(staged_.Load(path));
}

void CCoreContext::EnsureCollector() {
    // The library stays loaded once found. A failed collector creation leaves collector_ null, so
    // the next call tries again.
    if (!statlog_) {
        // The program's folder first, as the normal search order has it, then the rest of
        // that order.
        const std::wstring besideProgram = JoinPath(GetModuleDir(), kStatlogName);
        if (!besideProgram.empty())
            statlog_ = ::LoadLibraryW(besideProgram.c_str());
        if (!statlog_)
            statlog_ = ::LoadLibraryW(kStatlogName);
        if (!statlog_)
            return;
    }
    if (collector_)
        return;
    const CreateStatlogCollectorFn create = FindCreateStatlogCollector(statlog_);
    if (!create)
        return;
    TelemetryCollector* collector = nullptr;
    if (SUCCEEDED(create(&collector)))
        collector_ = collector;
}

HRESULT CCoreContext::ReportEvent(const wchar_t* action, const wchar_t* detail, const wchar_t* data,
                                  int value1, int value2, int value3, int value4, int value5,
                                  int value6) {
    return util::GuardHResult([&] {
        std::lock_guard<std::mutex> lock(telemetryLock_);
        // The reporter is made once and then kept, and only then is the machine id read or
        // created. E_FAIL comes back when HKCR\CLSID is missing or no collector can be made.
        if (!reporter_) {
            std::wstring machineId;
            if (!ReadOrCreateMachineId(machineId))
                return E_FAIL;
            EnsureCollector();
            if (!collector_)
                return E_FAIL;
            TelemetryReporter* reporter = nullptr;
            const HRESULT hr =
                collector_->CreateReporter(kProduct, kChannel, InstalledVersionText().c_str(),
                                           machineId.c_str(), kTelemetryUrl, &reporter);
            if (FAILED(hr))
                return hr;
            // A successful creation that yields no reporter returns S_OK without sending, and the
            // next report tries again.
            if (!reporter)
                return S_OK;
            reporter_ = reporter;
        }
        reporter_->Send(action, detail, data, value1, value2, value3, value4, value5, value6);
        return S_OK;
    });
}

void CCoreContext::DropTelemetry() {
    std::lock_guard<std::mutex> lock(telemetryLock_);
    // The reporter is released first, then the collector it was created through.
    if (reporter_) {
        reporter_->Release();
        reporter_ = nullptr;
    }
    if (collector_) {
        collector_->Release();
        collector_ = nullptr;
    }
}

void CCoreContext::RestartTelemetry(int first, int second) {
    // DropTelemetry takes telemetryLock_ itself, so it must run before the lock here is taken;
    // std::mutex is not recursive.
    DropTelemetry();
    std::lock_guard<std::mutex> lock(telemetryLock_);
    EnsureCollector();
    if (collector_)
        collector_->SetUp(first, second);
}

bool IsNetConnected() {
    DWORD flags = 0;
    return ::InternetGetConnectedState(&flags, 0) != FALSE;
}
