// Process tokens, special folders, the working directory and the thread
// locale, in their Win32 form.
#pragma once

#include "platform/com.h"

struct HWND__;
typedef HWND__* HWND;

constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_READ = 0x20008;

// A pseudo handle that stands for the calling process; needs no CloseHandle.
HANDLE GetCurrentProcess();
// Only the current process's token can be opened. Nonzero on success.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Closes a token handle from OpenProcessToken. Zero (and the last error set)
// for anything else.
BOOL CloseHandle(HANDLE handle);

constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// CSIDL_LOCAL_APPDATA is the installation's per-user local application-data
// folder (platform::localAppDataDir()), created when missing. `path` must hold
// MAX_PATH characters. The token may be null (the current user) or the
// current process's token.
HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);

// As the C runtime's: the current directory, into `buffer` or, when it is
// null, into a malloc'ed buffer of at least `maxLength` bytes.
char* _getcwd(char* buffer, int maxLength);

// The locale identifier of the process's message language (LC_MESSAGES), as
// a Windows LCID; 0x0409 (English, United States) when it has no equivalent.
LCID GetThreadLocale();
