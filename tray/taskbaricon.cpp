#include "tray/taskbaricon.h"

#include <wx/imagbmp.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/intl.h>
#include <wx/thread.h>

#include <memory>

#include "app/app.h"
#include "app/gui_handover.h"
#include "app/log.h"
#include "controller/kestrelon.h"
#include "javahost/balloon.h"

namespace kestrelon {

namespace {

// How long a Java thread waits for the GUI thread to show its balloon. The
// GUI thread may be busy for a while (a modal box, the exit handler), and the
// Java side must not hang on a notification.
constexpr int BALLOON_HANDOVER_MS = 5000;

const char* const INFO_PAGE_HOST_KEY = "infoPageHost";

int menuState(bool updatePending, bool balloonsOn) {
    return (updatePending ? 1 : 0) | (balloonsOn ? 2 : 0);
}

// The balloon presenter for the Java side's requests.
void presentOnIcon(TaskBarIcon& icon, const BalloonRequest& request) {
    icon.ShowBalloon(wxString::FromUTF8(request.title.c_str()),
                     wxString::FromUTF8(request.text.c_str()),
                     wxString::FromUTF8(request.url.c_str()), request.timeoutMs, request.iconKind,
                     request.update);
}

wxIcon loadIcon(const std::string& file) {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO)) wxImage::AddHandler(new wxICOHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxIcon icon;
    wxLogNull quiet;  // a missing file is reported by our own line
    wxImage image;
    if (!image.LoadFile(wxString::FromUTF8(file.c_str()), wxBITMAP_TYPE_ANY)) {
        klog() << "TaskBarIcon -- cannot read the icon file " << file;
        return icon;
    }
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

}  // namespace

// ---- TaskBarIcon ----

TaskBarIcon::TaskBarIcon() : m_menu(nullptr), m_balloonIsUpdate(false), m_menuState(-1) {
    // The controller says when the menu's state may have changed (the update
    // thread finds an update, the balloon switch flips); the check runs later
    // on the GUI thread, from its event loop, never inside the menu command
    // that caused it. Nothing wakes the process while nothing changes.
    KestrelonSingleton::Instance().setMenuStateListener(
        [this] { CallAfter([this] { refreshMenuState(); }); });
}

void TaskBarIcon::refreshMenuState() {
    if (!IsIconInstalled()) return;
    Kestrelon& controller = KestrelonSingleton::Instance();
    if (menuState(controller.hasUpdate(), controller.getShowBalloonTips()) != m_menuState)
        UpdateMenu();
}

TaskBarIcon::~TaskBarIcon() { KestrelonSingleton::Instance().setMenuStateListener(nullptr); }

bool TaskBarIcon::ProcessEvent(wxEvent& event) {
    if (event.GetEventType() == wxEVT_COMMAND_LEFT_CLICK) {
        OnBalloonClick(event);
        return true;
    }
    if (event.GetEventType() == wxEVT_END_SESSION) {
        wxCommandEvent quit(wxEVT_END_SESSION, 0);
        wxGetApp().OnExit(quit);
    }
    return keTaskBarIcon::ProcessEvent(event);
}

wxMenu* TaskBarIcon::CreatePopupMenu() {
    klog() << "TaskBarIcon::CreatePopupMenu() called";
    Kestrelon& controller = KestrelonSingleton::Instance();
    bool updatePending = controller.hasUpdate();
    bool balloonsOn = controller.getShowBalloonTips();
    m_menuState = menuState(updatePending, balloonsOn);
    m_menu = createTaskBarIconMenu(updatePending, balloonsOn);
    return m_menu;
}

TaskBarIconMenu* createTaskBarIconMenu(bool updatePending, bool balloonsOn) {
    auto* menu = new TaskBarIconMenu;
    menu->Append(wxID_ABOUT, wxGetTranslation("&What is Quillory?"), wxEmptyString);
    menu->AppendSeparator();
    menu->AppendCheckItem(ID_SHOW_BALLOONS, wxGetTranslation("Show &notifications"));
    menu->Check(ID_SHOW_BALLOONS, balloonsOn);
    menu->AppendSeparator();
    if (updatePending) {
        menu->Append(ID_UPDATE, wxGetTranslation("&Update Quillory"));
        menu->AppendSeparator();
    }
    menu->Append(wxID_EXIT, wxGetTranslation("E&xit"));
    return menu;
}

bool TaskBarIcon::ShowBalloon(const wxString& title, const wxString& text, const wxString& target,
                              int timeout, int iconKind, bool isUpdate) {
    // The icon, its window and the balloon target belong to the GUI thread.
    // The strings are copied for it: the caller's may be gone after a time-out.
    auto shown = std::make_shared<bool>(false);
    wxString t(title.wc_str()), x(text.wc_str()), g(target.wc_str());
    auto show = [this, shown, t, x, g, timeout, iconKind, isUpdate] {
        *shown = showBalloonOnGuiThread(t, x, g, timeout, iconKind, isUpdate);
    };
    return kestrelon::runOnGuiThread(*this, show, BALLOON_HANDOVER_MS) && *shown;
}

bool TaskBarIcon::showBalloonOnGuiThread(const wxString& title, const wxString& text,
                                         const wxString& target, int timeout, int iconKind,
                                         bool isUpdate) {
    if (!isUpdate && !KestrelonSingleton::Instance().getShowBalloonTips()) return true;
    if (!IsIconInstalled() || !IsOk()) return false;

    NOTIFYICONDATAA nid = BalloonNotifyIconData(GetWindowHandle(), title, text, timeout, iconKind);
    // The flag goes with the target it belongs to: a balloon that is not
    // shown must not change what a click on the one on screen does.
    m_balloonTarget = std::string(target.utf8_str());
    m_balloonIsUpdate = isUpdate;
    if (!Shell_NotifyIconA(NIM_MODIFY, &nid)) return false;
    return SetIcon(m_icon, m_strTooltip);
}

void TaskBarIcon::OnBalloonClick(wxEvent&) {
    klog() << "Got TaskBarIcon::OnBalloonClick";
    if (m_balloonTarget.empty()) return;
    // Cleared before the call: doUpdate may show a box whose loop delivers a
    // second click, which must find nothing to do.
    std::string target = m_balloonTarget;
    bool isUpdate = m_balloonIsUpdate;
    m_balloonTarget.clear();
    Kestrelon& controller = KestrelonSingleton::Instance();
    if (isUpdate)
        controller.doUpdate(target);
    else
        controller.launchBrowserWindow(target);
}

void TaskBarIcon::OnBalloonCommand(wxCommandEvent& event) {
    if (!KestrelonSingleton::Instance().getShowBalloonTips()) return;
    auto& balloon = dynamic_cast<TaskBarIconCommandEvent&>(event);
    ShowBalloon(balloon.m_title, balloon.m_text, balloon.m_target, balloon.m_timeout, NIIF_INFO,
                false);
}

// ---- TaskBarIconMenu ----

wxBEGIN_EVENT_TABLE(TaskBarIconMenu, wxMenu)
    EVT_MENU(wxID_EXIT, TaskBarIconMenu::OnExit)
    EVT_MENU(wxID_ABOUT, TaskBarIconMenu::OnAbout)
    EVT_MENU(ID_PREFERENCES, TaskBarIconMenu::OnPreferences)
    EVT_MENU(ID_SHOW_BALLOONS, TaskBarIconMenu::OnShowBalloons)
    EVT_MENU(ID_UPDATE, TaskBarIconMenu::OnUpdate)
wxEND_EVENT_TABLE()

void TaskBarIconMenu::OnExit(wxCommandEvent& event) {
    klog() << "TaskBarIconMenu::OnExit";
    wxGetApp().OnExit(event);
}

void TaskBarIconMenu::OnAbout(wxCommandEvent&) {
    klog() << "TaskBarIconMenu::OnAbout";
    Kestrelon& controller = KestrelonSingleton::Instance();
    std::string host;
    {
        std::lock_guard<std::mutex> lock(controller.configMutex());
        host = controller.config()[INFO_PAGE_HOST_KEY];
    }
    if (!host.empty() && !isInfoPageHost(host))
        klog() << "TaskBarIconMenu::OnAbout -- ignoring " << INFO_PAGE_HOST_KEY << "=" << host
               << ": not an http or https address";
    controller.launchBrowserWindow(infoPageAddress(host, controller.version()));
}

void TaskBarIconMenu::OnPreferences(wxCommandEvent&) { klog() << "TaskBarIconMenu::OnPreferences"; }

void TaskBarIconMenu::OnShowBalloons(wxCommandEvent& event) {
    KestrelonSingleton::Instance().showBalloonTips(event.IsChecked());
}

void TaskBarIconMenu::OnUpdate(wxCommandEvent&) {
    klog() << "TaskBarIconMenu::OnUpdate";
    Kestrelon& controller = KestrelonSingleton::Instance();
    if (controller.hasUpdate()) controller.runPendingUpdate();
}

// ---- TaskBarIconCommandEvent ----

TaskBarIconCommandEvent::TaskBarIconCommandEvent(int id, const wxString& title,
                                                 const wxString& text, const wxString& target,
                                                 int timeout)
    : wxCommandEvent(wxEVT_COMMAND_ENTER, id),
      m_title(title),
      m_text(text),
      m_target(target),
      m_timeout(timeout) {}

// ---- the product's icon ----

TaskBarIcon* createTaskBarIcon(const std::string& iconFile, const wxString& tooltip) {
    auto* icon = new TaskBarIcon;
    if (!icon->SetIcon(loadIcon(iconFile), tooltip))
        klog() << "TaskBarIcon -- the notification area did not take the icon";
    setBalloonPresenter(presentOnIcon);
    return icon;
}

}  // namespace kestrelon
