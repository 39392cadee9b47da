// A fresh ECDSA P-256 key pair, made with CNG, that signs the way the publisher's tool does:
// r||s over the SHA-256 of the bytes, as 128 hex digits.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace testsupport {

class UpdateSigner {
  public:
    UpdateSigner();  // a new key pair; valid() tells whether it was made
    ~UpdateSigner();
    UpdateSigner(const UpdateSigner&) = delete;
    UpdateSigner& operator=(const UpdateSigner&) = delete;

    bool valid() const { return key_ != nullptr; }
    // The public point X||Y as 128 lowercase hex digits.
    const std::string& PublicKeyHex() const { return publicHex_; }
    // The signature over bytes as 128 lowercase hex digits; empty on failure.
    std::string Sign(std::string_view bytes) const;

  private:
    void* algorithm_ = nullptr;
    void* key_ = nullptr;
    std::string publicHex_;
};

// SHA-256 of bytes as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace testsupport
