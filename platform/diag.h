// Diagnostics of the platform layer itself (a damaged hive, a refused start).
// The application routes them into its own log; until it does, they go to
// standard error.
#pragma once

#include <string>

namespace platform {

using DiagnosticSink = void (*)(const std::string& line);

void setDiagnosticSink(DiagnosticSink sink);
void diagnostic(const std::string& line);

}  // namespace platform
