// The shell's notification area: the icon record, Shell_NotifyIconA, the
// icon's menu for tray hosts that show it themselves, and the back ends behind
// them.
//
// The desktop back end shows each icon as a StatusNotifierItem on the session
// bus with its menu as a D-Bus menu, and each balloon as a freedesktop
// notification. The recording back end keeps every record it is given, for
// tests.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32_types.h"
#include "platform/window.h"

struct HICON__;
typedef HICON__* HICON;

// Messages of Shell_NotifyIconA.
constexpr DWORD NIM_ADD = 0x0;
constexpr DWORD NIM_MODIFY = 0x1;
constexpr DWORD NIM_DELETE = 0x2;

// Valid members of the record.
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_STATE = 0x08;
constexpr UINT NIF_INFO = 0x10;

// Balloon icon and sound.
constexpr DWORD NIIF_NONE = 0x00;
constexpr DWORD NIIF_INFO = 0x01;
constexpr DWORD NIIF_WARNING = 0x02;
constexpr DWORD NIIF_ERROR = 0x03;
constexpr DWORD NIIF_USER = 0x04;
constexpr DWORD NIIF_ICON_MASK = 0x0f;
constexpr DWORD NIIF_NOSOUND = 0x10;

// Icon state.
constexpr DWORD NIS_HIDDEN = 0x01;

// Balloon notifications, sent as the callback message's lParam.
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2;
constexpr UINT NIN_BALLOONHIDE = WM_USER + 3;
constexpr UINT NIN_BALLOONTIMEOUT = WM_USER + 4;
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5;

// The record in its Windows 2000 layout. The handles are pointer-sized, so the
// record is 488 bytes on a 32-bit build and 504 on a 64-bit one.
struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};

namespace shellapi_layout {
constexpr size_t P = sizeof(void*);
constexpr size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
constexpr size_t HWND_AT = alignUp(4, P);
constexpr size_t UID_AT = HWND_AT + P;
constexpr size_t HICON_AT = alignUp(UID_AT + 12, P);
constexpr size_t TIP_AT = HICON_AT + P;
constexpr size_t STATE_AT = TIP_AT + 128;
constexpr size_t INFO_AT = STATE_AT + 8;
constexpr size_t TIMEOUT_AT = INFO_AT + 256;
constexpr size_t INFOTITLE_AT = TIMEOUT_AT + 4;
constexpr size_t INFOFLAGS_AT = INFOTITLE_AT + 64;
constexpr size_t SIZE = alignUp(INFOFLAGS_AT + 4, P);
}  // namespace shellapi_layout

static_assert(offsetof(NOTIFYICONDATAA, hWnd) == shellapi_layout::HWND_AT, "hWnd");
static_assert(offsetof(NOTIFYICONDATAA, uID) == shellapi_layout::UID_AT, "uID");
static_assert(offsetof(NOTIFYICONDATAA, uFlags) == shellapi_layout::UID_AT + 4, "uFlags");
static_assert(offsetof(NOTIFYICONDATAA, uCallbackMessage) == shellapi_layout::UID_AT + 8,
              "uCallbackMessage");
static_assert(offsetof(NOTIFYICONDATAA, hIcon) == shellapi_layout::HICON_AT, "hIcon");
static_assert(offsetof(NOTIFYICONDATAA, szTip) == shellapi_layout::TIP_AT, "szTip");
static_assert(offsetof(NOTIFYICONDATAA, dwState) == shellapi_layout::STATE_AT, "dwState");
static_assert(offsetof(NOTIFYICONDATAA, dwStateMask) == shellapi_layout::STATE_AT + 4,
              "dwStateMask");
static_assert(offsetof(NOTIFYICONDATAA, szInfo) == shellapi_layout::INFO_AT, "szInfo");
static_assert(offsetof(NOTIFYICONDATAA, uTimeout) == shellapi_layout::TIMEOUT_AT, "uTimeout");
static_assert(offsetof(NOTIFYICONDATAA, szInfoTitle) == shellapi_layout::INFOTITLE_AT,
              "szInfoTitle");
static_assert(offsetof(NOTIFYICONDATAA, dwInfoFlags) == shellapi_layout::INFOFLAGS_AT,
              "dwInfoFlags");
static_assert(sizeof(NOTIFYICONDATAA) == shellapi_layout::SIZE, "record size");
static_assert(sizeof(void*) != 4 || sizeof(NOTIFYICONDATAA) == 488, "32-bit record size");
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAA) == 504, "64-bit record size");

// Adds, changes or removes an icon of the notification area. `data->cbSize`
// must be the record's size. Nonzero on success.
BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data);

// Copies at most `maxLength` - 1 bytes of `src` and a terminating zero. Text
// is UTF-8 here, so the cut steps back to the start of a character rather
// than split one.
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxLength);

// Icons: straight (non-premultiplied) RGBA pixels, row by row.
HICON CreateIconFromRGBA(int width, int height, const BYTE* rgba);
BOOL DestroyIcon(HICON icon);

namespace platform {

// The pixels of an icon as the tray protocols want them: ARGB32 in network
// byte order. False for a null or destroyed handle.
bool iconPixelsARGB(HICON icon, int* width, int* height, std::vector<BYTE>* argb);

// One entry of an icon's menu as a tray host shows it.
struct NotifyIconMenuItem {
    UINT id = 0;        // the command the owner gets when the entry is chosen
    std::string label;  // UTF-8; "&" marks the mnemonic, "&&" is a literal "&"
    bool separator = false;
    bool checkable = false;
    bool checked = false;
    bool enabled = true;

    bool operator==(const NotifyIconMenuItem& o) const {
        return id == o.id && label == o.label && separator == o.separator &&
               checkable == o.checkable && checked == o.checked && enabled == o.enabled;
    }
};
using NotifyIconMenu = std::vector<NotifyIconMenuItem>;

// Publishes `menu` as the menu of the icon (`hwnd`, `uID`) for tray hosts that
// show an item's menu themselves instead of asking the owner for its popup
// menu. An entry chosen there reaches the icon's window as WM_COMMAND with the
// entry's id in wParam, as a popup menu's command reaches its owner; a host
// about to show the menu sends WM_INITMENUPOPUP first, so that the owner can
// publish it again. FALSE when the icon is not in the notification area.
BOOL setNotifyIconMenu(HWND hwnd, UINT uID, const NotifyIconMenu& menu);

class NotifyIconBackend {
  public:
    virtual ~NotifyIconBackend() = default;
    virtual BOOL notify(DWORD message, const NOTIFYICONDATAA& data) = 0;
    virtual BOOL setMenu(HWND hwnd, UINT uID, const NotifyIconMenu& menu) = 0;
};

// Keeps a copy of every record and answers with a settable result.
class RecordingNotifyIconBackend : public NotifyIconBackend {
  public:
    struct Call {
        DWORD message;
        NOTIFYICONDATAA data;
    };

    struct MenuCall {
        HWND hwnd;
        UINT uID;
        NotifyIconMenu menu;
    };

    BOOL notify(DWORD message, const NOTIFYICONDATAA& data) override;
    BOOL setMenu(HWND hwnd, UINT uID, const NotifyIconMenu& menu) override;

    std::vector<Call> calls() const;
    std::vector<MenuCall> menus() const;
    void clear();
    void setResult(BOOL result);

  private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::vector<MenuCall> m_menus;
    BOOL m_result = TRUE;
};

// Installs the back end Shell_NotifyIconA uses from now on and returns the
// previous one. Null restores the desktop back end.
std::shared_ptr<NotifyIconBackend> setNotifyIconBackend(std::shared_ptr<NotifyIconBackend> backend);

// The desktop back end: StatusNotifierItem, D-Bus menu, notifications and the
// XEmbed fallback (created on first use).
std::shared_ptr<NotifyIconBackend> desktopNotifyIconBackend();

}  // namespace platform
