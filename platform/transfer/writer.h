// Writes a transfer's body to its temporary file and hands the data to the
// disk while the transfer runs: each full stretch of kWriteBackBytes is
// started on its way to the disk at once, and waited for (then dropped from
// the page cache) one stretch later. The flush that has to come before a
// transfer counts as done then finds little left to write, the page cache
// holds at most two stretches of the file, and the wait stays off the
// transfer's path unless the disk is slower than the network.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
namespace transfer {

class FileWriter {
  public:
    static constexpr int64_t kWriteBackBytes = 8LL << 20;

    // `fd` is open for writing at `offset`, the end of what it holds.
    FileWriter(int fd, int64_t offset) : m_fd(fd) { restart(offset); }

    // After the file was cut back to `offset` and positioned there.
    void restart(int64_t offset);
    // False with errno set when not all of it could be written.
    bool write(const char* data, size_t size);
    // Everything written is on the disk (fsync); false with errno set.
    bool flush();

  private:
    int m_fd;
    int64_t m_end = 0;      // end of the data written
    int64_t m_started = 0;  // write-back started for everything before this
    int64_t m_settled = 0;  // written back (and dropped) before this
};

}  // namespace transfer
}  // namespace platform
