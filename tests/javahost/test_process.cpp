// The real launcher on the bundled application: the start-up sequence, the
// application's arguments, the system proxy, the exit roads and every
// failure of the Java host.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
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

// Registry key that SetUp fills with the version "1.0.0" and the library path under "dll"; the
// failure test rewrites "dll" once per case before each launch.
const std::string KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
// Per-user internet settings key; the proxy test sets ProxyEnable and ProxyServer here so the
// launcher finds a system proxy.
const std::string PROXY_KEY =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

using testsupport::expectInOrder;

// rfind(head, 0) can only match at position 0, so this is a prefix test over the lines; an empty
// list gives false.
bool hasLineStarting(const std::vector<std::string>& lines, const std::string& head) {
    for (const auto& line : lines)
        if (line.rfind(head, 0) == 0) return true;
    return false;
}

// Substring test on the captured output; the tests add "\n" to the part where the whole line must
// match up to its end.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of a shutdown through the exit handler, after the Java side was
// asked to stop (or, without a running main, after the host was skipped).
const std::vector<std::string> EXIT_HEAD{
    "KestrelonAppImpl::OnExit called", "KestrelonAppImpl::OnExit have mutex",
    "Kestrelon::OnExit() -- entering", "Kestrelon::OnExit() --  calling exit thread"};
// Between EXIT_HEAD and EXIT_TAIL come the JetJavaVM::exit() lines, which differ by whether main
// is still running, so each test inserts its own group there.
const std::vector<std::string> EXIT_TAIL{"Kestrelon::OnExit() --  signaling shutdown",
                                         "KestrelonAppImpl::OnExit calling ExitProcess"};

// Concatenates the groups in the given order into one expected sequence; the constant groups are
// copied, never changed.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Each test gets fresh prefix and tmp directories, so registry values, the log and the ready file
// never carry over from one test to the next.
class JavaHostProcess : public ::testing::Test {
  protected:
    // The values are written before any launch; tests that need another library or a proxy add or
    // overwrite values afterwards, still before starting the launcher.
    void SetUp() override {
        setRegistry(KEY, "current", "REG_SZ", "1.0.0");
        setRegistry(KEY, "dll", "REG_SZ", KESTRELON_LIBRARY);
    }

    // Rebuilt on every call from the two directories, with the ready file added; the quit test
    // polls for that file before it sends the signal.
    std::map<std::string, std::string> env() const {
        auto e = testsupport::launcherEnvironment(m_prefix.path(), m_tmp.path());
        e["KESTRELON_READY_FILE"] = readyFile();
        return e;
    }

    // Runs the registry tool with the launcher's own environment so the value lands in the same
    // prefix. A failed ASSERT here is fatal but returns only from this helper, not from the
    // calling test.
    void setRegistry(const std::string& key, const std::string& name, const std::string& type,
                     const std::string& data) {
        ASSERT_TRUE(
            testsupport::addRegistryValue(QUILLORY_REG_BINARY, env(), key, name, type, data));
    }

    // Lives in m_tmp, so it never exists at the start of a test.
    std::string readyFile() const { return m_tmp / "main-entered"; }
    // Reads the whole log on every call, so each call sees every line written so far.
    std::vector<std::string> log() const { return splitLines(readFile(m_tmp / "quillory.log")); }

    // The program name goes first and the arguments follow unchanged. The launcher must end by
    // itself within 120 seconds, through --exit-after or a failing host.
    testsupport::ProcessResult runToEnd(const std::vector<std::string>& args) {
        std::vector<std::string> argv{QUILLORY_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, env(), 120s);
    }

    // Starts the launcher, waits for `ready` and then asks it to quit.
    template <typename Ready>
    testsupport::ProcessResult runAndQuit(const std::vector<std::string>& args, Ready ready) {
        // Same argv layout as runToEnd.
        std::vector<std::string> argv{QUILLORY_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::Child child(argv, env());
        // EXPECT rather than ASSERT, so the launcher is still signalled and reaped when `ready`
        // never turns true within 60 seconds.
        EXPECT_TRUE(testsupport::waitFor(ready, 60s));
        // SIGTERM is the quit signal; the tests expect it to lead through the exit handler to exit
        // code 0.
        child.sendSignal(SIGTERM);
        // Collects the exit status and output, waiting at most 60 seconds.
        return child.wait(60s);
    }

    // m_prefix holds the registry the launcher reads; m_tmp holds the log and the ready file.
    testsupport::TempDir m_prefix;
    testsupport::TempDir m_tmp;
};

// Full start-up to exit on the real library: argument passing, callbacks, log order, the
// one-second sleep and the exit through the handler while main still runs.
TEST_F(JavaHostProcess, RunsMainWithTheArgumentsAndEndsOnTheApplicationsExitRequest) {
    // before and after bracket the run, so the logged wake-up second can be bounded from both
    // sides.
    const auto before = std::chrono::system_clock::now();
    // 15 arguments: one with a space, one with non-ASCII UTF-8 bytes, callback triggers with their
    // parameters, and --exit-after 1, which asks for the exit.
    const std::vector<std::string> args{"--print-args",
                                        "two words",
                                        "--test-message",
                                        "h\xC3\xA9llo \xF0\x9D\x84\x9E",
                                        "--rate-balloon",
                                        "12.6",
                                        "http://example.org/r",
                                        "100",
                                        "--balloon",
                                        "Title",
                                        "Text",
                                        "http://example.org/b",
                                        "2500",
                                        "--exit-after",
                                        "1"};
    // Runs to the end, since the application asks to exit by itself.
    auto result = runToEnd(args);
    const auto after = std::chrono::system_clock::now();
    // exited is false when the process ended by a signal or did not end in time; the output is
    // printed to help diagnose.
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);

    // main got the arguments after the program name, unchanged.
    for (size_t i = 0; i < args.size(); ++i) {
        // Index 0 is "--print-args", so the numbering shows main received the arguments without
        // the program name.
        EXPECT_TRUE(contains(result.output, "arg[" + std::to_string(i) + "]=" + args[i] + "\n"))
            << args[i];
    }
    // 15 is args.size().
    EXPECT_TRUE(contains(result.output, "entered with 15 argument(s)"));
    // With no proxy in the registry neither property is set, and the application prints "(none)".
    EXPECT_TRUE(contains(result.output, "http.proxyHost=(none)\n"));
    EXPECT_TRUE(contains(result.output, "http.proxyPort=(none)\n"));
    // The callbacks' lines on standard error.
    EXPECT_TRUE(contains(result.output, "Kestrelon::jvmLauncherFunc() -- Creating JVM \n"));
    EXPECT_TRUE(
        contains(result.output, "testCallback got message h\xC3\xA9llo \xF0\x9D\x84\x9E\n"));
    EXPECT_TRUE(
        contains(result.output, "nativePopupRateBalloon(12.6, http://example.org/r, 100)\n"));
    EXPECT_TRUE(
        contains(result.output, "nativePopupBalloon(Title, Text, http://example.org/b, 2500)\n"));

    // The log is read once, after the process ended, so it is complete.
    const auto lines = log();
    // Lines may appear between the expected ones; only their relative order is checked.
    expectInOrder(
        lines,
        joined({{"Kestrelon::jwmLauncherFunc() -- entering",
                 "Kestrelon::jvmLauncherFunc() -- Creating JVM ",
                 "getCurrentPaths() -- entering",
                 std::string("getCurrentPaths() -- dll: ") + KESTRELON_LIBRARY,
                 "Kestrelon::jvmLauncherFunc() -- constructing jet jvm instance",
                 "JetJavaVM::JetJavaVM() - entering",
                 std::string("JetJavaVM::JetJavaVM() -- dllName: ") + KESTRELON_LIBRARY,
                 "JetJavaVM::JetJavaVM() -- className: com/fernhollowlab/kestrelon/Kestrelon",
                 "JetJavaVM::JetJavaVM() - loaded",
                 "JetJavaVM::JetJavaVM() - about to init",
                 "JetJavaVM::init() - entering",
                 "JetJavaVM::init() -- getting default jvm init args",
                 "JetJavaVM::init() -- creating java vm create func",
                 "JetJavaVM::init() -- calling get default init args",
                 "JetJavaVM::init() -- creating java vm",
                 "JetJavaVM::init() -- calling JNI_GetDefaultJavaVMInitArgs()",
                 "JetJavaVM::init() -- initializing JET RT",
                 "JetJavaVM::init() -- getting main class",
                 "JetJavaVM::getClass() -- entering",
                 "JetJavaVM::getClass() -- finding class: com/fernhollowlab/kestrelon/Kestrelon",
                 "JetJavaVM::getClass() -- found class com/fernhollowlab/kestrelon/Kestrelon",
                 "JetJavaVM::getClass() -- exiting",
                 "JetJavaVM::init() -- JET RT initialized",
                 "JetJavaVM::init() -- exiting.",
                 "JetJavaVM::JetJavaVM() - exiting",
                 "Kestrelon::jvmLauncherFunc() -- Created JVM ",
                 "Kestrelon::jvmLauncherFunc() -- retrieved widget handle",
                 "Kestrelon::jvmLauncherFunc() -- retrieved command line"}}));
    // No proxy: no options at all.
    EXPECT_FALSE(hasLineStarting(lines, "JetJavaVM::init() -- JVM option: "));

    // The wake-up time: whole seconds since 1970, one second after the clock
    // was read.
    const std::string sleeping = "Kestrelon::jvmLauncherFunc() -- sleeping for ";
    // Stays -1 when no sleeping line exists, which then fails the lower bound; when several exist,
    // the last one wins.
    long long target = -1;
    for (const auto& line : lines) {
        // The text after the prefix must start with the decimal seconds for stoll to parse it.
        if (line.rfind(sleeping, 0) == 0) target = std::stoll(line.substr(sleeping.size()));
    }
    // Truncates to whole seconds since the epoch, as the log writes them.
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // Example: a clock at 1000.4 s before the run and 1003.2 s after allows only targets from 1001
    // to 1004.
    EXPECT_GE(target, seconds(before) + 1);
    EXPECT_LE(target, seconds(after) + 1);

    // With main still running, the exit handler takes the "JavaVM is running" path and calls
    // Kestrelon.exit() before signalling shutdown.
    expectInOrder(lines, joined({{"Kestrelon::jvmLauncherFunc() -- woke up.",
                                  "Kestrelon::jvmLauncherFunc() -- starting main launcher func",
                                  "Kestrelon::jvmMainLauncherFunc() -- entering",
                                  "JetJavaVM::invokeMainMethod(args) -- entering"},
                                 EXIT_HEAD,
                                 {"JetJavaVM::exit() -- entering",
                                  "JetJavaVM::exit() -- JavaVM is running, setting shutdown flag",
                                  "JetJavaVM::exit() -- returned from Kestrelon.exit()",
                                  "JetJavaVM::exit() -- exiting."},
                                 EXIT_TAIL}));
    // The released main may still return, and its thread log that, before
    // the process ends; the handler itself never returns.
    EXPECT_EQ(findLine(lines, "KestrelonAppImpl::OnExit returning"), -1);
}

// The system proxy is read from the registry, split at the colon and handed to the VM as two -D
// options.
TEST_F(JavaHostProcess, SystemProxyReachesJavaAsTheTwoOptions) {
    // REG_DWORD 1 turns the proxy on; the server text "proxy.example:3128" gives host
    // proxy.example and port 3128.
    setRegistry(PROXY_KEY, "ProxyEnable", "REG_DWORD", "1");
    setRegistry(PROXY_KEY, "ProxyServer", "REG_SZ", "proxy.example:3128");
    // --exit-after 0 ends the run once the properties are printed.
    auto result = runToEnd({"--print-args", "--exit-after", "0"});
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    // Java sees both properties.
    EXPECT_TRUE(contains(result.output, "http.proxyHost=proxy.example\n")) << result.output;
    EXPECT_TRUE(contains(result.output, "http.proxyPort=3128\n")) << result.output;

    const auto lines = log();
    // Every option line is collected, so the comparison below also rejects extra options.
    std::vector<std::string> optionLines;
    for (const auto& line : lines) {
        if (line.rfind("JetJavaVM::init() -- JVM option: ", 0) == 0) optionLines.push_back(line);
    }
    // Exactly two options in this order, host before port.
    EXPECT_EQ(optionLines, (std::vector<std::string>{
                               "JetJavaVM::init() -- JVM option: -Dhttp.proxyHost=proxy.example",
                               "JetJavaVM::init() -- JVM option: -Dhttp.proxyPort=3128"}));
    // The options are logged after the default init args are fetched and before the runtime is
    // initialised, so they are part of VM creation.
    expectInOrder(lines, {"Kestrelon::jvmLauncherFunc() -- found system proxy proxy.example:3128",
                          "Kestrelon::jvmLauncherFunc() -- constructing jet jvm instance",
                          "JetJavaVM::init() -- calling JNI_GetDefaultJavaVMInitArgs()",
                          "JetJavaVM::init() -- JVM option: -Dhttp.proxyHost=proxy.example",
                          "JetJavaVM::init() -- JVM option: -Dhttp.proxyPort=3128",
                          "JetJavaVM::init() -- initializing JET RT"});
}

// The options the application library adds reach the VM: the quiet timers
// for an idle application among them.
TEST_F(JavaHostProcess, LibraryOptionsReachTheVm) {
    // Option names and the values the application is expected to report for them.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"UseSerialGC", "true"},
        {"UsePerfData", "false"},
        {"GuaranteedSafepointInterval", "0"},
        {"AsyncDeflationInterval", "10000"},
    };
    // Each option becomes a "--print-vm-option name" pair, followed by --exit-after 0.
    std::vector<std::string> args;
    for (const auto& option : expected) {
        args.push_back("--print-vm-option");
        args.push_back(option.first);
    }
    args.insert(args.end(), {"--exit-after", "0"});
    // The run ends by itself after printing.
    auto result = runToEnd(args);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    // Each value is checked against a whole "vm option name=value" line.
    for (const auto& option : expected) {
        EXPECT_TRUE(
            contains(result.output, "vm option " + option.first + "=" + option.second + "\n"))
            << option.first << "\n"
            << result.output;
    }
}

// A quit signal while main blocks takes the path that asks Java to stop.
TEST_F(JavaHostProcess, QuitSignalWhileMainRunsAsksJavaToStop) {
    // No arguments: main gets an empty array.
    auto result = runAndQuit({}, [&] { return testsupport::fileExists(readyFile()); });
    // Normal exit, not death by signal.
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0) << "the VM must leave the quit signal to the launcher";
    // No arguments at all reach main as a zero-length array.
    EXPECT_TRUE(contains(result.output, "Kestrelon.main: entered with 0 argument(s)\n"));
    // The Java side logged that it received the stop request.
    EXPECT_TRUE(contains(result.output, "Kestrelon.exit: stop requested\n"));
    const auto lines = log();
    // The exit sequence follows invocation of main and includes the shutdown flag and the return
    // from Kestrelon.exit().
    expectInOrder(lines, joined({{"JetJavaVM::invokeMainMethod(args) -- entering"},
                                 EXIT_HEAD,
                                 {"JetJavaVM::exit() -- JavaVM is running, setting shutdown flag",
                                  "JetJavaVM::exit() -- returned from Kestrelon.exit()"},
                                 EXIT_TAIL}));
}

// When main returns, only the launcher thread ends; the process keeps running until it is asked to
// quit.
TEST_F(JavaHostProcess, MainThatReturnsEndsTheLauncherThreadOnly) {
    // The lines of main's return, in the order the thread unwinds; the last one marks that the
    // thread has ended.
    const std::vector<std::string> ended{"JetJavaVM::invokeMainMethod() -- exiting",
                                         "Kestrelon::jvmMainLauncherFunc() -- exiting",
                                         "Kestrelon::jvmLauncherFunc() -- return from main "
                                         "launcher func",
                                         "Kestrelon::jvmLauncherFunc() -- exiting"};
    // Written by the ready predicate at the moment the thread's last line appears, before the
    // signal is sent.
    bool stillRunning = false;
    auto result = runAndQuit({"--end-main"}, [&] {
        const auto lines = log();
        // Keeps polling until the launcher thread has logged its final line.
        if (findLine(lines, ended.back()) < 0) return false;
        // The launcher goes on: nothing has asked it to exit.
        stillRunning = findLine(lines, "KestrelonAppImpl::OnExit called") < 0;
        return true;
    });
    // The launcher had not started its exit by itself.
    EXPECT_TRUE(stillRunning);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    const auto lines = log();
    // With main gone, exit() goes straight from entering to exiting.
    expectInOrder(lines, joined({ended,
                                 EXIT_HEAD,
                                 {"JetJavaVM::exit() -- entering", "JetJavaVM::exit() -- exiting."},
                                 EXIT_TAIL}));
    // main no longer runs: Java is not called.
    const int entering = findLine(lines, "JetJavaVM::exit() -- entering");
    // Guards the index below against -1.
    ASSERT_GE(entering, 0);
    // The very next line is the exit, so no Java call lines came in between.
    EXPECT_EQ(lines[entering + 1], "JetJavaVM::exit() -- exiting.");
}

// Each host failure, from loading the library to an exception in main, ends in a reported JVMError
// and a normal shutdown.
TEST_F(JavaHostProcess, EachHostFailureIsReportedAndShutsTheLauncherDown) {
    // name labels the trace; library goes into the registry; error is the JVMError text; lines are
    // the log lines leading up to it.
    struct Case {
        const char* name;
        std::string library;
        std::vector<std::string> args;
        std::string error;
        std::vector<std::string> lines;
    };
    // A path under the fresh prefix that does not exist.
    const std::string missing = m_prefix / "nowhere/kestrelon.so";
    // Each case fails at a later stage than the one before: loading, the symbol lookup, VM
    // creation, the main class, and main itself.
    const std::vector<Case> cases{
        {"no library",
         missing,
         {},
         "Unable to load library",
         {"JetJavaVM::JetJavaVM() - loaded", "JetJavaVM::JetJavaVM() - unable to load library"}},
        {"no JNI_GetDefaultJavaVMInitArgs",
         FAKEJVM_NO_GET_DEFAULT,
         {},
         "lib doesn't contain public JNI_GetDefaultJavaVMInitArgs",
         {"JetJavaVM::init() -- lib doesn't contain public JNI_GetDefaultJavaVMInitArgs"}},
        {"JNI_CreateJavaVM returns -1",
         FAKEJVM_BOTH,
         {},
         "JNI_CreateJavaVM() failed with result -1",
         {"JetJavaVM::init() -- initializing JET RT",
          "JetJavaVM::init() -- JNI_CreateJavaVM() failed with result -1"}},
        {"missing main class",
         KESTRELON_WITHOUT_JAR,
         {},
         "Unable to find class com/fernhollowlab/kestrelon/Kestrelon",
         {"JetJavaVM::init() -- getting main class",
          "JetJavaVM::getClass() -- finding class: com/fernhollowlab/kestrelon/Kestrelon",
          "JetJavaVM::getClass() -- unable to find class com/fernhollowlab/kestrelon/Kestrelon"}},
        {"main ends with an exception",
         KESTRELON_LIBRARY,
         {"--throw-in-main"},
         "JetJavaVM::invokeMainMethod: ",
         {"JetJavaVM::invokeMainMethod(args) -- entering"}},
    };
    // One launch per case within the same fixture; only "dll" changes between runs.
    for (const Case& c : cases) {
        // Failures inside the loop are labelled with the case name.
        SCOPED_TRACE(c.name);
        // Overwrites the value written by SetUp or by the previous case.
        setRegistry(KEY, "dll", "REG_SZ", c.library);
        auto result = runToEnd(c.args);
        ASSERT_TRUE(result.exited) << result.output;
        // Exit code 0 even on failure: the error is reported and the launcher shuts down normally.
        EXPECT_EQ(result.exitCode, 0);
        // The same error text appears on the output and, below, in the log.
        EXPECT_TRUE(contains(result.output, "Caught JVMError: " + c.error + "\n")) << result.output;
        const auto lines = log();
        // Starts from the shared head; the exit() lines are added only for the case that reached
        // main.
        std::vector<std::string> exitLines = EXIT_HEAD;
        // Only a host whose main has not returned asks Java to stop.
        if (c.library == KESTRELON_LIBRARY) {
            // main ended by an exception, so exit() has no running main to stop and logs just
            // entering and exiting.
            exitLines.push_back("JetJavaVM::exit() -- entering");
            exitLines.push_back("JetJavaVM::exit() -- exiting.");
        }
        expectInOrder(lines,
                      joined({c.lines,
                              {"Kestrelon::jvmLauncherFunc() -- Caught JVMError: " + c.error},
                              exitLines,
                              EXIT_TAIL}));
        // The sleep comes only after the VM was created and the main class found, so only the real
        // library's case reaches it.
        EXPECT_EQ(hasLineStarting(lines, "Kestrelon::jvmLauncherFunc() -- sleeping for "),
                  c.library == KESTRELON_LIBRARY);
        // No case has a running main when the handler runs, so Java is never asked to stop.
        EXPECT_EQ(findLine(lines, "JetJavaVM::exit() -- JavaVM is running, setting shutdown flag"),
                  -1);
        // The handler ends the process rather than returning.
        EXPECT_EQ(findLine(lines, "KestrelonAppImpl::OnExit returning"), -1);
    }
}

}  // namespace
