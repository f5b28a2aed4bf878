// The real launcher on real tray hosts from Debian's packages, each on a
// session bus of the test's own under the test's X server: xfce4-panel with
// its systray plugin and lxqt-panel with its status notifier plugin (both
// their own StatusNotifierWatcher, both showing the item's D-Bus menu), and
// trayer (an XEmbed tray, no watcher). The icon is found on the screen by
// comparing the panel's area before and after it appears; the menu is opened
// with a right click on it and driven with the keyboard.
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
#include <thread>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/testsupport.h"
#include "tests/tray/launcher_setup.h"

using namespace std::chrono_literals;
using testsupport::findLine;
using testsupport::readFile;
using testsupport::shell;
using testsupport::splitLines;

namespace {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    int centreX() const { return x + w / 2; }
    int centreY() const { return y + h / 2; }
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

class PanelTray : public ::testing::Test {
  protected:
    void SetUp() override {
        shell("mkdir -p " + quote(m_tmp / "config") + " " + quote(m_tmp / "cache") + " " +
              quote(m_tmp / "data"));
        m_bus = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                     "--address=unix:path=" + (m_tmp / "bus")},
            env());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return dbus("org.freedesktop.DBus.GetId").find("('") == 0; }, 30s));
        ASSERT_TRUE(traytest::installBundledApplication(env(), m_prefix.path()));
    }

    void TearDown() override {
        if (m_launcher) m_launcher->wait(1s);
        if (m_panel) {
            m_panel->sendSignal(SIGTERM);
            m_panel->wait(10s);
        }
        m_bus->sendSignal(SIGTERM);
        m_bus->wait(10s);
    }

    // The launcher's environment, which the bus and the panels share: they
    // keep their settings in the test's directory.
    std::map<std::string, std::string> env() const {
        auto e = traytest::launcherEnvironment(m_prefix.path(), m_tmp.path(),
                                               "unix:path=" + (m_tmp / "bus"));
        e["NO_AT_BRIDGE"] = "1";
        e["XDG_CONFIG_HOME"] = m_tmp / "config";
        e["XDG_CACHE_HOME"] = m_tmp / "cache";
        e["XDG_DATA_HOME"] = m_tmp / "data";
        return e;
    }
    std::string busEnv() const {
        return "DBUS_SESSION_BUS_ADDRESS=" + quote("unix:path=" + (m_tmp / "bus")) + " ";
    }
    // A method of the bus itself, or of `dest` at `path`; gdbus's answer.
    std::string dbus(const std::string& method, const std::string& args = "",
                     const std::string& dest = "org.freedesktop.DBus",
                     const std::string& path = "/org/freedesktop/DBus") {
        return shell(busEnv() + "gdbus call --session --dest " + dest + " --object-path " + path +
                     " --method " + method + " " + args + " 2>&1");
    }
    bool nameOwned(const std::string& name) {
        return dbus("org.freedesktop.DBus.NameHasOwner", name).find("(true,)") == 0;
    }
    std::string watcherItems() {
        return dbus("org.freedesktop.DBus.Properties.Get",
                    "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems",
                    "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
    }
    // The labels of the launcher's exported D-Bus menu, as gdbus prints them.
    std::string exportedMenu() {
        std::string path =
            dbus("org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem Menu",
                 itemName(), "/StatusNotifierItem");
        size_t start = path.find("objectpath '");
        if (start == std::string::npos) return path;
        start += 12;
        path = path.substr(start, path.find('\'', start) - start);
        return dbus("com.canonical.dbusmenu.GetLayout", "-- 0 -1 '@as []'", itemName(), path);
    }

    std::vector<std::string> log() const { return splitLines(readFile(m_tmp / "quillory.log")); }
    bool logHas(const std::string& line) const { return findLine(log(), line) >= 0; }
    int logCount(const std::string& line) const { return testsupport::countLines(log(), line); }
    std::string config() const { return readFile(m_prefix / "drive_c/quillory.cfg"); }

    // A panel, its output in a file (a full pipe must not stop it).
    void startPanel(const std::string& commandLine) {
        m_panel = std::make_unique<testsupport::Child>(
            std::vector<std::string>{
                "/bin/sh", "-c",
                "exec " + commandLine + " >>" + quote(m_tmp / "panel.log") + " 2>&1"},
            env());
    }
    void startLauncher() {
        m_launcher =
            std::make_unique<testsupport::Child>(std::vector<std::string>{QUILLORY_BINARY}, env());
    }
    std::string itemName() const {
        return "org.kde.StatusNotifierItem-" + std::to_string(m_launcher->pid()) + "-1";
    }

    // The widest visible window that `query` (xdotool search arguments)
    // finds: the panel.
    Box window(const std::string& query) {
        Box best;
        for (const std::string& id :
             splitLines(shell("xdotool search --onlyvisible " + query + " 2>/dev/null"))) {
            std::map<std::string, int> g;
            for (const std::string& line :
                 splitLines(shell("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"))) {
                size_t eq = line.find('=');
                if (eq != std::string::npos) g[line.substr(0, eq)] = atoi(line.c_str() + eq + 1);
            }
            if (g["WIDTH"] > best.w) best = {g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]};
        }
        return best;
    }

    std::string screenshot(const std::string& name) {
        std::string file = m_tmp / (name + ".png");
        shell("import -window root " + quote(file) + " 2>/dev/null");
        return file;
    }
    void keep(const std::string& file, const std::string& name) {
        shell("mkdir -p '" SCREENSHOT_DIR "' && cp " + quote(file) + " '" SCREENSHOT_DIR "/" +
              name + ".png'");
    }
    // Where two screenshots differ inside `area`; empty when they do not.
    Box changed(const std::string& before, const std::string& after, const Box& area) {
        std::ostringstream crop;
        crop << area;
        std::string out =
            shell("convert " + quote(before) + " " + quote(after) + " -crop " + crop.str() +
                  " +repage -compose difference -composite -colorspace gray "
                  "-threshold 8% -format '%[fx:maxima] %@' info: 2>/dev/null");
        double max = 0;
        int w = 0, h = 0, x = 0, y = 0;
        if (sscanf(out.c_str(), "%lf %dx%d+%d+%d", &max, &w, &h, &x, &y) != 5 || max <= 0)
            return {};
        return {area.x + x, area.y + y, w, h};
    }
    // Waits until the screen stops changing; the last screenshot.
    std::string steadyScreen(const std::string& name) {
        std::string last = screenshot(name + "-0");
        Box all{0, 0, 1280, 1024};
        for (int i = 1; i < 60; ++i) {
            std::this_thread::sleep_for(300ms);
            std::string next = screenshot(name + "-" + std::to_string(i % 2));
            if (changed(last, next, all).empty()) return next;
            last = next;
        }
        return last;
    }

    // Waits until the icon is drawn in the panel and returns where.
    Box waitForIcon(const std::string& baseline, const std::string& panelQuery) {
        Box icon;
        testsupport::waitFor(
            [&] {
                Box panel = window(panelQuery);
                if (panel.empty()) return false;
                std::string now = steadyScreen("icon");
                icon = changed(baseline, now, panel);
                return !icon.empty();
            },
            60s);
        return icon;
    }

    // Right click on the icon; true when a menu window appeared below the
    // panel. `launcherOwnsIt` tells whose menu is expected.
    bool openMenu(const Box& icon, const Box& panel, const std::string& before, bool launcherOwnsIt,
                  const std::string& name) {
        shell("xdotool mousemove " + std::to_string(icon.centreX()) + " " +
              std::to_string(icon.centreY()) + " click 3");
        Box below{0, panel.y + panel.h, 1280, 1024 - panel.y - panel.h};
        bool shown = testsupport::waitFor(
            [&] {
                // A menu, not the tooltip the pointer on the icon may bring.
                std::string now = screenshot("menu");
                Box area = changed(before, now, below);
                if (area.h < 60 || area.w < 80) return false;
                keep(now, name);
                return true;
            },
            30s);
        if (!shown) return false;
        std::string launcherWindows = shell("xdotool search --onlyvisible --pid " +
                                            std::to_string(m_launcher->pid()) + " 2>/dev/null");
        EXPECT_EQ(!launcherWindows.empty(), launcherOwnsIt) << launcherWindows;
        std::this_thread::sleep_for(500ms);  // the menu takes the keyboard once mapped
        return true;
    }
    // Presses a key in the open menu and waits until the menu has gone.
    void choose(const std::string& key, const std::string& baseline, const Box& panel) {
        // The pointer leaves the icon, so that no tooltip shows there.
        shell("xdotool key " + key + " mousemove 1000 900");
        Box below{0, panel.y + panel.h, 1280, 1024 - panel.y - panel.h};
        std::string last;
        bool closed = testsupport::waitFor(
            [&] {
                last = screenshot("closing");
                return changed(baseline, last, below).empty();
            },
            30s);
        if (!closed) keep(last, "not-closed-after-" + key);
        EXPECT_TRUE(closed) << "still changed: " << changed(baseline, last, below);
    }

    int failedUpdates() const { return traytest::PendingUpdate::failedStarts(log()); }

    // Starts the launcher once the panel is drawn and waits until its icon
    // is; the screen with the icon is kept in m_withIcon.
    Box showIcon(const std::string& panelQuery, const std::string& name, bool withUpdate) {
        EXPECT_TRUE(testsupport::waitFor([&] { return !window(panelQuery).empty(); }, 60s))
            << readFile(m_tmp / "panel.log");
        // The pointer away from the panel: no tooltip in the screenshots.
        shell("xdotool mousemove 1000 900");
        m_baseline = steadyScreen("baseline");
        keep(m_baseline, name + "-empty");
        if (withUpdate) {
            m_update =
                std::make_unique<traytest::PendingUpdate>(env(), m_prefix.path(), m_tmp.path());
            EXPECT_TRUE(m_update->ready());
        }
        startLauncher();
        Box icon = waitForIcon(m_baseline, panelQuery);
        EXPECT_FALSE(icon.empty())
            << readFile(m_tmp / "panel.log") << readFile(m_tmp / "quillory.log");
        m_withIcon = steadyScreen("with-icon");
        keep(m_withIcon, name + "-icon");
        return icon;
    }

    // The launcher's menu as exported for the host: its labels with their
    // mnemonics, the check state, no accelerator.
    void expectExportedMenu(bool updatePending, bool balloonsOn) {
        const char* state = balloonsOn ? "'toggle-state': <1>" : "'toggle-state': <0>";
        const std::string update = "'_Update Quillory'";
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                std::string m = exportedMenu();
                return m.find(state) != std::string::npos &&
                       (m.find(update) != std::string::npos) == updatePending;
            },
            30s))
            << exportedMenu();
        std::string menu = exportedMenu();
        for (const char* label : {"'_What is Quillory?'", "'Show _notifications'", "'E_xit'"})
            EXPECT_NE(menu.find(label), std::string::npos) << label << "\n" << menu;
        EXPECT_EQ(menu.find("shortcut"), std::string::npos) << menu;
    }

    // "Update Quillory" chosen in the host's menu tries the pending update
    // again.
    void updateViaMenu(const Box& icon, const Box& panel, const std::string& name) {
        ASSERT_TRUE(openMenu(icon, panel, m_withIcon, false, name + "-menu-update"));
        choose("u", m_withIcon, panel);
        ASSERT_TRUE(testsupport::waitFor([&] { return failedUpdates() == 2; }, 30s))
            << readFile(m_tmp / "quillory.log");
        testsupport::expectInOrder(
            log(), {"TaskBarIconMenu::OnUpdate", "Kestrelon::doUpdate() -- calling ShellExecute"});
    }

    // "Show notifications" chosen in the host's menu turns balloons off.
    void switchNotificationsOff(const Box& icon, const Box& panel, const std::string& name) {
        ASSERT_TRUE(openMenu(icon, panel, m_withIcon, false, name + "-menu-notifications"));
        choose("n", m_withIcon, panel);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return config().find("showBalloon=false") != std::string::npos; }, 20s))
            << config();
        EXPECT_TRUE(logHas("Kestrelon::showBalloonTips(0) -- entering"));
    }

    // "Exit" chosen in an open menu ends the launcher with code 0, and the
    // icon leaves the panel.
    void exitAndIconLeaves(const Box& icon) {
        shell("xdotool key x mousemove 1000 900");
        auto result = m_launcher->wait(60s);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitCode, 0);
        testsupport::expectInOrder(
            log(), {"TaskBarIconMenu::OnExit", "KestrelonAppImpl::OnExit calling ExitProcess"});
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return changed(m_baseline, steadyScreen("gone"), icon).empty(); }, 30s));
    }

    // On a host that shows the item's D-Bus menu: "Update Quillory" while an
    // update is pending, "Show notifications" and "Exit" chosen there run
    // their commands.
    void dbusMenuScenario(const std::string& panelQuery, const std::string& name) {
        Box icon = showIcon(panelQuery, name, true);
        ASSERT_FALSE(icon.empty());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return watcherItems().find(itemName()) != std::string::npos; }, 30s))
            << watcherItems();
        const Box panel = window(panelQuery);

        // The update becomes pending; the exported menu follows by itself.
        ASSERT_TRUE(testsupport::waitFor([&] { return failedUpdates() == 1; }, 120s))
            << readFile(m_tmp / "quillory.log");
        expectExportedMenu(true, true);

        updateViaMenu(icon, panel, name);
        switchNotificationsOff(icon, panel, name);
        expectExportedMenu(true, false);

        ASSERT_TRUE(openMenu(icon, panel, m_withIcon, false, name + "-menu-exit"));
        exitAndIconLeaves(icon);
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return watcherItems().find(itemName()) == std::string::npos; }, 30s))
            << watcherItems();
    }

    std::string m_baseline;
    std::string m_withIcon;
    testsupport::TempDir m_prefix;
    testsupport::TempDir m_tmp;
    std::unique_ptr<testsupport::Child> m_bus;
    std::unique_ptr<testsupport::Child> m_panel;
    std::unique_ptr<testsupport::Child> m_launcher;
    std::unique_ptr<traytest::PendingUpdate> m_update;
};

TEST_F(PanelTray, XfcePanelShowsTheLaunchersMenu) {
    // A panel at the top with nothing but the systray plugin, which is also
    // the StatusNotifierWatcher. xfconfd, started by the bus, reads it.
    shell("mkdir -p " + quote(m_tmp / "config/xfce4/xfconf/xfce-perchannel-xml"));
    testsupport::writeFile(
        m_tmp / "config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
        "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
        "  <property name=\"panels\" type=\"array\">\n"
        "    <value type=\"int\" value=\"1\"/>\n"
        "    <property name=\"panel-1\" type=\"empty\">\n"
        "      <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
        "      <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
        "      <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
        "      <property name=\"size\" type=\"uint\" value=\"32\"/>\n"
        "      <property name=\"plugin-ids\" type=\"array\">\n"
        "        <value type=\"int\" value=\"1\"/>\n"
        "      </property>\n"
        "    </property>\n"
        "  </property>\n"
        "  <property name=\"plugins\" type=\"empty\">\n"
        "    <property name=\"plugin-1\" type=\"string\" value=\"systray\"/>\n"
        "  </property>\n"
        "</channel>\n");
    // No window manager runs under the test's X server.
    startPanel(XFCE4_PANEL " --disable-wm-check");
    ASSERT_TRUE(
        testsupport::waitFor([&] { return nameOwned("org.kde.StatusNotifierWatcher"); }, 60s))
        << readFile(m_tmp / "panel.log");
    dbusMenuScenario("--class xfce4-panel", "xfce");
}

}  // namespace

TEST_F(PanelTray, LxqtPanelShowsTheLaunchersMenuAndContextMenuStillWorks) {
    shell("mkdir -p " + quote(m_tmp / "config/lxqt"));
    testsupport::writeFile(m_tmp / "config/lxqt/panel.conf",
                           "[General]\n__userfile__=true\npanels=panel1\n\n"
                           "[panel1]\nplugins=statusnotifier\nposition=Top\npanelSize=32\n"
                           "iconSize=22\nlineCount=1\nalignment=-1\nwidth=100\n"
                           "width-percent=true\nhidable=false\n\n"
                           "[statusnotifier]\ntype=statusnotifier\n");
    startPanel(LXQT_PANEL);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return nameOwned("org.kde.StatusNotifierWatcher"); }, 60s))
        << readFile(m_tmp / "panel.log");
    const std::string query = "--class lxqt-panel";
    Box icon = showIcon(query, "lxqt", true);
    ASSERT_FALSE(icon.empty());
    const Box panel = window(query);
    ASSERT_TRUE(testsupport::waitFor([&] { return failedUpdates() == 1; }, 120s))
        << readFile(m_tmp / "quillory.log");
    expectExportedMenu(true, true);
    updateViaMenu(icon, panel, "lxqt");
    switchNotificationsOff(icon, panel, "lxqt");
    expectExportedMenu(true, false);

    // The panel restarts: the icon registers with the new watcher and is
    // drawn again.
    m_panel->sendSignal(SIGTERM);
    m_panel->wait(30s);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return !nameOwned("org.kde.StatusNotifierWatcher"); }, 30s));
    startPanel(LXQT_PANEL);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return watcherItems().find(itemName()) != std::string::npos; }, 60s))
        << watcherItems() << readFile(m_tmp / "panel.log");
    EXPECT_FALSE(waitForIcon(m_baseline, query).empty());

    // A host calling ContextMenu gets the launcher's own popup menu.
    const std::string callLog = dbus("org.kde.StatusNotifierItem.ContextMenu", "300 200",
                                     itemName(), "/StatusNotifierItem");
    ASSERT_EQ(callLog.find("()"), 0u) << callLog;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return !shell("xdotool search --onlyvisible --pid " +
                          std::to_string(m_launcher->pid()) + " 2>/dev/null")
                        .empty();
        },
        30s));
    keep(screenshot("own-menu"), "lxqt-context-menu");
    exitAndIconLeaves(icon);

    // Started again: "Exit" in the panel's menu ends it as well.
    startLauncher();
    icon = waitForIcon(m_baseline, query);
    ASSERT_FALSE(icon.empty());
    m_withIcon = steadyScreen("with-icon");
    ASSERT_TRUE(openMenu(icon, window(query), m_withIcon, false, "lxqt-menu-exit"));
    exitAndIconLeaves(icon);
}

TEST_F(PanelTray, TrayerEmbedsTheIconAndItsMenuEndsTheLauncher) {
    // An XEmbed tray and no StatusNotifierWatcher on the bus.
    startPanel(TRAYER
               " --edge top --align left --widthtype request --height 32 "
               "--SetDockType true --transparent false");
    const std::string query = "--class trayer";
    Box icon = showIcon(query, "trayer", false);
    ASSERT_FALSE(icon.empty());
    EXPECT_FALSE(nameOwned("org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(openMenu(icon, window(query), m_withIcon, true, "trayer-menu"));
    EXPECT_TRUE(logHas("TaskBarIcon::CreatePopupMenu() called"));
    exitAndIconLeaves(icon);
}
