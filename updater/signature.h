// Ed25519 signatures of update manifests (libsodium).
//
// A signed manifest ends in one line "signature=" + the base64 of the 64-byte
// detached signature + "\n"; the signature covers every byte before that line.
// A reader that knows nothing of signatures sees one more key it does not use.
// Keys travel as standard base64 (with padding): the public key of 32 bytes,
// the secret key in libsodium's form of 64 bytes.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace kestrelon {

// The manifest key of the signature line.
extern const char* const SIGNATURE_KEY;

using PublicKey = std::array<unsigned char, 32>;

// The update public keys in force: every valid key of every list added.
struct PublicKeyList {
    std::vector<PublicKey> keys;
    // Entries that are not base64 of 32 bytes, as they were written.
    std::vector<std::string> rejected;
    // True once a list with at least one non-blank entry was added, valid or
    // not: a list of nothing but broken keys must not turn signing off.
    bool configured = false;
};

// Adds the comma-separated base64 keys of `list` (blanks around an entry and
// empty entries are ignored).
void addPublicKeys(const std::string& list, PublicKeyList& keys);

enum class SignatureCheck {
    Valid,      // signed by one of the keys
    Missing,    // no signature line at the end
    Malformed,  // a signature line that is not base64 of 64 bytes
    NoMatch,    // no key verifies it: changed after signing, or an unknown key
};

SignatureCheck verifySignedManifest(const std::string& manifest, const PublicKeyList& keys);

// Splits off the signature line: true when `manifest` ends in one, with
// `body` the bytes it covers and `signature` its base64 text.
bool splitSignature(const std::string& manifest, std::string& body, std::string& signature);

// `manifest` with its signature line appended. False, with `error` set, for a
// secret key that is not base64 of 64 bytes, a manifest that already ends in
// a signature line or whose last line has no line end.
bool signManifest(const std::string& manifest, const std::string& secretKeyBase64,
                  std::string& signedManifest, std::string& error);

// A fresh key pair in the base64 forms above.
bool generateKeyPair(std::string& secretKeyBase64, std::string& publicKeyBase64);

// Strict standard base64 with padding: false for anything else, including
// encodings with stray bits, blanks or line breaks.
bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes);
std::string encodeBase64(const unsigned char* bytes, size_t size);

}  // namespace kestrelon
