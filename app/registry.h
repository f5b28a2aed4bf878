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
// The folder of the application library that the machine's installation
// entry names ("dll"), as a native path; empty when the registry does not
// say.
std::string getInstallationDir();
bool getSystemProxy(std::string& host, std::string& port);
