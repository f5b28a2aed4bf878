// The start script of a newcomer's first run, in a copy of the tree with
// stand-ins for the build, the registry tool and the virtual X server: it
// builds only what it runs, keeps the registry tool's chatter to itself,
// shows a failure of it, and says what to expect and how to stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// When chmod fails, ASSERT_EQ returns only from this void helper; the calling test goes on.
void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class RunScript : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::shell("mkdir -p '" + (m_root / "tools") + "' '" + (m_root / "hostedapp") +
                           "' '" + (m_root / "build/tools") + "' '" + (m_root / "build/ui") +
                           "' '" + (m_bin.path()) + "' && cp '" RUN_SCRIPT "' '" +
                           (m_root / "tools/run.sh") + "'");
        writeScript(m_root / "tools/install-deps.sh", "exit 0\n");
        // The test expects the registered version 2.5.0 to come from this line.
        writeFile(m_root / "hostedapp/CMakeLists.txt", "set(KESTRELON_APP_VERSION \"2.5.0\")\n");
        writeFile(m_root / "build/ui/quillory.png", "icon");
        writeScript(m_root / "build/tools/quillory-reg",
                    "echo \"$*\" >> '" + (m_record / "reg") +
                        "'\n"
                        "if [ -n \"$REG_FAILS\" ]; then echo 'ERROR: the hive is locked' >&2; "
                        "exit 1; fi\n"
                        "echo 'The operation completed successfully.'\n");
        // cmake and xvfb-run are found first on PATH through m_bin and only record their
        // arguments, so nothing is really built or displayed.
        writeScript(m_bin / "cmake", "echo \"$*\" >> '" + (m_record / "cmake") + "'\n");
        writeScript(m_bin / "xvfb-run", "echo \"$*\" >> '" + (m_record / "xvfb-run") + "'\n");
    }

    // --print-args reaches the binary the script starts, as the xvfb-run record shows; TMPDIR and
    // QUILLORY_PREFIX point at private directories where the log path and the icon are checked.
    testsupport::ProcessResult run(bool regFails) {
        return testsupport::run({"/bin/bash", m_root / "tools/run.sh", "--print-args"},
                                {{"PATH", m_bin.path() + ":" + getenv("PATH")},
                                 {"-DISPLAY", ""},
                                 {"QUILLORY_PREFIX", m_prefix.path()},
                                 {"TMPDIR", m_tmp.path()},
                                 {regFails ? "REG_FAILS" : "-REG_FAILS", regFails ? "1" : ""}});
    }

    std::vector<std::string> record(const std::string& name) const {
        return splitLines(readFile(m_record / name));
    }

    TempDir m_root;
    TempDir m_bin;
    TempDir m_record;
    TempDir m_prefix;
    TempDir m_tmp;
};

TEST_F(RunScript, FirstRunUnderTheVirtualXServer) {
    auto result = run(false);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;

    // Only what it runs is built.
    const auto cmake = record("cmake");
    // Exactly one configure call with Ninja and one build call; the job count after -j is not
    // checked.
    ASSERT_EQ(cmake.size(), 2u) << result.output;
    EXPECT_EQ(cmake[0], "-S " + m_root.path() + " -B " + m_root.path() + "/build -G Ninja");
    EXPECT_EQ(cmake[1].rfind("--build " + m_root.path() + "/build -j", 0), 0u) << cmake[1];
    const std::string targets =
        " --target quillory kestrelon quillory-reg quillory-quit quillory_ui";
    // The std::min keeps substr in range when the line is shorter than targets, so a short line
    // fails the comparison instead of throwing.
    EXPECT_EQ(cmake[1].substr(cmake[1].size() - std::min(cmake[1].size(), targets.size())),
              targets);

    // The installation is registered, quietly.
    EXPECT_EQ(record("reg"),
              (std::vector<std::string>{
                  "add HKLM\\SOFTWARE\\Kestrelon\\Quillory /v current /t REG_SZ /d 2.5.0 /f",
                  "add HKLM\\SOFTWARE\\Kestrelon\\Quillory /v dll /t REG_SZ /d " + m_root.path() +
                      "/build/hostedapp/kestrelon.so /f"}));
    // The registry tool's success line must not reach the script's output.
    EXPECT_FALSE(contains(result.output, "The operation completed successfully.")) << result.output;
    EXPECT_EQ(readFile(m_prefix / "drive_c/quillory.png"), "icon");

    // What to expect, where the log is and how to stop.
    EXPECT_TRUE(contains(result.output, "virtual X server")) << result.output;
    EXPECT_TRUE(contains(result.output, "Nothing will be visible")) << result.output;
    EXPECT_TRUE(contains(result.output, "The log is " + m_tmp.path() + "/quillory.log"))
        << result.output;
    EXPECT_TRUE(contains(result.output, "Ctrl-C")) << result.output;
    EXPECT_TRUE(contains(result.output, m_root.path() + "/build/tools/quillory-quit"))
        << result.output;

    // The built quillory runs under xvfb-run -a inside a dbus-run-session, receiving the script's
    // own arguments.
    EXPECT_EQ(record("xvfb-run"),
              std::vector<std::string>{"-a dbus-run-session -- " + m_root.path() +
                                       "/build/quillory --print-args"});
}

TEST_F(RunScript, FailedRegistrationIsShownAndNothingStarts) {
    auto result = run(true);
    ASSERT_TRUE(result.exited) << result.output;
    // When registration fails the script exits nonzero, the tool's error reaches the output, and
    // xvfb-run is never called.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(contains(result.output, "ERROR: the hive is locked")) << result.output;
    EXPECT_TRUE(record("xvfb-run").empty());
}

}  // namespace
