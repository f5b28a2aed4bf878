/*
 * Puts OpenSSL's message digests and libsodium's base64 and Ed25519 routines behind plain byte and
 * string interfaces. Each libsodium call first goes through sodiumReady, which runs sodium_init
 * once per process; when that failed, every routine gives false or empty text. A Digest keeps its
 * OpenSSL context in a private State, is fed with update and is used up by finishHex.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace platform {

static_assert(ED25519_PUBLIC_KEY_BYTES == crypto_sign_PUBLICKEYBYTES, "Ed25519 public key size");
static_assert(ED25519_SECRET_KEY_BYTES == crypto_sign_SECRETKEYBYTES, "Ed25519 secret key size");
static_assert(ED25519_SIGNATURE_BYTES == crypto_sign_BYTES, "Ed25519 signature size");

namespace {

bool sodiumReady() {
    // Safe to call from several threads and more than once.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

struct Digest::State {
    const EVP_MD* algorithm = nullptr;
    EVP_MD_CTX* context = nullptr;
    bool ready = false;
};

Digest::Digest(DigestAlgorithm algorithm) : m_state(new State) {
    m_state->algorithm = algorithm == DigestAlgorithm::Md5 ? EVP_md5() : EVP_sha256();
    m_state->context = EVP_MD_CTX_new();
    // When the context cannot be made or initialised, update does nothing and finishHex gives
    // empty text.
    m_state->ready = m_state->context != nullptr &&
                     EVP_DigestInit_ex(m_state->context, m_state->algorithm, nullptr) == 1;
}

Digest::~Digest() { EVP_MD_CTX_free(m_state->context); }

bool Digest::ready() const { return m_state->ready; }

void Digest::update(const void* data, size_t size) {
    if (m_state->ready) EVP_DigestUpdate(m_state->context, data, size);
}

std::string Digest::finishHex() {
    if (!m_state->ready) return "";
    // A digest finishes only once: after this, updates are ignored and a second finishHex gives
    // empty text.
    m_state->ready = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context, digest, &length) != 1 ||
        length != static_cast<unsigned int>(EVP_MD_get_size(m_state->algorithm))) {
        return "";
    }
    std::string text(2 * length, '\0');
    static const char HEX[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3c gives "3c".
        text[2 * i] = HEX[digest[i] >> 4];
        text[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return text;
}

bool base64Decode(const std::string& text, std::vector<unsigned char>& bytes) {
    if (!sodiumReady()) return false;
    // Four base64 characters decode to at most three bytes, so 8 characters get a 9-byte buffer
    // for at most 6 bytes; the extra three leave room for a final partial group.
    std::vector<unsigned char> buffer(text.size() / 4 * 3 + 3);
    size_t size = 0;
    if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &size,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    // `bytes` is replaced only on success; on failure it keeps what it held.
    buffer.resize(size);
    bytes = std::move(buffer);
    return true;
}

std::string base64Encode(const unsigned char* bytes, size_t size) {
    if (!sodiumReady()) return "";
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL that libsodium writes; cutting at it leaves, for 3
    // input bytes, just the 4 characters.
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool ed25519Verify(const unsigned char* signature, const unsigned char* message, size_t size,
                   const unsigned char* publicKey) {
    return sodiumReady() && crypto_sign_verify_detached(signature, message, size, publicKey) == 0;
}

bool ed25519Sign(unsigned char* signature, const unsigned char* message, size_t size,
                 const unsigned char* secretKey) {
    return sodiumReady() && crypto_sign_detached(signature, nullptr, message, size, secretKey) == 0;
}

bool ed25519KeyPair(unsigned char* publicKey, unsigned char* secretKey) {
    return sodiumReady() && crypto_sign_keypair(publicKey, secretKey) == 0;
}

void secureZero(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace platform
