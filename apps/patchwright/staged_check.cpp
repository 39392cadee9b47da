/*
 * Decides whether a staging folder may be installed under the publisher's key.
 * StagedFilesAreSigned lists every regular file below programDir\temp with ListFiles and opens
 * each one into held. It then verifies the staged manifest's signature when there is one, and
 * loads that manifest or else the installed one. Each listed file other than the staged manifest
 * and its signature needs an entry, found by FindFile ignoring ASCII case, whose SHA-256 matches.
 * A file that cannot be listed, opened, found or matched makes the answer false.
 */
#include "apps/patchwright/staged_check.h"

#include <windows.h>

#include <vector>

#include "common/manifest.h"
#include "common/update_signature.h"
#include "util/ascii.h"
#include "util/unique_handle.h"

namespace {

constexpr wchar_t kManifestFile[] = L"wardenhive.xml";

// The paths of the files below folder, relative to root; false when the folder cannot be
// listed.
bool ListFiles(const std::wstring& root, const std::wstring& relative,
               std::vector<std::wstring>& files) {
    WIN32_FIND_DATAW entry;
    util::UniqueFindHandle find(::FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &entry));
    // A folder without a single entry reports ERROR_FILE_NOT_FOUND and counts as empty; any other
    // listing failure gives false.
    if (!find)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L".." ||
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // relative carries a trailing backslash, so a file in temp\sub is listed as
            // "sub\data.dat", the form that manifest paths use.
            if (!ListFiles(root, relative + name + L"\\", files))
                return false;
        } else {
            files.push_back(relative + name);
        }
    } while (::FindNextFileW(find.get(), &entry));
    // The loop must end because the listing ran out; any other error leaves the list incomplete
    // and gives false.
    return ::GetLastError() == ERROR_NO_MORE_FILES;
}

// Returns the first entry in any module whose path equals path ignoring ASCII case, or nullptr.
const FILE_INFO* FindFile(const CManifest& manifest, const std::wstring& path) {
    for (const auto& module : manifest.Modules()) {
        for (const FILE_INFO& file : module.second) {
            if (util::EqualsIgnoreAsciiCase(file.path, path))
                return &file;
        }
    }
    return nullptr;
}

}  // namespace

bool StagedFilesAreSigned(const UpdateKey& key, const std::wstring& programDir,
                          std::vector<util::UniqueFile>& held) {
    const std::wstring staging = programDir + L"\\temp";
    if (::GetFileAttributesW(staging.c_str()) == INVALID_FILE_ATTRIBUTES)
        return true;
    std::vector<std::wstring> files;
    if (!ListFiles(staging, L"", files))
        return false;
    for (const std::wstring& file : files) {
        // Opened for reading with read sharing only, so while held keeps the handle nobody can
        // write or delete the file; a file that cannot be opened refuses the whole folder.
        util::UniqueFile handle(::CreateFileW((staging + L"\\" + file).c_str(), GENERIC_READ,
                                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle)
            return false;
        held.push_back(std::move(handle));
    }

    const std::wstring stagedManifest = staging + L"\\" + kManifestFile;
    const std::wstring signature = stagedManifest + kSignatureSuffix;
    const bool staged = ::GetFileAttributesW(stagedManifest.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (staged && !VerifyFileSignature(key, stagedManifest, signature))
        return false;
    CManifest manifest;  // without settings: the settings file's entry is nobody's signature
    if (FAILED(manifest.Load(staged ? stagedManifest : programDir + L"\\" + kManifestFile)))
        return false;

    for (const std::wstring& file : files) {
        if (staged &&
            (util::EqualsIgnoreAsciiCase(file, kManifestFile) ||
             util::EqualsIgnoreAsciiCase(file, std::wstring(kManifestFile) + kSignatureSuffix))) {
            continue;  // the signature covers the manifest
        }
        const FILE_INFO* entry = FindFile(manifest, file);
        // A file without a manifest entry, such as an added evil.dll, or whose bytes differ from
        // the entry's SHA-256, refuses everything.
        if (entry == nullptr || !FileMatchesSha256(staging + L"\\" + file, entry->sha256))
            return false;
    }
    return true;
}
