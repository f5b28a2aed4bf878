// Fixtures of the registry and path tests: a private prefix whose platform
// diagnostics go to the test's log, and the registry tool run on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/log.h"
#include "platform/diag.h"
#include "platform/hive.h"
#include "platform/paths.h"
#include "tests/support/prefix_fixture.h"

// Adds nothing to PrefixTest, so the registry and path tests get a fixture name of their own with
// the same private prefix.
class Platform : public PrefixTest {};

// Has the plain function shape that setDiagnosticSink takes, and hands each diagnostic line whole
// to klog, so it appears in the test's log.
inline void toLog(const std::string& line) { klog() << line; }

class Faults : public PrefixTest {
  protected:
    // The sink is installed only after PrefixTest::SetUp has prepared the prefix, and TearDown
    // removes it before the prefix goes, so no diagnostic reaches the sink of a finished test.
    void SetUp() override {
        PrefixTest::SetUp();
        platform::setDiagnosticSink(toLog);
    }
    void TearDown() override {
        platform::setDiagnosticSink(nullptr);
        PrefixTest::TearDown();
    }

    // Takes args by value so the binary can be put first without touching the caller's vector.
    // QUILLORY_PREFIX makes the tool work on this test's prefix. The default limit is 60 s.
    testsupport::ProcessResult reg(std::vector<std::string> args,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        args.insert(args.begin(), QUILLORY_REG_BINARY);
        return testsupport::run(args, {{"QUILLORY_PREFIX", m_prefix.path()}}, limit);
    }

    std::string libraryValue() {
        platform::hive::Hive h;
        std::string error;
        // Answers with text rather than failing, so one string comparison covers a damaged hive
        // (with the load error), a missing key or value, and the stored data.
        if (!platform::hive::loadFile(platform::hivePath(), h, error)) return "damaged: " + error;
        const platform::hive::Key* k =
            h.findKey(platform::hive::Root::LocalMachine, "SOFTWARE\\Kestrelon\\Quillory");
        const platform::hive::Value* v = k ? k->findValue("dll") : nullptr;
        return v ? v->data : "missing";
    }
};
