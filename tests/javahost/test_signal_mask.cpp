// Programs started from the launcher's process begin with no signal blocked:
// the desktop opener that the application's openURL starts on a balloon
// click, and the session bus that GLib starts when none is set. Quit signals
// still end the launcher through its exit handler.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/launcher_fixture.h"
#include "tests/support/testsupport.h"

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::splitLines;

namespace {

const std::string NONE_BLOCKED = "0000000000000000";
const std::string KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";

// A process of this user, as /proc shows it.
struct Process {
    pid_t pid;
    std::string name;
    std::string blocked;  // SigBlk
    std::string commandLine;
};

std::string statusField(const std::string& status, const std::string& field) {
    for (const auto& line : splitLines(status)) {
        if (line.rfind(field + ":", 0) == 0) {
            const auto value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

// The processes whose environment holds `marker` ("NAME=value"), the
// launcher's own descendants and what they started.
std::vector<Process> processesWith(const std::string& marker) {
    std::vector<Process> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const std::string id = entry->d_name;
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environ = readFile("/proc/" + id + "/environ");
        bool has = false;
        for (size_t at = 0; at < environ.size();) {
            const size_t end = environ.find('\0', at);
            const std::string item =
                environ.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (item == marker) has = true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (!has) continue;
        const std::string status = readFile("/proc/" + id + "/status");
        std::string commandLine = readFile("/proc/" + id + "/cmdline");
        for (char& c : commandLine)
            if (c == '\0') c = ' ';
        found.push_back({static_cast<pid_t>(std::stoi(id)), statusField(status, "Name"),
                         statusField(status, "SigBlk"), commandLine});
    }
    closedir(proc);
    return found;
}

class SignalMask : public ::testing::Test {
  protected:
    void SetUp() override {
        setRegistry("current", "1.0.0");
        setRegistry("dll", KESTRELON_LIBRARY);
        // The product icon where the launcher looks for it: "C:\".
        testsupport::shell("mkdir -p '" + (m_prefix / "drive_c") +
                           "' && cp -r '" QUILLORY_UI_DIR "/.' '" + (m_prefix / "drive_c") + "/'");
    }

    std::map<std::string, std::string> env() const {
        auto e = testsupport::launcherEnvironment(m_prefix.path(), m_tmp.path());
        e["PATH"] = std::string(FAKE_BIN_DIR ":") + getenv("PATH");
        e["XDG_OPEN_RECORD"] = m_tmp / "opened";
        e["XDG_OPEN_SIGNAL_RECORD"] = m_tmp / "opener-blocked";
        return e;
    }

    void setRegistry(const std::string& name, const std::string& data) {
        ASSERT_TRUE(
            testsupport::addRegistryValue(QUILLORY_REG_BINARY, env(), KEY, name, "REG_SZ", data));
    }

    std::string log() const { return readFile(m_tmp / "quillory.log"); }

    // Ends the launcher with a quit signal, as the desktop does at logout.
    void quit(testsupport::Child& launcher) {
        launcher.sendSignal(SIGTERM);
        auto result = launcher.wait(60s);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitCode, 0);
        testsupport::expectInOrder(
            splitLines(log()),
            {"KestrelonAppImpl::OnExit called", "Kestrelon::OnExit() --  signaling shutdown",
             "KestrelonAppImpl::OnExit calling ExitProcess"});
    }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_tmp;
};

TEST_F(SignalMask, OpenerStartedByTheApplicationOnABalloonClick) {
#ifdef __SANITIZE_THREAD__
    // The thread sanitizer blocks every signal around the fork it intercepts,
    // and the VM's child inherits that set: what this test looks at is the
    // sanitizer's, not the launcher's.
    GTEST_SKIP() << "children forked under the thread sanitizer start with its blocked set";
#endif
    traytest::FakeDesktop& desktop = traytest::FakeDesktop::instance();
    desktop.startWatcher();
    desktop.startNotificationServer();
    auto environment = env();
    environment["DBUS_SESSION_BUS_ADDRESS"] = desktop.address();
    const size_t before = desktop.notifications().size();
    testsupport::Child launcher(
        {QUILLORY_BINARY, "--rate-balloon", "12.6", "https://example.org/mask", "30000"},
        environment);
    ASSERT_TRUE(desktop.waitUntil(
        [&](traytest::FakeDesktop& d) { return d.notificationsLocked().size() > before; }, 60s))
        << log();
    desktop.invokeAction(desktop.notifications().back().id, "default");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !splitLines(readFile(m_tmp / "opener-blocked")).empty(); }, 30s))
        << log();
    EXPECT_EQ(splitLines(readFile(m_tmp / "opened")),
              std::vector<std::string>{"https://example.org/mask"});
    EXPECT_EQ(splitLines(readFile(m_tmp / "opener-blocked")),
              std::vector<std::string>{NONE_BLOCKED})
        << "the launcher's threads:\n"
        << testsupport::shell("grep -H SigBlk /proc/" + std::to_string(launcher.pid()) +
                              "/task/*/status");
    quit(launcher);
}

// Without a session bus GLib starts one (dbus-launch and the bus daemon) on
// the launcher's private display. They take kill like any program.
TEST_F(SignalMask, SessionBusThatGLibStarts) {
    // A display of this test's own: a bus started for another display's
    // session would be reused instead of started.
    const std::string displayFile = m_tmp / "display";
    testsupport::Child xserver({"/bin/sh", "-c",
                                "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 "
                                "3>'" +
                                    displayFile + "'"},
                               {});
    ASSERT_TRUE(
        testsupport::waitFor([&] { return !splitLines(readFile(displayFile)).empty(); }, 30s));
    const std::string display = ":" + splitLines(readFile(displayFile)).front();

    testsupport::TempDir runtime;
    auto environment = env();
    environment["-DBUS_SESSION_BUS_ADDRESS"] = "";
    environment["DISPLAY"] = display;
    environment["XDG_RUNTIME_DIR"] = runtime.path();
    const std::string marker = "QUILLORY_PREFIX=" + m_prefix.path();
    testsupport::Child launcher({QUILLORY_BINARY}, environment);

    // Every helper seen. A process may block signals for a moment of its
    // own (GLib does while it creates a thread), so what counts is whether it
    // was ever seen with none blocked.
    struct Seen {
        std::string name;
        std::string commandLine;
        std::string blocked;
        bool noneBlocked = false;
    };
    std::map<pid_t, Seen> helpers;
    // A process named as the launcher is a fork of it on its way to exec.
    auto look = [&] {
        for (const Process& p : processesWith(marker)) {
            if (p.pid == launcher.pid() || p.name == "quillory") continue;
            Seen& seen = helpers[p.pid];
            seen.name = p.name;
            seen.commandLine = p.commandLine;
            seen.blocked = p.blocked;
            seen.noneBlocked = seen.noneBlocked || p.blocked == NONE_BLOCKED;
        }
    };
    // What GLib starts itself: dbus-launch, and the session bus daemon that
    // it starts. (The accessibility bus comes from a program of its own.)
    auto startedByGLib = [](const Seen& seen) {
        return seen.name == "dbus-launch" ||
               (seen.name == "dbus-daemon" &&
                seen.commandLine.find("--session") != std::string::npos);
    };
    auto daemonSeen = [&] {
        look();
        for (const auto& entry : helpers)
            if (entry.second.name == "dbus-daemon" && startedByGLib(entry.second)) return true;
        return false;
    };
    const bool started = testsupport::waitFor(daemonSeen, 60s);
    quit(launcher);

    // The helpers, also those started late, end on an ordinary kill.
    const bool ended = testsupport::waitFor(
        [&] {
            look();
            const auto left = processesWith(marker);
            for (const Process& p : left) kill(p.pid, SIGTERM);
            return left.empty();
        },
        30s);
    std::string report;
    for (const auto& [pid, seen] : helpers)
        report += seen.name + " (" + std::to_string(pid) + ") SigBlk " + seen.blocked + ": " +
                  seen.commandLine + "\n";
    EXPECT_TRUE(started) << "no session bus daemon\n" << report << log();
    for (const auto& entry : helpers) {
        if (startedByGLib(entry.second)) {
            EXPECT_TRUE(entry.second.noneBlocked) << report;
        }
    }
    EXPECT_TRUE(ended) << report;
    for (const Process& p : processesWith(marker)) kill(p.pid, SIGKILL);
}

}  // namespace
