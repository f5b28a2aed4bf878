// The system proxy setting's text, read the same way by every user of it.
#pragma once

#include <string>

namespace platform {

// The proxy for `scheme` ("http" or "https") in a proxy server setting: the
// entry of that scheme in a per-protocol list ("http=a:1;https=b:2"), or the
// setting itself (its first entry) when it names one server for every scheme
// ("host:port"). Blanks around entries are dropped. Empty when the setting
// names no proxy for that scheme.
std::string proxyForScheme(const std::string& server, const std::string& scheme);

// Splits a proxy address ("host:port", optionally after "scheme://") at its
// last colon; without a colon the port is "80".
void splitProxyAddress(const std::string& address, std::string& host, std::string& port);

struct SystemProxy {
    bool use = false;
    std::string proxy;  // curl form, "http://host:port"
};

// The system proxy of the installation's registry for a request to `host`
// by `scheme`, as the Windows HTTP stack applies it: "ProxyEnable" switches
// it on, "ProxyServer" is "host:port" or per-scheme
// "http=host:port;https=host:port", "ProxyOverride" lists hosts (with
// wildcards, "<local>" for names without a dot) reached directly. The values
// are read from the machine's hive first, then the user's.
SystemProxy systemProxy(const std::string& scheme, const std::string& host);

}  // namespace platform
