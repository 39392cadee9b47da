// File and folder helpers of the updater: paths that stay in MAX_PATH buffers, folders
// made with every missing level, and files replaced whole.
#pragma once

#include <string>

inline bool IsSlash(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// True when path is folder itself or lies below it (ASCII letters compared without case).
bool StartsWithFolder(const std::wstring& path, const std::wstring& folder);

// The absolute form of folder without a trailing backslash; empty when it does not fit
// a MAX_PATH buffer.
std::wstring FullFolderPath(const std::wstring& folder);

// Creates folder with every missing level; true when it exists afterwards.
bool CreateFolders(const std::wstring& folder);

// A new, empty temporary file in the folder of target, deleted again unless Replace put
// it in place of target.
class TempFileBeside {
  public:
    explicit TempFileBeside(const std::wstring& target);
    ~TempFileBeside();
    TempFileBeside(const TempFileBeside&) = delete;
    TempFileBeside& operator=(const TempFileBeside&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::wstring& path() const { return path_; }
    // Replaces target (also a read-only one) with the temporary file in one step.
    bool Replace(const std::wstring& target);

  private:
    std::wstring path_;
};

// Copies source over destination so that destination is at every moment either the old
// file or the whole new one.
bool ReplaceFileWhole(const std::wstring& source, const std::wstring& destination);
