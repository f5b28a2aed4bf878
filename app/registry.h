// Readers of registry values and the look-ups of the installation paths and
// the system proxy.
#pragma once

#include <string>

#include "platform/registry.h"

bool readRegistryString(HKEY root, const std::string& key, const std::string& valueName,
                        std::string& value);
bool readRegistryDword(HKEY root, const std::string& key, const std::string& valueName,
                       DWORD& value);
void getCurrentPaths(std::string& version, std::string& library);
bool getSystemProxy(std::string& host, std::string& port);
