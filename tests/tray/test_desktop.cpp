// The notification-area icon through the desktop back end, on a private
// session bus with a tray host and a notification server of the test's own.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shellapi.h"
#include "platform/window.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/testsupport.h"
#include "tests/support/toolkit_main.h"
#include "tray/ketaskbaricon.h"

using namespace std::chrono_literals;

namespace {

traytest::FakeDesktop* g_desktop = nullptr;

// Serves the GUI thread's main context until `done` holds (bounded).
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

class RecordingIcon : public keTaskBarIcon {
  public:
    std::vector<wxEventType> events;
    bool ProcessEvent(wxEvent& event) override {
        events.push_back(event.GetEventType());
        return keTaskBarIcon::ProcessEvent(event);
    }
};

wxIcon makeIcon() {
    wxImage image(16, 16);
    image.SetRGB(wxRect(0, 0, 16, 16), 0x20, 0x60, 0xc0);
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

size_t registrationCount() { return g_desktop->registrations().size(); }

// Each test starts without a tray host on the bus.
class DesktopTray : public ::testing::Test {
  protected:
    void TearDown() override {
        g_desktop->stopWatcher();
        pumpFor(100ms);
    }
};

}  // namespace

TEST_F(DesktopTray, ItemRegistersAndTheHostsClicksBecomeMessages) {
    g_desktop->startWatcher();
    RecordingIcon icon;
    size_t before = registrationCount();
    ASSERT_TRUE(icon.SetIcon(makeIcon(), "Quillory"));
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() == before + 1; }));
    std::string item = g_desktop->registrations().back();

    EXPECT_EQ(g_desktop->itemProperty(item, "ItemIsMenu"), "false");
    EXPECT_NE(g_desktop->itemProperty(item, "ToolTip").find("'Quillory'"), std::string::npos);
    EXPECT_EQ(g_desktop->itemProperty(item, "Status"), "'Active'");
    std::string pixmap = g_desktop->itemProperty(item, "IconPixmap");
    EXPECT_EQ(pixmap.rfind("[(16, 16, [0xff, 0x20, 0x60, 0xc0,", 0), 0u) << pixmap.substr(0, 80);

    struct Case {
        const char* method;
        std::vector<wxEventType> events;
    } cases[] = {
        {"Activate", {keEVT_TASKBAR_LEFT_DOWN, keEVT_TASKBAR_LEFT_UP}},
        {"ContextMenu", {keEVT_TASKBAR_RIGHT_DOWN, keEVT_TASKBAR_RIGHT_UP}},
        {"SecondaryActivate", {}},
    };
    int x = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        icon.events.clear();
        platform::clearTrayClickPosition();
        ASSERT_TRUE(g_desktop->callItem(item, c.method, x, x + 5));
        if (c.events.empty()) {
            pumpFor(300ms);
            EXPECT_TRUE(icon.events.empty());
            continue;
        }
        ASSERT_TRUE(pumpUntil([&] { return icon.events.size() >= c.events.size(); }));
        EXPECT_EQ(icon.events, c.events);
        POINT where;
        ASSERT_TRUE(GetCursorPos(&where));
        EXPECT_EQ(where.x, x);
        EXPECT_EQ(where.y, x + 5);
        x += 100;
    }
}

TEST_F(DesktopTray, BalloonsBecomeNotificationsAndOnlyTheNewestIsClickable) {
    g_desktop->startWatcher();
    g_desktop->startNotificationServer();
    RecordingIcon icon;
    ASSERT_TRUE(icon.SetIcon(makeIcon(), "Quillory"));
    HWND hwnd = icon.GetWindowHandle();

    NOTIFYICONDATAA first =
        BalloonNotifyIconData(hwnd, "Quillory Status", "<b>a & b</b> 'x'", 7000, NIIF_INFO);
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &first));
    ASSERT_TRUE(pumpUntil([] { return g_desktop->notifications().size() == 1; }));
    traytest::Notification n = g_desktop->notifications()[0];
    EXPECT_EQ(n.summary, "Quillory Status");
    EXPECT_EQ(n.body, "&lt;b&gt;a &amp; b&lt;/b&gt; &apos;x&apos;");
    EXPECT_EQ(n.timeout, 7000);
    EXPECT_EQ(n.icon, "dialog-information");
    EXPECT_TRUE(n.suppressSound);
    ASSERT_GE(n.actions.size(), 2u);
    EXPECT_EQ(n.actions[0], "default");

    g_desktop->invokeAction(n.id, "default");
    ASSERT_TRUE(pumpUntil([&] { return !icon.events.empty(); }));
    EXPECT_EQ(icon.events, std::vector<wxEventType>{wxEVT_COMMAND_LEFT_CLICK});

    // A second balloon takes the first one's place.
    NOTIFYICONDATAA second = BalloonNotifyIconData(hwnd, "T", "second", 3000, NIIF_INFO);
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &second));
    ASSERT_TRUE(pumpUntil([] { return g_desktop->notifications().size() == 2; }));
    traytest::Notification m = g_desktop->notifications()[1];
    EXPECT_NE(m.id, n.id);
    EXPECT_EQ(g_desktop->closed(), std::vector<unsigned>{n.id});

    icon.events.clear();
    g_desktop->invokeAction(n.id, "default");
    pumpFor(300ms);
    EXPECT_TRUE(icon.events.empty());
    g_desktop->invokeAction(m.id, "default");
    ASSERT_TRUE(pumpUntil([&] { return !icon.events.empty(); }));
    EXPECT_EQ(icon.events, std::vector<wxEventType>{wxEVT_COMMAND_LEFT_CLICK});
}

TEST_F(DesktopTray, TheIconComesBackWhenTheTrayHostRestarts) {
    RecordingIcon icon;
    // No tray host yet: the icon is on the bus and registers once one comes.
    size_t start = registrationCount();
    ASSERT_TRUE(icon.SetIcon(makeIcon(), "Quillory"));
    pumpFor(100ms);
    EXPECT_EQ(registrationCount(), start);
    g_desktop->startWatcher();
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() == start + 1; }));

    g_desktop->stopWatcher();
    pumpFor(200ms);
    g_desktop->startWatcher();
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() >= start + 2; }));
    EXPECT_TRUE(icon.IsIconInstalled());

    // Also an icon that was taken out comes back, as after "TaskbarCreated".
    ASSERT_TRUE(icon.RemoveIcon());
    size_t before = registrationCount();
    g_desktop->stopWatcher();
    pumpFor(200ms);
    g_desktop->startWatcher();
    ASSERT_TRUE(pumpUntil([&] { return icon.IsIconInstalled(); }));
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() > before; }));
    EXPECT_TRUE(icon.events.empty());
}

namespace {

using testsupport::shell;

// Width and height of the XEmbed tray's window; zero while there is none.
std::pair<int, int> traySize(const std::string& window) {
    std::string geometry = shell("xdotool getwindowgeometry " + window + " 2>/dev/null");
    int w = 0, h = 0;
    size_t at = geometry.find("Geometry: ");
    if (at != std::string::npos) sscanf(geometry.c_str() + at, "Geometry: %dx%d", &w, &h);
    return {w, h};
}

}  // namespace

// Without a StatusNotifierWatcher the icon goes to the XEmbed system tray
// (wmdocker here), and clicks on it there become the same messages.
TEST_F(DesktopTray, WithoutAWatcherTheXEmbedTrayShowsTheIcon) {
    testsupport::Child tray({WMDOCKER}, {});
    std::string window;
    ASSERT_TRUE(pumpUntil(
        [&] {
            window = shell("xdotool search --name '^Docker$' 2>/dev/null | head -1");
            while (!window.empty() && window.back() == '\n') window.pop_back();
            return !window.empty();
        },
        20s));
    // A dock application waits for its window manager to map it; there is none.
    shell("xdotool windowmap " + window);
    int emptyWidth = traySize(window).first;

    RecordingIcon icon;
    ASSERT_TRUE(icon.SetIcon(makeIcon(), "Quillory"));
    // Embedded: the tray grows around the icon.
    ASSERT_TRUE(pumpUntil([&] { return traySize(window).first > emptyWidth; }, 20s));
    auto size = traySize(window);

    struct Case {
        const char* button;
        std::vector<wxEventType> events;
    } cases[] = {
        {"1", {keEVT_TASKBAR_LEFT_DOWN, keEVT_TASKBAR_LEFT_UP}},
        {"3", {keEVT_TASKBAR_RIGHT_DOWN, keEVT_TASKBAR_RIGHT_UP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        icon.events.clear();
        shell("xdotool mousemove --window " + window + " " + std::to_string(size.first / 2) + " " +
              std::to_string(size.second / 2) + " click " + c.button);
        ASSERT_TRUE(pumpUntil([&] { return icon.events.size() >= c.events.size(); }));
        EXPECT_EQ(icon.events, c.events);
    }

    // A watcher appears: the icon moves over to it and leaves the tray.
    size_t before = registrationCount();
    g_desktop->startWatcher();
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() > before; }));
    ASSERT_TRUE(pumpUntil([&] { return traySize(window).first <= emptyWidth; }, 20s));
    tray.sendSignal(SIGTERM);
    tray.wait(10s);
}

// Runs `gdbus call` with `args` on a thread of its own while this thread
// serves the bus (the item answers on it).
std::string gdbusCall(const std::string& args) {
    std::string out;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        out = testsupport::shell("gdbus call --session " + args + " 2>&1");
        done = true;
    });
    pumpUntil([&] { return done.load(); }, 30s);
    caller.join();
    return out;
}

// The id of the entry labelled `label` in a layout printed by gdbus; -1 when
// there is none.
int entryId(const std::string& layout, const std::string& label) {
    size_t at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return -1;
    // "(<id>, {...'label': <'...'>": the id comes before the entry's properties.
    size_t open = layout.rfind(", {", at);
    if (open == std::string::npos || open == 0) return -1;
    size_t start = layout.find_last_not_of("0123456789", open - 1);
    if (start == std::string::npos || layout[start] != '(' || start + 1 >= open) return -1;
    return std::stoi(layout.substr(start + 1, open - start - 1));
}

// An icon whose menu has a mnemonic, a literal "&" and "_", a separator and a
// check item, and records the commands its menu gets.
class MenuIcon : public RecordingIcon {
  public:
    std::vector<std::pair<int, int>> commands;  // id, checked state
    int built = 0;
    wxMenu* CreatePopupMenu() override {
        ++built;
        auto* menu = new wxMenu;
        menu->Append(wxID_ABOUT, "&About && more_");
        menu->AppendSeparator();
        menu->AppendCheckItem(7, "Show &notifications");
        menu->Check(7, true);
        menu->Append(wxID_EXIT, "E&xit");
        menu->Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
            commands.push_back({e.GetId(), e.GetInt()});
        });
        return menu;
    }
};

// The item's Menu property names a D-Bus menu with the icon's entries; the
// host's Event and AboutToShow reach the icon as a command of its menu and a
// new build of it.
TEST_F(DesktopTray, MenuIsExportedAsADbusMenu) {
    g_desktop->startWatcher();
    MenuIcon icon;
    size_t before = registrationCount();
    ASSERT_TRUE(icon.SetIcon(makeIcon(), "Quillory"));
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() == before + 1; }));
    const std::string item = g_desktop->registrations().back();
    std::string menuPath = g_desktop->itemProperty(item, "Menu");
    ASSERT_EQ(menuPath.rfind("'/MenuBar/", 0), 0u) << menuPath;
    menuPath = menuPath.substr(1, menuPath.size() - 2);
    const std::string menu = "--dest " + item + " --object-path " + menuPath + " --method ";

    std::string layout;
    ASSERT_TRUE(pumpUntil(
        [&] {
            layout = gdbusCall(menu + "com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'");
            return layout.find("E_xit") != std::string::npos;
        },
        30s))
        << layout;
    EXPECT_GE(entryId(layout, "_About & more__"), 0) << layout;
    EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;
    EXPECT_NE(layout.find("'toggle-type': <'checkmark'>"), std::string::npos) << layout;
    EXPECT_NE(layout.find("'toggle-state': <1>"), std::string::npos) << layout;
    EXPECT_EQ(layout.find("shortcut"), std::string::npos) << layout;
    const int check = entryId(layout, "Show _notifications");
    ASSERT_GE(check, 0) << layout;

    // Chosen in the host's menu: the check item's command with its new state,
    // and the menu is built again.
    int built = icon.built;
    gdbusCall(menu + "com.canonical.dbusmenu.Event -- " + std::to_string(check) +
              " clicked '<0>' 0");
    ASSERT_TRUE(pumpUntil([&] { return !icon.commands.empty() && icon.built > built; }));
    EXPECT_EQ(icon.commands, (std::vector<std::pair<int, int>>{{7, 0}}));

    // The host is about to show the menu: it is built afresh.
    built = icon.built;
    gdbusCall(menu + "com.canonical.dbusmenu.AboutToShow -- 0");
    EXPECT_TRUE(pumpUntil([&] { return icon.built > built; }));
    EXPECT_EQ(icon.commands.size(), 1u);

    // The icon goes: its name and menu leave the bus.
    ASSERT_TRUE(icon.RemoveIcon());
    EXPECT_NE(gdbusCall("--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.NameHasOwner " +
                        item)
                  .find("(false,)"),
              std::string::npos);
}

int main(int argc, char** argv) {
    std::unique_ptr<traytest::FakeDesktop> desktop;
    return testsupport::toolkitTestMain(argc, argv, [&desktop] {
        desktop.reset(new traytest::FakeDesktop);
        g_desktop = desktop.get();
    });
}
