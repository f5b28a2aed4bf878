// A private installation prefix and a captured diagnostic log for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/testsupport.h"

class PrefixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUILLORY_PREFIX", m_prefix.path().c_str(), 1);
        m_log.clear();
    }

    void TearDown() override { unsetenv("QUILLORY_PREFIX"); }

    void writeHive(const std::string& text) {
        ASSERT_TRUE(platform::writeFileAtomically(platform::hivePath(), text, 0600));
    }

    std::vector<std::string> logLines() { return m_log.lines(); }
    void clearLog() { m_log.clear(); }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_logDir;
    testsupport::LogCapture m_log{m_logDir / "test.log"};
};
