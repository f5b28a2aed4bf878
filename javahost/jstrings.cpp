/*
 * Converts text between UTF-8 std::string and UTF-16, and builds or reads Java strings through
 * UTF-16 units with NewString and GetStringRegion. UTF-8 decoding uses platform::decodeUtf8 and
 * badUtf8Length, and encoding uses platform::appendUtf8. appendUtf16 splits code points above
 * U+FFFF into surrogate pairs.
 */
#include "javahost/jstrings.h"

#include "platform/utf8.h"

namespace kestrelon {

namespace {

// e.g. U+1F600: cp - 0x10000 = 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200 =
// 0xDE00.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // One unit per byte is enough, because no UTF-8 sequence yields more UTF-16 units than it has
    // bytes.
    out.reserve(text.size());
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        char32_t cp = 0;
        if (platform::decodeUtf8(p, n, i, cp)) {
            appendUtf16(out, cp);
        } else {
            // One replacement for a bad sequence as a whole; an unexpected
            // byte starts over as a lead byte.
            out += static_cast<char16_t>(platform::kReplacementCharacter);
            i = start + platform::badUtf8Length(p, n, start);
        }
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // e.g. the pair D83D DE00 rebuilds 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            platform::appendUtf8(
                out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            // An unpaired surrogate comes out as a replacement character.
            platform::appendUtf8(out, unit);
        }
    }
    return out;
}

jstring newJavaString(JNIEnv* env, const std::string& utf8) {
    const std::u16string units = utf8ToUtf16(utf8);
    return env->NewString(reinterpret_cast<const jchar*>(units.data()),
                          static_cast<jsize>(units.size()));
}

std::string fromJavaString(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        return std::string();
    }
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    // For an empty string no region is read, and the result is empty.
    if (length > 0) {
        env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(&units[0]));
    }
    return utf16ToUtf8(units);
}

}  // namespace kestrelon
