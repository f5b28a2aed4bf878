// The running program's own file, and the one-launcher-per-prefix lock.
#pragma once

#include <string>

namespace platform {

// The absolute path of the running program's executable file; empty when the
// system does not tell.
std::string executablePath();

// The lock file of the prefix that a running launcher holds: installers wait
// on it (flock) until the launcher has ended.
std::string instanceLockPath();

// Takes the prefix's instance lock for the rest of the process's life. False
// only when another process holds it; a lock file that cannot be opened does
// not keep the launcher from starting. The descriptor is closed on exec, so
// programs the launcher starts never hold the lock.
bool acquireInstanceLock();

}  // namespace platform
