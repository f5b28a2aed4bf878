// The notification-area icon through the desktop back end, on a private
// session bus with a tray host and a notification server of the test's own.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shellapi.h"
#include "platform/window.h"
#include "tests/support/testsupport.h"
#include "tests/tray/fake_desktop.h"
#include "tray/ketaskbaricon.h"

using namespace std::chrono_literals;

namespace {

// Set once in main before the toolkit starts and shared by every test, so registrations and
// notifications pile up over the run; tests compare against counts taken before they act.
traytest::FakeDesktop* g_desktop = nullptr;

// Serves the GUI thread's main context until `done` holds (bounded).
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // Stops as soon as done() holds and returns false when the limit passes first; each round
    // dispatches what the default main context has ready without blocking, then sleeps a
    // millisecond so the loop does not spin.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Dispatches for the whole span, for waits where nothing is expected to arrive or the other side
// needs time to react.
void pumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

// Records each event type before the base class handles it, so tests can check both which events
// came and their order.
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
    // One flat colour, so the pixmap the host receives can be checked by its first pixel's bytes.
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
        // Each test then starts without a tray host; the pumping lets the main context handle the
        // watcher's departure before the next test.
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
    // The newest registration is taken as this icon's item.
    std::string item = g_desktop->registrations().back();

    EXPECT_EQ(g_desktop->itemProperty(item, "ItemIsMenu"), "false");
    EXPECT_NE(g_desktop->itemProperty(item, "ToolTip").find("'Quillory'"), std::string::npos);
    EXPECT_EQ(g_desktop->itemProperty(item, "Status"), "'Active'");
    std::string pixmap = g_desktop->itemProperty(item, "IconPixmap");
    // rfind at position 0 is a prefix test: one 16 by 16 image whose first pixel is an opaque
    // alpha byte followed by the colour from makeIcon.
    EXPECT_EQ(pixmap.rfind("[(16, 16, [0xff, 0x20, 0x60, 0xc0,", 0), 0u) << pixmap.substr(0, 80);

    struct Case {
        const char* method;
        std::vector<wxEventType> events;
    } cases[] = {
        {"Activate", {keEVT_TASKBAR_LEFT_DOWN, keEVT_TASKBAR_LEFT_UP}},
        {"ContextMenu", {keEVT_TASKBAR_RIGHT_DOWN, keEVT_TASKBAR_RIGHT_UP}},
        {"SecondaryActivate", {}},
    };
    // Advanced only after a case with events, so the two checked clicks use 10,15 and 110,115, and
    // a cursor left by the first cannot pass the second.
    int x = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        icon.events.clear();
        platform::clearTrayClickPosition();
        // The two numbers are the click position the host passes; the checks below expect the
        // cursor to be moved there.
        ASSERT_TRUE(g_desktop->callItem(item, c.method, x, x + 5));
        if (c.events.empty()) {
            // Nothing can be awaited for an event that must not come, so this pumps a fixed 300 ms
            // and then checks that none arrived.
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

    // The body mixes markup characters and quotes, which must reach the notification server
    // escaped.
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

    // The default action of the current notification must reach the icon as a single left-click
    // command.
    g_desktop->invokeAction(n.id, "default");
    ASSERT_TRUE(pumpUntil([&] { return !icon.events.empty(); }));
    EXPECT_EQ(icon.events, std::vector<wxEventType>{wxEVT_COMMAND_LEFT_CLICK});

    // A second balloon takes the first one's place.
    NOTIFYICONDATAA second = BalloonNotifyIconData(hwnd, "T", "second", 3000, NIIF_INFO);
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &second));
    ASSERT_TRUE(pumpUntil([] { return g_desktop->notifications().size() == 2; }));
    traytest::Notification m = g_desktop->notifications()[1];
    EXPECT_NE(m.id, n.id);
    // Replacing closes the older notification, so the closed list holds just the first id.
    EXPECT_EQ(g_desktop->closed(), std::vector<unsigned>{n.id});

    icon.events.clear();
    // The old id no longer counts: after 300 ms nothing may have arrived, and only then is the
    // newest one invoked.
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

    // Stopping and restarting the watcher stands for a host restart; two registrations since start
    // mean the icon registered again.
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
    // Neither the restarts nor the re-registration may look like clicks to the application.
    EXPECT_TRUE(icon.events.empty());
}

namespace {

using testsupport::shell;

// Width and height of the XEmbed tray's window; zero while there is none.
std::pair<int, int> traySize(const std::string& window) {
    std::string geometry = shell("xdotool getwindowgeometry " + window + " 2>/dev/null");
    int w = 0, h = 0;
    size_t at = geometry.find("Geometry: ");
    // Without a Geometry line both values stay zero; otherwise sscanf reads the width and height
    // joined by x.
    if (at != std::string::npos) sscanf(geometry.c_str() + at, "Geometry: %dx%d", &w, &h);
    return {w, h};
}

}  // namespace

// Without a StatusNotifierWatcher the icon goes to the XEmbed system tray
// (wmdocker here), and clicks on it there become the same messages.
TEST_F(DesktopTray, WithoutAWatcherTheXEmbedTrayShowsTheIcon) {
    // The XEmbed tray runs as a child terminated at the end; its window is found by name, polling
    // because it takes time to appear.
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
    // The width with no icon inside is the baseline for both embedding and leaving.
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
        // Buttons 1 and 3 are the X left and right buttons, clicked at the tray's centre where the
        // single icon sits.
        shell("xdotool mousemove --window " + window + " " + std::to_string(size.first / 2) + " " +
              std::to_string(size.second / 2) + " click " + c.button);
        ASSERT_TRUE(pumpUntil([&] { return icon.events.size() >= c.events.size(); }));
        EXPECT_EQ(icon.events, c.events);
    }

    // A watcher appears: the icon moves over to it and leaves the tray.
    size_t before = registrationCount();
    g_desktop->startWatcher();
    ASSERT_TRUE(pumpUntil([&] { return registrationCount() > before; }));
    // Back at or below the empty width means the icon has left the XEmbed tray.
    ASSERT_TRUE(pumpUntil([&] { return traySize(window).first <= emptyWidth; }, 20s));
    tray.sendSignal(SIGTERM);
    tray.wait(10s);
}

// Same order as the shared toolkit main, with the fake desktop created between the prefix and the
// toolkit; it lives on this frame for the whole run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir prefix;
    setenv("QUILLORY_PREFIX", prefix.path().c_str(), 1);
    traytest::FakeDesktop desktop;  // before anything connects to the session bus
    g_desktop = &desktop;
    // A plain application object and wxEntryStart set up the toolkit without running its event
    // loop; the tests dispatch events themselves through the pump helpers.
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "cannot initialise the toolkit (no display?)\n");
        return 1;
    }
    wxInitAllImageHandlers();
    int rc = RUN_ALL_TESTS();
    // The process ends here; the toolkit and the bus go with it.
    fflush(nullptr);
    // _exit runs no destructors and does not flush stdio, hence the flush first, or buffered test
    // output could be lost.
    _exit(rc);
}
