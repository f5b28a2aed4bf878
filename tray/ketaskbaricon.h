// The notification-area icon: a non-visual event handler that owns one icon,
// talks to the shell through Shell_NotifyIconA and gets the shell's callback
// messages through a hidden frame.
#pragma once

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/menu.h>

#include <memory>

#include "platform/shellapi.h"
#include "platform/window.h"

class keTaskBarIcon;

class keTaskBarIconEvent : public wxEvent {
  public:
    keTaskBarIconEvent(wxEventType type, keTaskBarIcon* icon);
    wxEvent* Clone() const override;
};

wxDECLARE_EVENT(keEVT_TASKBAR_MOVE, keTaskBarIconEvent);
wxDECLARE_EVENT(keEVT_TASKBAR_LEFT_DOWN, keTaskBarIconEvent);
wxDECLARE_EVENT(keEVT_TASKBAR_LEFT_UP, keTaskBarIconEvent);
wxDECLARE_EVENT(keEVT_TASKBAR_RIGHT_DOWN, keTaskBarIconEvent);
wxDECLARE_EVENT(keEVT_TASKBAR_RIGHT_UP, keTaskBarIconEvent);
wxDECLARE_EVENT(keEVT_TASKBAR_LEFT_DCLICK, keTaskBarIconEvent);
wxDECLARE_EVENT(keEVT_TASKBAR_RIGHT_DCLICK, keTaskBarIconEvent);

typedef void (wxEvtHandler::*keTaskBarIconEventFunction)(keTaskBarIconEvent&);
#define keTaskBarIconEventHandler(func) wxEVENT_HANDLER_CAST(keTaskBarIconEventFunction, func)
#define EVT_KE_TASKBAR_RIGHT_DOWN(func) \
    wx__DECLARE_EVT0(keEVT_TASKBAR_RIGHT_DOWN, keTaskBarIconEventHandler(func))

// The registered message numbers: the icon's callback message (also the quit
// request other processes post) and the shell's "TaskbarCreated".
extern UINT gs_msgTaskbar;
extern UINT gs_msgRestartTaskbar;

class keTaskBarIconBase : public wxEvtHandler {
  public:
    virtual bool SetIcon(const wxIcon& icon, const wxString& tooltip) = 0;
    virtual bool RemoveIcon() = 0;
    virtual bool PopupMenu(wxMenu* menu) = 0;
    virtual wxMenu* CreatePopupMenu();

    void OnRightButtonDown(keTaskBarIconEvent& event);

  private:
    wxDECLARE_EVENT_TABLE();
};

class keTaskBarIconWindow;

class keTaskBarIcon : public keTaskBarIconBase {
  public:
    keTaskBarIcon();
    ~keTaskBarIcon() override;

    bool SetIcon(const wxIcon& icon, const wxString& tooltip) override;
    bool RemoveIcon() override;
    bool PopupMenu(wxMenu* menu) override;

    bool IsOk() const { return true; }
    bool IsIconInstalled() const { return m_iconAdded; }

    long WindowProc(unsigned msg, unsigned wParam, long lParam);
    static void RegisterWindowMessages();

    // Publishes the menu of CreatePopupMenu() for tray hosts that show the
    // icon's menu themselves; an entry chosen there runs the same command as
    // in the popup menu. Done when the icon is added, when such a host is
    // about to show the menu and after each of its commands; the owner calls
    // it when the state behind the menu changes. GUI thread.
    void UpdateMenu();

    // A command of the published menu, as the popup menu would give it: a
    // check item changes its state first. GUI thread.
    void OnHostMenuCommand(int id);

    // The hidden frame's handle; null before the first SetIcon.
    HWND GetWindowHandle() const;

    // True while any icon of the process shows its popup menu.
    static bool s_inPopup;

  protected:
    keTaskBarIconWindow* m_win;
    bool m_iconAdded;
    wxIcon m_icon;
    wxString m_strTooltip;

  private:
    // The shell's handle for m_icon, alive as long as m_icon is current.
    HICON m_hIcon;
    // The menu last published; its handlers run the host's commands.
    std::shared_ptr<wxMenu> m_hostMenu;

    wxDECLARE_DYNAMIC_CLASS(keTaskBarIcon);
    wxDECLARE_NO_COPY_CLASS(keTaskBarIcon);
};

// Never shown; it only has a window handle for the shell and the quit
// request, and hosts the popup menu.
class keTaskBarIconWindow : public wxFrame {
  public:
    explicit keTaskBarIconWindow(keTaskBarIcon* icon);
    ~keTaskBarIconWindow() override;

    // The window-message hook: gets every message posted to the handle, on
    // the GUI thread.
    virtual LRESULT MSWWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

    HWND GetHWND() const { return m_hwnd; }

    // Called by the icon before it lets the frame go: from then on no message
    // reaches the icon.
    void DetachIcon();

  private:
    keTaskBarIcon* m_icon;
    HWND m_hwnd;
};

// The menu's entries as a tray host shows them: labels with their mnemonics
// and without accelerators, separators, check state. Submenus are left out.
platform::NotifyIconMenu DescribeMenu(const wxMenu& menu);

// Takes every keyboard accelerator off the menu's entries: a tray menu has no
// window whose keys could reach them, and shows none.
void RemoveMenuAccelerators(wxMenu* menu);

// The record every shell call of an icon starts from.
NOTIFYICONDATAA NotifyIconData(HWND hwnd);

// A balloon as the Java side asks for one.
struct keBalloonRequest {
    wxString title;
    wxString text;
    wxString target;
    int timeout = 0;
    int iconKind = NIIF_INFO;
    bool isUpdate = false;
};

// The NIM_MODIFY record that puts a balloon on the icon of `hwnd` without
// touching its icon or tooltip. A balloon never plays a sound.
NOTIFYICONDATAA BalloonNotifyIconData(HWND hwnd, const wxString& title, const wxString& text,
                                      int timeout, int iconKind);
