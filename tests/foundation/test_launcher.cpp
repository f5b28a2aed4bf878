// The real launcher binary: start-up lines, the language walk, the log's
// lifetime and the orderly exit on a quit signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/launcher_fixture.h"
#include "tests/support/testsupport.h"

using namespace std::chrono_literals;
using testsupport::findLine;
using testsupport::readFile;
using testsupport::splitLines;

namespace {

// The bundled application as the installed version; the update loop stays
// off, so that nothing here reaches for the network.
class Launcher : public ::testing::Test {
  protected:
    void SetUp() override { writeHive(APPLICATION_LIBRARY); }

    // The installation: version 1.0.0 of the application `library`.
    void writeHive(const std::string& library) {
        testsupport::writeFile(m_prefix / "registry.hive",
                               "QUILLORY-HIVE 1\n"
                               "[HKLM\\SOFTWARE\\Kestrelon\\Quillory]\n"
                               "\"current\"=REG_SZ:\"1.0.0\\0\"\n"
                               "\"dll\"=REG_SZ:\"" +
                                   library +
                                   "\\0\"\n"
                                   "\"AbortUpdateLoop\"=REG_SZ:\"1\\0\"\n");
    }

    std::map<std::string, std::string> env() const {
        auto e = testsupport::launcherEnvironment(m_prefix.path(), m_tmp.path());
        e["KESTRELON_READY_FILE"] = readyFile();
        return e;
    }
    std::string readyFile() const { return m_tmp / "main-entered"; }
    std::string logPath() const { return m_tmp / "quillory.log"; }
    std::vector<std::string> log() const { return splitLines(readFile(logPath())); }

    // Starts the launcher, waits until its start-up is done (and, if asked,
    // until the application's main runs), asks it to quit with SIGTERM and
    // returns how it ended.
    testsupport::ProcessResult startAndQuit(const std::vector<std::string>& args,
                                            bool untilMainRuns = false) {
        std::vector<std::string> argv{QUILLORY_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // A log left by an earlier start must not count as this one's.
        testsupport::writeFile(logPath(), "left by an earlier start\n");
        testsupport::Child child(argv, env());
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                auto lines = log();
                return findLine(lines, "left by an earlier start") < 0 &&
                       findLine(lines, "Kestrelon::init() -- exiting") >= 0;
            },
            30s));
        if (untilMainRuns) {
            EXPECT_TRUE(
                testsupport::waitFor([&] { return testsupport::fileExists(readyFile()); }, 60s));
            // Still running: nothing has asked it to end yet.
            EXPECT_EQ(findLine(log(), "KestrelonAppImpl::OnExit called"), -1);
        }
        child.sendSignal(SIGTERM);
        return child.wait(60s);
    }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_tmp;
};

using testsupport::expectInOrder;

std::string localeLine(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.rfind("Locale info: ", 0) == 0) return line;
    return "";
}

TEST_F(Launcher, StartsAndEndsInOrderOnQuitSignal) {
    auto result = startAndQuit({}, true);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);

    auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "KestrelonAppImpl::OnInit()");
    expectInOrder(lines,
                  {"KestrelonAppImpl::OnInit()", localeLine(lines), "Kestrelon::init() -- entering",
                   "Kestrelon::init() -- starting downloader",
                   "Kestrelon::init() -- starting JVM launcher", "Kestrelon::init() -- exiting",
                   "KestrelonAppImpl::OnExit called", "KestrelonAppImpl::OnExit have mutex",
                   "Kestrelon::OnExit() -- entering", "Kestrelon::OnExit() --  calling exit thread",
                   "Kestrelon::OnExit() --  signaling shutdown",
                   "KestrelonAppImpl::OnExit destroying top level window",
                   "KestrelonAppImpl::OnExit calling ExitProcess"});
    // Threads released by the exit request may log a line more before the
    // process ends; the exit handler itself writes nothing after its last line.
    EXPECT_EQ(testsupport::countLines(lines, "KestrelonAppImpl::OnExit called"), 1);
    EXPECT_EQ(testsupport::countLines(lines, "KestrelonAppImpl::OnExit returning"), 0);
    EXPECT_EQ(findLine(lines, "Caught an exception: "), -1);
    // The current directory is the emulated drive: it exists after a start.
    EXPECT_TRUE(testsupport::fileExists(m_prefix / "drive_c"));
}

TEST_F(Launcher, LanguageSwitchesAreWholeCaseSensitiveArgumentsAndTheLastWins) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> langLines;
        std::string canonical;
    };
    const std::vector<Case> cases{
        {{}, {}, "en_US"},
        {{"--langde"}, {"Setting lang to de"}, "de_DE"},
        {{"--langde", "x", "--langjp"}, {"Setting lang to de", "Setting lang to jp"}, "ja_JP"},
        {{"--langjp", "--langde"}, {"Setting lang to jp", "Setting lang to de"}, "de_DE"},
        {{"--LANGJP", "--langjpx", "-langde", "--langde "}, {}, "en_US"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        auto result = startAndQuit(c.args);
        ASSERT_TRUE(result.exited) << result.output;
        auto lines = log();
        std::vector<std::string> got;
        for (const auto& line : lines)
            if (line.rfind("Setting lang to ", 0) == 0) got.push_back(line);
        EXPECT_EQ(got, c.langLines);
        std::string locale = localeLine(lines);
        EXPECT_NE(locale.find(";short name=\"" + c.canonical + "\";canonical name=\"" +
                              c.canonical + "\";"),
                  std::string::npos)
            << locale;
        EXPECT_NE(locale.find(";IsOk=\"1\""), std::string::npos) << locale;
    }
}

TEST_F(Launcher, SecondStartBeginsANewLog) {
    ASSERT_TRUE(startAndQuit({}).exited);
    auto first = log();
    ASSERT_EQ(testsupport::countLines(first, "KestrelonAppImpl::OnInit()"), 1);
    ASSERT_TRUE(startAndQuit({}).exited);
    auto second = log();
    EXPECT_EQ(testsupport::countLines(second, "KestrelonAppImpl::OnInit()"), 1);
    EXPECT_EQ(second.front(), "KestrelonAppImpl::OnInit()");
}

TEST_F(Launcher, TwoExitRequestsAtOnceEndTheProcessOnce) {
    auto result = testsupport::run({EXIT_RACE_CHILD}, env(), 60s);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    auto lines = log();
    EXPECT_GE(testsupport::countLines(lines, "KestrelonAppImpl::OnExit called"), 2);
    EXPECT_EQ(testsupport::countLines(lines, "KestrelonAppImpl::OnExit have mutex"), 1);
    EXPECT_EQ(testsupport::countLines(lines, "KestrelonAppImpl::OnExit calling ExitProcess"), 1);
    EXPECT_EQ(testsupport::countLines(lines, "KestrelonAppImpl::OnExit returning"), 0);
}

// The exit roads that a running launcher takes only on a fault, in a
// launcher whose first exit request comes from its launcher thread (the
// installed application library is missing). The child's exit path is chosen
// by EXIT_PATH (see exit_paths_child.cpp).
class ExitPaths : public Launcher {
  protected:
    void SetUp() override { writeHive(m_prefix / "absent/kestrelon.so"); }

    std::unique_ptr<testsupport::Child> start(const std::string& path) {
        auto e = env();
        e["EXIT_PATH"] = path;
        return std::make_unique<testsupport::Child>(std::vector<std::string>{EXIT_PATHS_CHILD}, e);
    }

    bool logHas(const std::string& line) const { return findLine(log(), line) >= 0; }
};

const std::vector<std::string> FAILED_START{
    "Kestrelon::jvmLauncherFunc() -- Caught JVMError: Unable to load library",
    "KestrelonAppImpl::OnExit called", "KestrelonAppImpl::OnExit have mutex",
    "Kestrelon::OnExit() -- entering", "Kestrelon::OnExit() --  calling exit thread"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(ExitPaths, EachPathEndsAsItShould) {
    struct Case {
        const char* path;
        int exitCode;
        std::vector<std::string> lines;   // in this order
        std::vector<std::string> absent;  // none of these
        bool quitAfterReturn;             // the handler returns; a quit signal ends the launcher
    };
    const std::string EXIT_THREAD_DONE = "Kestrelon::OnExit() -- exiting";
    const std::string EXIT_PROCESS = "KestrelonAppImpl::OnExit calling ExitProcess";
    const std::string WITHHELD = "exit paths: wake-up withheld";
    const std::vector<Case> cases{
        // The deadline is a day away: only the exit thread's wake-up ends the
        // wait, so the process ending at all shows that the wake-up arrived.
        {"wake",
         0,
         joined({FAILED_START, {"Kestrelon::OnExit() --  signaling shutdown", EXIT_PROCESS}}),
         {WITHHELD, "KestrelonAppImpl::OnExit returning"},
         false},
        // No wake-up: the wait ends at its deadline, the clock's time plus
        // the 10 seconds, which the clock puts at this moment.
        {"timeout",
         0,
         joined({FAILED_START, {WITHHELD, EXIT_THREAD_DONE, EXIT_PROCESS}}),
         {"KestrelonAppImpl::OnExit returning"},
         false},
        // Without a time the handler does not wait.
        {"noclock", 0, {FAILED_START.front(), EXIT_PROCESS}, {}, false},
        // A failure in the handler's block is logged, the handler returns
        // with its mutex free and the next request ends the launcher.
        {"clockfail",
         0,
         // The exit thread started before the failure may log at any point.
         {FAILED_START[0], FAILED_START[1], FAILED_START[2],
          "Caught an exception: clock unavailable", "KestrelonAppImpl::OnExit returning",
          "KestrelonAppImpl::OnExit called", "KestrelonAppImpl::OnExit have mutex", EXIT_PROCESS},
         {},
         true},
        // A failure on the exit thread is caught there: no wake-up, the
        // handler ends at its deadline.
        {"wakefail",
         0,
         joined({FAILED_START,
                 {"Kestrelon::OnExit() --  signaling shutdown",
                  "Kestrelon::OnExit() -- Caught exception exiting jvmwake-up failed",
                  EXIT_THREAD_DONE, EXIT_PROCESS}}),
         {"my_terminate called", "KestrelonAppImpl::OnExit returning"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto child = start(c.path);
        if (c.quitAfterReturn) {
            ASSERT_TRUE(testsupport::waitFor(
                [&] { return logHas("KestrelonAppImpl::OnExit returning"); }, 60s))
                << readFile(logPath());
            EXPECT_FALSE(logHas(EXIT_PROCESS));
            child->sendSignal(SIGTERM);
        }
        auto result = child->wait(60s);
        ASSERT_TRUE(result.exited) << result.output << readFile(logPath());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        const auto lines = log();
        expectInOrder(lines, c.lines);
        for (const auto& line : c.absent) EXPECT_EQ(findLine(lines, line), -1) << line;
        EXPECT_EQ(testsupport::countLines(lines, EXIT_PROCESS), 1);
    }
}

// The counterpart of the wake-up case: without the wake-up and with the
// deadline a day away, the handler goes on waiting after the exit thread has
// ended.
TEST_F(ExitPaths, WithoutTheWakeUpTheHandlerWaitsForItsDeadline) {
    auto child = start("withheld");
    ASSERT_TRUE(testsupport::waitFor([&] { return logHas("Kestrelon::OnExit() -- exiting"); }, 60s))
        << readFile(logPath());
    EXPECT_TRUE(logHas("exit paths: wake-up withheld"));
    // Nothing can end the wait now; a few seconds show it goes on.
    EXPECT_FALSE(testsupport::waitFor(
        [&] { return logHas("KestrelonAppImpl::OnExit calling ExitProcess"); }, 3s));
    child->sendSignal(SIGKILL);
    auto result = child->wait(60s);
    EXPECT_TRUE(result.signalled);
}

// The terminate handler ends the process with a failure code, after its
// line on standard error and in the log.
TEST_F(ExitPaths, TerminateHandlerEndsTheProcessWithAFailureCode) {
    auto result = start("terminate")->wait(60s);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 70);
    EXPECT_NE(result.output.find("my_terminate called\n"), std::string::npos) << result.output;
    const auto lines = log();
    EXPECT_EQ(testsupport::countLines(lines, "my_terminate called"), 1);
    EXPECT_EQ(findLine(lines, "KestrelonAppImpl::OnExit calling ExitProcess"), -1);
}

}  // namespace
