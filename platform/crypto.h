// The cryptography the updater and its signing tool use: file digests
// (OpenSSL), strict base64 and Ed25519 signatures (libsodium).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class DigestAlgorithm { Md5, Sha256 };

// A digest computed over data given in parts.
class Digest {
  public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the digest could not be set up; nothing else works then.
    bool ready() const;
    void update(const void* data, size_t size);
    // The digest as lower-case hexadecimal text; empty when it could not be
    // finished.
    std::string finishHex();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

constexpr size_t ED25519_PUBLIC_KEY_BYTES = 32;
constexpr size_t ED25519_SECRET_KEY_BYTES = 64;
constexpr size_t ED25519_SIGNATURE_BYTES = 64;

// Standard base64 with padding, as libsodium reads and writes it. Decoding
// is false for text that is not base64, encoding empty, and both fail when
// the library cannot be set up.
bool base64Decode(const std::string& text, std::vector<unsigned char>& bytes);
std::string base64Encode(const unsigned char* bytes, size_t size);

// Whether the detached `signature` (ED25519_SIGNATURE_BYTES) of `message`
// verifies with `publicKey` (ED25519_PUBLIC_KEY_BYTES).
bool ed25519Verify(const unsigned char* signature, const unsigned char* message, size_t size,
                   const unsigned char* publicKey);
// The detached signature of `message` with `secretKey` (libsodium's form of
// ED25519_SECRET_KEY_BYTES); false when the library cannot be set up.
bool ed25519Sign(unsigned char* signature, const unsigned char* message, size_t size,
                 const unsigned char* secretKey);
// A fresh key pair; false when the library cannot be set up.
bool ed25519KeyPair(unsigned char* publicKey, unsigned char* secretKey);

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secureZero(void* data, size_t size);

}  // namespace platform
