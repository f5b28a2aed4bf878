/*
 * Both functions pass their input to GLib's GUri helpers, copy the result into std::string and
 * release the GLib object or buffer before returning.
 */
#include "platform/url.h"

#include <glib.h>

namespace platform {

bool splitUrl(const std::string& address, UrlParts& parts) {
    // No parse flags; null comes back for text that is not an absolute address.
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    parts.scheme = scheme ? scheme : "";
    parts.host = host ? host : "";
    parts.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    return true;
}

std::string escapeUrlComponent(const std::string& text) {
    // With no reserved characters allowed and UTF-8 not kept, every byte outside the unreserved
    // set becomes %XX.
    gchar* encoded = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = encoded;
    g_free(encoded);
    return result;
}

}  // namespace platform
