#include "apps/patchwright/copy_tree.h"

#include "apps/patchwright/extract_archive.h"
#include "apps/patchwright/file_paths.h"
#include "util/unique_handle.h"

namespace {

constexpr wchar_t kPageArchive[] = L"webpage.dat";

void CopyFile(const std::wstring& source, const std::wstring& destination, bool isPageArchive,
              const CopyTreeOptions& options) {
    bool unpacked = false;
    for (int attempt = 1; attempt <= options.tries; ++attempt) {
        // The archive is unpacked until that succeeded once; its result decides nothing.
        if (isPageArchive && !unpacked)
            unpacked = ExtractArchive(ArchiveFolder(destination), source);
        if (ReplaceFileWhole(source, destination))
            return;
        if (attempt < options.tries)
            ::Sleep(options.retryDelayMs);
    }
    // Still held open: replaced when the system starts next. Needs the rights the system
    // asks for; a failure leaves the old file, as the tries did.
    ::MoveFileExW(source.c_str(), destination.c_str(),
                  MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

std::wstring ArchiveFolder(const std::wstring& path) {
    const size_t nameStart = path.find_last_of(L"\\/") + 1;  // 0 when there is no folder
    const size_t dot = path.find(L'.', nameStart);
    return dot == std::wstring::npos ? path : path.substr(0, dot);
}

void CopyTree(const std::wstring& source, const std::wstring& destination,
              const CopyTreeOptions& options) {
    WIN32_FIND_DATAW entry;
    util::UniqueFindHandle find(::FindFirstFileW((source + L"\\*.*").c_str(), &entry));
    if (!find)
        return;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring from = source + L"\\" + name;
        const std::wstring to = destination + L"\\" + name;
        if (from.size() >= MAX_PATH || to.size() >= MAX_PATH)
            continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue;  // never follow a link out of the staging folder
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (CreateFolders(to))
                CopyTree(from, to, options);
        } else {
            CopyFile(from, to, name.find(kPageArchive) != std::wstring::npos, options);
        }
    } while (::FindNextFileW(find.get(), &entry));
}
