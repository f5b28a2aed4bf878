#include "updater/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "app/log.h"
#include "platform/paths.h"

namespace {

// Large enough to keep system calls rare, small enough that the memory used
// does not depend on the file (an installer may be large).
constexpr size_t BLOCK_SIZE = 1 << 16;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

// The digest of the file at `path` as lower-case hexadecimal text; the empty
// string, with a log line that begins with `caller`, when the file cannot be
// opened or read to its end.
std::string fileDigest(const std::string& path, const EVP_MD* algorithm, const char* caller) {
    int fd = open(platform::toNativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        klog() << caller << " -- failed to open " << path;
        return "";
    }
    FileCloser closer{fd};

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        klog() << caller << " -- failed to set up the digest for " << path;
        return "";
    }
    std::vector<unsigned char> block(BLOCK_SIZE);
    for (;;) {
        ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // A digest of part of the file would be a wrong answer, not an
            // unknown one.
            klog() << caller << " -- failed to read " << path;
            return "";
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 ||
        length != static_cast<unsigned int>(EVP_MD_get_size(algorithm))) {
        klog() << caller << " -- failed to finish the digest for " << path;
        return "";
    }
    std::string text(2 * length, '\0');
    static const char HEX[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = HEX[digest[i] >> 4];
        text[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::string getMD5(const std::string& path) { return fileDigest(path, EVP_md5(), "getMD5()"); }

std::string getSHA256(const std::string& path) {
    return fileDigest(path, EVP_sha256(), "getSHA256()");
}

std::string toLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool digestDiffers(const std::string& expected, const std::string& actual) {
    return !expected.empty() && !actual.empty() && expected != actual;
}
