// The shell's special folders, in their Win32 form.
#pragma once

#include "platform/com.h"

struct HWND__;
typedef HWND__* HWND;

constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// CSIDL_LOCAL_APPDATA is the installation's per-user local application-data
// folder (platform::localAppDataDir()), created when missing. `path` must hold
// MAX_PATH characters. The token may be null (the current user) or the
// current process's token (OpenProcessToken, platform/process.h).
HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);
