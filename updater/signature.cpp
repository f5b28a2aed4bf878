#include "updater/signature.h"

#include <sodium.h>

#include <cstring>

namespace kestrelon {

const char* const SIGNATURE_KEY = "signature";

namespace {

bool sodiumReady() {
    // Safe to call from several threads and more than once.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string trimBlanks(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    if (!sodiumReady()) return false;
    std::vector<unsigned char> buffer(text.size() / 4 * 3 + 3);
    size_t size = 0;
    if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &size,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    buffer.resize(size);
    // One text per byte string: a second spelling of a signature would make a
    // changed file verify.
    if (encodeBase64(buffer.data(), buffer.size()) != text) return false;
    bytes = std::move(buffer);
    return true;
}

std::string encodeBase64(const unsigned char* bytes, size_t size) {
    if (!sodiumReady()) return "";
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

void addPublicKeys(const std::string& list, PublicKeyList& keys) {
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string entry = trimBlanks(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!entry.empty()) {
            keys.configured = true;
            std::vector<unsigned char> bytes;
            if (decodeBase64(entry, bytes) && bytes.size() == crypto_sign_PUBLICKEYBYTES) {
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
    if (!splitSignature(manifest, body, text)) return SignatureCheck::Missing;
    std::vector<unsigned char> signature;
    if (!decodeBase64(text, signature) || signature.size() != crypto_sign_BYTES) {
        return SignatureCheck::Malformed;
    }
    for (const PublicKey& key : keys.keys) {
        if (crypto_sign_verify_detached(signature.data(),
                                        reinterpret_cast<const unsigned char*>(body.data()),
                                        body.size(), key.data()) == 0) {
            return SignatureCheck::Valid;
        }
    }
    return SignatureCheck::NoMatch;
}

bool signManifest(const std::string& manifest, const std::string& secretKeyBase64,
                  std::string& signedManifest, std::string& error) {
    std::vector<unsigned char> secret;
    if (!decodeBase64(trimBlanks(secretKeyBase64), secret) ||
        secret.size() != crypto_sign_SECRETKEYBYTES) {
        error = "the secret key is not base64 of a 64-byte Ed25519 secret key";
        return false;
    }
    std::string body;
    std::string existing;
    if (splitSignature(manifest, body, existing)) {
        error = "the manifest is already signed";
        sodium_memzero(secret.data(), secret.size());
        return false;
    }
    if (!manifest.empty() && manifest.back() != '\n') {
        error = "the manifest's last line has no line end";
        sodium_memzero(secret.data(), secret.size());
        return false;
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                         secret.data());
    sodium_memzero(secret.data(), secret.size());
    signedManifest =
        manifest + SIGNATURE_KEY + "=" + encodeBase64(signature, sizeof signature) + "\n";
    return true;
}

bool generateKeyPair(std::string& secretKeyBase64, std::string& publicKeyBase64) {
    if (!sodiumReady()) return false;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    if (crypto_sign_keypair(publicKey, secretKey) != 0) return false;
    secretKeyBase64 = encodeBase64(secretKey, sizeof secretKey);
    publicKeyBase64 = encodeBase64(publicKey, sizeof publicKey);
    sodium_memzero(secretKey, sizeof secretKey);
    return true;
}

}  // namespace kestrelon
