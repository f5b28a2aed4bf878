// Background work: threads that should take only CPU time and disk time that
// nothing else wants (the update check), and the way back to the process's own
// I/O priority for the programs such a thread starts.
#pragma once

namespace platform {

// Puts the calling thread at idle CPU priority and idle I/O priority. The CPU
// priority stays with this thread (threads and programs it starts run as the
// process does); the I/O priority is inherited by threads it starts and taken
// back in programs started through CreateProcessA/ShellExecuteA. False when
// the system refused either (the thread then runs as before in that respect).
bool becomeBackgroundThread();

// The I/O priority of the process's main thread, or -1 when unknown; read
// before a fork.
int mainThreadIoPriority();

// Gives the calling thread `ioPriority` (nothing for -1). One system call:
// safe in a child between fork and exec.
void applyIoPriority(int ioPriority);

}  // namespace platform
