/*
 * Deletes a folder tree depth-first with an explicit stack instead of recursion, ignoring each
 * failure, after refusing an empty path or a drive root.
 */
#include "util/file_tree.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "util/unique_handle.h"

namespace util {

void DeleteFolderTree(const std::wstring& folder) {
    std::wstring root = folder;
    // Trailing separators are trimmed first, so "C:\" becomes "C:" and is caught by the drive
    // check, and "x\y\" is handled as "x\y".
    while (!root.empty() && (root.back() == L'\\' || root.back() == L'/'))
        root.pop_back();
    if (root.empty() || root.back() == L':')
        return;  // never a whole drive

    // Depth-first without recursion: a folder is removed when it comes up the second time.
    std::vector<std::pair<std::wstring, bool>> pending{{root, false}};
    while (!pending.empty()) {
        // The pair is copied out because pop_back destroys the element that a reference would
        // point at.
        auto [current, expanded] = pending.back();
        pending.pop_back();
        if (expanded) {
            ::RemoveDirectoryW(current.c_str());
            continue;
        }
        // The folder is queued again as expanded before its children, which are pushed after it
        // and so pop first; by the time it comes up again it should be empty, and even when its
        // listing cannot be opened its removal is still tried.
        pending.push_back({current, true});
        WIN32_FIND_DATAW entry;
        util::UniqueFindHandle find(::FindFirstFileW((current + L"\\*").c_str(), &entry));
        if (!find)
            continue;
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = current + L"\\" + name;
            // The read-only attribute is cleared first because DeleteFileW fails on read-only
            // files.
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                ::SetFileAttributesW(path.c_str(),
                                     entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
            }
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                ::DeleteFileW(path.c_str());
            } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                ::RemoveDirectoryW(path.c_str());  // the link itself, not what it points at
            } else {
                pending.push_back({path, false});
            }
        } while (::FindNextFileW(find.get(), &entry));
    }
}

}  // namespace util
