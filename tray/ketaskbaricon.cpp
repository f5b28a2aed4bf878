/*
 * Puts an icon in the notification area through a hidden frame plus a native message window whose
 * messages reach MSWWindowProc. Shell callbacks arrive as the registered keTaskBarIconMessage and
 * go to keTaskBarIcon::WindowProc, which turns mouse codes into keTaskBarIconEvents. A right
 * button press makes the base class build and pop up a menu. The same menu is also described to
 * the tray host with setNotifyIconMenu, and the host's WM_COMMAND is routed back into it. Two
 * process-wide message ids and a static popup flag are shared by all icons.
 */
#include "tray/ketaskbaricon.h"

#include <wx/image.h>
#include <wx/utils.h>

#include <cstring>
#include <iostream>
#include <vector>

#include "platform/toolkit.h"

// Allocated in this order at start-up.
wxDEFINE_EVENT(keEVT_TASKBAR_MOVE, keTaskBarIconEvent);
wxDEFINE_EVENT(keEVT_TASKBAR_LEFT_DOWN, keTaskBarIconEvent);
wxDEFINE_EVENT(keEVT_TASKBAR_LEFT_UP, keTaskBarIconEvent);
wxDEFINE_EVENT(keEVT_TASKBAR_RIGHT_DOWN, keTaskBarIconEvent);
wxDEFINE_EVENT(keEVT_TASKBAR_RIGHT_UP, keTaskBarIconEvent);
wxDEFINE_EVENT(keEVT_TASKBAR_LEFT_DCLICK, keTaskBarIconEvent);
wxDEFINE_EVENT(keEVT_TASKBAR_RIGHT_DCLICK, keTaskBarIconEvent);

// Zero until the first keTaskBarIcon registers it. NotifyIconData copies it as the callback
// message, and the quit tool posts to this registered message name with WM_QUIT as lParam.
UINT gs_msgTaskbar = 0;
UINT gs_msgRestartTaskbar = 0;

namespace {
// Makes registration run once per process, however many icons are built.
bool gs_registered = false;
// Every record carries the same uID, so add, modify, delete and the host menu all refer to one
// icon.
const UINT ICON_ID = 99;

// The shell's copy of a toolkit icon, with straight alpha.
HICON iconHandle(const wxIcon& icon) {
    if (!icon.IsOk()) return nullptr;
    wxBitmap bitmap;
    bitmap.CopyFromIcon(icon);
    wxImage image = bitmap.ConvertToImage();
    if (!image.IsOk()) return nullptr;
    int w = image.GetWidth(), h = image.GetHeight();
    const unsigned char* rgb = image.GetData();
    const unsigned char* alpha = image.HasAlpha() ? image.GetAlpha() : nullptr;
    // Four bytes per pixel in RGBA order; a 16x16 icon takes 1024 bytes.
    std::vector<BYTE> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            size_t i = static_cast<size_t>(y) * w + x;
            rgba[4 * i + 0] = rgb[3 * i + 0];
            rgba[4 * i + 1] = rgb[3 * i + 1];
            rgba[4 * i + 2] = rgb[3 * i + 2];
            // Without an alpha channel, each pixel is either fully transparent (0) or opaque
            // (255), following the image's transparency test.
            if (alpha)
                rgba[4 * i + 3] = alpha[i];
            else
                rgba[4 * i + 3] = image.IsTransparent(x, y) ? 0 : 255;
        }
    }
    return CreateIconFromRGBA(w, h, rgba.data());
}

// The frame is never shown, so the toolkit neither creates its native window
// nor places it, and a menu popped up on it lands in the screen's corner.
// Under GTK, give the frame its native window at `pos` without mapping it:
// the menu is then placed relative to it, that is at `pos`.
void placeHiddenFrame(wxFrame* frame, const wxPoint& pos) {
#ifdef __WXGTK__
    // The toolkit measures menu positions from the client part.
    platform::placeUnmappedToolkitWindow(frame->m_widget, frame->m_wxwindow, pos.x, pos.y);
#else
    (void)frame;
    (void)pos;
#endif
}

}  // namespace

// A flat list of the menu's own items; submenus are skipped. The label stops before its tab, so
// "Exit\tCtrl+Q" becomes "Exit". Separators carry only an id.
platform::NotifyIconMenu DescribeMenu(const wxMenu& menu) {
    platform::NotifyIconMenu description;
    for (const wxMenuItem* item : menu.GetMenuItems()) {
        if (item->IsSubMenu()) continue;
        platform::NotifyIconMenuItem entry;
        entry.id = static_cast<UINT>(item->GetId());
        entry.separator = item->IsSeparator();
        if (!entry.separator) {
            entry.label = std::string(item->GetItemLabel().BeforeFirst('\t').utf8_str());
            entry.checkable = item->IsCheckable();
            entry.checked = entry.checkable && item->IsChecked();
            entry.enabled = item->IsEnabled();
        }
        description.push_back(entry);
    }
    return description;
}

void RemoveMenuAccelerators(wxMenu* menu) {
#ifdef __WXGTK__
    // The toolkit gives stock items (Exit among them) the stock accelerator
    // when they have none of their own: a closure in the menu's accelerator
    // group, shown by the item's accelerator label. Both go.
    for (wxMenuItem* item : menu->GetMenuItems()) {
        if (void* widget = item->GetMenuItem()) platform::removeToolkitMenuItemAccelerators(widget);
    }
#else
    (void)menu;
#endif
}

// ---- keTaskBarIconEvent ----

keTaskBarIconEvent::keTaskBarIconEvent(wxEventType type, keTaskBarIcon* icon)
    : wxEvent(wxID_ANY, type) {
    SetEventObject(icon);
}

wxEvent* keTaskBarIconEvent::Clone() const { return new keTaskBarIconEvent(*this); }

// ---- keTaskBarIconBase ----

wxBEGIN_EVENT_TABLE(keTaskBarIconBase, wxEvtHandler)
    EVT_KE_TASKBAR_RIGHT_DOWN(keTaskBarIconBase::OnRightButtonDown)
wxEND_EVENT_TABLE()

wxMenu* keTaskBarIconBase::CreatePopupMenu() { return nullptr; }

// The menu belongs to this handler and is deleted once PopupMenu returns.
void keTaskBarIconBase::OnRightButtonDown(keTaskBarIconEvent&) {
    wxMenu* menu = CreatePopupMenu();
    if (menu) {
        PopupMenu(menu);
        delete menu;
    }
}

// ---- keTaskBarIconWindow ----

keTaskBarIconWindow::keTaskBarIconWindow(keTaskBarIcon* icon)
    : wxFrame(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "frame"),
      m_icon(icon),
      m_hwnd(nullptr) {
    // The quit tool finds this window by the class name "keTaskBarIconWindow".
    m_hwnd = platform::createWindow(
        "keTaskBarIconWindow", "",
        [this](HWND, UINT msg, WPARAM w, LPARAM l) { return MSWWindowProc(msg, w, l); });
}

keTaskBarIconWindow::~keTaskBarIconWindow() {
    if (m_hwnd) platform::destroyWindow(m_hwnd);
}

// After this, messages that still arrive take the DefWindowProc path instead of reaching the icon.
void keTaskBarIconWindow::DetachIcon() {
    if (m_hwnd) platform::destroyWindow(m_hwnd);
    m_icon = nullptr;
}

LRESULT keTaskBarIconWindow::MSWWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Icon messages are forwarded only while the window is attached to an icon.
    if (m_icon && (msg == gs_msgRestartTaskbar || msg == gs_msgTaskbar))
        return m_icon->WindowProc(msg, static_cast<unsigned>(wParam), static_cast<long>(lParam));
    // The menu a tray host shows itself: its commands, as a frame gets the
    // commands of its menus, and its announcement that it is about to open.
    if (m_icon && msg == WM_COMMAND) {
        // The low 16 bits of wParam hold the menu item id.
        m_icon->OnHostMenuCommand(static_cast<int>(wParam & 0xffff));
        return 0;
    }
    if (m_icon && msg == WM_INITMENUPOPUP) {
        m_icon->UpdateMenu();
        return 0;
    }
    return DefWindowProcA(m_hwnd, msg, wParam, lParam);
}

// ---- records ----

NOTIFYICONDATAA NotifyIconData(HWND hwnd) {
    // Zeroed, so unused fields stay empty. Only the callback message is set, and callers add the
    // other flags.
    NOTIFYICONDATAA nid;
    memset(&nid, 0, sizeof nid);
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = ICON_ID;
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = gs_msgTaskbar;
    return nid;
}

NOTIFYICONDATAA BalloonNotifyIconData(HWND hwnd, const wxString& title, const wxString& text,
                                      int timeout, int iconKind) {
    NOTIFYICONDATAA nid = NotifyIconData(hwnd);
    nid.uFlags = NIF_MESSAGE | NIF_INFO;
    // lstrcpynA truncates to the field's size and always ends the string.
    lstrcpynA(nid.szInfo, text.utf8_str(), sizeof nid.szInfo);
    lstrcpynA(nid.szInfoTitle, title.utf8_str(), sizeof nid.szInfoTitle);
    nid.uTimeout = static_cast<UINT>(timeout);
    nid.dwInfoFlags = static_cast<DWORD>(iconKind) | NIIF_NOSOUND;
    return nid;
}

// ---- keTaskBarIcon ----

wxIMPLEMENT_DYNAMIC_CLASS(keTaskBarIcon, wxEvtHandler);

// Shared by every icon, so only one popup menu can be open in the process at a time.
bool keTaskBarIcon::s_inPopup = false;

keTaskBarIcon::keTaskBarIcon() : m_win(nullptr), m_iconAdded(false), m_hIcon(nullptr) {
    RegisterWindowMessages();
}

// The icon is removed while the window still exists, because NIM_DELETE needs its handle. The
// window is detached before Destroy so no late message reaches this object.
keTaskBarIcon::~keTaskBarIcon() {
    if (m_iconAdded) RemoveIcon();
    if (m_win) {
        m_win->DetachIcon();
        m_win->Destroy();
    }
    if (m_hIcon) DestroyIcon(m_hIcon);
}

void keTaskBarIcon::RegisterWindowMessages() {
    if (gs_registered) return;
    gs_msgRestartTaskbar = RegisterWindowMessageA("TaskbarCreated");
    gs_msgTaskbar = RegisterWindowMessageA("keTaskBarIconMessage");
    gs_registered = true;
}

HWND keTaskBarIcon::GetWindowHandle() const { return m_win ? m_win->GetHWND() : nullptr; }

bool keTaskBarIcon::SetIcon(const wxIcon& icon, const wxString& tooltip) {
    // The window is made on first use, so a keTaskBarIcon that is never shown creates no native
    // window.
    if (!m_win) m_win = new keTaskBarIconWindow(this);

    // Same icon object again (the re-add after a restart): keep its handle.
    if (!m_hIcon || !icon.IsSameAs(m_icon)) {
        if (m_hIcon) DestroyIcon(m_hIcon);
        m_hIcon = iconHandle(icon);
    }
    m_icon = icon;
    m_strTooltip = tooltip;

    NOTIFYICONDATAA nid = NotifyIconData(m_win->GetHWND());
    // NIF_ICON is set only when a handle was made; otherwise the shell keeps the icon it has.
    if (m_icon.IsOk() && m_hIcon) {
        nid.uFlags |= NIF_ICON;
        nid.hIcon = m_hIcon;
    }
    if (!m_strTooltip.empty()) {
        nid.uFlags |= NIF_TIP;
        lstrcpynA(nid.szTip, m_strTooltip.utf8_str(), sizeof nid.szTip);
    }

    // NIM_ADD until an add succeeds, NIM_MODIFY after. The TaskbarCreated path clears m_iconAdded
    // to force a new add.
    bool ok = Shell_NotifyIconA(m_iconAdded ? NIM_MODIFY : NIM_ADD, &nid) != 0;
    if (!m_iconAdded && ok) {
        m_iconAdded = true;
        // The host menu is first published here, because UpdateMenu does nothing before the icon
        // exists.
        UpdateMenu();
    }
    return ok;
}

// Rebuilds the menu and republishes its description. m_hostMenu keeps the wxMenu alive so later
// host commands can find their items. A null menu publishes an empty description.
void keTaskBarIcon::UpdateMenu() {
    if (!m_win || !m_iconAdded) return;
    std::shared_ptr<wxMenu> menu(CreatePopupMenu());
    platform::NotifyIconMenu description;
    if (menu) description = DescribeMenu(*menu);
    m_hostMenu = menu;
    platform::setNotifyIconMenu(m_win->GetHWND(), ICON_ID, description);
}

void keTaskBarIcon::OnHostMenuCommand(int id) {
    // Held here: the command may publish a new menu while its handler runs.
    std::shared_ptr<wxMenu> menu = m_hostMenu;
    if (!menu) return;
    wxMenuItem* item = menu->FindChildItem(id);
    if (!item || item->IsSeparator() || item->IsSubMenu() || !item->IsEnabled()) return;
    // -1 for a plain item. A checkable item is toggled first and then reports its new state as 1
    // or 0.
    int checked = -1;
    if (item->IsCheckable()) {
        item->Check(!item->IsChecked());
        checked = item->IsChecked() ? 1 : 0;
    }
    menu->SendEvent(id, checked);
    // Republishes the menu so the host shows the new check state.
    UpdateMenu();
}

bool keTaskBarIcon::RemoveIcon() {
    // Returns false when nothing was added. The flag is cleared even if the shell call fails.
    if (!m_iconAdded) return false;
    m_iconAdded = false;
    NOTIFYICONDATAA nid = NotifyIconData(m_win->GetHWND());
    return Shell_NotifyIconA(NIM_DELETE, &nid) != 0;
}

bool keTaskBarIcon::PopupMenu(wxMenu* menu) {
    if (!m_win) return false;
    // Guards against re-entry while a menu is already open, for example a second right click
    // during the popup.
    if (s_inPopup) return false;
    s_inPopup = true;

    // Where the tray host says the user clicked, else where the pointer is.
    POINT click;
    // Uses the current pointer position, and the toolkit's mouse position if that call fails.
    wxPoint pos = GetCursorPos(&click) ? wxPoint(click.x, click.y) : wxGetMousePosition();
    m_win->Move(pos);
    placeHiddenFrame(m_win, pos);

    // The icon handles the menu's events while it is open. It is popped without being deleted,
    // because the window does not own it.
    m_win->PushEventHandler(this);
    menu->UpdateUI();
    RemoveMenuAccelerators(menu);

    // The window must be in the foreground so the menu closes when the user clicks elsewhere. The
    // WM_NULL posted afterwards belongs to the same tray-menu idiom.
    SetForegroundWindow(m_win->GetHWND());

    bool rval = m_win->PopupMenu(menu, 0, 0);

    PostMessageA(m_win->GetHWND(), WM_NULL, 0, 0);

    m_win->PopEventHandler(false);
    s_inPopup = false;
    return rval;
}

long keTaskBarIcon::WindowProc(unsigned msg, unsigned, long lParam) {
    // The shell restarted and the icon is gone. It is added again with the stored icon and
    // tooltip, and SetIcon reuses the existing handle for the same icon.
    if (msg == gs_msgRestartTaskbar) {
        m_iconAdded = false;
        SetIcon(m_icon, m_strTooltip);
    }
    if (msg != gs_msgTaskbar) return 0;

    wxEventType type = wxEVT_NULL;
    // lParam carries the mouse or notification code. A balloon click becomes a left click, and
    // WM_QUIT (as the quit tool posts) becomes an end-of-session event. Other codes produce no
    // event.
    switch (lParam) {
        case WM_MOUSEMOVE:
            type = keEVT_TASKBAR_MOVE;
            break;
        case WM_LBUTTONDOWN:
            type = keEVT_TASKBAR_LEFT_DOWN;
            break;
        case WM_LBUTTONUP:
            type = keEVT_TASKBAR_LEFT_UP;
            break;
        case WM_LBUTTONDBLCLK:
            type = keEVT_TASKBAR_LEFT_DCLICK;
            break;
        case WM_RBUTTONDOWN:
            type = keEVT_TASKBAR_RIGHT_DOWN;
            break;
        case WM_RBUTTONUP:
            type = keEVT_TASKBAR_RIGHT_UP;
            break;
        case WM_RBUTTONDBLCLK:
            type = keEVT_TASKBAR_RIGHT_DCLICK;
            break;
        case NIN_BALLOONUSERCLICK:
            type = wxEVT_COMMAND_LEFT_CLICK;
            break;
        case WM_QUIT:
            std::cerr << "Got WM_QUIT\n" << std::flush;  // one write: the line stays whole
            type = wxEVT_END_SESSION;
            break;
        default:
            break;
    }
    if (type != wxEVT_NULL) {
        keTaskBarIconEvent event(type, this);
        ProcessEvent(event);
    }
    return 0;
}
