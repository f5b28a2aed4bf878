#include "platform/thread_priority.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The kernel's I/O priority encoding (linux/ioprio.h).
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int IOPRIO_WHO_PROCESS = 1;

}  // namespace

bool becomeBackgroundThread() {
    // By thread id, so that only this thread (and what it starts) changes.
    const int self = static_cast<int>(syscall(SYS_gettid));
    return syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, self,
                   IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT) == 0;
}

int mainThreadIoPriority() {
    // The main thread's id is the process's.
    return static_cast<int>(
        syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, static_cast<int>(getpid())));
}

void applyIoPriority(int ioPriority) {
    if (ioPriority >= 0) syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, ioPriority);
}

}  // namespace platform
