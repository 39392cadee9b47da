// Checks that an update comes from its publisher: the manifest carries an ECDSA P-256
// signature (SHA-256) by the publisher's key, and every file a SHA-256 that the
// downloaded bytes must match. All cryptography is the platform's (CNG).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

// The detached signature of the manifest lies beside it under this name (and is fetched
// from the manifest's url with this ending).
constexpr wchar_t kSignatureSuffix[] = L".sig";

// The publisher's public key: the point X||Y of P-256, 64 bytes.
struct UpdateKey {
    bool configured = false;  // a key was given, even a malformed one
    std::vector<BYTE> point;  // empty when the given text was malformed: verifies nothing
};

// A key from its text, 128 hex digits (blanks and line ends around them are ignored). Any
// other text gives a configured key that matches no signature.
UpdateKey ParseUpdateKey(std::string_view hex);

// The key an installation checks its updates with: the program's resource "UPDATE_KEY"
// (type BINDATA) when it has one, else [common] "updatekey" of the settings file iniPath.
// The program's own key wins: the settings file is easier to change than the program.
// Not configured when neither is there.
UpdateKey FindUpdateKey(HMODULE program, const std::wstring& iniPath);

// True when signatureText (the 64-byte r||s signature as 128 hex digits, blanks and line
// ends around them ignored) is key's valid signature over exactly bytes.
bool VerifySignature(const UpdateKey& key, std::string_view bytes, std::string_view signatureText);

// True when the file at signaturePath holds key's valid signature over the bytes of the
// file at signedPath.
bool VerifyFileSignature(const UpdateKey& key, const std::wstring& signedPath,
                         const std::wstring& signaturePath);

// SHA-256 of the file as 64 lowercase hex digits; empty when it cannot be read.
std::wstring ComputeFileSha256Text(const std::wstring& path);

// True when expected is a SHA-256 text (any case) equal to the file's; an empty or
// malformed expected text never matches.
bool FileMatchesSha256(const std::wstring& path, const std::wstring& expected);
