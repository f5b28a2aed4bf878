#include "platform/proxy.h"

#include <cctype>
#include <sstream>

namespace platform {

namespace {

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

}  // namespace

std::string proxyForScheme(const std::string& server, const std::string& scheme) {
    if (server.find('=') == std::string::npos) return trim(server.substr(0, server.find(';')));
    std::string chosen;
    std::istringstream entries(server);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        size_t eq = entry.find('=');
        if (eq != std::string::npos && lower(trim(entry.substr(0, eq))) == lower(scheme)) {
            chosen = trim(entry.substr(eq + 1));
        }
    }
    return chosen;
}

void splitProxyAddress(const std::string& address, std::string& host, std::string& port) {
    std::string rest = address;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    host = rest;
    port = "80";
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
}

}  // namespace platform
