// The icon's menu as a D-Bus menu (com.canonical.dbusmenu), for tray hosts
// that show an item's menu themselves (the item's Menu property names it).
// libdbusmenu-glib's server exports it on the process's shared session
// connection, the one the StatusNotifierItem uses too.
//
// A chosen entry reaches the owner as WM_COMMAND with the entry's id; the
// host's AboutToShow as WM_INITMENUPOPUP. Both are posted: the server answers
// the host at once, and the owner's command may take long or end the process.
#include <glib-object.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "platform/tray_parts.h"

namespace platform {
namespace tray {

namespace {

const char* const COMMAND_KEY = "tray-command";

// "&" marks the mnemonic in a Windows label, "_" in a D-Bus menu's.
std::string dbusmenuLabel(const std::string& label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        char c = label[i];
        if (c == '&') {
            if (i + 1 < label.size() && label[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (i + 1 < label.size()) {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

DbusMenu::DbusMenu(const std::string& objectPath, HWND owner) : m_path(objectPath), m_owner(owner) {
    m_server = dbusmenu_server_new(m_path.c_str());
    set({});
}

DbusMenu::~DbusMenu() {
    releaseRoot();
    // Disposing the server takes its object off the bus.
    g_object_unref(m_server);
}

void DbusMenu::releaseRoot() {
    if (!m_root) return;
    GList* children = dbusmenu_menuitem_get_children(m_root);
    for (GList* c = children; c; c = c->next) g_signal_handlers_disconnect_by_data(c->data, this);
    g_signal_handlers_disconnect_by_data(m_root, this);
    g_object_unref(m_root);
    m_root = nullptr;
}

void DbusMenu::set(const NotifyIconMenu& menu) {
    if (m_published && menu == m_menu) return;
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(onAboutToShow), this);
    for (const NotifyIconMenuItem& entry : menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            std::string label = dbusmenuLabel(validUtf8(entry.label.c_str(), entry.label.size()));
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
            if (!entry.enabled)
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
            if (entry.checkable) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                               DBUSMENU_MENUITEM_TOGGLE_CHECK);
                dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                   entry.checked
                                                       ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                       : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
            }
            g_object_set_data(G_OBJECT(item), COMMAND_KEY, GUINT_TO_POINTER(entry.id));
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(onActivated),
                             this);
        }
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
    }
    dbusmenu_server_set_root(m_server, root);
    releaseRoot();
    m_root = root;
    m_menu = menu;
    m_published = true;
}

void DbusMenu::onActivated(DbusmenuMenuitem* item, unsigned, void* self) {
    auto* menu = static_cast<DbusMenu*>(self);
    UINT id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), COMMAND_KEY));
    PostMessageA(menu->m_owner, WM_COMMAND, id, 0);
}

int DbusMenu::onAboutToShow(DbusmenuMenuitem*, void* self) {
    PostMessageA(static_cast<DbusMenu*>(self)->m_owner, WM_INITMENUPOPUP, 0, 0);
    return FALSE;
}

}  // namespace tray
}  // namespace platform
