/*
 * The constructor opens the lock file and takes a flock on it; on any failure the descriptor is
 * closed and errno kept, and held and busy report only that outcome.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileLock::FileLock(const std::string& path, Wait wait) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    int operation = wait == Block ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (flock(m_fd, operation) != 0) {
        if (errno == EINTR) continue;
        m_error = errno;
        close(m_fd);
        m_fd = -1;
        return;
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) close(m_fd);
}

bool FileLock::busy() const { return m_fd < 0 && m_error == EWOULDBLOCK; }

int FileLock::release() {
    int fd = m_fd;
    // After release the destructor closes nothing and held turns false.
    m_fd = -1;
    return fd;
}

}  // namespace platform
