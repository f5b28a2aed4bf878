/*
 * Finds the system proxy for a URL scheme and host from the Windows Internet Settings values in
 * the emulated registry. readSetting fetches one value, systemProxy checks that the proxy is
 * enabled, picks the server for the scheme with proxyForScheme and returns an empty result when
 * the bypass list matches the host. splitProxyAddress later splits a chosen address into host and
 * port.
 */
#include "platform/proxy.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/internal.h"
#include "platform/registry.h"

namespace platform {

namespace {

const char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One value of the Internet Settings key, from the machine's hive first and
// then the user's, as the launcher reads the proxy it hands to the Java side.
bool readSetting(const char* name, DWORD wantType, std::string& data) {
    // The machine's hive is read first; the first hive holding the value with an acceptable type
    // wins.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, kInternetSettings, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        // The first query passes no buffer and only learns the type and size.
        DWORD type = 0, size = 0;
        bool ok = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                  (type == wantType || (wantType == REG_SZ && type == REG_EXPAND_SZ));
        if (ok) {
            data.assign(size, '\0');
            ok = size == 0 ||
                 RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data[0]),
                                  &size) == ERROR_SUCCESS;
            // The second query may report fewer bytes than the first; the text is cut to that
            // size.
            data.resize(std::min<size_t>(size, data.size()));
        }
        RegCloseKey(key);
        if (ok) return true;
    }
    return false;
}

}  // namespace

std::string proxyForScheme(const std::string& server, const std::string& scheme) {
    // With no "scheme=" entries one server serves all schemes: "proxy:8080;x" gives "proxy:8080".
    if (server.find('=') == std::string::npos) return trim(server.substr(0, server.find(';')));
    std::string chosen;
    std::istringstream entries(server);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        size_t eq = entry.find('=');
        // For "http=a:80;https=b:443" and scheme "HTTPS" the result is "b:443"; scheme names
        // compare case-insensitively, and a later matching entry overrides an earlier one.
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

SystemProxy systemProxy(const std::string& scheme, const std::string& host) {
    SystemProxy result;
    std::string enable, server, bypass;
    DWORD flag = 0;
    // ProxyEnable must be exactly a 4-byte DWORD; any other size counts as disabled.
    if (!readSetting("ProxyEnable", REG_DWORD, enable) || enable.size() != sizeof flag)
        return result;
    std::memcpy(&flag, enable.data(), sizeof flag);
    if (flag == 0 || !readSetting("ProxyServer", REG_SZ, server)) return result;
    if (!readSetting("ProxyOverride", REG_SZ, bypass)) bypass.clear();
    // Registry string data usually ends in its terminating zero, which is cut off here before
    // parsing.
    for (std::string* text : {&server, &bypass}) {
        size_t nul = text->find('\0');
        if (nul != std::string::npos) text->resize(nul);
    }

    std::string chosen = proxyForScheme(server, scheme);
    if (chosen.empty()) return result;

    std::istringstream entries(bypass);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        entry = lower(trim(entry));
        if (entry.empty()) continue;
        if (entry == "<local>") {
            // "<local>" bypasses hosts whose names contain no dot.
            if (host.find('.') == std::string::npos) return result;
        } else if (fnmatch(entry.c_str(), lower(host).c_str(), 0) == 0) {
            return result;
        }
    }
    result.use = true;
    result.proxy = chosen.find("://") == std::string::npos ? "http://" + chosen : chosen;
    return result;
}

}  // namespace platform
