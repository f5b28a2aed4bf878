// Manifests as a release signs them: with the build's own secret key (made
// at configure time beside the build) or with a key pair of the test.
#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/testsupport.h"
#include "updater/signature.h"

namespace signing {

inline std::string buildSecretKey() {
    std::string key = testsupport::readFile(QUILLORY_TEST_SECRET_KEY);
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

// `text` with its signature line.
inline std::string sign(const std::string& text, const std::string& secretKey = buildSecretKey()) {
    std::string signedText;
    std::string error;
    if (!kestrelon::signManifest(text, secretKey, signedText, error)) {
        throw std::runtime_error("cannot sign: " + error);
    }
    return signedText;
}

struct KeyPair {
    KeyPair() {
        if (!kestrelon::generateKeyPair(secret, pub)) throw std::runtime_error("no key pair");
    }
    std::string secret;
    std::string pub;
};

}  // namespace signing
