// Quit requests that arrive as signals (SIGTERM, SIGINT, SIGHUP).
//
// No thread keeps these signals blocked: a program started from any thread (a
// browser, a helper that a library starts, an installer) begins with that
// thread's signal mask, and a blocked quit signal would make it ignore kill.
// A handler that only writes a byte to a pipe notes each request instead, and
// one thread reads the pipe and runs the orderly exit outside any handler.
#pragma once

#include <functional>

namespace platform {

// Installs the handlers and empties the calling thread's signal mask. Call it
// early in main, before other threads exist, so that they inherit the empty
// mask. A request that arrives before the reading thread runs is kept for it.
// False when the pipe or a handler could not be set up; the signals then keep
// their default action.
bool installQuitSignalHandlers();

// Starts, once, the thread that calls `onQuit` for every request noted, one
// at a time. Does nothing when the handlers are not installed.
void startQuitSignalThread(std::function<void()> onQuit);

// Unblocks every signal in the calling thread. For threads that may start
// programs but may have been created by code that blocks signals around
// thread creation (GLib does for its own threads).
void clearSignalMask();

}  // namespace platform
