// Signs update manifests and makes the key pairs for it.
//
//   quillory-sign keygen SECRET_FILE PUBLIC_FILE
//   quillory-sign sign SECRET_FILE MANIFEST
//   quillory-sign verify PUBLIC_KEY_BASE64[,KEY...] MANIFEST
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/paths.h"
#include "updater/signature.h"

namespace {

void usage(std::ostream& out) {
    out << "usage: quillory-sign keygen SECRET_FILE PUBLIC_FILE\n"
           "       quillory-sign sign SECRET_FILE MANIFEST\n"
           "       quillory-sign verify PUBLIC_KEY_BASE64[,KEY...] MANIFEST\n";
}

// Reads bytes unchanged. bad() catches only read errors, so an empty file reads as empty text.
bool readWhole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return false;
    text = out.str();
    return true;
}

// Both paths are checked before a pair is made, so an existing public file also protects its
// secret.
int keygen(const std::string& secretPath, const std::string& publicPath) {
    // Never replace a key: a lost secret key cannot be made again.
    for (const std::string& path : {secretPath, publicPath}) {
        if (platform::pathExists(path)) {
            std::cerr << "quillory-sign: " << path << " exists; not overwritten\n";
            return 1;
        }
    }
    std::string secretKey;
    std::string publicKey;
    if (!kestrelon::generateKeyPair(secretKey, publicKey)) {
        std::cerr << "quillory-sign: could not make a key pair\n";
        return 1;
    }
    // New files readable by the owner alone (the secret one above all).
    if (!platform::writeFileAtomically(secretPath, secretKey + "\n", 0600)) {
        std::cerr << "quillory-sign: cannot write " << secretPath << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    // The public key also goes to stdout, in the form verify's key list takes.
    if (!platform::writeFileAtomically(publicPath, publicKey + "\n", 0600)) {
        std::cerr << "quillory-sign: cannot write " << publicPath << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    std::cout << publicKey << "\n";
    return 0;
}

// Refuses a secret with any group or other permission bit: 0640 leaves 040 after masking with 077
// and fails, while 0600 passes.
int sign(const std::string& secretPath, const std::string& manifestPath) {
    unsigned permissions = 0;
    if (!platform::permissionBits(secretPath, permissions)) {
        std::cerr << "quillory-sign: cannot read " << secretPath << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    if ((permissions & 077) != 0) {
        std::cerr << "quillory-sign: " << secretPath
                  << " may be read or changed by other users; make it private (chmod 600)\n";
        return 1;
    }
    std::string secretKey;
    std::string manifest;
    if (!readWhole(secretPath, secretKey)) {
        std::cerr << "quillory-sign: cannot read " << secretPath << "\n";
        return 1;
    }
    // keygen writes the key with a newline, and trailing CR/LF are dropped before use.
    while (!secretKey.empty() && (secretKey.back() == '\n' || secretKey.back() == '\r')) {
        secretKey.pop_back();
    }
    if (!readWhole(manifestPath, manifest)) {
        std::cerr << "quillory-sign: cannot read " << manifestPath << "\n";
        return 1;
    }
    std::string signedManifest;
    std::string error;
    bool ok = kestrelon::signManifest(manifest, secretKey, signedManifest, error);
    // The key text is zeroed right after signing, on both success and failure.
    std::fill(secretKey.begin(), secretKey.end(), '\0');
    if (!ok) {
        std::cerr << "quillory-sign: " << manifestPath << ": " << error << "\n";
        return 1;
    }
    // Replaces the manifest in place with the signed text.
    if (!platform::writeFileAtomically(manifestPath, signedManifest)) {
        std::cerr << "quillory-sign: cannot write " << manifestPath << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    return 0;
}

// Exit 0 for a valid signature, 1 for any signature failure, 2 when the manifest can't be read.
// Rejected keys are only reported; the remaining ones are still tried.
int verify(const std::string& keyList, const std::string& manifestPath) {
    kestrelon::PublicKeyList keys;
    kestrelon::addPublicKeys(keyList, keys);
    for (const std::string& rejected : keys.rejected) {
        std::cerr << "quillory-sign: not a public key (base64 of 32 bytes): " << rejected << "\n";
    }
    std::string manifest;
    if (!readWhole(manifestPath, manifest)) {
        std::cerr << "quillory-sign: cannot read " << manifestPath << "\n";
        return 2;
    }
    switch (kestrelon::verifySignedManifest(manifest, keys)) {
        case kestrelon::SignatureCheck::Valid:
            std::cout << manifestPath << ": valid signature\n";
            return 0;
        case kestrelon::SignatureCheck::Missing:
            std::cerr << manifestPath << ": not signed\n";
            return 1;
        case kestrelon::SignatureCheck::Malformed:
            std::cerr << manifestPath << ": the signature line is not base64 of 64 bytes\n";
            return 1;
        case kestrelon::SignatureCheck::NoMatch:
            std::cerr << manifestPath << ": the signature does not match any of the keys\n";
            return 1;
    }
    // Reached only by a result outside the four listed cases.
    return 1;
}

}  // namespace

// Each command takes exactly two arguments, so anything but four entries in argv is a usage error.
int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(std::cout);
        return 0;
    }
    if (argc != 4) {
        usage(std::cerr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "keygen") return keygen(argv[2], argv[3]);
    if (command == "sign") return sign(argv[2], argv[3]);
    if (command == "verify") return verify(argv[2], argv[3]);
    usage(std::cerr);
    return 2;
}
