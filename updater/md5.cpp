#include "updater/md5.h"

#include <cctype>
#include <vector>

#include "app/log.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace {

// Large enough to keep system calls rare, small enough that the memory used
// does not depend on the file (an installer may be large).
constexpr size_t BLOCK_SIZE = 1 << 16;

// The digest of the file at `path` as lower-case hexadecimal text; the empty
// string, with a log line that begins with `caller`, when the file cannot be
// opened or read to its end.
std::string fileDigest(const std::string& path, platform::DigestAlgorithm algorithm,
                       const char* caller) {
    platform::FileReader file(path);
    if (!file.isOpen()) {
        klog() << caller << " -- failed to open " << path;
        return "";
    }

    platform::Digest digest(algorithm);
    if (!digest.ready()) {
        klog() << caller << " -- failed to set up the digest for " << path;
        return "";
    }
    std::vector<unsigned char> block(BLOCK_SIZE);
    for (;;) {
        long got = file.read(block.data(), block.size());
        if (got < 0) {
            // A digest of part of the file would be a wrong answer, not an
            // unknown one.
            klog() << caller << " -- failed to read " << path;
            return "";
        }
        if (got == 0) break;
        digest.update(block.data(), static_cast<size_t>(got));
    }
    std::string text = digest.finishHex();
    if (text.empty()) klog() << caller << " -- failed to finish the digest for " << path;
    return text;
}

}  // namespace

std::string getMD5(const std::string& path) {
    return fileDigest(path, platform::DigestAlgorithm::Md5, "getMD5()");
}

std::string getSHA256(const std::string& path) {
    return fileDigest(path, platform::DigestAlgorithm::Sha256, "getSHA256()");
}

std::string toLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool digestDiffers(const std::string& expected, const std::string& actual) {
    return !expected.empty() && !actual.empty() && expected != actual;
}
