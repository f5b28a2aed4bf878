// Writes a transfer's body to its temporary file and hands the data to the
// disk while the transfer runs. The body comes in pieces of 16 KiB; they are
// gathered into writes of kBufferBytes, since each write to a file that is
// being written back may wait on the file system's journal. Each time another
// kWriteBackBytes are in the file, a write-back thread of the attempt flushes
// the file to the disk and drops what it wrote from the page cache. The flush
// that has to come before a transfer counts as done then finds little left
// to write, the transfer never waits for the disk unless the disk is slower
// than the network, and the page cache does not fill with the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace transfer {

class FileWriter {
  public:
    static constexpr int64_t kWriteBackBytes = 32LL << 20;
    static constexpr size_t kBufferBytes = 1 << 20;

    // `fd` is open for writing at `offset`, the end of what it holds; it must
    // stay open until flush or abandon, or the writer's end.
    FileWriter(int fd, int64_t offset);
    ~FileWriter() { abandon(); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // After the file was cut back to `offset` and positioned there.
    void restart(int64_t offset);
    // False with errno set when not all of it (or of what was gathered
    // before it) could be written.
    bool write(const char* data, size_t size);
    // Everything gathered is in the file, not necessarily on the disk; false
    // with errno set.
    bool drain();
    // Everything written is on the disk (fsync); false with errno set.
    bool flush();
    // Stops the write-back without flushing; what was gathered and not yet
    // written is dropped (the data is not wanted, or not trusted).
    void abandon();

  private:
    void writeBack();
    bool writeOut(const char* data, size_t size);

    int m_fd;
    int64_t m_end = 0;           // end of the data written
    std::vector<char> m_buffer;  // gathered, not yet written
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int64_t m_handedOver = 0;   // the write-back thread is to flush up to here
    int64_t m_writtenBack = 0;  // and has flushed (and dropped) up to here
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace transfer
}  // namespace platform
