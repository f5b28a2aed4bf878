/*
 * Vets what the updater takes from outside before it is used. It checks whether an update address
 * is https, or plain http to this machine, and whether a name is a single plain file name. It
 * parses dotted versions and compares them, and it reads a manifest file only up to a size limit.
 * The functions are independent, except that isNewerVersion builds on parseVersion, and all text
 * matching goes through the three small helpers below.
 */
#include "updater/update_policy.h"

#include <cctype>

#include "platform/file.h"

namespace kestrelon {

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool equalsNoCase(const std::string& text, const std::string& lower) {
    return text.size() == lower.size() && startsWithNoCase(text, lower);
}

bool allDigits(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

bool isTrustedUpdateUrl(const std::string& url) {
    for (char c : url) {
        // No blanks or control characters: they would be read differently by
        // the transfer service than here.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    if (startsWithNoCase(url, "https://")) return url.size() > 8;
    if (!startsWithNoCase(url, "http://")) return false;
    std::string rest = url.substr(7);
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // User information ("host@elsewhere") would hide the real host.
    if (authority.find('@') != std::string::npos) return false;
    std::string host;
    std::string port;
    // A bracketed IPv6 host: "[::1]:8080" gives host "::1" and port "8080". Anything other than
    // ":" right after "]" is refused, as is a missing "]".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
        if (host != "::1") return false;
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
        // Only these exact spellings count. Other forms of a loopback address, such as "127.1",
        // are refused.
        if (host != "127.0.0.1" && !equalsNoCase(host, "localhost")) return false;
    }
    // An absent port is an empty string, which allDigits accepts, and so is the empty port of
    // "localhost:" with nothing after the colon.
    return allDigits(port);
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

bool parseVersion(const std::string& text, std::vector<uint64_t>& parts) {
    std::vector<uint64_t> result;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        // With no dot left, the length argument is npos, which takes the rest of the text. An
        // empty part, as in "", "2." or "2..1", fails the next check.
        std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        // Up to 18 digits: every such number fits.
        if (part.empty() || part.size() > 18 || !allDigits(part)) return false;
        result.push_back(std::stoull(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // `parts` is written only on success; a failed parse leaves it as it was.
    parts = std::move(result);
    return true;
}

bool isNewerVersion(const std::string& candidate, const std::string& installed) {
    std::vector<uint64_t> a;
    std::vector<uint64_t> b;
    if (!parseVersion(candidate, a) || !parseVersion(installed, b)) return false;
    size_t n = std::max(a.size(), b.size());
    // Pads with zeros, then compares the vectors lexicographically. "2.0.1" against "2" compares
    // {2,0,1} with {2,0,0} and is newer; "2.0" against "2" is equal and so not newer.
    a.resize(n, 0);
    b.resize(n, 0);
    return a > b;
}

ManifestRead readManifest(const std::string& path, uint64_t limit, std::string& bytes) {
    platform::FileReader file(path);
    uint64_t size = 0;
    // A file that cannot be opened, or whose size as a regular file cannot be had, counts as
    // missing.
    if (!file.isOpen() || !file.regularFileSize(size)) return ManifestRead::Missing;
    if (size > limit) return ManifestRead::TooLarge;
    std::string text;
    char block[8192];
    for (;;) {
        long got = file.read(block, sizeof block);
        // A read error midway also reports Missing, and `bytes` is left untouched.
        if (got < 0) return ManifestRead::Missing;
        if (got == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (text.size() + static_cast<size_t>(got) > limit) return ManifestRead::TooLarge;
        text.append(block, static_cast<size_t>(got));
    }
    bytes = std::move(text);
    return ManifestRead::Read;
}

}  // namespace kestrelon
