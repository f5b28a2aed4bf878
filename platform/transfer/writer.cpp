#include "platform/transfer/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace transfer {

FileWriter::FileWriter(int fd, int64_t offset) : m_fd(fd) { restart(offset); }

void FileWriter::restart(int64_t offset) {
    abandon();  // which also drops what was gathered
    m_buffer.reserve(kBufferBytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
    m_end = m_handedOver = m_writtenBack = offset;
}

bool FileWriter::write(const char* data, size_t size) {
    while (size > 0) {
        const size_t room = kBufferBytes - m_buffer.size();
        if (m_buffer.empty() && size >= kBufferBytes) {
            // A large piece needs no gathering.
            return writeOut(data, size);
        }
        const size_t take = size < room ? size : room;
        m_buffer.insert(m_buffer.end(), data, data + take);
        data += take;
        size -= take;
        if (m_buffer.size() == kBufferBytes && !drain()) return false;
    }
    return true;
}

bool FileWriter::drain() {
    if (m_buffer.empty()) return true;
    const bool ok = writeOut(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return ok;
}

bool FileWriter::writeOut(const char* data, size_t size) {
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
        const int64_t from = m_writtenBack, to = m_handedOver;
        lock.unlock();
        // All that is in the file so far goes to the disk and through the
        // disk's own cache: writing it out only as far as that cache would
        // leave the whole cost to the final flush, which empties the cache.
        // Failures here are not the transfer's: the final flush reports any
        // error of the file itself.
        fdatasync(m_fd);
        posix_fadvise(m_fd, from, to - from, POSIX_FADV_DONTNEED);
        lock.lock();
        m_writtenBack = to;
    }
}

void FileWriter::abandon() {
    m_buffer.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

bool FileWriter::flush() {
    if (!drain()) {
        const int error = errno;
        abandon();
        errno = error;
        return false;
    }
    abandon();
    return fsync(m_fd) == 0;
}

}  // namespace transfer
}  // namespace platform
