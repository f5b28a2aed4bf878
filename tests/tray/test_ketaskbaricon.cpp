// The notification-area icon against the recording shell back end, with real
// window messages (posted, delivered through the GLib main context).
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/shellapi.h"
#include "platform/window.h"
#include "tests/support/testsupport.h"
#include "tests/support/toolkit_main.h"
#include "tray/ketaskbaricon.h"

using testsupport::repeat;

namespace {

// Dispatches whatever is ready on the default main context without waiting for more; the cap of
// 1000 iterations ends the loop even if some source keeps reporting work on every pass.
void pump() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// Records every event the icon dispatches, before the base class sees it.
class RecordingIcon : public keTaskBarIcon {
  public:
    // Event types in dispatch order; each test step clears it first, so a comparison sees only
    // that step's events.
    std::vector<wxEventType> events;
    // Counts only the calls of CreatePopupMenu that returned a menu.
    int menusCreated = 0;
    // One entry per PopupMenu call, pushed when that call returns, so a call nested inside
    // another's menu loop is recorded before the outer one.
    std::vector<bool> popupResults;
    std::function<void()> whileMenuOpen;
    // While false, CreatePopupMenu returns null, so a right click yields only its two events.
    bool provideMenu = false;

    // Records the type before forwarding, so every event is kept whatever the base class then does
    // with it.
    bool ProcessEvent(wxEvent& event) override {
        events.push_back(event.GetEventType());
        return keTaskBarIcon::ProcessEvent(event);
    }
    // Builds a one-entry menu only when provideMenu is set; returns null otherwise.
    wxMenu* CreatePopupMenu() override {
        if (!provideMenu) return nullptr;
        ++menusCreated;
        auto* menu = new wxMenu;
        menu->Append(wxID_EXIT, "E&xit");
        return menu;
    }
    // Keeps the base call's result; while the base call runs a menu, a second call can start and
    // return first.
    bool PopupMenu(wxMenu* menu) override {
        bool result = keTaskBarIcon::PopupMenu(menu);
        popupResults.push_back(result);
        return result;
    }
};

// Installs a recording shell back end for each test and puts the previous one back afterwards, so
// the tests can read back every call the icon makes to the shell.
class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_recorder = std::make_shared<platform::RecordingNotifyIconBackend>();
        m_previous = platform::setNotifyIconBackend(m_recorder);
        // Each test starts without a stored tray click position.
        platform::clearTrayClickPosition();
    }
    void TearDown() override {
        // Messages the test left queued are dispatched while the recorder is still installed.
        pump();
        platform::setNotifyIconBackend(m_previous);
    }
    // Returns the recorded calls by value, so each call gives a new vector; keep it in a local
    // before holding references into it.
    std::vector<platform::RecordingNotifyIconBackend::Call> calls() { return m_recorder->calls(); }

    std::shared_ptr<platform::RecordingNotifyIconBackend> m_recorder;
    // The back end installed before SetUp, restored in TearDown.
    std::shared_ptr<platform::NotifyIconBackend> m_previous;
};

// A 16x16 icon of one colour, 0x20 0x60 0xc0, with no alpha, so every pixel reads back as opaque
// with those three bytes.
wxIcon makeIcon() {
    wxImage image(16, 16);
    image.SetRGB(wxRect(0, 0, 16, 16), 0x20, 0x60, 0xc0);
    wxBitmap bitmap(image);
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

// With length -1, g_utf8_validate reads up to the terminator; true means no cut split a multibyte
// character.
bool validUtf8Prefix(const char* s) { return g_utf8_validate(s, -1, nullptr); }

}  // namespace

// RegisterWindowMessageA returns the same id for the same name, so a fresh registration shows
// which names the icon uses; registered ids lie in 0xC000 through 0xFFFF.
TEST(NotifyIconRecord, RegisteredMessagesAndBaseRecord) {
    keTaskBarIcon::RegisterWindowMessages();
    EXPECT_EQ(gs_msgTaskbar, RegisterWindowMessageA("keTaskBarIconMessage"));
    EXPECT_EQ(gs_msgRestartTaskbar, RegisterWindowMessageA("TaskbarCreated"));
    EXPECT_NE(gs_msgTaskbar, gs_msgRestartTaskbar);
    EXPECT_GE(gs_msgTaskbar, 0xC000u);
    EXPECT_LE(gs_msgTaskbar, 0xFFFFu);

    // A made-up handle: only the record's fields are checked, so no window is needed.
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    NOTIFYICONDATAA nid = NotifyIconData(hwnd);
    EXPECT_EQ(nid.cbSize, sizeof(NOTIFYICONDATAA));
    EXPECT_EQ(nid.hWnd, hwnd);
    // Every icon uses id 99; TwoIconsHaveTheirOwnFrames shows the window handle is what tells two
    // icons apart.
    EXPECT_EQ(nid.uID, 99u);
    EXPECT_EQ(nid.uFlags, NIF_MESSAGE);
    EXPECT_EQ(nid.uCallbackMessage, gs_msgTaskbar);
    EXPECT_EQ(nid.hIcon, nullptr);
    EXPECT_EQ(nid.szTip[0], '\0');
    EXPECT_EQ(nid.szInfo[0], '\0');
    EXPECT_EQ(nid.dwInfoFlags, 0u);
}

// Each type must be exactly one greater than the one listed before it.
TEST(NotifyIconRecord, EventTypesAreAllocatedInOrder) {
    const wxEventType types[] = {keEVT_TASKBAR_MOVE,        keEVT_TASKBAR_LEFT_DOWN,
                                 keEVT_TASKBAR_LEFT_UP,     keEVT_TASKBAR_RIGHT_DOWN,
                                 keEVT_TASKBAR_RIGHT_UP,    keEVT_TASKBAR_LEFT_DCLICK,
                                 keEVT_TASKBAR_RIGHT_DCLICK};
    for (size_t i = 1; i < sizeof types / sizeof types[0]; ++i)
        EXPECT_EQ(types[i], types[i - 1] + 1) << i;
}

TEST(NotifyIconRecord, CreatedByName) {
    // Creation by name only works for a class registered with wx's dynamic class info; the fresh
    // object is valid but not yet installed.
    wxObject* object = wxCreateDynamicObject("keTaskBarIcon");
    ASSERT_NE(object, nullptr);
    auto* icon = dynamic_cast<keTaskBarIcon*>(object);
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->IsIconInstalled());
    EXPECT_TRUE(icon->IsOk());
    EXPECT_TRUE(wxClassInfo::FindClass("keTaskBarIcon")->IsKindOf(wxCLASSINFO(wxEvtHandler)));
    delete icon;
}

TEST(NotifyIconRecord, BalloonMessage) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4321));
    // 40 two-byte characters for the title and 100 three-byte ones for the text, both longer than
    // their fields.
    wxString title = wxString::FromUTF8(repeat("\xc3\xbc", 40).c_str());      // ü, 80 bytes
    wxString text = wxString::FromUTF8(repeat("\xe2\x82\xac", 100).c_str());  // €, 300 bytes
    NOTIFYICONDATAA nid = BalloonNotifyIconData(hwnd, title, text, 12000, NIIF_INFO);
    EXPECT_EQ(nid.uFlags, NIF_MESSAGE | NIF_INFO);
    // NIF_MESSAGE is 0x1 and NIF_INFO 0x10.
    EXPECT_EQ(nid.uFlags, 0x11u);
    EXPECT_EQ(nid.hWnd, hwnd);
    EXPECT_EQ(nid.uID, 99u);
    EXPECT_EQ(nid.uCallbackMessage, gs_msgTaskbar);
    // szInfoTitle fits 63 bytes before its terminator: 31 two-byte characters take 62, and a 32nd
    // would need 64, so the cut stops one byte short.
    EXPECT_EQ(strlen(nid.szInfoTitle), 62u);
    // szInfo fits 255 bytes, exactly 85 three-byte characters, so here the cut lands on a
    // character boundary.
    EXPECT_EQ(strlen(nid.szInfo), 255u);
    EXPECT_TRUE(validUtf8Prefix(nid.szInfoTitle));
    EXPECT_TRUE(validUtf8Prefix(nid.szInfo));
    EXPECT_EQ(nid.uTimeout, 12000u);
    // NIIF_NOSOUND is added to the type asked for, with NIIF_INFO here and NIIF_WARNING below.
    EXPECT_EQ(nid.dwInfoFlags, NIIF_INFO | NIIF_NOSOUND);
    EXPECT_EQ(nid.dwInfoFlags, 0x11u);
    // The balloon record has neither NIF_TIP nor NIF_ICON set, and its tip and icon fields stay
    // empty.
    EXPECT_EQ(nid.szTip[0], '\0');
    EXPECT_EQ(nid.hIcon, nullptr);

    NOTIFYICONDATAA plain = BalloonNotifyIconData(hwnd, "Quillory Status",
                                                  "Downloading at : 13 Kbps", 5000, NIIF_WARNING);
    EXPECT_STREQ(plain.szInfoTitle, "Quillory Status");
    EXPECT_STREQ(plain.szInfo, "Downloading at : 13 Kbps");
    EXPECT_EQ(plain.dwInfoFlags, NIIF_WARNING | NIIF_NOSOUND);
}

// The first SetIcon creates the icon's window and sends NIM_ADD; every later one sends NIM_MODIFY.
TEST_F(TrayTest, SetIconAddsThenModifies) {
    keTaskBarIcon icon;
    // No window exists before the first SetIcon.
    EXPECT_EQ(icon.GetWindowHandle(), nullptr);

    // A null icon and an empty tip leave only NIF_MESSAGE in the flags.
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, wxEmptyString));
    EXPECT_TRUE(icon.IsIconInstalled());
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].message, NIM_ADD);
    EXPECT_EQ(calls()[0].data.uFlags, NIF_MESSAGE);
    EXPECT_EQ(calls()[0].data.hIcon, nullptr);
    EXPECT_EQ(calls()[0].data.hWnd, icon.GetWindowHandle());
    EXPECT_NE(icon.GetWindowHandle(), nullptr);
    EXPECT_TRUE(IsWindow(icon.GetWindowHandle()));

    ASSERT_TRUE(icon.SetIcon(makeIcon(), "Quillory"));
    const auto recorded = calls();  // a copy: the record of one call must outlive this line
    ASSERT_EQ(recorded.size(), 2u);
    const NOTIFYICONDATAA& nid = recorded[1].data;
    EXPECT_EQ(recorded[1].message, NIM_MODIFY);
    EXPECT_EQ(nid.uFlags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    EXPECT_STREQ(nid.szTip, "Quillory");
    int w = 0, h = 0;
    std::vector<BYTE> argb;
    // Reads the icon handle back as 16x16 ARGB bytes.
    ASSERT_TRUE(platform::iconPixelsARGB(nid.hIcon, &w, &h, &argb));
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 16);
    // ARGB in network order: opaque, then the colour.
    EXPECT_EQ(argb[0], 0xff);
    EXPECT_EQ(argb[1], 0x20);
    EXPECT_EQ(argb[2], 0x60);
    EXPECT_EQ(argb[3], 0xc0);
}

// szTip fits 127 bytes before its terminator: 500 ASCII bytes are cut to 127, and 100 two-byte
// characters to 63 whole ones, 126 bytes, rather than splitting the 64th.
TEST_F(TrayTest, LongTooltipIsCutAndStillSucceeds) {
    struct Case {
        std::string tooltip;
        size_t bytes;
    } cases[] = {{repeat("t", 500), 127}, {repeat("\xc3\xa9", 100), 126}};
    for (const Case& c : cases) {
        m_recorder->clear();
        keTaskBarIcon icon;
        EXPECT_TRUE(icon.SetIcon(wxNullIcon, wxString::FromUTF8(c.tooltip.c_str())));
        ASSERT_EQ(calls().size(), 1u);
        // A null icon leaves out NIF_ICON; a non-empty tip sets NIF_TIP.
        EXPECT_EQ(calls()[0].data.uFlags, NIF_MESSAGE | NIF_TIP);
        EXPECT_EQ(strlen(calls()[0].data.szTip), c.bytes);
        EXPECT_TRUE(validUtf8Prefix(calls()[0].data.szTip));
    }
}

TEST_F(TrayTest, ShellFailures) {
    keTaskBarIcon icon;
    m_recorder->setResult(FALSE);
    // A refused add leaves the icon uninstalled, so the next SetIcon sends NIM_ADD again, as the
    // second recorded call shows.
    EXPECT_FALSE(icon.SetIcon(wxNullIcon, "a"));
    EXPECT_FALSE(icon.IsIconInstalled());
    m_recorder->setResult(TRUE);
    EXPECT_TRUE(icon.SetIcon(wxNullIcon, "a"));
    EXPECT_TRUE(icon.IsIconInstalled());
    m_recorder->setResult(FALSE);
    EXPECT_FALSE(icon.SetIcon(wxNullIcon, "b"));
    EXPECT_TRUE(icon.IsIconInstalled());  // stays installed after a failed modify
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].message, NIM_ADD);
    EXPECT_EQ(c[1].message, NIM_ADD);
    EXPECT_EQ(c[2].message, NIM_MODIFY);

    // A refused deletion still leaves the icon marked as removed.
    EXPECT_FALSE(icon.RemoveIcon());
    EXPECT_FALSE(icon.IsIconInstalled());
    // Set back before the icon is destroyed at the end of the test and before TearDown runs.
    m_recorder->setResult(TRUE);
}

TEST_F(TrayTest, RemoveIconTwiceAndRestartBringsItBack) {
    keTaskBarIcon icon;
    EXPECT_FALSE(icon.RemoveIcon());  // never added: no shell call
    EXPECT_TRUE(calls().empty());

    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "tip"));
    EXPECT_TRUE(icon.RemoveIcon());
    // Once the icon is marked removed, a second removal makes no shell call, so only two calls are
    // recorded.
    EXPECT_FALSE(icon.RemoveIcon());
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].message, NIM_DELETE);
    EXPECT_EQ(c[1].data.uFlags, NIF_MESSAGE);
    EXPECT_EQ(c[1].data.uID, 99u);
    EXPECT_FALSE(icon.IsIconInstalled());

    // The shell's restart broadcast adds the removed icon again, and is not
    // an event.
    RecordingIcon events;
    // A second icon that is still installed shows the broadcast adds back every icon of the
    // process, and that neither gets an event from it.
    ASSERT_TRUE(events.SetIcon(wxNullIcon, "other"));
    m_recorder->clear();
    // Posts the restart message to this process's windows, as the shell's broadcast would.
    ASSERT_TRUE(platform::postToProcessWindows(gs_msgRestartTaskbar, 0, 0));
    pump();
    EXPECT_TRUE(icon.IsIconInstalled());
    c = calls();
    ASSERT_EQ(c.size(), 2u);  // both icons, each with NIM_ADD
    for (const auto& call : c) {
        EXPECT_EQ(call.message, NIM_ADD);
        // The re-add sends the stored tip but no icon, because both icons were set with
        // wxNullIcon.
        EXPECT_EQ(call.data.uFlags, NIF_MESSAGE | NIF_TIP);
    }
    EXPECT_TRUE(events.events.empty());
}

// Both records carry uID 99, so only the separate windows keep the two icons apart at the shell.
TEST_F(TrayTest, TwoIconsHaveTheirOwnFrames) {
    keTaskBarIcon a, b;
    ASSERT_TRUE(a.SetIcon(wxNullIcon, "a"));
    ASSERT_TRUE(b.SetIcon(wxNullIcon, "b"));
    EXPECT_NE(a.GetWindowHandle(), b.GetWindowHandle());
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].data.uID, c[1].data.uID);
    EXPECT_NE(c[0].data.hWnd, c[1].data.hWnd);
}

// Each case posts the callback message with the mouse or balloon notice in lParam, as the shell
// does, and pumps until it is handled.
TEST_F(TrayTest, WindowProcTable) {
    RecordingIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "t"));
    HWND hwnd = icon.GetWindowHandle();
    struct Case {
        LPARAM lParam;
        wxEventType expected;  // wxEVT_NULL: no event
    } cases[] = {
        {WM_MOUSEMOVE, keEVT_TASKBAR_MOVE},
        {WM_LBUTTONDOWN, keEVT_TASKBAR_LEFT_DOWN},
        {WM_LBUTTONUP, keEVT_TASKBAR_LEFT_UP},
        {WM_LBUTTONDBLCLK, keEVT_TASKBAR_LEFT_DCLICK},
        {WM_RBUTTONDOWN, keEVT_TASKBAR_RIGHT_DOWN},  // no menu: CreatePopupMenu gives none
        {WM_RBUTTONUP, keEVT_TASKBAR_RIGHT_UP},
        {WM_RBUTTONDBLCLK, keEVT_TASKBAR_RIGHT_DCLICK},
        {NIN_BALLOONUSERCLICK, wxEVT_COMMAND_LEFT_CLICK},
        {NIN_BALLOONSHOW, wxEVT_NULL},
        {NIN_BALLOONHIDE, wxEVT_NULL},
        {NIN_BALLOONTIMEOUT, wxEVT_NULL},
        {0x0100, wxEVT_NULL},
    };
    for (const Case& c : cases) {
        icon.events.clear();
        // wParam carries the icon id, 99, as in the shell's callback.
        ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 99, c.lParam));
        pump();
        if (c.expected == wxEVT_NULL) {
            EXPECT_TRUE(icon.events.empty()) << std::hex << c.lParam;
        } else {
            ASSERT_EQ(icon.events.size(), 1u) << std::hex << c.lParam;
            EXPECT_EQ(icon.events[0], c.expected) << std::hex << c.lParam;
        }
    }

    // The quit request: a line on standard error, then the end-session event.
    icon.events.clear();
    testing::internal::CaptureStderr();
    // WM_QUIT inside the icon's own callback message, not as a message of its own.
    ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 0, WM_QUIT));
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Got WM_QUIT\n"), std::string::npos) << err;
    ASSERT_EQ(icon.events.size(), 1u);
    EXPECT_EQ(icon.events[0], wxEVT_END_SESSION);

    // Other messages are not the icon's.
    icon.events.clear();
    // The same lParams under another message id give no event: only gs_msgTaskbar is decoded.
    ASSERT_TRUE(PostMessageA(hwnd, RegisterWindowMessageA("SomethingElse"), 0, WM_QUIT));
    ASSERT_TRUE(PostMessageA(hwnd, WM_NULL, 0, WM_LBUTTONDOWN));
    pump();
    EXPECT_TRUE(icon.events.empty());
}

// The click is queued before the icon is deleted, so pump meets a message for a window that no
// longer exists and must drop it.
TEST_F(TrayTest, MessagesToADestroyedIconAreDropped) {
    auto* icon = new RecordingIcon;
    ASSERT_TRUE(icon->SetIcon(wxNullIcon, "t"));
    HWND hwnd = icon->GetWindowHandle();
    ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 0, WM_LBUTTONDOWN));
    delete icon;  // removes the icon, lets the frame go
    pump();
    EXPECT_FALSE(IsWindow(hwnd));
    // Posting fails once the handle no longer names a window.
    EXPECT_FALSE(PostMessageA(hwnd, gs_msgTaskbar, 0, WM_LBUTTONDOWN));
    auto c = calls();
    // NIM_ADD from SetIcon, then NIM_DELETE from the destructor.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].message, NIM_DELETE);
}

TEST_F(TrayTest, PopupGuard) {
    keTaskBarIcon icon;
    wxMenu menu;
    menu.Append(wxID_EXIT, "E&xit");
    EXPECT_FALSE(icon.PopupMenu(&menu));  // no frame yet
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "t"));
    // s_inPopup is static, shared by every icon; it is set by hand here and cleared again so later
    // tests start with it false.
    keTaskBarIcon::s_inPopup = true;
    EXPECT_FALSE(icon.PopupMenu(&menu));  // another menu of the process is open
    keTaskBarIcon::s_inPopup = false;
}

// A right click opens the menu on the button press; a second right click while
// it is open does not open another one. The menu is closed with a key press.
TEST_F(TrayTest, SecondRightClickWhileTheMenuIsOpen) {
    RecordingIcon icon;
    icon.provideMenu = true;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "t"));
    // The menu published for tray hosts when the icon was added.
    const int published = icon.menusCreated;
    // SetIcon has already built one menu, so the counts below are taken relative to it.
    EXPECT_EQ(published, 1);
    HWND hwnd = icon.GetWindowHandle();
    platform::setTrayClickPosition(40, 30);

    bool secondDelivered = false;
    // The timer fires inside the first menu's loop, since that loop keeps dispatching events while
    // it waits.
    wxTimer closer;
    int ticks = 0;
    // Tick 1 posts a second right press while the first menu is open; tick 2 checks it was
    // handled, then sends Escape; from tick 51 on, Escape is sent again on each tick.
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++ticks;
        if (ticks == 1) {
            // Inside the first menu's loop.
            EXPECT_TRUE(keTaskBarIcon::s_inPopup);
            PostMessageA(hwnd, gs_msgTaskbar, 99, WM_RBUTTONDOWN);
        } else if (ticks == 2) {
            // Two builds by now, one for each right press, the second made even though its popup
            // is then refused.
            secondDelivered = icon.menusCreated == published + 2;
            wxExecute("xdotool key Escape", wxEXEC_ASYNC);
        } else if (ticks > 50) {
            wxExecute("xdotool key Escape", wxEXEC_ASYNC);
        }
    });
    closer.Start(200);
    ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 99, WM_RBUTTONDOWN));
    // Returns only after the first menu closes, because the first right press's handler runs the
    // menu loop within this pump.
    pump();
    closer.Stop();

    EXPECT_TRUE(secondDelivered);
    EXPECT_EQ(icon.menusCreated, published + 2);
    ASSERT_EQ(icon.popupResults.size(), 2u);
    EXPECT_FALSE(icon.popupResults[0]);  // the guarded second one, returned first
    EXPECT_FALSE(keTaskBarIcon::s_inPopup);
    // After the menu closes, the icon's window holds the foreground.
    EXPECT_EQ(icon.GetWindowHandle(), GetForegroundWindow());
}

// The quit request from another process of the same user and prefix.
TEST_F(TrayTest, QuitRequestFromAnotherProcess) {
    RecordingIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "t"));
    testing::internal::CaptureStderr();
    // The tool runs to completion first; its request is delivered to the icon by the pump that
    // follows.
    testsupport::ProcessResult r = testsupport::run({QUIT_TOOL}, {});
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(err.find("Got WM_QUIT"), std::string::npos);
    ASSERT_EQ(icon.events.size(), 1u);
    EXPECT_EQ(icon.events[0], wxEVT_END_SESSION);

    // A launcher of another prefix is not found.
    testsupport::TempDir other;
    // With the prefix set to an empty directory the tool finds no launcher, exits with 1 and sends
    // nothing.
    r = testsupport::run({QUIT_TOOL}, {{"QUILLORY_PREFIX", other.path()}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    pump();
    // Still only the end-session event from the first request.
    EXPECT_EQ(icon.events.size(), 1u);
}

// A process of another user cannot reach the endpoint (needs root to switch
// users).
TEST_F(TrayTest, AnotherUserCannotPost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    RecordingIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "t"));
    // The endpoint socket is named after this process's id inside messageEndpointDir.
    std::string socketPath =
        platform::messageEndpointDir() + "/" + std::to_string(getpid()) + ".sock";
    pid_t child = fork();
    if (child == 0) {
        // Exit 3 if the child cannot take the other group and user ids.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Exit 0 when connect was refused, which the parent expects; 1 when it got through.
        _exit(connected ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Dispatches anything that might have arrived, then expects no event.
    pump();
    EXPECT_TRUE(icon.events.empty());
}

int main(int argc, char** argv) {
    // The empty callback: unlike the desktop tests, nothing shared is created before the tests
    // run.
    return testsupport::toolkitTestMain(argc, argv, [] {});
}
