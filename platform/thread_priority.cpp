#include "platform/thread_priority.h"

#include <sched.h>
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
    sched_param param{};
    param.sched_priority = 0;
    // By thread id, so that only this thread changes. Without the reset on
    // fork, a program it starts (the installer, and the launcher that one
    // restarts) would keep the idle policy, which an unprivileged process
    // cannot leave.
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const bool cpu = sched_setscheduler(self, SCHED_IDLE | SCHED_RESET_ON_FORK, &param) == 0;
    const bool io = syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(self),
                            IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT) == 0;
    return cpu && io;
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
