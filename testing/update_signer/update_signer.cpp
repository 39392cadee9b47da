/*
 * Wraps CNG for test signing. Digest opens a SHA-256 provider for one hash and closes it again.
 * The UpdateSigner constructor makes and finalises a fresh P-256 key pair and keeps its provider
 * and key handles. Sign hashes the bytes with Digest, then signs that digest with the key. Results
 * are returned as lowercase hex built by Hex. When any constructor step fails, key_ stays null, so
 * valid() is false and Sign returns empty.
 */
#include "testing/update_signer/update_signer.h"

#include <bcrypt.h>

#include <vector>

namespace testsupport {
namespace {

std::string Hex(const BYTE* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: the byte 0xA5 gives "a5".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

bool Digest(std::string_view bytes, BYTE (&digest)[32]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    ok = ok && BCRYPT_SUCCESS(
                   ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                    static_cast<ULONG>(bytes.size()), 0));
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, 32, 0));
    // The hash handle is destroyed only if it was created; the provider is closed on every path
    // after a successful open.
    if (hash)
        ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

}  // namespace

UpdateSigner::UpdateSigner() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
        return;
    // Stored before key generation, so the destructor closes the provider even when a later step
    // fails.
    algorithm_ = algorithm;
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptGenerateKeyPair(algorithm, &key, 256, 0)))
        return;
    if (!BCRYPT_SUCCESS(::BCryptFinalizeKeyPair(key, 0))) {
        ::BCryptDestroyKey(key);
        return;
    }
    BYTE blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    ULONG size = 0;
    // For P-256, the public blob is the BCRYPT_ECCKEY_BLOB header followed by X and Y of 32 bytes
    // each; any other size is refused.
    if (!BCRYPT_SUCCESS(
            ::BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof(blob), &size, 0)) ||
        size != sizeof(blob)) {
        ::BCryptDestroyKey(key);
        return;
    }
    key_ = key;
    publicHex_ = Hex(blob + sizeof(BCRYPT_ECCKEY_BLOB), 64);
}

UpdateSigner::~UpdateSigner() {
    if (key_)
        ::BCryptDestroyKey(key_);
    if (algorithm_)
        ::BCryptCloseAlgorithmProvider(algorithm_, 0);
}

std::string UpdateSigner::Sign(std::string_view bytes) const {
    BYTE digest[32];
    if (!key_ || !Digest(bytes, digest))
        return {};
    BYTE signature[64];
    ULONG size = 0;
    // ECDSA signing takes no padding info; a P-256 signature is r and s of 32 bytes each, which
    // Hex turns into 128 digits.
    if (!BCRYPT_SUCCESS(::BCryptSignHash(key_, nullptr, digest, sizeof(digest), signature,
                                         sizeof(signature), &size, 0)) ||
        size != sizeof(signature)) {
        return {};
    }
    return Hex(signature, size);
}

std::string Sha256Hex(std::string_view bytes) {
    BYTE digest[32];
    return Digest(bytes, digest) ? Hex(digest, sizeof(digest)) : std::string();
}

}  // namespace testsupport
