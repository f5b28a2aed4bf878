// An exclusive lock on a lock file (flock), across processes and threads:
// each holder opens its own descriptor, so holders in one process exclude
// each other too. The kernel drops the lock when its holder dies.
#pragma once

#include <string>

namespace platform {

class FileLock {
  public:
    enum Wait { Block, DontBlock };

    // Opens `path` (created with mode 0600, never through a symbolic link)
    // and locks it, retrying when a signal interrupts the wait; with
    // DontBlock it gives up at once when another holder has the lock.
    explicit FileLock(const std::string& path, Wait wait = Block);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return m_fd >= 0; }
    // Not held because another holder has the lock (DontBlock only).
    bool busy() const;
    // The errno of the open or flock that failed; 0 while held.
    int error() const { return m_error; }
    // Gives up the descriptor without closing it: the lock then lasts until
    // the process ends or the returned descriptor is closed.
    int release();

  private:
    int m_fd = -1;
    int m_error = 0;
};

}  // namespace platform
