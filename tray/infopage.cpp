// The address of the product's information page.
#include "platform/url.h"
#include "tray/taskbaricon.h"

#ifndef QUILLORY_INFO_PAGE_HOST
#define QUILLORY_INFO_PAGE_HOST "https://www.kestrelon.example"
#endif

namespace kestrelon {

const char* const DEFAULT_INFO_PAGE_HOST = QUILLORY_INFO_PAGE_HOST;

namespace {

// "scheme://host[:port]" of an http or https address; empty when `address`
// is not one. Path, query and user information are dropped.
std::string schemeAndHost(const std::string& address) {
    platform::UrlParts uri;
    if (!platform::splitUrl(address, uri)) return {};
    std::string scheme = uri.scheme;
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // ASCII only, any locale
    }
    if (uri.host.empty() || (scheme != "http" && scheme != "https")) return {};
    std::string h = uri.host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";  // IPv6 literal
    std::string result = scheme + "://" + h;
    if (uri.port != -1) result += ":" + std::to_string(uri.port);
    return result;
}

}  // namespace

bool isInfoPageHost(const std::string& host) { return !schemeAndHost(host).empty(); }

std::string infoPageAddress(const std::string& host, const std::string& version) {
    std::string base = schemeAndHost(host);
    if (base.empty()) base = schemeAndHost(DEFAULT_INFO_PAGE_HOST);
    // The version is data, not part of the query's syntax: everything but the
    // unreserved characters is percent-encoded (UTF-8 bytes included).
    return base + "/whatisthis?rev=" + platform::escapeUrlComponent(version);
}

}  // namespace kestrelon
