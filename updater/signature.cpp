/*
 * Signs and checks update manifests with Ed25519. A signed manifest ends in the line
 * "signature=<base64>" plus a line feed, and the signature covers every byte before that line.
 * signManifest appends such a line; verifySignedManifest splits it off and tries each configured
 * public key in turn. All base64 passes through decodeBase64, which accepts only text that encodes
 * back to itself.
 */
#include "updater/signature.h"

#include <cstring>

#include "platform/crypto.h"

namespace kestrelon {

const char* const SIGNATURE_KEY = "signature";

namespace {

// Only spaces and tabs are trimmed; an all-blank text gives the empty string.
std::string trimBlanks(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> buffer;
    if (!platform::base64Decode(text, buffer)) return false;
    // One text per byte string: a second spelling of a signature would make a
    // changed file verify.
    if (encodeBase64(buffer.data(), buffer.size()) != text) return false;
    bytes = std::move(buffer);
    return true;
}

std::string encodeBase64(const unsigned char* bytes, size_t size) {
    return platform::base64Encode(bytes, size);
}

// Entries are separated by commas and trimmed, and blank entries are skipped. Any non-blank entry
// marks the list as configured even when it is rejected, so a list of only bad keys still counts
// as configured. Keys are appended, never cleared.
void addPublicKeys(const std::string& list, PublicKeyList& keys) {
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string entry = trimBlanks(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!entry.empty()) {
            keys.configured = true;
            std::vector<unsigned char> bytes;
            if (decodeBase64(entry, bytes) && bytes.size() == platform::ED25519_PUBLIC_KEY_BYTES) {
                PublicKey key;
                std::memcpy(key.data(), bytes.data(), key.size());
                keys.keys.push_back(key);
            } else {
                keys.rejected.push_back(entry);
            }
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

bool splitSignature(const std::string& manifest, std::string& body, std::string& signature) {
    // The last line, which must end in a line feed.
    if (manifest.empty() || manifest.back() != '\n') return false;
    // The search starts one before the final line feed, so it finds the one before it. For
    // example, "v=1\nsignature=S\n" gives lineStart 4, body "v=1\n" and signature "S"; a one-line
    // manifest gives an empty body.
    size_t lineStart = manifest.rfind('\n', manifest.size() - 2);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::string head = std::string(SIGNATURE_KEY) + "=";
    if (manifest.compare(lineStart, head.size(), head) != 0) return false;
    body = manifest.substr(0, lineStart);
    signature =
        manifest.substr(lineStart + head.size(), manifest.size() - 1 - lineStart - head.size());
    return true;
}

SignatureCheck verifySignedManifest(const std::string& manifest, const PublicKeyList& keys) {
    std::string body;
    std::string text;
    // Missing means the last line is not a signature line; a signature that is not canonical
    // base64, or not of Ed25519 signature length, is Malformed.
    if (!splitSignature(manifest, body, text)) return SignatureCheck::Missing;
    std::vector<unsigned char> signature;
    if (!decodeBase64(text, signature) || signature.size() != platform::ED25519_SIGNATURE_BYTES) {
        return SignatureCheck::Malformed;
    }
    // An empty key list gives NoMatch; the first key that verifies ends the search.
    for (const PublicKey& key : keys.keys) {
        if (platform::ed25519Verify(signature.data(),
                                    reinterpret_cast<const unsigned char*>(body.data()),
                                    body.size(), key.data())) {
            return SignatureCheck::Valid;
        }
    }
    return SignatureCheck::NoMatch;
}

bool signManifest(const std::string& manifest, const std::string& secretKeyBase64,
                  std::string& signedManifest, std::string& error) {
    std::vector<unsigned char> secret;
    // The key text may carry blanks at its ends, but must otherwise be canonical base64 of a
    // secret key of the library's size.
    if (!decodeBase64(trimBlanks(secretKeyBase64), secret) ||
        secret.size() != platform::ED25519_SECRET_KEY_BYTES) {
        error = "the secret key is not base64 of a 64-byte Ed25519 secret key";
        return false;
    }
    std::string body;
    std::string existing;
    // A manifest that already ends in a signature line is refused rather than signed again; each
    // return after the decode zeroes the secret first.
    if (splitSignature(manifest, body, existing)) {
        error = "the manifest is already signed";
        platform::secureZero(secret.data(), secret.size());
        return false;
    }
    // Without a final line feed, the appended line would join the body's last line. An empty
    // manifest passes and yields a lone signature line.
    if (!manifest.empty() && manifest.back() != '\n') {
        error = "the manifest's last line has no line end";
        platform::secureZero(secret.data(), secret.size());
        return false;
    }
    unsigned char signature[platform::ED25519_SIGNATURE_BYTES];
    // The whole input is signed, and it is exactly what splitSignature later returns as the body,
    // because the appended line starts after its last line feed.
    const bool signedOk =
        platform::ed25519Sign(signature, reinterpret_cast<const unsigned char*>(manifest.data()),
                              manifest.size(), secret.data());
    platform::secureZero(secret.data(), secret.size());
    if (!signedOk) {
        error = "the signing library could not be set up";
        return false;
    }
    signedManifest =
        manifest + SIGNATURE_KEY + "=" + encodeBase64(signature, sizeof signature) + "\n";
    return true;
}

bool generateKeyPair(std::string& secretKeyBase64, std::string& publicKeyBase64) {
    unsigned char publicKey[platform::ED25519_PUBLIC_KEY_BYTES];
    unsigned char secretKey[platform::ED25519_SECRET_KEY_BYTES];
    if (!platform::ed25519KeyPair(publicKey, secretKey)) return false;
    secretKeyBase64 = encodeBase64(secretKey, sizeof secretKey);
    publicKeyBase64 = encodeBase64(publicKey, sizeof publicKey);
    // Only the local key buffer is zeroed; the base64 copy handed back is the caller's to keep and
    // clear.
    platform::secureZero(secretKey, sizeof secretKey);
    return true;
}

}  // namespace kestrelon
