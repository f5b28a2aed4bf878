/*
 * Wraps a read-only descriptor for FileReader and answers existence and permission questions with
 * lstat and stat. FileReader converts Windows-style paths with toNativePath; pathExists and
 * permissionBits use the path as given.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace platform {

FileReader::FileReader(const std::string& path)
    : m_fd(open(toNativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}

FileReader::~FileReader() {
    if (m_fd >= 0) close(m_fd);
}

bool FileReader::regularFileSize(uint64_t& size) const {
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

long FileReader::read(void* buffer, size_t length) {
    if (m_fd < 0) return -1;
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, length);
        if (got < 0 && errno == EINTR) continue;
        return got < 0 ? -1 : static_cast<long>(got);
    }
}

bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool permissionBits(const std::string& path, unsigned& bits) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    bits = st.st_mode & 07777;
    return true;
}

}  // namespace platform
