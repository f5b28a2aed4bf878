#include "platform/transfer/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace transfer {

FileWriter::FileWriter(int fd, int64_t offset) : m_fd(fd) { restart(offset); }

void FileWriter::restart(int64_t offset) {
    abandon();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
    m_end = m_handedOver = m_writtenBack = offset;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_end - m_handedOver < kWriteBackBytes) return true;
    m_handedOver = m_end;
    if (!m_thread.joinable()) m_thread = std::thread([this] { writeBack(); });
    m_wake.notify_one();
    return true;
}

void FileWriter::writeBack() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_handedOver > m_writtenBack; });
        if (m_stop) return;
        int64_t from = m_writtenBack, to = m_handedOver;
        lock.unlock();
        // Failures here are not the transfer's: the final flush reports any
        // error of the file itself.
        sync_file_range(
            m_fd, from, to - from,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(m_fd, from, to - from, POSIX_FADV_DONTNEED);
        lock.lock();
        m_writtenBack = to;
    }
}

void FileWriter::abandon() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

bool FileWriter::flush() {
    abandon();
    return fsync(m_fd) == 0;
}

}  // namespace transfer
}  // namespace platform
