#include "platform/internal.h"

#include <cctype>
#include <cerrno>

#include "platform/win32_types.h"

namespace platform {

bool decodeUtf8(const char* text, size_t size, size_t& pos, char32_t& c) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    // Continuation bytes after the lead, and the smallest value that needs
    // that many (anything below is an overlong form).
    size_t extra = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        c = lead;
        ++pos;
        return true;
    } else if ((lead & 0xe0) == 0xc0) {
        extra = 1, min = 0x80, c = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        extra = 2, min = 0x800, c = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        extra = 3, min = 0x10000, c = lead & 0x07;
    } else {
        extra = 0;  // a continuation byte or 0xf8-0xff: never a lead
    }
    bool ok = extra > 0 && size - pos > extra;
    for (size_t k = 1; ok && k <= extra; ++k) {
        unsigned char next = byte(pos + k);
        ok = (next & 0xc0) == 0x80;
        c = (c << 6) | (next & 0x3f);
    }
    ok = ok && c >= min && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
    if (!ok) {
        c = kReplacementCharacter;
        ++pos;
        return false;
    }
    pos += extra + 1;
    return true;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = kReplacementCharacter;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string validUtf8(const char* text, size_t size) {
    std::string out;
    out.reserve(size);
    char32_t c = 0;
    for (size_t pos = 0; pos < size;) {
        size_t start = pos;
        if (decodeUtf8(text, size, pos, c)) {
            out.append(text + start, pos - start);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

std::string utf8FromWide(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) appendUtf8(out, static_cast<char32_t>(*text));
    return out;
}

std::wstring wideFromUtf8(const std::string& text) {
    std::wstring out;
    char32_t c = 0;
    for (size_t pos = 0; pos < text.size();) {
        decodeUtf8(text.data(), text.size(), pos, c);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string lower(std::string text) {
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
    for (const ErrnoMapping& m : kErrnoToWin32)
        if (m.error == error) return m.win32;
    return otherwise;
}

}  // namespace platform
