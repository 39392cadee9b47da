/*
 * Decides whether update data comes from the holder of one ECDSA P-256 key, using CNG only. A key
 * is taken from the program's resource or the settings file and parsed from hex into a 64-byte
 * point. VerifySignature hashes the bytes with the Sha256 helper, imports the point as a public
 * key blob and checks the r||s signature against the digest. The file functions read whole small
 * files for signature checks and stream larger files in chunks for hashing. Every CNG and file
 * handle is owned by a UniqueResource wrapper, so it is closed on each return path.
 */
#include "common/update_signature.h"

#include <bcrypt.h>

#include <climits>
#include <cstring>

#include "util/strconv.h"
#include "util/unique_handle.h"

namespace {

constexpr size_t kPointBytes = 64;      // X||Y of P-256
constexpr size_t kSignatureBytes = 64;  // r||s
constexpr size_t kDigestBytes = 32;
constexpr DWORD kHashChunk = 64 * 1024;
// Size in characters of the buffer for the settings value, terminator included; 128 hex digits and
// surrounding blanks fit.
constexpr DWORD kSettingChars = 512;
// A manifest or signature larger than this is not read into memory.
constexpr LONGLONG kMaxSignedFileBytes = 64LL * 1024 * 1024;

void CloseAlgorithm(BCRYPT_ALG_HANDLE handle) {
    ::BCryptCloseAlgorithmProvider(handle, 0);
}
using UniqueAlgorithm = util::UniqueResource<util::HandleTraits<BCRYPT_ALG_HANDLE, CloseAlgorithm>>;
using UniqueKey = util::UniqueResource<util::HandleTraits<BCRYPT_KEY_HANDLE, ::BCryptDestroyKey>>;
using UniqueHash =
    util::UniqueResource<util::HandleTraits<BCRYPT_HASH_HANDLE, ::BCryptDestroyHash>>;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only space, tab, CR and LF are stripped. The result is a view into the caller's text.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of exactly size bytes' worth of hex digits; empty otherwise.
std::vector<BYTE> HexBytes(std::string_view text, size_t size) {
    text = Trimmed(text);
    if (text.size() != 2 * size)
        return {};
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return {};
        bytes[i] = static_cast<BYTE>(high << 4 | low);
    }
    return bytes;
}

// Always lowercase, two digits per byte with the high nibble first, so the text is 2 * size
// characters long.
std::wstring HexText(const BYTE* bytes, size_t size) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// The 64 MiB cap keeps the DWORD cast below exact. An empty file succeeds without calling
// ReadFile. Otherwise a single read must return the whole size, and a short read fails.
bool ReadSmallFile(const std::wstring& path, std::string& content) {
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxSignedFileBytes)
        return false;
    content.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    return content.empty() || (::ReadFile(file.get(), content.data(),
                                          static_cast<DWORD>(content.size()), &read, nullptr) &&
                               read == content.size());
}

// A SHA-256 hash object fed in pieces.
class Sha256 {
  public:
    // If either open fails, hash_ is reset, so Add and Finish then return false. algorithm_ is
    // declared before hash_, so the hash is destroyed before its provider is closed.
    Sha256() {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM,
                                                          nullptr, 0)) ||
            !BCRYPT_SUCCESS(
                ::BCryptCreateHash(algorithm_.get(), hash_.put(), nullptr, 0, nullptr, 0, 0))) {
            hash_.reset();
        }
    }
    bool Add(const void* bytes, ULONG size) {
        return hash_ && BCRYPT_SUCCESS(::BCryptHashData(
                            hash_.get(), static_cast<PUCHAR>(const_cast<void*>(bytes)), size, 0));
    }
    bool Finish(BYTE (&digest)[kDigestBytes]) {
        return hash_ && BCRYPT_SUCCESS(::BCryptFinishHash(hash_.get(), digest, kDigestBytes, 0));
    }

  private:
    UniqueAlgorithm algorithm_;
    UniqueHash hash_;
};

}  // namespace

// configured is set even when parsing fails. A malformed key therefore cannot fall through to "no
// key": a 126-digit text gives configured with an empty point.
UpdateKey ParseUpdateKey(std::string_view hex) {
    UpdateKey key;
    key.configured = true;
    key.point = HexBytes(hex, kPointBytes);
    return key;
}

UpdateKey FindUpdateKey(HMODULE program, const std::wstring& iniPath) {
    // When the resource exists, the function returns here and the settings file is never read.
    if (HRSRC resource = ::FindResourceW(program, L"UPDATE_KEY", L"BINDATA")) {
        HGLOBAL loaded = ::LoadResource(program, resource);
        const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
        const DWORD size = ::SizeofResource(program, resource);
        // A resource that cannot be read still says a key was meant: fail closed.
        return ParseUpdateKey(bytes ? std::string_view(static_cast<const char*>(bytes), size)
                                    : std::string_view());
    }
    if (iniPath.empty())
        return {};
    // The default "" makes a missing section or entry read as empty, which counts as not
    // configured.
    wchar_t value[kSettingChars] = {};
    ::GetPrivateProfileStringW(L"common", L"updatekey", L"", value, kSettingChars, iniPath.c_str());
    const std::string text = util::WideToAnsi(value);
    // A blank-only setting is treated like an absent one. An unreadable resource is not: it is
    // still parsed and so fails closed.
    if (Trimmed(text).empty())
        return {};
    return ParseUpdateKey(text);
}

bool VerifySignature(const UpdateKey& key, std::string_view bytes, std::string_view signatureText) {
    // Rejects unconfigured and malformed keys alike, since both have no 64-byte point.
    if (key.point.size() != kPointBytes)
        return false;
    // Wine splits a signature of any length in two halves: only r||s of 32 bytes each.
    std::vector<BYTE> signature = HexBytes(signatureText, kSignatureBytes);
    // BCryptHashData takes a ULONG length, so larger inputs are refused before the cast.
    if (signature.empty() || bytes.size() > ULONG_MAX)
        return false;

    BYTE digest[kDigestBytes];
    Sha256 hash;
    if (!hash.Add(bytes.data(), static_cast<ULONG>(bytes.size())) || !hash.Finish(digest))
        return false;

    // A CNG ECC public blob is the header followed directly by X then Y. cbKey is the length of
    // one coordinate, 32 bytes. The braces zero the remaining header fields.
    struct {
        BCRYPT_ECCKEY_BLOB header;
        BYTE point[kPointBytes];
    } blob{};
    blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    blob.header.cbKey = kPointBytes / 2;
    ::memcpy(blob.point, key.point.data(), kPointBytes);

    UniqueAlgorithm algorithm;
    UniqueKey publicKey;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM,
                                                      nullptr, 0)) ||
        !BCRYPT_SUCCESS(::BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                              publicKey.put(), reinterpret_cast<PUCHAR>(&blob),
                                              sizeof(blob), 0))) {
        return false;
    }
    // The digest, not the raw bytes, is verified. The padding argument is null because ECDSA takes
    // none.
    return BCRYPT_SUCCESS(::BCryptVerifySignature(publicKey.get(), nullptr, digest, kDigestBytes,
                                                  signature.data(),
                                                  static_cast<ULONG>(signature.size()), 0));
}

bool VerifyFileSignature(const UpdateKey& key, const std::wstring& signedPath,
                         const std::wstring& signaturePath) {
    std::string content;
    std::string signature;
    // Evaluation short-circuits, so the signature file is read only after the signed file was
    // read.
    return ReadSmallFile(signedPath, content) && ReadSmallFile(signaturePath, signature) &&
           VerifySignature(key, content, signature);
}

// A read failure in the middle of the file returns empty rather than the hash of the bytes read so
// far.
std::wstring ComputeFileSha256Text(const std::wstring& path) {
    util::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return {};
    Sha256 hash;
    // Example: a file of 200 KiB + 7 bytes (204807) takes three full 64 KiB reads and one of 8199
    // bytes; the fifth read returns 0 and ends the loop.
    std::vector<BYTE> chunk(kHashChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk.data(), kHashChunk, &read, nullptr))
            return {};
        if (read == 0)
            break;
        if (!hash.Add(chunk.data(), read))
            return {};
    }
    BYTE digest[kDigestBytes];
    if (!hash.Finish(digest))
        return {};
    return HexText(digest, kDigestBytes);
}

bool FileMatchesSha256(const std::wstring& path, const std::wstring& expected) {
    // Parsing and then printing again normalises expected, so upper-case digits and surrounding
    // blanks still match. An unreadable file yields an empty text, which never equals 64 digits.
    const std::vector<BYTE> wanted = HexBytes(util::WideToAnsi(expected), kDigestBytes);
    if (wanted.empty())
        return false;
    return ComputeFileSha256Text(path) == HexText(wanted.data(), wanted.size());
}
