// Removing a folder with everything in it.
#pragma once

#include <string>

namespace util {

// Deletes every file and subfolder of folder, then folder itself; failures are ignored.
// Read-only files are deleted too. Reparse points (links, junctions) are removed, never
// entered, so nothing outside the folder is touched. A drive root is never deleted.
void DeleteFolderTree(const std::wstring& folder);

}  // namespace util
