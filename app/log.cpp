#include "app/log.h"

#include <string>

#include "app/constants.h"
#include "platform/diag.h"
#include "platform/paths.h"
#include "platform/process.h"

std::ofstream g_log;

namespace kestrelon {

std::mutex& logMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: writers may outlive statics
    return *mutex;
}

LogLine::~LogLine() {
    std::lock_guard<std::mutex> lock(logMutex());
    g_log << m_text.str() << std::endl;
}

}  // namespace kestrelon

namespace {

void platformDiagnosticToLog(const std::string& line) { klog() << line; }

}  // namespace

void setupLog() {
    {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        if (!g_log.is_open()) {
            char tempPath[259];
            DWORD length = GetTempPathA(sizeof tempPath, tempPath);
            // Without a safe temporary directory the launcher runs without a log:
            // the stream stays closed and drops every line.
            if (length > 0 && length < sizeof tempPath) {
                std::string path = std::string(tempPath, length) + "\\" + kestrelon::LOG_BASE_NAME +
                                   kestrelon::LOG_EXTENSION;
                g_log.open(platform::toNativePath(path), std::ios::out | std::ios::ate);
                platform::setDiagnosticSink(platformDiagnosticToLog);
            }
        }
    }
    SetCurrentDirectoryA("C:\\");
}
