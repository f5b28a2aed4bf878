// Process-level Win32 calls: ending the process, the last error, the
// temporary and current directories.
#pragma once

#include "platform/win32_types.h"

// Ends the process at once with `code`: no static destructors, no atexit
// handlers, other threads simply stop.
[[noreturn]] void ExitProcess(UINT code);

DWORD GetLastError();
void SetLastError(DWORD code);

// Directory for temporary files, with a trailing separator. TMPDIR when it is
// a directory of this user that nobody else can write; otherwise a per-user
// directory (mode 0700) inside the installation prefix. Returns the length
// copied (without the terminating zero), the length needed when the buffer is
// too small, or 0 when no safe directory can be had.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

// Accepts Windows-style paths ("C:\\"); the drive directory is created when
// missing.
BOOL SetCurrentDirectoryA(LPCSTR path);
