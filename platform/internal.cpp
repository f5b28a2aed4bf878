/*
 * Implements the layer's shared helpers: conversion between wide strings and UTF-8 through the
 * utf8.h coder, ASCII trimming and lower-casing, and a table look-up from errno values to Win32
 * errors.
 */
#include "platform/internal.h"

#include <cctype>
#include <cerrno>

#include "platform/win32_types.h"

namespace platform {

std::string utf8FromWide(const wchar_t* text) {
    std::string out;
    // A null pointer gives an empty string; each wchar_t is passed on as one code point on its
    // own.
    for (; text && *text; ++text) appendUtf8(out, static_cast<char32_t>(*text));
    return out;
}

std::wstring wideFromUtf8(const std::string& text) {
    std::wstring out;
    char32_t c = 0;
    for (size_t pos = 0; pos < text.size();) {
        // The loop has no increment: pos is moved forward by decodeUtf8.
        decodeUtf8(text.data(), text.size(), pos, c);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    // A non-blank character exists here, so e is never below b; e.g. "  ab " gives b=2, e=3 and a
    // length of 2.
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string lower(std::string text) {
    // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values,
    // which is undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

namespace {

struct ErrnoMapping {
    int error;
    DWORD win32;
};

// clang-format off
const ErrnoMapping kErrnoToWin32[] = {
    // errno           Win32 error
    {ENOENT,           ERROR_FILE_NOT_FOUND},
    {ENOTDIR,          ERROR_PATH_NOT_FOUND},
    {ELOOP,            ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG,     ERROR_FILENAME_EXCED_RANGE},
    {EACCES,           ERROR_ACCESS_DENIED},
    {EPERM,            ERROR_ACCESS_DENIED},
    {EISDIR,           ERROR_ACCESS_DENIED},
    {EROFS,            ERROR_WRITE_PROTECT},
    {ENOSPC,           ERROR_DISK_FULL},
    {EDQUOT,           ERROR_DISK_FULL},
    {ENOMEM,           ERROR_NOT_ENOUGH_MEMORY},
    {ENOEXEC,          ERROR_BAD_EXE_FORMAT},
    {ELIBBAD,          ERROR_BAD_EXE_FORMAT},
    {E2BIG,            ERROR_INVALID_PARAMETER},
    {EINVAL,           ERROR_INVALID_PARAMETER},
};
// clang-format on

}  // namespace

DWORD win32FromErrno(int error, DWORD otherwise) {
    // A linear search in which the first matching entry wins; EACCES, EPERM and EISDIR all give
    // ERROR_ACCESS_DENIED.
    for (const ErrnoMapping& m : kErrnoToWin32)
        if (m.error == error) return m.win32;
    return otherwise;
}

}  // namespace platform
