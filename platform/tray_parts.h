// The parts of the desktop back end of the notification area, one file each:
// the D-Bus menu (tray_dbusmenu.cpp), the notifications (tray_notify.cpp) and
// the XEmbed fallback (tray_xembed.cpp). The StatusNotifierItem
// (tray_sni.cpp) holds one of each per icon. The parts reach the icon's owner
// only through its window's messages and never call the item or the shell
// surface.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/shellapi.h"
#include "platform/window.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _NotifyNotification NotifyNotification;

namespace platform {
namespace tray {

// Where an icon's events go: the callback message to its window.
struct IconTarget {
    HWND hwnd = nullptr;
    UINT uID = 0;
    UINT callbackMessage = 0;
    bool hasCallback = false;
};

// The icon's menu as a com.canonical.dbusmenu object on the session bus
// (libdbusmenu-glib's server, on the process's shared session connection).
class DbusMenu {
  public:
    DbusMenu(const std::string& objectPath, HWND owner);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Replaces the exported layout; an unchanged menu is left alone, so that
    // a host showing it is not disturbed.
    void set(const NotifyIconMenu& menu);
    const std::string& path() const { return m_path; }

  private:
    static void onActivated(DbusmenuMenuitem* item, unsigned timestamp, void* self);
    static int onAboutToShow(DbusmenuMenuitem* item, void* self);
    void releaseRoot();

    std::string m_path;
    HWND m_owner;
    DbusmenuServer* m_server = nullptr;
    DbusmenuMenuitem* m_root = nullptr;
    NotifyIconMenu m_menu;
    bool m_published = false;
};

// The icon's balloon as a freedesktop notification; at most one at a time.
class Balloon {
  public:
    Balloon() = default;
    ~Balloon() { close(); }
    Balloon(const Balloon&) = delete;
    Balloon& operator=(const Balloon&) = delete;

    // Shows the record's balloon in place of the current one; an empty text
    // only takes the current one away. False when the server did not take it.
    bool show(const IconTarget& target, const NOTIFYICONDATAA& data);
    // Takes the balloon away; a click on it no longer reaches the icon.
    void close();

  private:
    NotifyNotification* m_notification = nullptr;
};

// The icon in an XEmbed system tray, through the toolkit's status icon (GTK,
// when the process runs it); for desktops without a StatusNotifierWatcher.
class XEmbedIcon {
  public:
    XEmbedIcon() = default;
    ~XEmbedIcon() { hide(); }
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;

    void show(const IconTarget& target);
    void hide();
    // Takes the target, tooltip and picture; shown at once when visible.
    void update(const IconTarget& target, const std::string& tooltip, int width, int height,
                const std::vector<BYTE>& argb);

  private:
    static void onActivate(void* statusIcon, void* self);
    static void onPopup(void* statusIcon, unsigned button, unsigned time, void* self);
    void postClick(UINT down, UINT up);
    void apply();

    std::mutex m_mutex;  // m_target: clicks arrive on the GUI thread
    IconTarget m_target;
    std::string m_tooltip;
    int m_width = 0;
    int m_height = 0;
    std::vector<BYTE> m_argb;
    void* m_statusIcon = nullptr;
};

// Text for D-Bus and the notification server must be valid UTF-8.
std::string validUtf8(const char* text, size_t maxBytes);

// The program's name for the tray hosts.
std::string programName();

}  // namespace tray
}  // namespace platform
