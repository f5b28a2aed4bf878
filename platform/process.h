// The running process in its Win32 form: ending it, the last error, its
// pseudo handle and token, its temporary and current directories and its
// message locale. Starting other programs is in platform/process_spawn.h.
#pragma once

#include "platform/win32_types.h"

// Ends the process at once with `code`: no static destructors, no atexit
// handlers, other threads simply stop.
[[noreturn]] void ExitProcess(UINT code);

DWORD GetLastError();
void SetLastError(DWORD code);

constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_READ = 0x20008;

// A pseudo handle that stands for the calling process; needs no CloseHandle.
HANDLE GetCurrentProcess();
// Only the current process's token can be opened. Nonzero on success.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Closes a token handle from OpenProcessToken. Zero (and the last error set)
// for anything else.
BOOL CloseHandle(HANDLE handle);

// Directory for temporary files, with a trailing separator. TMPDIR when it is
// a directory of this user that nobody else can write; otherwise a per-user
// directory (mode 0700) inside the installation prefix. Returns the length
// copied (without the terminating zero), the length needed when the buffer is
// too small, or 0 when no safe directory can be had.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

// Accepts Windows-style paths ("C:\\"); the drive directory is created when
// missing.
BOOL SetCurrentDirectoryA(LPCSTR path);

// As the C runtime's: the current directory, into `buffer` or, when it is
// null, into a malloc'ed buffer of at least `maxLength` bytes.
char* _getcwd(char* buffer, int maxLength);

// The locale identifier of the process's message language (LC_MESSAGES), as
// a Windows LCID; 0x0409 (English, United States) when it has no equivalent.
LCID GetThreadLocale();

namespace platform {

// Whether `token` is a token handle from OpenProcessToken that is still open.
bool isOpenProcessToken(HANDLE token);

}  // namespace platform
