// Helpers shared by the files of the platform layer, each written once. Not
// part of the layer's surface: code outside platform/ does not include this.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com.h"

namespace platform {

// UTF-8, strictly: every character in its shortest form, no surrogates
// (U+D800-U+DFFF), nothing above U+10FFFF, no sequence cut short. Bad input
// becomes U+FFFD, one for each byte that does not start a valid sequence.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at `text[pos]` and moves `pos` past it. False (and
// U+FFFD, `pos` moved by one byte) when no valid sequence starts there.
bool decodeUtf8(const char* text, size_t size, size_t& pos, char32_t& c);
// Appends `c` encoded; a surrogate or a value above U+10FFFF as U+FFFD.
void appendUtf8(std::string& out, char32_t c);

// `text` with every invalid sequence replaced.
std::string validUtf8(const char* text, size_t size);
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
