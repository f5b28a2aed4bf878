// The product's icon with the recording shell back end, inside an application
// object whose start-up did not run (no threads, no Java host).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/menu.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "app/app.h"
#include "app/log.h"
#include "controller/kestrelon.h"
#include "platform/shellapi.h"
#include "tests/support/testsupport.h"
#include "tests/tray/pump.h"
#include "tray/taskbaricon.h"

using namespace std::chrono_literals;
using kestrelon::KestrelonSingleton;
using kestrelon::TaskBarIcon;

namespace {

testsupport::TempDir* g_dir = nullptr;

void pump() {
    traytest::pumpMainContext();
    wxTheApp->ProcessPendingEvents();
}

std::string configPath() { return *g_dir / "quillory.cfg"; }
std::string logPath() { return *g_dir / "test.log"; }

class ProductIcon : public ::testing::Test {
  protected:
    void SetUp() override {
        m_recorder = std::make_shared<platform::RecordingNotifyIconBackend>();
        m_previous = platform::setNotifyIconBackend(m_recorder);
        {
            std::lock_guard<std::mutex> lock(kestrelon::logMutex());
            g_log.close();
            g_log.clear();
            g_log.open(logPath(), std::ios::out | std::ios::trunc);
        }
        auto& controller = KestrelonSingleton::Instance();
        {
            std::lock_guard<std::mutex> lock(controller.configMutex());
            controller.config().setFileName(configPath());
        }
        controller.showBalloonTips(true);
        clearLog();
    }
    void TearDown() override {
        pump();
        platform::setNotifyIconBackend(m_previous);
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.flush();
        return testsupport::splitLines(testsupport::readFile(logPath()));
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(kestrelon::logMutex());
        g_log.close();
        g_log.clear();
        g_log.open(logPath(), std::ios::out | std::ios::trunc);
    }
    std::vector<platform::RecordingNotifyIconBackend::Call> calls() { return m_recorder->calls(); }

    std::shared_ptr<platform::RecordingNotifyIconBackend> m_recorder;
    std::shared_ptr<platform::NotifyIconBackend> m_previous;
};

struct Entry {
    int id;
    wxItemKind kind;
    std::string label;
    bool checked;
};

std::vector<Entry> entries(wxMenu* menu) {
    std::vector<Entry> result;
    for (wxMenuItem* item : menu->GetMenuItems())
        result.push_back({item->GetId(), item->GetKind(),
                          std::string(item->GetItemLabel().utf8_str()),
                          item->IsCheckable() && item->IsChecked()});
    return result;
}

bool operator==(const Entry& a, const Entry& b) {
    return a.id == b.id && a.kind == b.kind && a.label == b.label && a.checked == b.checked;
}
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.id << ", " << e.kind << ", \"" << e.label << "\", " << e.checked << "}";
}

}  // namespace

TEST(ProductMenu, ItemsFollowThePendingUpdateAndTheBalloonSetting) {
    const Entry about{wxID_ABOUT, wxITEM_NORMAL, "&What is Quillory?", false};
    const Entry sep{wxID_SEPARATOR, wxITEM_SEPARATOR, "", false};
    const Entry exitItem{wxID_EXIT, wxITEM_NORMAL, "E&xit", false};
    const Entry update{kestrelon::ID_UPDATE, wxITEM_NORMAL, "&Update Quillory", false};
    auto balloons = [](bool on) {
        return Entry{kestrelon::ID_SHOW_BALLOONS, wxITEM_CHECK, "Show &notifications", on};
    };
    struct Case {
        bool updatePending;
        bool balloonsOn;
        std::vector<Entry> expected;
    } cases[] = {
        {false, true, {about, sep, balloons(true), sep, exitItem}},
        {false, false, {about, sep, balloons(false), sep, exitItem}},
        {true, true, {about, sep, balloons(true), sep, update, sep, exitItem}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<wxMenu> menu(
            kestrelon::createTaskBarIconMenu(c.updatePending, c.balloonsOn));
        EXPECT_EQ(entries(menu.get()), c.expected) << c.updatePending << c.balloonsOn;
        EXPECT_EQ(menu->GetStyle(), 0L);
        EXPECT_EQ(menu->FindItem(kestrelon::ID_PREFERENCES), nullptr);
    }
}

TEST(ProductMenu, InformationPageAddress) {
    struct Case {
        std::string host;
        std::string expected;
    } cases[] = {
        {"", "https://www.kestrelon.example/whatisthis?rev=1.2%20beta"},
        {"http://info.example.org", "http://info.example.org/whatisthis?rev=1.2%20beta"},
        {"HTTPS://info.example.org:8443/some/path?x=1#f",
         "https://info.example.org:8443/whatisthis?rev=1.2%20beta"},
        {"https://user:secret@info.example.org/",
         "https://info.example.org/whatisthis?rev=1.2%20beta"},
        {"http://[::1]:8080", "http://[::1]:8080/whatisthis?rev=1.2%20beta"},
        {"file:///etc/passwd", "https://www.kestrelon.example/whatisthis?rev=1.2%20beta"},
        {"javascript:alert(1)", "https://www.kestrelon.example/whatisthis?rev=1.2%20beta"},
        {"not an address", "https://www.kestrelon.example/whatisthis?rev=1.2%20beta"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kestrelon::infoPageAddress(c.host, "1.2 beta"), c.expected) << c.host;
}

// The version is one query value: only the unreserved characters stay as
// they are, so no version can add a parameter, end the query or leave the page.
TEST(ProductMenu, InformationPageVersionIsPercentEncoded) {
    const std::pair<std::string, std::string> versions[] = {
        {"1.0.0", "1.0.0"},           {"", ""},
        {"AZaz09-._~", "AZaz09-._~"}, {"1.2 beta", "1.2%20beta"},
        {"1&x=2", "1%26x%3D2"},       {"1#frag", "1%23frag"},
        {"1+2%", "1%2B2%25"},         {"../?/", "..%2F%3F%2F"},
        {"1\r\n", "1%0D%0A"},         {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    };
    for (const auto& [version, encoded] : versions) {
        EXPECT_EQ(kestrelon::infoPageAddress("https://info.example.org", version),
                  "https://info.example.org/whatisthis?rev=" + encoded)
            << version;
    }
}

TEST_F(ProductIcon, CreatePopupMenuWritesItsLineAndReflectsTheSetting) {
    TaskBarIcon icon;
    KestrelonSingleton::Instance().showBalloonTips(false);
    clearLog();
    std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(dynamic_cast<kestrelon::TaskBarIconMenu*>(menu.get()), nullptr);
    EXPECT_EQ(log(), std::vector<std::string>{"TaskBarIcon::CreatePopupMenu() called"});
    EXPECT_FALSE(menu->IsChecked(kestrelon::ID_SHOW_BALLOONS));
    EXPECT_EQ(menu->FindItem(kestrelon::ID_UPDATE), nullptr);
}

TEST_F(ProductIcon, ShowBalloonRecords) {
    TaskBarIcon icon;
    // Before the icon is added: nothing is shown, the target stays.
    EXPECT_FALSE(icon.ShowBalloon("t", "x", "http://a.example/", 1000, NIIF_INFO, false));
    EXPECT_EQ(icon.balloonTarget(), "");
    EXPECT_TRUE(calls().empty());

    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "Quillory"));
    m_recorder->clear();
    std::string title = std::string(70, 'T');
    std::string text = "\xc3\xa4" + std::string(300, 'x');  // ä, then more than fits
    ASSERT_TRUE(icon.ShowBalloon(wxString::FromUTF8(title.c_str()),
                                 wxString::FromUTF8(text.c_str()), "http://a.example/", 12000,
                                 NIIF_INFO, false));
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].message, NIM_MODIFY);
    EXPECT_EQ(c[0].data.uFlags, NIF_MESSAGE | NIF_INFO);
    EXPECT_EQ(std::string(c[0].data.szInfoTitle), title.substr(0, 63));
    EXPECT_EQ(std::string(c[0].data.szInfo), text.substr(0, 255));
    EXPECT_EQ(c[0].data.uTimeout, 12000u);
    EXPECT_EQ(c[0].data.dwInfoFlags, NIIF_INFO | NIIF_NOSOUND);
    // Then the stored icon and tooltip once more.
    EXPECT_EQ(c[1].message, NIM_MODIFY);
    EXPECT_EQ(c[1].data.uFlags, NIF_MESSAGE | NIF_TIP);
    EXPECT_STREQ(c[1].data.szTip, "Quillory");
    EXPECT_EQ(icon.balloonTarget(), "http://a.example/");
    EXPECT_FALSE(icon.balloonIsUpdate());

    // The shell refuses: false.
    m_recorder->setResult(FALSE);
    EXPECT_FALSE(icon.ShowBalloon("t", "x", "http://b.example/", 1000, NIIF_INFO, false));
    m_recorder->setResult(TRUE);
}

TEST_F(ProductIcon, SwitchedOffBalloonsShowOnlyUpdates) {
    TaskBarIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "Quillory"));
    ASSERT_TRUE(icon.ShowBalloon("Update", "ready", "/tmp/installer.exe", 1000, NIIF_INFO, true));
    EXPECT_TRUE(icon.balloonIsUpdate());

    KestrelonSingleton::Instance().showBalloonTips(false);
    m_recorder->clear();
    EXPECT_TRUE(icon.ShowBalloon("t", "x", "http://a.example/", 1000, NIIF_INFO, false));
    EXPECT_TRUE(calls().empty());
    // The balloon on screen is still the update's, and so is a click on it.
    EXPECT_EQ(icon.balloonTarget(), "/tmp/installer.exe");
    EXPECT_TRUE(icon.balloonIsUpdate());

    EXPECT_TRUE(icon.ShowBalloon("Update", "ready", "/tmp/other.exe", 1000, NIIF_INFO, true));
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(icon.balloonTarget(), "/tmp/other.exe");
}

TEST_F(ProductIcon, BalloonFromAnotherThreadIsShownByTheGuiThread) {
    TaskBarIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "Quillory"));
    m_recorder->clear();
    std::atomic<int> result{-1};
    std::thread java([&] {
        result = icon.ShowBalloon("Quillory Status", "Downloading at : 13 Kbps",
                                  "http://a.example/", 5000, NIIF_INFO, false)
                     ? 1
                     : 0;
    });
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            pump();
            return result != -1;
        },
        10s));
    java.join();
    EXPECT_EQ(result, 1);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_STREQ(calls()[0].data.szInfo, "Downloading at : 13 Kbps");
    EXPECT_EQ(icon.balloonTarget(), "http://a.example/");
}

TEST_F(ProductIcon, BalloonClickOpensTheTargetOnce) {
    TaskBarIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "Quillory"));
    HWND hwnd = icon.GetWindowHandle();

    // No target: only the line.
    clearLog();
    ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 99, NIN_BALLOONUSERCLICK));
    pump();
    EXPECT_EQ(log(), std::vector<std::string>{"Got TaskBarIcon::OnBalloonClick"});

    ASSERT_TRUE(icon.ShowBalloon("t", "x", "http://a.example/page", 1000, NIIF_INFO, false));
    clearLog();
    ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 99, NIN_BALLOONUSERCLICK));
    pump();
    auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Got TaskBarIcon::OnBalloonClick");
    EXPECT_EQ(lines[1], "Kestrelon::launchBrowserWindow(http://a.example/page)");
    EXPECT_EQ(icon.balloonTarget(), "");

    clearLog();
    ASSERT_TRUE(PostMessageA(hwnd, gs_msgTaskbar, 99, NIN_BALLOONUSERCLICK));
    pump();
    EXPECT_EQ(log(), std::vector<std::string>{"Got TaskBarIcon::OnBalloonClick"});
}

TEST_F(ProductIcon, QueuedBalloonCommandKeepsItsBalloon) {
    TaskBarIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxNullIcon, "Quillory"));
    icon.Bind(wxEVT_COMMAND_ENTER, &TaskBarIcon::OnBalloonCommand, &icon);
    m_recorder->clear();
    icon.QueueEvent(
        new kestrelon::TaskBarIconCommandEvent(7, "Title", "Body", "http://c.example/", 4000));
    pump();
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_STREQ(c[0].data.szInfoTitle, "Title");
    EXPECT_STREQ(c[0].data.szInfo, "Body");
    EXPECT_EQ(c[0].data.uTimeout, 4000u);
    EXPECT_EQ(c[0].data.dwInfoFlags, NIIF_INFO | NIIF_NOSOUND);
    EXPECT_EQ(icon.balloonTarget(), "http://c.example/");

    // A command event of another class is not a balloon.
    wxCommandEvent plain(wxEVT_COMMAND_ENTER, 7);
    EXPECT_THROW(icon.OnBalloonCommand(plain), std::bad_cast);
}

TEST_F(ProductIcon, ShowNotificationsCommandSavesTheSetting) {
    struct Case {
        bool checked;
        const char* stored;
    } cases[] = {{false, "showBalloon=false"}, {true, "showBalloon=true"}};
    for (const Case& c : cases) {
        kestrelon::TaskBarIconMenu menu;
        wxCommandEvent command(wxEVT_MENU, kestrelon::ID_SHOW_BALLOONS);
        command.SetInt(c.checked ? 1 : 0);
        ASSERT_TRUE(menu.ProcessEvent(command));
        EXPECT_EQ(KestrelonSingleton::Instance().getShowBalloonTips(), c.checked);
        auto lines = testsupport::splitLines(testsupport::readFile(configPath()));
        EXPECT_GE(testsupport::findLine(lines, c.stored), 0) << testsupport::readFile(configPath());
    }
}

TEST_F(ProductIcon, PreferencesAndUpdateCommandsWithoutAnUpdate) {
    kestrelon::TaskBarIconMenu menu;
    struct Case {
        int id;
        std::string line;
    } cases[] = {{kestrelon::ID_PREFERENCES, "TaskBarIconMenu::OnPreferences"},
                 {kestrelon::ID_UPDATE, "TaskBarIconMenu::OnUpdate"}};
    for (const Case& c : cases) {
        clearLog();
        wxCommandEvent command(wxEVT_MENU, c.id);
        ASSERT_TRUE(menu.ProcessEvent(command));
        // No pending update: the update command stops after its line.
        EXPECT_EQ(log(), std::vector<std::string>{c.line});
    }
}

// The menu that tray hosts show themselves: published when the icon is added,
// the same entries as the popup menu, and a command chosen there runs the
// popup menu's handler and publishes the menu again.
TEST_F(ProductIcon, PublishedMenuFollowsItsCommands) {
    TaskBarIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxIcon(), "Quillory"));
    auto menus = m_recorder->menus();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].hwnd, icon.GetWindowHandle());
    EXPECT_EQ(menus[0].uID, 99u);
    auto item = [](UINT id, const char* label, bool checkable = false, bool checked = false) {
        platform::NotifyIconMenuItem e;
        e.id = id;
        e.label = label;
        e.checkable = checkable;
        e.checked = checked;
        return e;
    };
    platform::NotifyIconMenuItem separator;
    separator.id = static_cast<UINT>(wxID_SEPARATOR);
    separator.separator = true;
    const platform::NotifyIconMenu on = {
        item(wxID_ABOUT, "&What is Quillory?"), separator,
        item(kestrelon::ID_SHOW_BALLOONS, "Show &notifications", true, true), separator,
        item(wxID_EXIT, "E&xit")};
    EXPECT_TRUE(menus[0].menu == on);

    // "Show notifications" chosen in the host's menu: the check item turns
    // off, the setting is saved, and the menu shows it.
    ASSERT_TRUE(PostMessageA(icon.GetWindowHandle(), WM_COMMAND, kestrelon::ID_SHOW_BALLOONS, 0));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            pump();
            return m_recorder->menus().size() == 2;
        },
        10s));
    EXPECT_FALSE(KestrelonSingleton::Instance().getShowBalloonTips());
    EXPECT_NE(testsupport::readFile(configPath()).find("showBalloon=false"), std::string::npos);
    platform::NotifyIconMenu off = on;
    off[2].checked = false;
    EXPECT_TRUE(m_recorder->menus()[1].menu == off);

    // A host about to show the menu gets it built afresh; an unknown command
    // and a separator's id do nothing.
    clearLog();
    ASSERT_TRUE(PostMessageA(icon.GetWindowHandle(), WM_INITMENUPOPUP, 0, 0));
    ASSERT_TRUE(PostMessageA(icon.GetWindowHandle(), WM_COMMAND, 4242, 0));
    ASSERT_TRUE(PostMessageA(icon.GetWindowHandle(), WM_COMMAND, wxID_SEPARATOR & 0xffff, 0));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            pump();
            return m_recorder->menus().size() == 3;
        },
        10s));
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(m_recorder->menus().size(), 3u);
    EXPECT_EQ(log(), std::vector<std::string>{"TaskBarIcon::CreatePopupMenu() called"});
    EXPECT_FALSE(KestrelonSingleton::Instance().getShowBalloonTips());
}

// A change of the state behind the menu made elsewhere (here the balloon
// switch, as another command would) publishes the menu again by itself.
TEST_F(ProductIcon, PublishedMenuFollowsTheStateBehindIt) {
    TaskBarIcon icon;
    ASSERT_TRUE(icon.SetIcon(wxIcon(), "Quillory"));
    ASSERT_EQ(m_recorder->menus().size(), 1u);
    KestrelonSingleton::Instance().showBalloonTips(false);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            pump();
            return m_recorder->menus().size() == 2;
        },
        10s));
    const platform::NotifyIconMenu menu = m_recorder->menus()[1].menu;
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[2].id, static_cast<UINT>(kestrelon::ID_SHOW_BALLOONS));
    EXPECT_FALSE(menu[2].checked);
}

// The popup menu shows no accelerator: the toolkit gives Exit its stock
// Ctrl+Q, which the tray takes away.
TEST_F(ProductIcon, MenuLosesItsAccelerators) {
    // GLib's list, looked up like the toolkit calls (GLib's header would
    // clash with the log's name).
    using ListClosures = void* (*)(void*);
    using Length = unsigned (*)(void*);
    using Free = void (*)(void*);
    auto list =
        reinterpret_cast<ListClosures>(dlsym(RTLD_DEFAULT, "gtk_widget_list_accel_closures"));
    auto length = reinterpret_cast<Length>(dlsym(RTLD_DEFAULT, "g_list_length"));
    auto release = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_list_free"));
    ASSERT_TRUE(list && length && release);
    auto accelerators = [&](wxMenu* menu) {
        size_t n = 0;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            void* closures = list(item->GetMenuItem());
            n += length(closures);
            release(closures);
        }
        return n;
    };
    // What the item's label shows an accelerator for: its accelerator
    // widget's closures or a closure of its own.
    using GetChild = void* (*)(void*);
    using GetObject = void (*)(void*, const char*, ...);
    auto child = reinterpret_cast<GetChild>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
    auto get = reinterpret_cast<GetObject>(dlsym(RTLD_DEFAULT, "g_object_get"));
    ASSERT_TRUE(child && get);
    auto labelsShowingOne = [&](wxMenu* menu) {
        size_t n = 0;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            void* widget = nullptr;
            void* closure = nullptr;
            get(child(item->GetMenuItem()), "accel-widget", &widget, "accel-closure", &closure,
                nullptr);
            n += widget != nullptr || closure != nullptr;
        }
        return n;
    };
    std::unique_ptr<wxMenu> menu(kestrelon::createTaskBarIconMenu(true, true));
    ASSERT_GT(accelerators(menu.get()), 0u);  // the stock one of Exit
    RemoveMenuAccelerators(menu.get());
    EXPECT_EQ(accelerators(menu.get()), 0u);
    EXPECT_EQ(labelsShowingOne(menu.get()), 0u);
    for (const auto& entry : DescribeMenu(*menu))
        EXPECT_EQ(entry.label.find('\t'), std::string::npos) << entry.label;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir dir;
    g_dir = &dir;
    setenv("QUILLORY_PREFIX", dir.path().c_str(), 1);
    wxApp::SetInstance(new kestrelon::KestrelonAppImpl);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "cannot initialise the toolkit (no display?)\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    fflush(nullptr);
    _exit(rc);
}
