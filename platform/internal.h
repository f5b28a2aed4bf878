// Helpers shared by the files of the platform layer, each written once. Not
// part of the layer's surface: code outside platform/ does not include this.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com.h"
#include "platform/utf8.h"

namespace platform {

// Between the wide strings of the Win32-style surface and UTF-8.
std::string utf8FromWide(const wchar_t* text);
std::wstring wideFromUtf8(const std::string& text);

// Text without blanks (space, tab, CR, LF) at either end.
std::string trim(const std::string& text);
// ASCII letters made lower case.
std::string lower(std::string text);

// The Win32 error for an errno value; `otherwise` for values without one.
// POSIX has one ENOENT where Win32 tells a missing file (ERROR_FILE_NOT_FOUND)
// from a missing directory on the way (ERROR_PATH_NOT_FOUND): ENOENT gives
// the first, callers that know better say so.
DWORD win32FromErrno(int error, DWORD otherwise);

}  // namespace platform
