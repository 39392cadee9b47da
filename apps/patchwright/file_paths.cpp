/*
 * Path helpers for the updater: testing whether a path lies in a folder, making a folder path
 * absolute, creating chains of folders, and replacing a file whole through a temporary file made
 * in the target's own folder. TempFileBeside owns that file: its constructor creates it, Replace
 * moves it onto the target, and its destructor deletes it unless Replace succeeded.
 * ReplaceFileWhole fills the file by copying, then calls Replace.
 */
#include "apps/patchwright/file_paths.h"

#include <windows.h>

#include "util/ascii.h"

bool StartsWithFolder(const std::wstring& path, const std::wstring& folder) {
    if (path.size() < folder.size() ||
        !util::EqualsIgnoreAsciiCase(std::wstring_view(path).substr(0, folder.size()), folder)) {
        return false;
    }
    // The match must end at a backslash, so "C:\ab" is not inside "C:\a".
    return path.size() == folder.size() || path[folder.size()] == L'\\';
}

std::wstring FullFolderPath(const std::wstring& folder) {
    if (folder.empty() || folder.size() >= MAX_PATH)
        return {};
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetFullPathNameW(folder.c_str(), MAX_PATH, buffer, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return {};
    std::wstring full(buffer, length);
    // "C:\" keeps its backslash because the loop stops at size 3.
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    return full;
}

bool CreateFolders(const std::wstring& folder) {
    if (folder.empty() || folder.size() >= MAX_PATH)
        return false;
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    // An existing path counts only if it is a folder; a file of that name makes this fail.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t parentEnd = folder.find_last_of(L"\\/");
    // Creates the parent first, stopping at a drive such as "C:" or at a leading slash.
    if (parentEnd != std::wstring::npos && parentEnd > 0 && folder[parentEnd - 1] != L':' &&
        !CreateFolders(folder.substr(0, parentEnd))) {
        return false;
    }
    // ERROR_ALREADY_EXISTS also covers a folder created in the meantime.
    return ::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

TempFileBeside::TempFileBeside(const std::wstring& target) {
    const size_t slash = target.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return;
    const std::wstring folder = target.substr(0, slash);
    wchar_t buffer[MAX_PATH];
    // The folder must leave room for the 14 characters of the temporary name.
    if (folder.size() + 14 < MAX_PATH && ::GetTempFileNameW(folder.c_str(), L"pw", 0, buffer))
        path_ = buffer;
}

TempFileBeside::~TempFileBeside() {
    // Read-only is cleared so that DeleteFileW can remove the file.
    if (!path_.empty()) {
        ::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path_.c_str());
    }
}

bool TempFileBeside::Replace(const std::wstring& target) {
    if (path_.empty())
        return false;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    // A read-only target would make the replacing move fail, so its read-only bit is cleared
    // first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!::MoveFileExW(path_.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    // Cleared so that the destructor does not delete the file that now sits at the target.
    path_.clear();
    return true;
}

bool ReplaceFileWhole(const std::wstring& source, const std::wstring& destination) {
    TempFileBeside temp(destination);
    // FALSE lets CopyFileW overwrite the empty temporary file.
    return temp.valid() && ::CopyFileW(source.c_str(), temp.path().c_str(), FALSE) &&
           temp.Replace(destination);
}
