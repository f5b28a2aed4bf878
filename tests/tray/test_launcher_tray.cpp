// The real launcher with its tray icon on a private session bus (tray host
// and notification server of the test's own) under the test's X server: the
// menu opened through the item's ContextMenu call and driven with the
// keyboard, the balloon switch kept across starts, the quit request of
// another process, the German menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/testsupport.h"
#include "tests/tray/launcher_setup.h"

using namespace std::chrono_literals;
using testsupport::findLine;
using testsupport::readFile;
using testsupport::splitLines;

namespace {

using testsupport::shell;

class LauncherTray : public ::testing::Test {
  protected:
    void SetUp() override {
        m_desktop = &traytest::FakeDesktop::instance();
        m_desktop->startWatcher();
        // The installation: the bundled application, the product icon and
        // the catalogues where the launcher looks (its current directory).
        ASSERT_TRUE(traytest::installBundledApplication(env(), m_prefix.path()));
    }

    std::map<std::string, std::string> env() const {
        return traytest::launcherEnvironment(m_prefix.path(), m_tmp.path(), m_desktop->address());
    }
    // The addresses the application asked the desktop to open.
    std::string openedRecord() const { return m_tmp / "opened"; }
    std::vector<std::string> opened() const { return splitLines(readFile(openedRecord())); }
    std::vector<std::string> log() const { return splitLines(readFile(m_tmp / "quillory.log")); }
    bool logHas(const std::string& line) const { return findLine(log(), line) >= 0; }
    std::string config() const { return readFile(m_prefix / "drive_c/quillory.cfg"); }

    // Starts the launcher and waits until its icon has registered with the
    // tray host; returns the item's bus name.
    std::string start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{QUILLORY_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        size_t before = m_desktop->registrations().size();
        m_child = std::make_unique<testsupport::Child>(argv, env());
        bool registered = m_desktop->waitUntil(
            [&](traytest::FakeDesktop& d) { return d.registrationsLocked().size() > before; }, 30s);
        EXPECT_TRUE(registered) << readFile(m_tmp / "quillory.log");
        return registered ? m_desktop->registrations().back() : std::string();
    }

    // Asks for the menu as a tray host does on a right click at (x, y) and
    // waits until the launcher's menu window is on screen at that point.
    bool openMenu(const std::string& item, int x, int y) {
        if (!m_desktop->callItem(item, "ContextMenu", x, y)) return false;
        std::string where = "Position: " + std::to_string(x) + "," + std::to_string(y);
        std::string search = "xdotool search --onlyvisible --pid " +
                             std::to_string(m_child->pid()) +
                             " 2>/dev/null | while read w; do xdotool getwindowgeometry $w; done";
        return testsupport::waitFor([&] { return shell(search).find(where) != std::string::npos; },
                                    20s);
    }

    void screenshot(const std::string& name) {
        shell("mkdir -p '" SCREENSHOT_DIR "' && import -window root '" SCREENSHOT_DIR "/" + name +
              ".png'");
    }

    void key(const std::string& keys) { shell("xdotool key " + keys); }

    testsupport::ProcessResult waitForEnd() { return m_child->wait(60s); }

    traytest::FakeDesktop* m_desktop = nullptr;
    testsupport::TempDir m_prefix;
    testsupport::TempDir m_tmp;
    std::unique_ptr<testsupport::Child> m_child;
};

using testsupport::expectInOrder;

TEST_F(LauncherTray, ContextMenuOpensTheMenuAndExitEndsTheLauncher) {
    std::string item = start({});
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(m_desktop->itemProperty(item, "ItemIsMenu"), "false");
    EXPECT_NE(m_desktop->itemProperty(item, "ToolTip").find("'Quillory'"), std::string::npos);
    // The product icon, as pixels.
    EXPECT_EQ(m_desktop->itemProperty(item, "IconPixmap").rfind("[(48, 48, [", 0), 0u);

    ASSERT_TRUE(openMenu(item, 200, 150));
    EXPECT_TRUE(logHas("TaskBarIcon::CreatePopupMenu() called"));
    screenshot("menu-en");
    key("x");  // E&xit
    auto result = waitForEnd();
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    auto lines = log();
    expectInOrder(lines, {"TaskBarIcon::CreatePopupMenu() called", "TaskBarIconMenu::OnExit",
                          "KestrelonAppImpl::OnExit called", "Kestrelon::OnExit() -- entering",
                          "KestrelonAppImpl::OnExit calling ExitProcess"});
}

TEST_F(LauncherTray, SwitchedOffNotificationsStayOffAtTheNextStart) {
    std::string item = start({});
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(openMenu(item, 300, 200));
    key("n");  // Show &notifications: checked at first, so this turns balloons off
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return config().find("showBalloon=false") != std::string::npos; }, 20s))
        << config();
    EXPECT_TRUE(logHas("Kestrelon::showBalloonTips(0) -- entering"));
    ASSERT_TRUE(openMenu(item, 300, 200));
    key("x");
    ASSERT_EQ(waitForEnd().exitCode, 0);

    item = start({});
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(openMenu(item, 300, 200));
    screenshot("menu-notifications-off");
    key("n");  // unchecked at this start: the switch turns them on again
    // The setting is saved after the "entering" line: wait for the file.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return config().find("showBalloon=true") != std::string::npos; }, 20s))
        << config();
    EXPECT_TRUE(logHas("Kestrelon::showBalloonTips(1) -- entering"));
    EXPECT_FALSE(logHas("Kestrelon::showBalloonTips(0) -- entering"));
    ASSERT_TRUE(openMenu(item, 300, 200));
    key("x");
    EXPECT_EQ(waitForEnd().exitCode, 0);
}

TEST_F(LauncherTray, QuitRequestFromAnotherProcessEndsTheLauncher) {
    ASSERT_FALSE(start({}).empty());
    auto quit = testsupport::run({QUIT_TOOL}, env(), 30s);
    EXPECT_EQ(quit.exitCode, 0) << quit.output << readFile(m_tmp / "quillory.log");
    auto result = waitForEnd();
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    // Other threads write to standard error too, so only the text is looked for.
    EXPECT_NE(result.output.find("Got WM_QUIT"), std::string::npos) << result.output;
    expectInOrder(
        log(), {"KestrelonAppImpl::OnExit called", "KestrelonAppImpl::OnExit have mutex",
                "Kestrelon::OnExit() -- entering", "KestrelonAppImpl::OnExit calling ExitProcess"});

    // Nothing is left to quit.
    quit = testsupport::run({QUIT_TOOL}, env(), 30s);
    EXPECT_EQ(quit.exitCode, 1) << quit.output;
}

TEST_F(LauncherTray, GermanMenu) {
    std::string item = start({"--langde"});
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(openMenu(item, 250, 120));
    screenshot("menu-de");
    // "B&eenden": the English menu has no item on this key, the German one
    // ends the launcher with it.
    key("e");
    auto result = waitForEnd();
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(logHas("TaskBarIconMenu::OnExit"));
}

TEST_F(LauncherTray, EnglishMenuHasNoItemOnTheGermanExitKey) {
    std::string item = start({});
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(openMenu(item, 250, 120));
    key("e");
    key("Escape");
    // The menu closed without a command; the launcher still runs and quits
    // on request.
    ASSERT_EQ(testsupport::run({QUIT_TOOL}, env(), 30s).exitCode, 0);
    EXPECT_EQ(waitForEnd().exitCode, 0);
    EXPECT_FALSE(logHas("TaskBarIconMenu::OnExit"));
}

TEST_F(LauncherTray, RateBalloonReachesTheServerAndItsClickOpensTheAddressOnce) {
    m_desktop->startNotificationServer();
    size_t before = m_desktop->notifications().size();
    ASSERT_FALSE(start({"--rate-balloon", "12.6", "https://example.org/rate", "30000"}).empty());
    ASSERT_TRUE(m_desktop->waitUntil(
        [&](traytest::FakeDesktop& d) { return d.notificationsLocked().size() > before; }, 60s))
        << readFile(m_tmp / "quillory.log");
    traytest::Notification n = m_desktop->notifications().back();
    EXPECT_EQ(n.summary, "Quillory Status");
    EXPECT_EQ(n.body, "Downloading at : 13 Kbps");
    EXPECT_EQ(n.timeout, 30000);
    EXPECT_EQ(n.icon, "dialog-information");
    EXPECT_TRUE(n.suppressSound);

    m_desktop->invokeAction(n.id, "default");
    ASSERT_TRUE(testsupport::waitFor([&] { return !opened().empty(); }, 30s))
        << readFile(m_tmp / "quillory.log");
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/rate"});

    // A second click on the same balloon does nothing.
    m_desktop->invokeAction(n.id, "default");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::countLines(log(), "Got TaskBarIcon::OnBalloonClick") == 2; },
        30s));
    ASSERT_EQ(testsupport::run({QUIT_TOOL}, env(), 30s).exitCode, 0);
    EXPECT_EQ(waitForEnd().exitCode, 0);
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/rate"});
    EXPECT_EQ(
        testsupport::countLines(log(), "Kestrelon::launchBrowserWindow(https://example.org/rate)"),
        1);
}

// The same balloon on dunst, the notification server from Debian's packages:
// a rule of its own records what it shows, and dunstctl clicks it.
TEST_F(LauncherTray, RateBalloonOnDunstAndItsDefaultAction) {
    const std::string record = m_tmp / "dunst-shown";
    const std::string script = m_tmp / "dunst-record.sh";
    testsupport::writeFile(script,
                           "#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> '" + record + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    const std::string config = m_tmp / "dunstrc";
    testsupport::writeFile(config,
                           "[global]\n    show_indicators = false\n"
                           "[record]\n    summary = \"*\"\n    script = " +
                               script + "\n");
    testsupport::Child dunst({"/usr/bin/dunst", "-config", config}, env());
    auto dunstctl = [&](const std::string& args) {
        return shell("DBUS_SESSION_BUS_ADDRESS='" + m_desktop->address() + "' dunstctl " + args +
                     " 2>&1");
    };
    // dunstctl answers once dunst owns the notification name on this bus.
    ASSERT_TRUE(testsupport::waitFor([&] { return dunstctl("is-paused").find("false") == 0; }, 30s))
        << dunstctl("is-paused") << dunst.wait(1s).output;

    ASSERT_FALSE(start({"--rate-balloon", "12.6", "https://example.org/rate", "30000"}).empty());
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(record); }, 60s))
        << readFile(m_tmp / "quillory.log");
    ASSERT_TRUE(testsupport::waitFor([&] { return !splitLines(readFile(record)).empty(); }, 10s));
    EXPECT_EQ(splitLines(readFile(record)),
              std::vector<std::string>{"Quillory Status|Downloading at : 13 Kbps"});

    dunstctl("action 0");
    ASSERT_TRUE(testsupport::waitFor([&] { return !opened().empty(); }, 30s))
        << readFile(m_tmp / "quillory.log");
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/rate"});

    // Again: the balloon is gone, nothing more opens.
    dunstctl("action 0");
    ASSERT_EQ(testsupport::run({QUIT_TOOL}, env(), 30s).exitCode, 0);
    EXPECT_EQ(waitForEnd().exitCode, 0);
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/rate"});
    dunst.sendSignal(SIGTERM);
    dunst.wait(10s);
}

// An update that was fetched and checked but could not be started stays
// pending: the menu offers it, and choosing it tries the installer again.
TEST_F(LauncherTray, PendingUpdateIsOfferedInTheMenu) {
    traytest::PendingUpdate update(env(), m_prefix.path(), m_tmp.path());
    ASSERT_TRUE(update.ready());

    std::string item = start({});
    ASSERT_FALSE(item.empty());
    auto failures = [&] { return traytest::PendingUpdate::failedStarts(log()); };
    ASSERT_TRUE(testsupport::waitFor([&] { return failures() == 1; }, 120s))
        << readFile(m_tmp / "quillory.log");

    ASSERT_TRUE(openMenu(item, 300, 200));
    screenshot("menu-update-pending");
    key("u");  // &Update Quillory
    ASSERT_TRUE(testsupport::waitFor([&] { return failures() == 2; }, 30s))
        << readFile(m_tmp / "quillory.log");
    EXPECT_TRUE(logHas("TaskBarIconMenu::OnUpdate"));
    expectInOrder(log(),
                  {"TaskBarIconMenu::OnUpdate", "Kestrelon::doUpdate() -- calling ShellExecute"});

    ASSERT_TRUE(openMenu(item, 300, 200));
    key("x");
    EXPECT_EQ(waitForEnd().exitCode, 0);
}

TEST_F(LauncherTray, SwitchedOffBalloonsDoNotReachTheServer) {
    m_desktop->startNotificationServer();
    testsupport::writeFile(m_prefix / "drive_c/quillory.cfg", "showBalloon=false\n");
    size_t before = m_desktop->notifications().size();
    ASSERT_FALSE(start({"--rate-balloon", "12.6", "https://example.org/rate", "30000", "--balloon",
                        "T", "text", "https://example.org/b", "5000", "--exit-after", "3"})
                     .empty());
    auto result = waitForEnd();
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0);
    // The application asked for both balloons; the tray showed neither.
    EXPECT_NE(result.output.find("nativePopupRateBalloon(12.6, https://example.org/rate, 30000)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("nativePopupBalloon(T, text, https://example.org/b, 5000)"),
              std::string::npos);
    EXPECT_EQ(m_desktop->notifications().size(), before);
}

}  // namespace
