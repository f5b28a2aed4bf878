// Read access to the installation's registry hive, in the Win32 form.
//
// The hive is a text file in the installation prefix (see hive.h for its
// format). Every RegOpenKeyExA takes a snapshot of the key as the file holds
// it at that moment; the launcher never writes the hive.
#pragma once

#include "platform/win32_types.h"

struct RegistryKey;
typedef RegistryKey* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_READ = 0x20019;

LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// As on Windows: with a null data buffer only the type and the stored size are
// reported; a buffer smaller than the value gives ERROR_MORE_DATA and the size.
// String values report the size as stored, with or without their terminating
// zero byte.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);
LONG RegCloseKey(HKEY key);
