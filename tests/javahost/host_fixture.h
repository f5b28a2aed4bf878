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
#include "tests/support/assertions.h"
#include "tests/support/log_capture.h"
#include "tests/support/testsupport.h"

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUILLORY_PREFIX", m_prefix.path().c_str(), 1);
        m_log.clear();
    }

    std::vector<std::string> logLines() { return m_log.lines(); }
    void clearLog() { m_log.clear(); }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_logDir;
    testsupport::LogCapture m_log{m_logDir / "test.log"};
};

using testsupport::expectInOrder;

// The process's application object, created on first use and never
// initialised: enough for the tray-icon hook and the translations, which
// look for an application object, without a display.
inline kestrelon::KestrelonAppImpl& testApp() {
    static auto* instance = new kestrelon::KestrelonAppImpl;
    return *instance;
}
