#include "updater/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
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

}  // namespace

std::string getMD5(const std::string& path) {
    int fd = open(platform::toNativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        klog() << "getMD5() -- failed to open " << path;
        return "";
    }
    FileCloser closer{fd};

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        klog() << "getMD5() -- failed to set up the digest for " << path;
        return "";
    }
    std::vector<unsigned char> block(BLOCK_SIZE);
    for (;;) {
        ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // A digest of part of the file would be a wrong answer, not an
            // unknown one.
            klog() << "getMD5() -- failed to read " << path;
            return "";
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 16) {
        klog() << "getMD5() -- failed to finish the digest for " << path;
        return "";
    }
    char text[33];
    for (unsigned int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

std::string toLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool digestDiffers(const std::string& expected, const std::string& actual) {
    return !expected.empty() && !actual.empty() && expected != actual;
}
