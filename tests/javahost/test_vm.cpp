// The host's operations and the controller's Java-facing operations on the
// real VM, with the bundled application and a probe class on its class path.
#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "controller/kestrelon.h"
#include "javahost/java_calls.h"
#include "javahost/jetjavavm.h"
#include "javahost/jstrings.h"
#include "tests/javahost/host_fixture.h"
#include "tests/javahost/vm_process.h"

using namespace std::chrono_literals;
using kestrelon::JetJavaVM;
using kestrelon::JVMError;
using kestrelon::Kestrelon;
using kestrelon::KestrelonSingleton;

namespace {

// The application class whose static getInstance, getVersion and openURL the controller calls.
const char* const UI_CLASS = "com/fernhollowlab/kestrelon/KestrelonAppUi";
// Probe class from PROBE_JAR, which startVm puts on the class path through KESTRELON_CLASSPATH.
const char* const PROBE = "com/fernhollowlab/kestrelon/TestProbe";

}  // namespace

namespace vmtest {

namespace {

// Process-wide test state: the VM is started once per process and every test shares it.
struct State {
    // Guards balloons, which Java callback threads write and the test thread reads.
    std::mutex mutex;
    std::vector<kestrelon::BalloonRequest> balloons;
    // prefix holds the registry and the opener's "opened" record; logDir holds test.log.
    testsupport::TempDir prefix;
    testsupport::TempDir logDir;
    // started is set at the first startVm call, so later calls return up without a second attempt;
    // up records whether the ready balloon arrived.
    bool started = false;
    bool up = false;
};

// Leaked on purpose by never deleting, so no destructor runs while VM threads still use it.
State& state() {
    static State* s = new State;  // outlives every thread of the VM
    return *s;
}

// Only its address is used: the presenter below never looks inside.
char g_iconStandIn;

// The presenter installed by attachTrayIcon; it ignores the icon and keeps a copy of the request.
void recordBalloon(kestrelon::TaskBarIcon&, const kestrelon::BalloonRequest& request) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().balloons.push_back(request);
}

// Truncates test.log while holding the log mutex, so no logging thread writes during the open.
struct LogOpener {
    LogOpener() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.open(state().logDir / "test.log", std::ios::out | std::ios::trunc);
    }
};

// A function-local static, so the log is opened once per process on the first call from either
// logLines or startVm.
void openLog() { static LogOpener opener; }

}  // namespace

// Returns a copy made under the lock, so callers can compare sizes without holding it.
std::vector<kestrelon::BalloonRequest> balloons() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().balloons;
}

// A non-null icon pointer, the address of g_iconStandIn, counts as an attached icon; nullptr
// counts as none. The presenter is reinstalled on each call.
void attachTrayIcon(bool attached) {
    testApp().setTaskBarIcon(attached ? reinterpret_cast<kestrelon::TaskBarIcon*>(&g_iconStandIn)
                                      : nullptr);
    kestrelon::setBalloonPresenter(recordBalloon);
}

// Opens the log first, in case no earlier call has.
std::vector<std::string> logLines() {
    openLog();
    {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        // Flushed under the log mutex so lines buffered by other threads reach the file before it
        // is read.
        g_log.flush();
    }
    return testsupport::splitLines(testsupport::readFile(state().logDir / "test.log"));
}

// One line per address the fake opener was given; no file yet means nothing was opened.
std::vector<std::string> openedAddresses() {
    const std::string record = state().prefix / "opened";
    if (!testsupport::fileExists(record)) return {};
    return testsupport::splitLines(testsupport::readFile(record));
}

// Starts the VM once, on a detached thread, and reports whether main came up within 60 seconds.
bool startVm() {
    State& s = state();
    // Every later call returns the first result, even after a failed start.
    if (s.started) return s.up;
    // Set before any work, so a failure is never retried and later tests fail in SetUp at once.
    s.started = true;
    openLog();
    // The VM runs inside this process, so its settings go into this process's environment;
    // overwrite is 1.
    setenv("QUILLORY_PREFIX", s.prefix.path().c_str(), 1);
    setenv("KESTRELON_CLASSPATH", PROBE_JAR, 1);
    setenv("XDG_OPEN_RECORD", (s.prefix / "opened").c_str(), 1);
    const char* path = getenv("PATH");
    // The fake opener is found first on PATH; without a PATH, /usr/bin:/bin follows it.
    setenv("PATH", (std::string(FAKE_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // The registry tool gets only the prefix, so it writes into the same registry the launcher
    // reads.
    const auto env = std::map<std::string, std::string>{{"QUILLORY_PREFIX", s.prefix.path()}};
    const std::string key = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
    // Same two values as the launcher tests write.
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"current", "1.0.0"}, {"dll", KESTRELON_LIBRARY}}) {
        auto r = testsupport::run(
            {QUILLORY_REG_BINARY, "add", key, "/v", name, "/t", "REG_SZ", "/d", data, "/f"}, env);
        // A failed write leaves up false; with started already true, every Vm test then fails
        // SetUp.
        if (!r.exited || r.exitCode != 0) return false;
    }

    // An icon must be attached for the ready balloon to be recorded.
    attachTrayIcon(true);
    // The first version request fails in Java; the balloon tells that main
    // has set itself up.
    const char* argv[] = {"quillory", "--version-fails", "1", "--balloon", "ready", "", "", "0"};
    // 8 is the number of entries in argv; --version-fails 1 is what the version test relies on,
    // and the balloon titled "ready" has empty text and address and timeout 0.
    kestrelon::KestrelonAppImpl::setOriginalArguments(8, const_cast<char**>(argv));
    Kestrelon* controller = &KestrelonSingleton::Instance();
    boost::function<void()> body = boost::bind(&Kestrelon::jvmLauncherFunc, controller);
    // Detached: the thread runs for the life of the process, and test_main ends with _exit without
    // joining it.
    boost::thread(body).detach();
    // Polls for a balloon titled "ready" for up to 60 seconds.
    s.up = testsupport::waitFor(
        [] {
            for (const auto& b : balloons())
                if (b.title == "ready") return true;
            return false;
        },
        60s);
    return s.up;
}

}  // namespace vmtest

namespace {

using vmtest::logLines;

// std::min clamps the mark, so a mark past the end gives an empty list; for example mark 10 with 8
// lines gives none.
std::vector<std::string> since(size_t mark) {
    auto lines = logLines();
    return std::vector<std::string>(lines.begin() + std::min(mark, lines.size()), lines.end());
}

// Each test reuses the one VM and its host, started by the first SetUp.
class Vm : public ::testing::Test {
  protected:
    void SetUp() override {
        // Later tests fail at once when the first start failed.
        ASSERT_TRUE(vmtest::startVm()) << "the VM did not come up";
        // The host the launcher thread created; null would mean it was never made.
        m_host = KestrelonSingleton::Instance().jvm();
        ASSERT_NE(m_host, nullptr);
    }

    // Runs `work` on the Java call worker; the JVMError text, or "" when none.
    std::string onWorker(const std::function<void(JNIEnv*, JetJavaVM&)>& work) {
        // The pointer is copied into the call so the lambda does not capture this.
        JetJavaVM* host = m_host;
        try {
            // runJavaCall runs the lambda on the Java call worker with its JNIEnv; a JVMError
            // thrown there comes back to this thread.
            kestrelon::runJavaCall(*host, "test", [host, work](JNIEnv* env) { work(env, *host); });
        } catch (const JVMError& e) {
            // Only the message text is compared by the tests.
            return e.m_message;
        }
        return "";
    }

    JetJavaVM* m_host = nullptr;
};

// First in this file: in a process that runs all tests it runs before any
// other test has created the host.
TEST(NoVm, LaunchBrowserWindowBeforeTheHostExistsFailsQuietly) {
    // Needs the singleton before any host exists, hence the skip below.
    Kestrelon& controller = KestrelonSingleton::Instance();
    // Another test in this process already started the VM.
    if (controller.jvm() != nullptr) GTEST_SKIP() << "the host already exists in this process";
    const size_t mark = logLines().size();
    // With no host there is no JNIEnv, so the call logs its error and returns without throwing.
    controller.launchBrowserWindow("http://example.org/");
    EXPECT_EQ(since(mark),
              (std::vector<std::string>{"Kestrelon::launchBrowserWindow(http://example.org/)",
                                        "Kestrelon::launchBrowserWindow() -- Caught error: "
                                        "Failed to get jni env",
                                        "Kestrelon::launchBrowserWindow() -- exiting"}));
    // Without a host, version() gives an empty string.
    EXPECT_EQ(controller.version(), "");
}

// The first version request fails because startVm passed --version-fails 1.
TEST_F(Vm, VersionIsAskedAgainAfterAFailureAndNeverAfterASuccess) {
    Kestrelon& controller = KestrelonSingleton::Instance();
    size_t mark = logLines().size();
    // The Java exception turns into an empty string, not a thrown error.
    EXPECT_EQ(controller.version(), "");
    auto lines = since(mark);
    // getInstance and then getVersion are called; the Java exception is logged and the missing
    // String is reported as the error.
    expectInOrder(lines,
                  {"JetJavaVM::invokeStaticObjectMethod(" + std::string(UI_CLASS) +
                       ", getInstance, ()L" + UI_CLASS + ";",
                   "JetJavaVM::invokeStringMethod(j_obj, " + std::string(UI_CLASS) +
                       ", getVersion, ()Ljava/lang/String;",
                   "Kestrelon::version() -- Java exception: java.lang.IllegalStateException: "
                   "version not available yet",
                   "Kestrelon::version() -- Caught error getting version: "
                   "JetJavaVM::invokeStringMethod: Error: Return value not a "
                   "java/lang/String"});

    // Java is asked again after the failure and now returns the version; the line is searched from
    // the same mark.
    EXPECT_EQ(controller.version(), APP_VERSION);
    EXPECT_NE(testsupport::findLine(since(mark),
                                    "JetJavaVM::invokeStringMethod() -- exiting "
                                    "with value " APP_VERSION),
              -1);

    // A new mark: the cached version must produce no log lines at all.
    mark = logLines().size();
    EXPECT_EQ(controller.version(), APP_VERSION);
    EXPECT_TRUE(since(mark).empty()) << "Java asked again";
}

TEST_F(Vm, LaunchBrowserWindowOpensOnlyWebAddressesThroughTheDesktopOpener) {
    Kestrelon& controller = KestrelonSingleton::Instance();
    // A file address, a script address, plain text and an empty string.
    const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "not an address", ""};
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        const size_t mark = logLines().size();
        // Each refusal arrives from Java as an exception of openURL, caught and logged by the
        // controller.
        controller.launchBrowserWindow(url);
        expectInOrder(since(mark), {"Kestrelon::launchBrowserWindow(" + std::string(url) + ")",
                                    "JetJavaVM::invokeStaticVoidMethod(" + std::string(UI_CLASS) +
                                        ", openURL, (Ljava/lang/String;)V, args)",
                                    "Kestrelon::launchBrowserWindow() -- Caught error: "
                                    "JetJavaVM::invokeStaticVoidMethod: ",
                                    "Kestrelon::launchBrowserWindow() -- exiting"});
    }
    // After the refusals (their exceptions cleared) a web address still opens;
    // its non-ASCII characters arrive intact, percent-encoded.
    const size_t mark = logLines().size();
    // The path holds two non-ASCII UTF-8 bytes; each byte is expected as its own percent escape,
    // %C3%A4.
    controller.launchBrowserWindow("https://example.org/p\xC3\xA4th?q=1");
    expectInOrder(since(mark),
                  {"return from JetJavaVM::invokeStaticVoidMethod(" + std::string(UI_CLASS) +
                       ", openURL, (Ljava/lang/String;)V, args)",
                   "JetJavaVM::invokeStaticVoidMethod() -- exiting",
                   "Kestrelon::launchBrowserWindow() -- exiting"});
    // The opener runs asynchronously, so the record is polled for up to 30 seconds.
    EXPECT_TRUE(testsupport::waitFor([] { return !vmtest::openedAddresses().empty(); }, 30s));
    EXPECT_EQ(vmtest::openedAddresses(),
              std::vector<std::string>{"https://example.org/p%C3%A4th?q=1"});
}

// The clock of the cap on calls into Java, ten seconds behind: a caller's
// deadline is the moment it hands the call over.
std::chrono::steady_clock::time_point tenSecondsAgo() {
    // Used as the call clock: the deadline is clock() plus JAVA_CALL_TIMEOUT_MS, which is the
    // present moment, so the caller gives up without waiting the full ten seconds.
    return std::chrono::steady_clock::now() -
           std::chrono::milliseconds(kestrelon::JAVA_CALL_TIMEOUT_MS);
}

// A caller of Java on the GUI thread's side gives up at its 10-second cap
// while the Java side is busy, and its call, which owns its data, still runs
// once the Java side is free.
TEST_F(Vm, CallIntoJavaGivesUpAtItsCap) {
    // A second thread holds the Java call worker while the capped call waits behind it.
    Kestrelon& controller = KestrelonSingleton::Instance();
    JetJavaVM* host = m_host;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busyStarted;
    // The busy call blocks on the worker until release is set.
    std::thread busy([host, released, &busyStarted] {
        // The cap of half of int's maximum is so large that the busy call itself never gives up.
        kestrelon::runJavaCall(
            *host, "test",
            [released, &busyStarted](JNIEnv*) {
                busyStarted.set_value();
                released.wait();
            },
            std::numeric_limits<int>::max() / 2);
    });
    // Waits until the worker is actually inside the busy call; otherwise the capped call could get
    // the worker first.
    ASSERT_EQ(busyStarted.get_future().wait_for(30s), std::future_status::ready);

    const std::string url = "https://example.org/capped";
    const size_t mark = logLines().size();
    // The shifted clock is installed only around the capped call.
    kestrelon::setJavaCallClock(tenSecondsAgo);
    // Runs on its own thread, so a caller that never gives up shows as a failed wait rather than a
    // hung test.
    auto call = std::async(std::launch::async, [&] { controller.launchBrowserWindow(url); });
    const bool returned = call.wait_for(60s) == std::future_status::ready;
    // nullptr puts the default clock back for later tests.
    kestrelon::setJavaCallClock(nullptr);
    // Read while the Java side is still busy: the late call logs its own lines.
    const auto lines = since(mark);
    // Frees the worker; the handed-over call now runs.
    release.set_value();
    busy.join();
    ASSERT_TRUE(returned) << "the caller did not give up";
    // Exactly three lines: the Java call lines are missing because the call had not run by the
    // time the caller gave up.
    EXPECT_EQ(lines, (std::vector<std::string>{"Kestrelon::launchBrowserWindow(" + url + ")",
                                               "Kestrelon::launchBrowserWindow() -- Caught error: "
                                               "Timed out waiting for the Java side",
                                               "Kestrelon::launchBrowserWindow() -- exiting"}));
    // Once the worker is free the abandoned call still runs and the opener records its address.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            const auto opened = vmtest::openedAddresses();
            return std::find(opened.begin(), opened.end(), url) != opened.end();
        },
        30s));
}

// Each failing invocation is reported with its operation's prefix, and the pending Java exception
// is cleared afterwards.
TEST_F(Vm, InvocationFailuresCarryTheOperationsPrefix) {
    using Call = std::function<void(JNIEnv*, JetJavaVM&)>;
    // Fetches the probe instance through its static self().
    auto probe = [](JetJavaVM& host) {
        return host.invokeStaticObjectMethod(PROBE, "self", "()Ljava/lang/Object;");
    };
    // Prefixes of the two operations; a Java exception case is checked by the prefix alone.
    const std::string S = "JetJavaVM::invokeStaticVoidMethod: ";
    const std::string R = "JetJavaVM::invokeStringMethod: ";
    // Cases: unknown method, wrong parameter signature, wrong return signature, missing class
    // without a prefix, exception in Java, non-String and null String results, exception in a
    // String method, and a null object.
    const std::vector<std::pair<Call, std::string>> cases{
        {[](JNIEnv*, JetJavaVM& h) { h.invokeStaticVoidMethod(UI_CLASS, "nope", "()V"); },
         S + "Error: " + UI_CLASS + ".nope() not found"},
        {[](JNIEnv*, JetJavaVM& h) {
             // A zero-initialised argument for the (I)V signature that does not exist.
             jvalue none[1] = {};
             h.invokeStaticVoidMethod(PROBE, "echo", "(I)V", none);
         },
         S + "Error: " + PROBE + ".echo() not found"},
        {[](JNIEnv*, JetJavaVM& h) {
             h.invokeStaticObjectMethod(PROBE, "self", "()Ljava/lang/String;");
         },
         std::string("JetJavaVM::invokeStaticObjectMethod: Error: ") + PROBE + ".self() not found"},
        {[](JNIEnv*, JetJavaVM& h) { h.invokeStaticVoidMethod("com/example/Missing", "x", "()V"); },
         "Unable to find class com/example/Missing"},
        {[](JNIEnv*, JetJavaVM& h) { h.invokeStaticVoidMethod(PROBE, "boom", "()V"); }, S},
        {[probe](JNIEnv*, JetJavaVM& h) {
             h.invokeStringMethod(probe(h), PROBE, "notAString", "()Ljava/lang/Object;");
         },
         R + "Error: Return value not a java/lang/String"},
        {[probe](JNIEnv*, JetJavaVM& h) {
             h.invokeStringMethod(probe(h), PROBE, "nullString", "()Ljava/lang/String;");
         },
         R + "Error: Return value not a java/lang/String"},
        {[probe](JNIEnv*, JetJavaVM& h) {
             h.invokeStringMethod(probe(h), PROBE, "boomText", "()Ljava/lang/String;");
         },
         R + "Error: Return value not a java/lang/String"},
        {[](JNIEnv*, JetJavaVM& h) {
             h.invokeStringMethod(nullptr, PROBE, "text", "()Ljava/lang/String;");
         },
         R + "Error: no object to call " + PROBE + ".text() on"},
    };
    // Every case is followed by a normal call that must succeed.
    for (const auto& [call, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(onWorker(call), expected);
        // The exception was cleared: the next call works.
        std::string text;
        EXPECT_EQ(onWorker([&](JNIEnv*, JetJavaVM& h) {
                      text = h.invokeStringMethod(probe(h), PROBE, "text", "()Ljava/lang/String;");
                  }),
                  "");
        // The working call returned text.
        EXPECT_FALSE(text.empty());
    }

    // A null object result is not an error of invokeStaticObjectMethod.
    const size_t mark = logLines().size();
    // A non-null sentinel, so the check below proves the call wrote null.
    jobject result = reinterpret_cast<jobject>(1);
    EXPECT_EQ(onWorker([&](JNIEnv*, JetJavaVM& h) {
                  result = h.invokeStaticObjectMethod(PROBE, "nothing", "()Ljava/lang/Object;");
              }),
              "");
    EXPECT_EQ(result, nullptr);
    // The null result is logged as value 0.
    EXPECT_NE(testsupport::findLine(
                  since(mark), "JetJavaVM::invokeStaticObjectMethod() -- exiting with value: 0"),
              -1);
}

// The text goes to Java and back unchanged, and a Java string arrives as UTF-8.
TEST_F(Vm, StringsCrossTheBoundaryAsUtf8BothWays) {
    // UTF-8 sequences of two, three and four bytes; the four-byte one becomes a surrogate pair in
    // Java's UTF-16.
    const std::string sent = "\xE2\x82\xAC uro \xF0\x9D\x84\x9E and \xC3\xBC";
    std::string echoed;
    std::string fromJava;
    EXPECT_EQ(onWorker([&](JNIEnv* env, JetJavaVM& h) {
                  // Converted from UTF-8 on the worker thread, whose env owns the local reference.
                  jstring text = kestrelon::newJavaString(env, sent);
                  jvalue args[1];
                  args[0].l = text;
                  // echo stores its argument; lastEcho returns it.
                  h.invokeStaticVoidMethod(PROBE, "echo", "(Ljava/lang/String;)V", args);
                  jobject probe = h.invokeStaticObjectMethod(PROBE, "self", "()Ljava/lang/Object;");
                  echoed = h.invokeStringMethod(probe, PROBE, "lastEcho", "()Ljava/lang/String;");
                  fromJava = h.invokeStringMethod(probe, PROBE, "text", "()Ljava/lang/String;");
              }),
              "");
    EXPECT_EQ(echoed, sent);
    // The fixed text the probe's text() returns.
    EXPECT_EQ(fromJava, "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9D\x84\x9E");
}

// Each callback writes its line to standard error, and balloons reach the presenter only when an
// icon is attached.
TEST_F(Vm, CallbacksFromJavaWriteTheirLineAndReachTheTrayIcon) {
    struct Case {
        std::string call;  // probe method
        std::string signature;
        // Builds the arguments with the worker's JNIEnv, since the local references are valid only
        // on that thread.
        std::vector<jvalue> (*args)(JNIEnv*);
        std::string errorLine;
        bool balloon;
        kestrelon::BalloonRequest expected;
    };
    // Signature of the probe's balloon method: title, text, address, timeout.
    const std::string BALLOON = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V";
    const std::vector<Case> cases{
        {"balloon",
         BALLOON,
         [](JNIEnv* env) {
             // Four arguments for the four-parameter signature.
             std::vector<jvalue> v(4);
             v[0].l = kestrelon::newJavaString(env, "T\xC3\xADtulo");
             v[1].l = kestrelon::newJavaString(env, "Body \xF0\x9D\x84\x9E");
             v[2].l = kestrelon::newJavaString(env, "https://example.org/a");
             v[3].i = 1500;
             return v;
         },
         "nativePopupBalloon(T\xC3\xADtulo, Body \xF0\x9D\x84\x9E, https://example.org/a, 1500)",
         true,
         {"T\xC3\xADtulo", "Body \xF0\x9D\x84\x9E", "https://example.org/a", 1500, 1, false}},
        {"balloon",
         BALLOON,
         [](JNIEnv*) {
             std::vector<jvalue> v(4);
             // Null strings are logged and passed on as empty text.
             v[0].l = v[1].l = v[2].l = nullptr;
             v[3].i = 7;
             return v;
         },
         "nativePopupBalloon(, , , 7)",
         true,
         {"", "", "", 7, 1, false}},
        {"rateBalloon",
         "(DLjava/lang/String;I)V",
         [](JNIEnv* env) {
             // The rate 12.6 is expected to appear as "13 Kbps" in the balloon text.
             std::vector<jvalue> v(3);
             v[0].d = 12.6;
             v[1].l = kestrelon::newJavaString(env, "https://example.org/r");
             v[2].i = 200;
             return v;
         },
         "nativePopupRateBalloon(12.6, https://example.org/r, 200)",
         true,
         {"Quillory Status", "Downloading at : 13 Kbps", "https://example.org/r", 200, 1, false}},
        {"rateBalloon",
         "(DLjava/lang/String;I)V",
         [](JNIEnv*) {
             std::vector<jvalue> v(3);
             // A zero rate with a null address gives "0 Kbps" and an empty address.
             v[0].d = 0;
             v[1].l = nullptr;
             v[2].i = 0;
             return v;
         },
         "nativePopupRateBalloon(0, , 0)",
         true,
         {"Quillory Status", "Downloading at : 0 Kbps", "", 0, 1, false}},
        {"message",
         "(Ljava/lang/String;)V",
         [](JNIEnv* env) {
             // A message callback writes its line only and never shows a balloon.
             std::vector<jvalue> v(1);
             v[0].l = kestrelon::newJavaString(env, "h\xC3\xA9llo \xF0\x9D\x84\x9E");
             return v;
         },
         "testCallback got message h\xC3\xA9llo \xF0\x9D\x84\x9E",
         false,
         {}},
        {"message",
         "(Ljava/lang/String;)V",
         [](JNIEnv*) { return std::vector<jvalue>(1); },
         "testCallback got message ",
         false,
         {}},
    };
    // Each case runs both with and without an icon; without one the line is still written but no
    // balloon is recorded.
    for (bool attached : {true, false}) {
        vmtest::attachTrayIcon(attached);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.errorLine + (attached ? " (icon)" : " (no icon)"));
            // The count before the call, so only this call's balloon is compared.
            const size_t before = vmtest::balloons().size();
            ::testing::internal::CaptureStderr();
            // The arguments are built inside the worker call.
            const std::string error = onWorker([&](JNIEnv* env, JetJavaVM& h) {
                std::vector<jvalue> args = c.args(env);
                // The vector's storage is passed as the jvalue array.
                h.invokeStaticVoidMethod(PROBE, c.call, c.signature, args.data());
            });
            // The callbacks write to standard error, captured around the call.
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(error, "");
            EXPECT_NE(err.find(c.errorLine + "\n"), std::string::npos) << err;
            const auto after = vmtest::balloons();
            // No icon or a message callback: no new balloon.
            if (!attached || !c.balloon) {
                EXPECT_EQ(after.size(), before);
                continue;
            }
            // Exactly one balloon per call.
            ASSERT_EQ(after.size(), before + 1);
            const auto& got = after.back();
            EXPECT_EQ(got.title, c.expected.title);
            EXPECT_EQ(got.text, c.expected.text);
            EXPECT_EQ(got.url, c.expected.url);
            EXPECT_EQ(got.timeoutMs, c.expected.timeoutMs);
            // Every balloon from Java has iconKind 1 and is not an update.
            EXPECT_EQ(got.iconKind, 1);
            EXPECT_FALSE(got.update);
        }
    }
    // The state is process-wide, so the icon is reattached for the tests that follow.
    vmtest::attachTrayIcon(true);
}

}  // namespace
