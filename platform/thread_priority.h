// Background work: a thread that should take only the disk time that nothing
// else wants (the update check and its transfers), and the way back to the
// process's own I/O priority for the programs such a thread starts.
#pragma once

namespace platform {

// Puts the calling thread at idle I/O priority; threads it creates from then
// on inherit it, programs started through CreateProcessA/ShellExecuteA get the
// process's own back. The CPU priority stays as it is: Linux lets an
// unprivileged process lower it (SCHED_IDLE, nice) but never raise it again,
// and a program started from the thread (the installer, and the launcher it
// restarts) would keep it. False when the system refused.
bool becomeBackgroundThread();

// The I/O priority of the process's main thread, or -1 when unknown; read
// before a fork.
int mainThreadIoPriority();

// Gives the calling thread `ioPriority` (nothing for -1). One system call:
// safe in a child between fork and exec.
void applyIoPriority(int ioPriority);

}  // namespace platform
