// Dynamic libraries in the Win32 form, over the system's dynamic loader.
#pragma once

#include "platform/win32_types.h"

struct LoadedModule;
typedef LoadedModule* HMODULE;
typedef void (*FARPROC)();

constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;

// Loads the library at `path` (a Windows-style or native path) with all its
// symbols bound at once. Null on failure, with GetLastError() set to
// ERROR_MOD_NOT_FOUND and the loader's reason reported as a diagnostic.
HMODULE LoadLibraryA(LPCSTR path);

// The address of an export of the module itself. Like its Windows
// counterpart it does not search the libraries the module depends on, so a
// symbol that only a dependency defines counts as missing (null,
// GetLastError() == ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

BOOL FreeLibrary(HMODULE module);
