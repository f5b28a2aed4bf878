/*
 * Reads typed values from the Win32 registry, then uses those readers to find the installed
 * version and library paths, the installation folder and the system's HTTP proxy. Each reader
 * opens a key for reading, queries one value, checks its type and closes the handle on every path
 * after a successful open. The lookup helpers try the machine-wide hive first and fall back to the
 * current user. A failure gives false or an empty string, and a failing reader never writes its
 * output.
 */
#include "app/registry.h"

#include <vector>

#include "app/constants.h"
#include "app/log.h"
#include "platform/paths.h"
#include "platform/proxy.h"

using namespace kestrelon;

bool readRegistryString(HKEY root, const std::string& key, const std::string& valueName,
                        std::string& value) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    // This first query passes no buffer, so it only reports the data's size in bytes, including
    // any terminating zero.
    DWORD size = 0;
    if (RegQueryValueExA(handle, valueName.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        RegCloseKey(handle);
        return false;
    }
    // The buffer is sized from the first query. If the value grew between the two calls, the
    // second query fails and the read returns false.
    std::vector<BYTE> buffer(size);
    if (RegQueryValueExA(handle, valueName.c_str(), nullptr, &type, buffer.data(), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        RegCloseKey(handle);
        return false;
    }
    // Drop the terminating zero; a value stored without one loses its last byte.
    if (size != 0) --size;
    value.assign(reinterpret_cast<const char*>(buffer.data()), size);
    RegCloseKey(handle);
    return true;
}

bool readRegistryDword(HKEY root, const std::string& key, const std::string& valueName,
                       DWORD& value) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD data = 0;
    // The size is limited to one DWORD, and the type check rejects any other type, so only
    // REG_DWORD values are accepted.
    DWORD size = sizeof data;
    if (RegQueryValueExA(handle, valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&data),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD) {
        value = data;
        RegCloseKey(handle);
        return true;
    }
    RegCloseKey(handle);
    return false;
}

namespace {

// The machine-wide value wins; the user's is asked only when it is missing.
bool readMachineThenUser(const std::string& key, const std::string& name, std::string& value) {
    // The user hive is asked only when the machine read fails. A machine value of the wrong type
    // counts as missing.
    return readRegistryString(HKEY_LOCAL_MACHINE, key, name, value) ||
           readRegistryString(HKEY_CURRENT_USER, key, name, value);
}

bool readMachineThenUser(const std::string& key, const std::string& name, DWORD& value) {
    return readRegistryDword(HKEY_LOCAL_MACHINE, key, name, value) ||
           readRegistryDword(HKEY_CURRENT_USER, key, name, value);
}

}  // namespace

void getCurrentPaths(std::string& version, std::string& library) {
    klog() << "getCurrentPaths() -- entering";
    std::string text;
    if (!readMachineThenUser(REGISTRY_ROOT, "current", text)) {
        klog() << "getCurrentPaths() -- Could not obtain version directory.";
        return;
    }
    // The version is stored before the library is read. A missing "dll" value therefore leaves the
    // version set and the library unchanged.
    version = text;
    if (!readMachineThenUser(REGISTRY_ROOT, "dll", text)) {
        klog() << "getCurrentPaths() -- Could not obtain dll path.";
        return;
    }
    library = text;
    klog() << "getCurrentPaths() -- version: " << version;
    klog() << "getCurrentPaths() -- dll: " << library;
    klog() << "getCurrentPaths() -- exiting";
}

std::string getInstallationDir() {
    std::string library;
    // Unlike getCurrentPaths, this reads only the machine hive.
    if (!readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, "dll", library)) return {};
    library = platform::toNativePath(library);
    // A native path /a/b/x.dll gives /a/b, and /x.dll gives "/". A path with no slash gives an
    // empty string.
    size_t slash = library.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : library.substr(0, slash);
}

bool getSystemProxy(std::string& host, std::string& port) {
    klog() << "getSystemProxy() -- entering";
    DWORD enable = 0;
    if (!readMachineThenUser(INTERNET_SETTINGS_KEY, PROXY_ENABLE, enable)) {
        klog() << "getSystemProxy() -- Could not determine proxy server enable setting";
        return false;
    }
    klog() << "getSystemProxy() -- proxyEnable: " << enable;
    // Any nonzero ProxyEnable counts as enabled.
    if (enable == 0) {
        klog() << "getSystemProxy() -- system proxy is disabled.";
        return false;
    }
    std::string server;
    if (!readMachineThenUser(INTERNET_SETTINGS_KEY, PROXY_SERVER, server)) {
        klog() << "getSystemProxy() -- Could not determine proxy server setting";
        return false;
    }
    klog() << "getSystemProxy() -- proxyServer: " << server;
    // The Java side takes one proxy for http, read as the transfers read it:
    // the "http" entry of a per-protocol list, or the one server named.
    std::string address = platform::proxyForScheme(server, "http");
    if (address.empty()) {
        klog() << "getSystemProxy() -- no http proxy in the proxy server setting";
        return false;
    }
    // Host and port are written only on this path. Every earlier return leaves them as the caller
    // passed them.
    platform::splitProxyAddress(address, host, port);
    klog() << "getSystemProxy() -- proxyHost: " << host;
    klog() << "getSystemProxy() -- proxyPort: " << port;
    klog() << "getSystemProxy() -- exiting";
    return true;
}
