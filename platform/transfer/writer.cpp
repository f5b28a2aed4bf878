#include "platform/transfer/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace transfer {

void FileWriter::restart(int64_t offset) {
    m_end = m_started = m_settled = offset;
}

bool FileWriter::write(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        m_end += n;
    }
    if (m_end - m_started < kWriteBackBytes) return true;
    // Failures here are not the transfer's: the final flush reports any
    // error of the file itself.
    if (m_started > m_settled) {
        sync_file_range(m_fd, m_settled, m_started - m_settled,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(m_fd, m_settled, m_started - m_settled, POSIX_FADV_DONTNEED);
        m_settled = m_started;
    }
    sync_file_range(m_fd, m_started, m_end - m_started, SYNC_FILE_RANGE_WRITE);
    m_started = m_end;
    return true;
}

bool FileWriter::flush() { return fsync(m_fd) == 0; }

}  // namespace transfer
}  // namespace platform
