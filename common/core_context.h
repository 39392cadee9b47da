// The per-process context of the core: where the program lies, where update downloads go,
// the settings of wardenhive.ini, the installed and staged manifests, the published port,
// and the telemetry hook into statlog.dll.
#pragma once

#include "common/telemetry_interfaces.h"
#include "common/manifest.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

class CCoreContext final : public IManifestSettings {
  public:
    // moduleDir: the folder that holds the settings, the manifest and statlog.dll (a trailing
    // backslash is added when missing); empty means the running program's folder.
    explicit CCoreContext(std::wstring moduleDir = {});
    ~CCoreContext();
    CCoreContext(const CCoreContext&) = delete;
    CCoreContext& operator=(const CCoreContext&) = delete;

    // Starts the 60-second timer that drops the telemetry objects (on the calling thread,
    // which must pump messages) and makes the telemetry library's set-up call.
    void Init();

    // The program's folder ending in a backslash; empty when the path does not fit in
    // MAX_PATH characters. The strings below are built from it and are empty likewise.
    const std::wstring& GetModuleDir();
    const std::wstring& GetTempDir();  // GetModuleDir() + "temp\"
    std::wstring GetIniPath();         // GetModuleDir() + "wardenhive.ini"

    // [common] values of the settings file. Domain and title are cached once non-empty;
    // menu and update URL are read anew on every call and report whether they are non-empty.
    bool ReadMenuSpec(std::wstring& menu);
    // Copies: the tray and the loopback server read them from different threads.
    std::wstring GetDomain();
    std::wstring GetTitle();
    bool ReadUpdateUrl(std::wstring& url) override;

    bool LoadInstalledManifest();
    // From the temp folder when a downloaded manifest is there, else from the module folder.
    bool LoadStagedManifest();
    const std::wstring& InstalledVersionText() const { return installed_.FullVersion(); }
    CManifest& InstalledManifest() { return installed_; }
    CManifest& StagedManifest() { return staged_; }

    // The loopback port published to COM clients; -1 until it is published.
    LONG GetPort() const { return port_; }
    void SetPort(LONG port) { port_ = port; }

    // Sends one telemetry record; any text may be null. Fails quietly (a code nobody needs
    // to act on) when the library or the machine id key is not available.
    HRESULT ReportEvent(const wchar_t* action, const wchar_t* detail, const wchar_t* data,
                        int value1, int value2, int value3, int value4, int value5, int value6);

    // Releases the reporter and the collector; the next report creates them again.
    void DropTelemetry();
    // Drops the telemetry objects, creates a collector again and makes its set-up call with
    // these arguments (the uninstaller's (1, 0) after its last record).
    void RestartTelemetry(int first, int second);

  private:
    static void CALLBACK OnReleaseTimer(HWND, UINT, UINT_PTR, DWORD);
    void EnsureCollector();  // with telemetryLock_ held
    std::wstring ReadCommonValue(const wchar_t* key);
    std::wstring ReadCachedValue(const wchar_t* key, std::wstring& cache);

    CManifest installed_;
    CManifest staged_;
    std::wstring tempDir_;
    std::wstring moduleDir_;
    const std::wstring requestedModuleDir_;
    std::mutex settingsLock_;  // guards the two cached values below
    std::wstring domain_;
    std::wstring title_;
    std::atomic<LONG> port_{-1};

    std::mutex telemetryLock_;
    TelemetryCollector* collector_ = nullptr;
    TelemetryReporter* reporter_ = nullptr;
    HMODULE statlog_ = nullptr;
    UINT_PTR releaseTimer_ = 0;
};

// True when the system reports a connection to the Internet.
bool IsNetConnected();
