// Strict UTF-8, for the platform layer and for the product's own text
// conversions, so that every part of the launcher reads bad input alike.
#pragma once

#include <cstddef>
#include <string>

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
// The bytes that one replacement character stands for when a conversion
// replaces a bad sequence as a whole: a possible lead byte with the
// continuation bytes that follow it (at most as many as the lead announces),
// or the single byte at `text[pos]`.
size_t badUtf8Length(const char* text, size_t size, size_t pos);

}  // namespace platform
