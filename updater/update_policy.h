// The rules an update must pass before the launcher trusts it: where it may
// come from, what its files may be called, how big its manifest may be and
// which versions count as newer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrelon {

// A manifest is a few lines of digests; anything near this size is not one.
constexpr uint64_t MANIFEST_SIZE_LIMIT = 256 * 1024;

// An https:// address, or a plain http:// one whose host is 127.0.0.1, [::1]
// or localhost (a test server or a mirror on this machine).
bool isTrustedUpdateUrl(const std::string& url);

// A file name of the portable character set (letters, digits, ".", "_",
// "-"), not "." or "..": nothing that can name another folder, and nothing
// that changes the meaning of the address it is appended to.
bool isPlainFileName(const std::string& name);

// Dot-separated non-negative integers ("2", "2.0.1"); false for anything
// else, an empty text included.
bool parseVersion(const std::string& text, std::vector<uint64_t>& parts);

// True when both are versions and `candidate` is newer than `installed`
// (missing parts count as 0, so "2.0" equals "2").
bool isNewerVersion(const std::string& candidate, const std::string& installed);

enum class ManifestRead { Read, Missing, TooLarge };

// The whole manifest file, read only when it is no larger than `limit`.
ManifestRead readManifest(const std::string& path, uint64_t limit, std::string& bytes);

}  // namespace kestrelon
