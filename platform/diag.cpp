/*
 * Each line goes to the sink set last, read atomically per line; with none set, it goes to
 * standard error and is flushed.
 */
#include "platform/diag.h"

#include <atomic>
#include <iostream>

namespace platform {

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}

void setDiagnosticSink(DiagnosticSink sink) { g_sink.store(sink); }

void diagnostic(const std::string& line) {
    DiagnosticSink sink = g_sink.load();
    if (sink) {
        sink(line);
    } else {
        std::cerr << line << std::endl;
    }
}

}  // namespace platform
