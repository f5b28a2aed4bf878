// A private installation prefix and a captured diagnostic log for the host's
// in-process tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "tests/support/testsupport.h"

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUILLORY_PREFIX", m_prefix.path().c_str(), 1);
        clearLog();
    }

    void TearDown() override {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
    }

    std::vector<std::string> logLines() {
        {
            std::lock_guard<std::mutex> lock(kestrelon::logMutex());
            g_log.flush();
        }
        return testsupport::splitLines(testsupport::readFile(m_logDir / "test.log"));
    }

    void clearLog() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
        g_log.open(m_logDir / "test.log", std::ios::out | std::ios::trunc);
    }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_logDir;
};

// Every line of `wanted` appears in `lines`, in this order (others between).
inline void expectInOrder(const std::vector<std::string>& lines,
                          const std::vector<std::string>& wanted) {
    int at = 0;
    for (const auto& line : wanted) {
        const int found = testsupport::findLine(lines, line, at);
        ASSERT_GE(found, 0) << "missing, or out of order: \"" << line << "\"";
        at = found + 1;
    }
}

// The process's application object, created on first use and never
// initialised: enough for the tray-icon hook and the translations, which
// look for an application object, without a display.
inline kestrelon::KestrelonAppImpl& testApp() {
    static auto* instance = new kestrelon::KestrelonAppImpl;
    return *instance;
}
