#include "platform/transfer/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace transfer {

FileWriter::FileWriter(int fd, int64_t offset) : m_fd(fd) { restart(offset); }

void FileWriter::restart(int64_t offset) {
    abandon();
    m_buffer.clear();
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
    // Up to here the disk has been asked to write; from m_writtenBack to here
    // it may still be writing.
    int64_t started = m_writtenBack;
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_handedOver > started; });
        if (m_stop) return;
        const int64_t done = m_writtenBack, from = started, to = m_handedOver;
        lock.unlock();
        // Queue what came in since the last round before waiting for the round
        // before it, so that the disk always has the next stretch to write.
        // Failures here are not the transfer's: the final flush reports any
        // error of the file itself.
        sync_file_range(m_fd, from, to - from, SYNC_FILE_RANGE_WRITE);
        if (from > done) {
            sync_file_range(
                m_fd, done, from - done,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            posix_fadvise(m_fd, done, from - done, POSIX_FADV_DONTNEED);
        }
        lock.lock();
        started = to;
        m_writtenBack = from;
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
