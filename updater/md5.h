// File digests for the self-updater: a file's MD5 and SHA-256 as lower-case
// hexadecimal text, and the lower-case copy every digest goes through before it is
// compared.
#pragma once

#include <string>

// The MD5 of the file at `path` as 32 lower-case hexadecimal characters; the
// empty string, with a log line, when the file cannot be opened or cannot be
// read to its end.
std::string getMD5(const std::string& path);

// The same for SHA-256: 64 characters, or empty with a log line.
std::string getSHA256(const std::string& path);

// `text` with every character passed through tolower.
std::string toLower(const std::string& text);

// Whether a digest from the manifest calls for an update of the installed
// file: both known and different. An unknown digest on either side (empty)
// gives that file no say.
bool digestDiffers(const std::string& expected, const std::string& actual);
