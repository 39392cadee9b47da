// Copying the staging folder of an update over the installation.
#pragma once

#include <windows.h>

#include <string>

struct CopyTreeOptions {
    int tries = 20;             // per file
    DWORD retryDelayMs = 1000;  // between two tries of a file
};

// Copies every file below source to the same place below destination, creating the
// folders that are missing; source keeps its content. Each file replaces its destination
// whole (never half written); a destination that cannot be replaced in options.tries
// tries is left as it is and the move of the source file onto it is registered for the
// next start of the system. An archive whose name contains "webpage.dat" is also unpacked
// into the folder named after it without its extension ("webpage"), before it is copied.
// A missing source does nothing. Entries whose paths do not fit a MAX_PATH buffer, and
// links, are skipped.
void CopyTree(const std::wstring& source, const std::wstring& destination,
              const CopyTreeOptions& options = {});

// Where the archive at path is unpacked: path with its file name cut at the first dot.
std::wstring ArchiveFolder(const std::wstring& path);
