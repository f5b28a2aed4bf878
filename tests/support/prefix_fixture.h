// Fixtures of the in-process tests: the diagnostic log captured into a file
// of the test's own, and a private installation prefix.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/testsupport.h"

// The diagnostic log of one test, started afresh for it.
class LoggedTest : public ::testing::Test {
  protected:
    void SetUp() override { m_log.clear(); }

    std::vector<std::string> logLines() { return m_log.lines(); }
    void clearLog() { m_log.clear(); }

    testsupport::TempDir m_logDir;
    testsupport::LogCapture m_log{m_logDir / "test.log"};
};

// A private installation prefix and a captured diagnostic log for one test.
class PrefixTest : public LoggedTest {
  protected:
    void SetUp() override {
        setenv("QUILLORY_PREFIX", m_prefix.path().c_str(), 1);
        LoggedTest::SetUp();
    }

    void TearDown() override { unsetenv("QUILLORY_PREFIX"); }

    void writeHive(const std::string& text) {
        ASSERT_TRUE(platform::writeFileAtomically(platform::hivePath(), text, 0600));
    }

    testsupport::TempDir m_prefix;
};
