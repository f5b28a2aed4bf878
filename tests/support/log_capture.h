// Sends the process-wide diagnostic log to a file of the test's own and reads
// it back line by line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"
#include "tests/support/testsupport.h"

namespace testsupport {

class LogCapture {
  public:
    explicit LogCapture(std::string path) : m_path(std::move(path)) { clear(); }
    ~LogCapture() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Starts the file afresh.
    void clear() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
        g_log.open(m_path, std::ios::out | std::ios::trunc);
    }

    std::vector<std::string> lines() const {
        {
            std::lock_guard<std::mutex> lock(kestrelon::logMutex());
            g_log.flush();
        }
        return splitLines(readFile(m_path));
    }

  private:
    std::string m_path;
};

}  // namespace testsupport
