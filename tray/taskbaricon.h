// The product's notification-area icon: its menu, balloons and the reactions
// to balloon clicks and quit requests.
#pragma once

#include <wx/event.h>
#include <wx/menu.h>

#include <string>

#include "tray/ketaskbaricon.h"

namespace kestrelon {

// Menu identifiers of our own (the toolkit's wxID_EXIT and wxID_ABOUT are the
// other two).
enum { ID_PREFERENCES = 1, ID_SHOW_BALLOONS = 2, ID_UPDATE = 5 };

class TaskBarIconMenu;

class TaskBarIcon : public keTaskBarIcon {
  public:
    TaskBarIcon();
    ~TaskBarIcon() override;

    bool ProcessEvent(wxEvent& event) override;
    wxMenu* CreatePopupMenu() override;

    // Shows a balloon on the icon. Safe on any thread: elsewhere than on the
    // GUI thread the work is queued to it and the caller waits (bounded) for
    // the result. True also when balloons are switched off and nothing shows.
    bool ShowBalloon(const wxString& title, const wxString& text, const wxString& target,
                     int timeout, int iconKind, bool isUpdate);

    void OnBalloonClick(wxEvent& event);
    void OnBalloonCommand(wxCommandEvent& event);

    // What a click on the current balloon would open or run (GUI thread).
    const std::string& balloonTarget() const { return m_balloonTarget; }
    bool balloonIsUpdate() const { return m_balloonIsUpdate; }

  private:
    bool showBalloonOnGuiThread(const wxString& title, const wxString& text, const wxString& target,
                                int timeout, int iconKind, bool isUpdate);
    // Publishes the menu again when what it shows (a pending update, the
    // balloon switch) is no longer what it was built from (GUI thread).
    void refreshMenuState();

    TaskBarIconMenu* m_menu;
    std::string m_balloonTarget;
    bool m_balloonIsUpdate;
    // What the last menu was built from; -1 before the first.
    int m_menuState;
};

class TaskBarIconMenu : public wxMenu {
  public:
    TaskBarIconMenu() : wxMenu(0L) {}

    void OnExit(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnPreferences(wxCommandEvent& event);
    void OnShowBalloons(wxCommandEvent& event);
    void OnUpdate(wxCommandEvent& event);

  private:
    wxDECLARE_EVENT_TABLE();
};

// The menu: "&What is Quillory?", separator, "Show &notifications" (checked
// while balloons are on), separator, with a pending update "&Update Quillory"
// and a separator, then "E&xit"; labels translated.
TaskBarIconMenu* createTaskBarIconMenu(bool updatePending, bool balloonsOn);

// A balloon request as an event. Its copy (the queued one) keeps the balloon.
class TaskBarIconCommandEvent : public wxCommandEvent {
  public:
    TaskBarIconCommandEvent(int id, const wxString& title, const wxString& text,
                            const wxString& target, int timeout);
    wxEvent* Clone() const override { return new TaskBarIconCommandEvent(*this); }

    wxString m_title;
    wxString m_text;
    wxString m_target;
    int m_timeout;
};

// The address of the product's information page for `version`: the scheme and
// host of `host` (the "infoPageHost" setting, else the build's default), then
// "/whatisthis?rev=" and the version, percent-encoded (unreserved characters kept).
std::string infoPageAddress(const std::string& host, const std::string& version);

// True when `host` is an http or https address with a host.
bool isInfoPageHost(const std::string& host);

// The default of the information page's host, fixed at build time.
extern const char* const DEFAULT_INFO_PAGE_HOST;

// Creates the product's icon with `iconFile` (missing or unreadable: no
// picture) and the tooltip, adds it to the notification area and lets the
// Java side's balloons reach it. GUI thread.
TaskBarIcon* createTaskBarIcon(const std::string& iconFile, const wxString& tooltip);

}  // namespace kestrelon
