/*
 * Builds the signed query the control sends. SignedQuery appends the window text, escapes spaces
 * with EscapeSpaces and signs the result with SignQuery. SignQuery feeds the query and then kSalt,
 * both as UTF-16LE bytes, to an MD5 hash from a CryptoAPI provider shared by every call, and
 * prints the digest as lowercase hex. CryptProvider and CryptHash release their handles on
 * destruction and hold 0 when acquisition fails, which makes SignQuery return an empty string.
 */
#include "apps/quillgate/call_request.h"

#include <wincrypt.h>

#include <cstdio>

namespace quillgate {

namespace {

constexpr wchar_t kSalt[] = L"quintaravelsoph";

class CryptProvider {
  public:
    CryptProvider() {
        if (!::CryptAcquireContextW(&handle_, nullptr, nullptr, PROV_RSA_FULL,
                                    CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
            handle_ = 0;
        }
    }
    ~CryptProvider() {
        if (handle_)
            ::CryptReleaseContext(handle_, 0);
    }
    CryptProvider(const CryptProvider&) = delete;
    CryptProvider& operator=(const CryptProvider&) = delete;
    HCRYPTPROV get() const { return handle_; }

  private:
    HCRYPTPROV handle_ = 0;
};

class CryptHash {
  public:
    CryptHash(HCRYPTPROV provider, ALG_ID algorithm) {
        if (!provider || !::CryptCreateHash(provider, algorithm, 0, 0, &handle_))
            handle_ = 0;
    }
    ~CryptHash() {
        if (handle_)
            ::CryptDestroyHash(handle_);
    }
    CryptHash(const CryptHash&) = delete;
    CryptHash& operator=(const CryptHash&) = delete;
    HCRYPTHASH get() const { return handle_; }

  private:
    HCRYPTHASH handle_ = 0;
};

bool HashData(HCRYPTHASH hash, std::wstring_view text) {
    // wchar_t is one UTF-16 code unit stored low byte first on every Windows target.
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    const size_t size = text.size() * sizeof(wchar_t);
    // Empty text adds no bytes, so SignQuery(L"") is the MD5 of the salt alone.
    return size == 0 || ::CryptHashData(hash, bytes, static_cast<DWORD>(size), 0);
}

}  // namespace

// For example, "a,,b," gives "a", "", "b", "", and "," gives two empty pieces.
std::vector<std::wstring> SplitModuleList(std::wstring_view list) {
    std::vector<std::wstring> pieces;
    if (list.empty())
        return pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(L',', start);
        // When no comma is left, comma is npos and the count runs past the end, so substr takes
        // the rest of the list.
        pieces.emplace_back(list.substr(start, comma - start));
        if (comma == std::wstring_view::npos)
            break;
        start = comma + 1;
    }
    return pieces;
}

std::wstring EscapeSpaces(std::wstring_view query) {
    std::wstring escaped;
    escaped.reserve(query.size());
    for (wchar_t c : query) {
        if (c == L' ')
            escaped += L"%20";
        else
            escaped += c;
    }
    return escaped;
}

std::wstring SignQuery(std::wstring_view query) {
    // Acquiring a provider costs milliseconds (far more than one request); one serves every
    // call of the process and is released when the DLL unloads.
    static const CryptProvider provider;
    // If the shared provider failed to open, CryptHash holds 0 and this call returns empty;
    // acquisition is not tried again for the life of the process.
    CryptHash hash(provider.get(), CALG_MD5);
    // Query first and salt second: the order is part of the signature.
    if (!hash.get() || !HashData(hash.get(), query) || !HashData(hash.get(), kSalt))
        return {};
    BYTE digest[16] = {};
    DWORD size = sizeof(digest);
    // A digest of any length other than 16 bytes counts as a failure.
    if (!::CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0) || size != sizeof(digest))
        return {};
    std::wstring text;
    for (BYTE b : digest) {
        wchar_t pair[3];
        // Each byte becomes two lowercase hex digits (0x0a gives "0a"); pair holds them plus the
        // terminator.
        swprintf(pair, 3, L"%02x", b);
        text += pair;
    }
    return text;
}

std::wstring SignedQuery(std::wstring_view pageQuery, std::wstring_view mainWindow) {
    std::wstring query(pageQuery);
    query += L"&main_wnd=";
    query += mainWindow;
    // Escaping before signing makes the signature cover the text exactly as sent: "q=a b" with
    // window "42" is signed as "...q=a%20b&main_wnd=42".
    query = EscapeSpaces(query);
    const std::wstring signature = SignQuery(query);
    if (signature.empty())
        return {};
    return query + L"&api_sign=" + signature;
}

}  // namespace quillgate
