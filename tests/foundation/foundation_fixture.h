// A private installation prefix and a captured diagnostic log for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/log.h"
#include "platform/paths.h"
#include "tests/support/testsupport.h"

class PrefixTest : public ::testing::Test {
  protected:
    // Points QUILLORY_PREFIX at this test's prefix, then, holding the log mutex, reopens g_log on
    // a truncated file in its own folder; clear() resets error flags left by an earlier close or
    // failed write.
    void SetUp() override {
        setenv("QUILLORY_PREFIX", m_prefix.path().c_str(), 1);
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
        g_log.open(m_logDir / "test.log", std::ios::out | std::ios::trunc);
    }

    // Closes the log while the mutex is held, before the members' folders are removed.
    void TearDown() override {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
        unsetenv("QUILLORY_PREFIX");
    }

    void writeHive(const std::string& text) {
        ASSERT_TRUE(platform::writeFileAtomically(platform::hivePath(), text));
    }

    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        // Flushes under the mutex so every line written so far is in the file before it is read.
        g_log.flush();
        return testsupport::splitLines(testsupport::readFile(m_logDir / "test.log"));
    }

    // Same reopen as SetUp: later reads see only lines written after this call.
    void clearLog() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
        g_log.open(m_logDir / "test.log", std::ios::out | std::ios::trunc);
    }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_logDir;
};
