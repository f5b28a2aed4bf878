/*
 * Decodes and encodes UTF-8 one code point at a time under the strict rules of utf8.h. validUtf8
 * walks the input with decodeUtf8, copying each valid sequence's original bytes and writing U+FFFD
 * through appendUtf8 for each byte that starts none. badUtf8Length measures a bad run on its own,
 * for callers that replace it as a whole.
 */
#include "platform/utf8.h"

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
    // The lead needs `extra` bytes after it: E2 82 at the very end gives size - pos = 2, not above
    // extra = 2, so it is cut short. extra 0 always fails.
    bool ok = extra > 0 && size - pos > extra;
    for (size_t k = 1; ok && k <= extra; ++k) {
        unsigned char next = byte(pos + k);
        ok = (next & 0xc0) == 0x80;
        c = (c << 6) | (next & 0x3f);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80.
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
            // The input bytes are copied rather than re-encoded, since a valid sequence is already
            // in shortest form.
            out.append(text + start, pos - start);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

size_t badUtf8Length(const char* text, size_t size, size_t pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    size_t extra = 0;
    // Leads 0xc0, 0xc1 and 0xf5-0xff announce no continuation bytes, so a run starting there
    // counts one byte.
    if (lead >= 0xc2 && lead <= 0xdf) {
        extra = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        extra = 2;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        extra = 3;
    }
    size_t length = 1;
    while (length <= extra && pos + length < size && (byte(pos + length) & 0xc0) == 0x80) ++length;
    return length;
}

}  // namespace platform
