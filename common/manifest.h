// The installation manifest: signature, date and version, the trusted domains, and
// the modules with the files that belong to them.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

// The module whose files are the installation's data, the manifest itself among them: the
// update fetches it first and counts it apart from the progress of the other modules.
constexpr wchar_t kInternalDataModule[] = L"internal_dat";

// Settings the manifest reads (implemented by the core context).
class IManifestSettings {
  public:
    virtual bool ReadUpdateUrl(std::wstring& url) = 0;  // [common] "updateurl"; true when non-empty
  protected:
    ~IManifestSettings() = default;
};

// One file of a module.
struct FILE_INFO {
    std::wstring path;  // relative to the module directory
    std::wstring url;
    std::wstring crc;
    int proxy = 0;  // 1 marks the module's library
    // SHA-256 of the file as hex digits; empty when the manifest gives none.
    std::wstring sha256;

    // True when path stays inside the module directory: not empty, relative, no drive or
    // colon, no leading "\" or "/", and no "." or ".." segment.
    bool HasSafePath() const;
};

class CManifest {
  public:
    void SetContext(IManifestSettings* settings);  // may be null: no settings entry is added
    HRESULT Load(const std::wstring& path);

    const std::wstring& SourcePath() const { return sourcePath_; }
    const std::wstring& Sign() const { return sign_; }
    int VersionNumber() const { return versionNumber_; }              // -1 before the first load
    const std::wstring& FullVersion() const { return fullVersion_; }  // date "." version
    const std::vector<std::wstring>& Domains() const { return domains_; }
    const std::map<std::wstring, std::vector<FILE_INFO>>& Modules() const { return modules_; }
    // Exact, case-sensitive lookup; null when absent.
    const std::vector<FILE_INFO>* FindModule(const std::wstring& name) const;

  private:
    IManifestSettings* settings_ = nullptr;
    std::wstring sourcePath_;
    std::wstring sign_;
    int versionNumber_ = -1;
    std::wstring fullVersion_;
    std::vector<std::wstring> domains_;
    std::map<std::wstring, std::vector<FILE_INFO>> modules_;
};

// CRC-32 of a file as lowercase hex without leading zeros ("0" for a zero CRC); empty for a
// missing or empty file, a read error, or a path longer than 259 characters.
std::wstring ComputeFileCrcText(const std::wstring& path);

// True when file.crc is non-empty and, in the ANSI code page, equals the CRC text of
// moduleDir + file.path.
bool IsFileCurrent(const FILE_INFO& file, const std::wstring& moduleDir);
