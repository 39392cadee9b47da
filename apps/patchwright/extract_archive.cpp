/*
 * Unpacks a zip archive with minizip into a folder, one entry at a time in archive order.
 * ExtractArchive makes the folder path absolute, opens the archive through wide-character Win32
 * file functions and walks the entries. For each entry, ExtractCurrentEntry reads the name, cleans
 * it with SafeEntryName, confines it below the folder with ResolveInside and creates any missing
 * folders. WriteEntry then streams the data into a TempFileBeside that replaces the target, and
 * the times and attributes are set. The first step that fails returns false up the chain and ends
 * the walk.
 */
#include "apps/patchwright/extract_archive.h"

#include <windows.h>

#include <memory>
#include <string_view>
#include <vector>

#include "apps/patchwright/file_paths.h"
#include "unzip.h"
// iowin32.h needs the declarations of unzip.h first.
#include "iowin32.h"
#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

// The size of each read from the current entry. An entry of 307207 bytes takes 19 reads, the last
// one of 12295 bytes.
constexpr unsigned kBlockBytes = 16384;
// Longer names could never fit the path buffer: refused before they are read.
constexpr uLong kMaxNameBytes = 4 * MAX_PATH;
constexpr unsigned short kExtendedTimeTag = 0x5455;  // "UT"

// Closes the archive when the UniqueZip goes out of scope, so every early return in ExtractArchive
// releases it.
struct ZipCloser {
    void operator()(unzFile zip) const { ::unzClose(zip); }
};
using UniqueZip = std::unique_ptr<std::remove_pointer_t<unzFile>, ZipCloser>;

bool IsAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Adds the seconds between 1601-01-01 and 1970-01-01, then scales to the 100-nanosecond ticks of
// FILETIME. For example, 0 seconds becomes 116444736000000000 ticks.
FILETIME UnixTimeToFileTime(uint32_t seconds) {
    const ULONGLONG ticks = (static_cast<ULONGLONG>(seconds) + 11644473600ULL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The top byte is widened before the shift so that shifting it by 24 cannot overflow a signed int.
uint32_t ReadLittle32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The times of an entry: from the "UT" field of the local extra data when it has one
// (a time it does not carry takes the write time), else from the DOS date and time.
struct EntryTimes {
    FILETIME creation{}, access{}, write{};
};

// Walks the extra data as blocks: a 2-byte tag and a 2-byte size, both little-endian, followed by
// that many data bytes. A "UT" block counts only if it has at least 5 bytes and flag bit 0 marks a
// write time. Flag bits 1 and 2 then add the access and creation times, in that order, when the
// block is long enough to hold them.
bool ReadExtendedTimes(const std::vector<unsigned char>& extra, EntryTimes& times) {
    for (size_t at = 0; at + 4 <= extra.size();) {
        const unsigned tag = extra[at] | (extra[at + 1] << 8);
        const size_t size = extra[at + 2] | (extra[at + 3] << 8);
        const size_t data = at + 4;
        // A block that runs past the end makes the whole search fail, so the DOS time is used
        // instead.
        if (data + size > extra.size())
            return false;
        if (tag == kExtendedTimeTag && size >= 5 && (extra[data] & 1)) {
            const unsigned flags = extra[data];
            size_t field = data + 1;
            times.write = UnixTimeToFileTime(ReadLittle32(&extra[field]));
            field += 4;
            times.access = times.creation = times.write;
            // An optional time is read only when its flag is set and its 4 bytes fit in the block;
            // otherwise it keeps the write time.
            if ((flags & 2) && field + 4 <= data + size) {
                times.access = UnixTimeToFileTime(ReadLittle32(&extra[field]));
                field += 4;
            }
            if ((flags & 4) && field + 4 <= data + size)
                times.creation = UnixTimeToFileTime(ReadLittle32(&extra[field]));
            return true;
        }
        at = data + size;
    }
    return false;
}

// The fallback is the DOS date and time: dosDate holds the date in its high word and the time in
// its low word, as local time, which is converted to UTC. If the DOS conversion fails, all three
// times stay zero.
EntryTimes TimesOf(const unz_file_info64& info, const std::vector<unsigned char>& localExtra) {
    EntryTimes times;
    if (ReadExtendedTimes(localExtra, times))
        return times;
    FILETIME local{};
    if (::DosDateTimeToFileTime(HIWORD(info.dosDate), LOWORD(info.dosDate), &local))
        ::LocalFileTimeToFileTime(&local, &times.write);
    times.access = times.creation = times.write;
    return times;
}

// Where base\name lies: the full path, or empty for the folder itself. False when it lies
// outside base or does not fit the path buffer.
bool ResolveInside(const std::wstring& base, const std::wstring& name, std::wstring& full) {
    const std::wstring joined = base + L"\\" + name;
    if (joined.size() >= MAX_PATH)
        return false;
    wchar_t buffer[MAX_PATH];
    // GetFullPathNameW collapses "." and ".." and turns slashes into backslashes. For example,
    // "sub/.." resolves to base itself, so the prefix check below sees where the entry really
    // lands.
    const DWORD length = ::GetFullPathNameW(joined.c_str(), MAX_PATH, buffer, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return false;
    full.assign(buffer, length);
    while (!full.empty() && full.back() == L'\\')
        full.pop_back();
    // The comparison ignores case and requires the match to end at a backslash, so base "C:\out"
    // does not accept "C:\outer\x".
    if (!StartsWithFolder(full, base))
        return false;
    if (full.size() == base.size())
        full.clear();
    return true;
}

// Writes the entry that is open in zip to target: first to a temporary file in the
// same folder, which then replaces target.
bool WriteEntry(unzFile zip, const unz_file_info64& info, const std::wstring& target) {
    // With no buffer, minizip returns the size of the local extra field. If the second read comes
    // back short, the field is dropped and the DOS time is used.
    std::vector<unsigned char> extra;
    const int extraSize = ::unzGetLocalExtrafield(zip, nullptr, 0);
    if (extraSize > 0) {
        extra.resize(static_cast<size_t>(extraSize));
        if (::unzGetLocalExtrafield(zip, extra.data(), static_cast<unsigned>(extraSize)) !=
            extraSize) {
            extra.clear();
        }
    }

    // The temporary file sits in the target's folder, so the final move is a rename within one
    // volume. On any failure below, its destructor deletes the file and the target stays as it
    // was.
    TempFileBeside temp(target);
    if (!temp.valid())
        return false;
    {
        // The inner scope closes this unshared handle before Replace moves the file.
        util::UniqueFile file(::CreateFileW(temp.path().c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return false;
        std::vector<char> block(kBlockBytes);
        for (;;) {
            // A negative result is a read error, and zero marks the end of the entry.
            const int read = ::unzReadCurrentFile(zip, block.data(), kBlockBytes);
            if (read < 0)
                return false;
            if (read == 0)
                break;
            DWORD written = 0;
            if (!::WriteFile(file.get(), block.data(), static_cast<DWORD>(read), &written,
                             nullptr) ||
                written != static_cast<DWORD>(read)) {
                return false;
            }
        }
        // A damaged entry shows here, as a CRC error.
        if (::unzCloseCurrentFile(zip) != UNZ_OK)
            return false;
        const EntryTimes times = TimesOf(info, extra);
        ::SetFileTime(file.get(), &times.creation, &times.access, &times.write);
    }
    if (!temp.Replace(target))
        return false;
    // Only these four attribute bits are taken from external_fa. They are applied after the move,
    // so a read-only bit cannot block it.
    const DWORD attributes = info.external_fa & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (attributes != 0)
        ::SetFileAttributesW(target.c_str(), attributes);
    return true;
}

// Reads the entry info twice: first to learn the name length and refuse empty or overlong names,
// then to fetch the name into a buffer with room for a terminating zero.
bool ExtractCurrentEntry(unzFile zip, const std::wstring& base) {
    unz_file_info64 info{};
    if (::unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if (info.size_filename == 0 || info.size_filename > kMaxNameBytes)
        return false;
    std::vector<char> raw(info.size_filename + 1, '\0');
    if (::unzGetCurrentFileInfo64(zip, &info, raw.data(), static_cast<uLong>(raw.size()), nullptr,
                                  0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    const std::wstring original =
        util::Utf8ToWide(std::string_view(raw.data(), info.size_filename));
    // A folder is recognised by a trailing slash on the raw name, or by the directory attribute.
    // This is decided before SafeEntryName changes the name.
    const bool isFolder = (!original.empty() && IsSlash(original.back())) ||
                          (info.external_fa & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::wstring name = SafeEntryName(original);
    std::wstring target;
    // A false result also ends the whole extraction. For example, a name of MAX_PATH characters
    // makes the joined path too long.
    if (!ResolveInside(base, name, target))
        return false;
    if (target.empty())
        return true;  // names the folder itself: nothing to make
    if (isFolder)
        return CreateFolders(target);
    // target comes from GetFullPathNameW, so it always contains a backslash and its parent folder
    // can be created first.
    if (!CreateFolders(target.substr(0, target.find_last_of(L'\\'))))
        return false;
    if (::unzOpenCurrentFile(zip) != UNZ_OK)
        return false;
    const bool written = WriteEntry(zip, info, target);
    ::unzCloseCurrentFile(zip);  // harmless when already closed
    return written;
}

}  // namespace

// Applies one rule per round, until a round changes nothing. For example, "d:\..\..\x\deep.txt"
// loses the drive, then the leading backslash, then "..\" twice, leaving "x\deep.txt".
// "a/../../b/c" first loses "a/../", then the leading "../", giving "b/c". A trailing "/.." is not
// removed here; ResolveInside resolves it.
std::wstring SafeEntryName(std::wstring name) {
    static const wchar_t* const kClimbs[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
    for (bool changed = true; changed;) {
        changed = true;
        if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == L':') {
            name.erase(0, 2);
        } else if (!name.empty() && IsSlash(name[0])) {
            name.erase(0, 1);
        } else if (name == L".." ||
                   (name.size() >= 3 && name[0] == L'.' && name[1] == L'.' && IsSlash(name[2]))) {
            name.erase(0, std::min<size_t>(3, name.size()));
        } else {
            size_t first = std::wstring::npos;
            for (const wchar_t* climb : kClimbs)
                first = std::min(first, name.find(climb));
            if (first != std::wstring::npos)
                name.erase(0, first + 4);
            else
                changed = false;
        }
    }
    return name;
}

bool ExtractArchive(const std::wstring& folder, const std::wstring& archive) {
    // base keeps a trailing backslash only at a drive root, which is the form ResolveInside
    // compares entries against.
    std::wstring base = FullFolderPath(folder);
    if (base.empty() || !CreateFolders(base))
        return false;
    zlib_filefunc64_def files;
    ::fill_win32_filefunc64W(&files);
    UniqueZip zip(::unzOpen2_64(archive.c_str(), &files));
    if (!zip)
        return false;
    unz_global_info64 global{};
    if (::unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK)
        return false;
    for (ZPOS64_T entry = 0; entry < global.number_entry; ++entry) {
        // Moves to the first entry, then to each next one. A failed move or a failed entry stops
        // the loop, with the earlier entries already in place.
        const int moved = entry == 0 ? ::unzGoToFirstFile(zip.get()) : ::unzGoToNextFile(zip.get());
        if (moved != UNZ_OK || !ExtractCurrentEntry(zip.get(), base))
            return false;
    }
    return true;
}
