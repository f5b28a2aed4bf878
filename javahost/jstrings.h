// Text across the JNI boundary as standard UTF-8. The JNI's own "UTF"
// functions use modified UTF-8 (NUL and supplementary characters encoded
// differently), so the conversions here go through UTF-16 instead.
#pragma once

#include <jni.h>

#include <string>

namespace kestrelon {

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string utf8ToUtf16(const std::string& text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const std::u16string& text);

// A new local java.lang.String, or null (with a pending Java exception) when
// the VM cannot allocate it.
jstring newJavaString(JNIEnv* env, const std::string& utf8);
// The UTF-8 text of a Java string; a null reference gives an empty text.
std::string fromJavaString(JNIEnv* env, jstring text);

}  // namespace kestrelon
