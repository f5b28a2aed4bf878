// Files read in blocks, and the few facts about a path that the tools ask
// for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file opened for reading only, by a Windows-style ("C:\...") or native
// path. Opening never waits (a FIFO without a
// writer would block for ever) and the file is not inherited by programs
// started meanwhile. Directories open too; reading them fails.
class FileReader {
  public:
    explicit FileReader(const std::string& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The size of a regular file; false for anything else (a directory, a
    // FIFO, a device) and when the file is not open.
    bool regularFileSize(uint64_t& size) const;
    // Reads up to `length` bytes into `buffer`, again when a signal
    // interrupts the read: the count read, 0 at the end, -1 on failure.
    long read(void* buffer, size_t length);

  private:
    int m_fd;
};

// Whether anything exists at the native `path` (a dangling symbolic link
// counts).
bool pathExists(const std::string& path);

// The permission bits (07777) of what the native `path` names, following
// symbolic links. False, with errno set, when it cannot be told.
bool permissionBits(const std::string& path, unsigned& bits);

}  // namespace platform
