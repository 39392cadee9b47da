/*
 * Loads an XML manifest through KXMLRegistry into CManifest: the sign, date and version under the
 * info key, the numbered domain keys, and the numbered module keys, each with a numbered file
 * list. It also checks files on disk against their CRC text. Load names keys by appending counters
 * to a KeyPath buffer and stops each list at the first missing number. ParseDecimal turns the
 * version and proxy texts into ints. ComputeFileCrcText runs zlib over the file in chunks, HexText
 * formats the result, and IsFileCurrent compares that text with the manifest's. SetContext must
 * come before Load for the core module to gain the settings entry.
 */
#include "common/manifest.h"

#include "util/hresult.h"
#include "util/registry.h"
#include "util/strconv.h"
#include "util/unique_handle.h"
#include "util/xmlregistry.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// Key paths live in buffers of this many characters, terminator included.
constexpr size_t kKeyPathBuffer = 260;
// Bytes asked for in each ReadFile call of ComputeFileCrcText; the buffer of this size is on the
// stack.
constexpr DWORD kCrcChunk = 10240;

// Reads a decimal number as the C runtime's text-to-integer conversion does: leading blanks,
// an optional sign, then digits up to the first other character; 0 without digits. Values
// beyond the int range saturate.
int ParseDecimal(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Stops once the value passes INT_MAX + 1, so a long run of digits cannot overflow long
        // long. The extra one lets "-2147483648" reach INT_MIN exactly, while
        // "99999999999999999999" breaks early and clamps to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    // Example: "-99999999999" stops at 9999999999, is negated, and falls below INT_MIN, so INT_MIN
    // is returned; " -17" passes through as -17.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A key path built in a fixed buffer of kKeyPathBuffer characters; text that would not fit
// is refused and leaves the path as it was.
class KeyPath {
  public:
    bool Append(std::wstring_view text) {
        // The >= keeps one slot for the terminator, so the longest path is 259 characters; a
        // refused append leaves both the text and the length unchanged.
        if (length_ + text.size() >= kKeyPathBuffer)
            return false;
        text.copy(buffer_ + length_, text.size());
        length_ += text.size();
        buffer_[length_] = L'\0';
        return true;
    }
    bool AppendNumber(int number) {
        wchar_t digits[12];
        size_t count = 0;
        unsigned int value = static_cast<unsigned int>(number);
        // Digits are written backwards from the end of the buffer: 305 fills the last three slots
        // with '3', '0', '5' and count ends at 3. The do-loop still emits "0" for zero.
        do {
            digits[sizeof(digits) / sizeof(digits[0]) - 1 - count++] =
                static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        return Append(
            std::wstring_view(digits + sizeof(digits) / sizeof(digits[0]) - count, count));
    }
    void Truncate(size_t length) {
        length_ = length;
        buffer_[length_] = L'\0';
    }
    size_t Length() const { return length_; }
    std::wstring_view View() const { return std::wstring_view(buffer_, length_); }

  private:
    wchar_t buffer_[kKeyPathBuffer] = {};
    size_t length_ = 0;
};

// The key at path below from; null when missing.
KRegKey* OpenKeyAt(KXMLRegistry& registry, KRegKey* from, std::wstring_view path) {
    KRegKey* key = nullptr;
    registry.OpenKey(from, path, &key);
    return key;
}

// The text of the named value; empty when missing. found tells which.
std::wstring ReadValue(KXMLRegistry& registry, KRegKey* key, const wchar_t* name,
                       bool* found = nullptr) {
    const wchar_t* text = registry.GetValue(key, name, nullptr);
    if (found != nullptr)
        *found = text != nullptr;
    return text != nullptr ? text : L"";
}

// Lowercase hexadecimal without leading zeros; "0" for zero.
std::wstring HexText(uint32_t value) {
    std::wstring text;
    do {
        // Each nibble is prepended and the loop ends when no bits remain, so 0x0000abcd yields
        // "abcd" and leading zero nibbles never appear.
        text.insert(text.begin(), L"0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

bool IsSlash(wchar_t c) {
    return c == L'\\' || c == L'/';
}

}  // namespace

// The leading-slash test also rejects "\\server" paths. Any colon rejects drive letters and stream
// names.
bool FILE_INFO::HasSafePath() const {
    if (path.empty() || IsSlash(path.front()))
        return false;
    if (path.find(L':') != std::wstring::npos)
        return false;
    size_t start = 0;
    // The loop runs once more with start == size, so the last segment is checked too. Empty
    // segments, such as the one after a trailing slash, have end == start and pass.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSlash(path[end]))
            ++end;
        // Windows drops trailing dots and blanks from a name, so a segment made only of them
        // ("..", ". .", "...") could climb out of the folder.
        bool onlyDotsAndBlanks = end > start;
        for (size_t i = start; i < end; ++i) {
            if (path[i] != L'.' && path[i] != L' ')
                onlyDotsAndBlanks = false;
        }
        if (onlyDotsAndBlanks)
            return false;
        start = end + 1;
    }
    return true;
}

void CManifest::SetContext(IManifestSettings* settings) {
    settings_ = settings;
}

const std::vector<FILE_INFO>* CManifest::FindModule(const std::wstring& name) const {
    const auto found = modules_.find(name);
    return found == modules_.end() ? nullptr : &found->second;
}

HRESULT CManifest::Load(const std::wstring& path) {
    // sourcePath_ and both lists are reset before the file is opened. A failed load therefore
    // leaves them empty, while sign, version and full version keep their earlier values unless a
    // later step overwrote them first.
    const HRESULT result = util::GuardHResult([&] {
        sourcePath_ = path;
        modules_.clear();
        domains_.clear();

        KXMLRegistry registry;
        RETURN_IF_FAILED(registry.Load(path, false));
        KRegKey* info = nullptr;
        RETURN_IF_FAILED(registry.OpenKey(registry.GetRootKey(), L"info", &info));

        bool found = false;
        // sign_ is overwritten before the check, so a manifest without a sign empties it.
        // versionNumber_ changes only once a version is found, and a missing version leaves
        // fullVersion_ as the date plus a dot, for example "d.".
        sign_ = ReadValue(registry, info, L"sign", &found);
        if (!found)
            return E_INVALIDARG;
        std::wstring text = ReadValue(registry, info, L"date", &found);
        if (!found)
            return E_INVALIDARG;
        fullVersion_ = std::move(text);
        fullVersion_ += L'.';
        text = ReadValue(registry, info, L"version", &found);
        if (!found)
            return E_INVALIDARG;
        fullVersion_ += text;
        versionNumber_ = ParseDecimal(text);

        KRegKey* root = registry.GetRootKey();
        KeyPath path;
        // Domains are the keys domain1, domain2 and so on. The first missing number ends the list,
        // so domain1 and domain3 yield one domain; an overlong path ends the list as well.
        for (int n = 1;; ++n) {
            path.Truncate(0);
            if (!path.Append(L"info\\domainlist\\domain") || !path.AppendNumber(n))
                break;
            KRegKey* domain = OpenKeyAt(registry, root, path.View());
            if (domain == nullptr)
                break;
            text = ReadValue(registry, domain, L"name", &found);
            // A domain without a name fails the whole load; the domains read so far stay, and no
            // module is read. A module without a name only ends the module list.
            if (!found)
                return E_INVALIDARG;
            domains_.push_back(std::move(text));
        }

        for (int m = 1;; ++m) {
            path.Truncate(0);
            if (!path.Append(L"info\\modulelist\\module") || !path.AppendNumber(m))
                break;
            KRegKey* module = OpenKeyAt(registry, root, path.View());
            if (module == nullptr)
                break;
            std::wstring name = ReadValue(registry, module, L"name", &found);
            if (!found)
                break;

            // Every "<module key>\filelist\file<f>" passes through the same filelist key, so
            // that key is looked up once and each file key below it.
            KRegKey* fileList =
                path.Append(L"\\filelist") ? OpenKeyAt(registry, root, path.View()) : nullptr;
            // Length of "info\modulelist\module<m>\filelist"; each file path is rebuilt from here,
            // and the filelist key is looked up once per module.
            const size_t fileListLength = path.Length();
            std::vector<FILE_INFO> files;
            if (fileList != nullptr)
                files.reserve(fileList->ChildCount() + 1);
            for (int f = 1; fileList != nullptr; ++f) {
                path.Truncate(fileListLength);
                if (!path.Append(L"\\file") || !path.AppendNumber(f))
                    break;
                // Opens only the text after the filelist part and its backslash, relative to
                // fileList: "file3" out of "info\modulelist\module2\filelist\file3".
                KRegKey* file =
                    OpenKeyAt(registry, fileList, path.View().substr(fileListLength + 1));
                if (file == nullptr)
                    break;
                FILE_INFO entry;
                // Missing attributes read as empty text, so a bare file key gives empty strings
                // and proxy 0.
                entry.proxy = ParseDecimal(ReadValue(registry, file, L"proxy"));
                entry.url = ReadValue(registry, file, L"url");
                entry.path = ReadValue(registry, file, L"path");
                entry.crc = ReadValue(registry, file, L"crc");
                entry.sha256 = ReadValue(registry, file, L"sha256");
                files.push_back(std::move(entry));
            }
            std::wstring updateUrl;
            // The entry is added only with a context, a true reply and a non-empty URL; the tests
            // show "CORE" qualifying as well.
            if (NamesMatch(name, L"core") && settings_ != nullptr &&
                settings_->ReadUpdateUrl(updateUrl) && !updateUrl.empty()) {
                files.push_back(FILE_INFO{L"wardenhive.ini", std::move(updateUrl), L"111", 0, {}});
            }
            // A repeated module name replaces the earlier entry, and std::map orders names
            // case-sensitively, so "A" comes before "a".
            modules_[std::move(name)] = std::move(files);
        }
        return S_OK;
    });
    if (result == E_OUTOFMEMORY) {
        modules_.clear();
        domains_.clear();
    }
    return result;
}

std::wstring ComputeFileCrcText(const std::wstring& path) {
    // The same 259-character limit as key paths; a longer path gives empty text without opening
    // anything.
    if (path.size() >= kKeyPathBuffer)
        return {};
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return {};
    LARGE_INTEGER size{};
    // An empty file, like a missing one, yields empty text, so it never counts as current.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0)
        return {};

    unsigned char chunk[kCrcChunk];
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk, kCrcChunk, &read, nullptr))
            return {};
        if (read == 0)
            break;
        crc = ::crc32(crc, chunk, read);
    }
    return HexText(static_cast<uint32_t>(crc));
}

bool IsFileCurrent(const FILE_INFO& file, const std::wstring& moduleDir) {
    if (file.crc.empty())
        return false;
    // moduleDir is joined without a separator, so it must end in one.
    const std::wstring computed = ComputeFileCrcText(moduleDir + file.path);
    // Empty computed text never matches, and the comparison is exact: "CBF43926" and "0cbf43926"
    // both fail against "cbf43926".
    return !computed.empty() && util::WideToAnsi(file.crc) == util::WideToAnsi(computed);
}
