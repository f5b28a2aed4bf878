/*
 * Finds the running executable through /proc and takes the prefix's instance lock, leaving its
 * descriptor open so the lock lasts as long as the process.
 */
#include "platform/instance.h"

#include <unistd.h>

#include <climits>

#include "platform/file_lock.h"
#include "platform/paths.h"

namespace platform {

std::string executablePath() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero, and a result that fills the whole buffer may be cut
    // short, so it counts as unknown.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

std::string instanceLockPath() { return prefixDir() + "/quillory.lock"; }

bool acquireInstanceLock() {
    FileLock lock(instanceLockPath(), FileLock::DontBlock);
    // Only a busy lock means another launcher; any other failure to take it still lets the caller
    // start.
    if (!lock.held()) return !lock.busy();
    // Kept open on purpose: the lock ends with the process.
    lock.release();
    return true;
}

}  // namespace platform
