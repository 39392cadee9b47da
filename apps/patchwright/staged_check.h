// What the updater installs when the installation has the publisher's key: only a staging
// folder whose every file the signed manifest vouches for.
#pragma once

#include <string>
#include <vector>

#include "util/unique_handle.h"

struct UpdateKey;

// True when every file below programDir\temp is vouched for: the staged manifest
// (temp\wardenhive.xml) carries key's signature in temp\wardenhive.xml.sig, and every other
// staged file has the SHA-256 that manifest gives for its path. Without a staged manifest
// the installed one (programDir\wardenhive.xml) gives the SHA-256 values. A missing staging
// folder holds nothing to refuse. Links are never copied and are not looked at.
// Every staged file is opened first and stays open in held, shared for reading only, so
// that what was checked cannot change before it is copied: keep held until the copy ended.
bool StagedFilesAreSigned(const UpdateKey& key, const std::wstring& programDir,
                          std::vector<util::UniqueFile>& held);
