// The address of the product's information page.
#include <glib.h>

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
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string result;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme && host && *host &&
        (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0)) {
        gchar* lower = g_ascii_strdown(scheme, -1);
        std::string h = host;
        if (h.find(':') != std::string::npos) h = "[" + h + "]";  // IPv6 literal
        result = std::string(lower) + "://" + h;
        g_free(lower);
        if (g_uri_get_port(uri) != -1) result += ":" + std::to_string(g_uri_get_port(uri));
    }
    g_uri_unref(uri);
    return result;
}

}  // namespace

bool isInfoPageHost(const std::string& host) { return !schemeAndHost(host).empty(); }

std::string infoPageAddress(const std::string& host, const std::string& version) {
    std::string base = schemeAndHost(host);
    if (base.empty()) base = schemeAndHost(DEFAULT_INFO_PAGE_HOST);
    // The version is data, not part of the query's syntax: everything but the
    // unreserved characters is percent-encoded (UTF-8 bytes included).
    gchar* encoded = g_uri_escape_string(version.c_str(), nullptr, FALSE);
    std::string address = base + "/whatisthis?rev=" + encoded;
    g_free(encoded);
    return address;
}

}  // namespace kestrelon
