// Unpacking a zip archive into a folder (the page archive of an update).
#pragma once

#include <string>

// Extracts every entry of archive below folder, in archive order: entry names are UTF-8
// and are made safe so that nothing lands outside folder; missing folders are created;
// each file gets the entry's attributes and its creation, access and write times (from
// the "UT" extra field when present, else from the entry's date and time). A file is
// written beside its final name and put in place whole, so an entry that fails leaves
// the file it would have replaced as it was. The first entry that fails stops the
// extraction: false, with the entries before it in place. False too when the archive
// cannot be opened.
bool ExtractArchive(const std::wstring& folder, const std::wstring& archive);

// The entry name with what could lead out of the target folder taken away, repeated
// until nothing applies: a drive prefix ("C:"), one leading slash or backslash,
// everything up to and including the first "\..\" (in either slash), a leading "..\"
// and a name that is just "..".
std::wstring SafeEntryName(std::wstring name);
