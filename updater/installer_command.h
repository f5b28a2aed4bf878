// The command line an update installer is started with.
#pragma once

#include <string>

namespace kestrelon {

// `path` (quoted when it needs it), " /S", then the options of the present installation taken over
// from its uninstall command (found through "Primary" and the vertical's
// suffix in the installation registry), without a second "/S".
std::string installerCommandLine(const std::string& path);

// `argument` as one word of a Windows command line: unchanged when it is not
// empty and holds no blank, tab or double quote; otherwise in double quotes,
// with every quote written as \" and the backslashes before a quote or the
// closing quote doubled.
std::string quoteArgument(const std::string& argument);

}  // namespace kestrelon
