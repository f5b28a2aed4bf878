// The command line an update installer is started with.
#pragma once

#include <string>

namespace kestrelon {

// `path`, " /S", then the options of the present installation taken over
// from its uninstall command (found through "Primary" and the vertical's
// suffix in the installation registry), without a second "/S".
std::string installerCommandLine(const std::string& path);

}  // namespace kestrelon
