// Web addresses: their parts, and text made safe to stand in one of them.
#pragma once

#include <string>

namespace platform {

struct UrlParts {
    std::string scheme;  // as written
    std::string host;    // without the brackets of an IPv6 literal; may be empty
    int port = -1;       // -1 when the address names none
};

// Splits an absolute address (RFC 3986); false when `address` is not one.
bool splitUrl(const std::string& address, UrlParts& parts);

// `text` with every byte but the unreserved characters (letters, digits and
// "-._~") percent-encoded, upper-case hexadecimal.
std::string escapeUrlComponent(const std::string& text);

}  // namespace platform
