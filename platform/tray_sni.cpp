// The desktop back end of Shell_NotifyIconA: each icon is a
// StatusNotifierItem on the session bus, with a well-known name
// "org.kde.StatusNotifierItem-<pid>-<n>" and a registration with
// org.kde.StatusNotifierWatcher. Its menu is a D-Bus menu named by the item's
// Menu property, its balloons are notifications, and while no watcher runs it
// is offered to the XEmbed tray (tray_parts.h).
//
// Every item lives on the process's shared session connection, because the
// D-Bus menu server exports there and a host looks for the menu at the item's
// bus name. The items share the object path /StatusNotifierItem; a call is
// told apart by the name it was sent to.
//
// Clicks of the tray host come back as the icon's callback message, posted to
// its window after the D-Bus call has been answered. When a watcher appears or
// restarts, every item registers again and the process's windows get
// "TaskbarCreated", as the Windows shell broadcasts it.
#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/diag.h"
#include "platform/shellapi.h"
#include "platform/tray_parts.h"

namespace {

using platform::tray::IconTarget;

// Also used as the interface name in the RegisterStatusNotifierItem call.
const char* const WATCHER_NAME = "org.kde.StatusNotifierWatcher";
const char* const WATCHER_PATH = "/StatusNotifierWatcher";
const char* const ITEM_PATH = "/StatusNotifierItem";
const char* const ITEM_INTERFACE = "org.kde.StatusNotifierItem";
const char* const PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
// GetAll reports these in this order and adds propertyValue's result for each without checking it,
// so every name here must be one that propertyValue answers.
const char* const PROPERTY_NAMES[] = {"Category",
                                      "Id",
                                      "Title",
                                      "Status",
                                      "WindowId",
                                      "IconName",
                                      "IconPixmap",
                                      "OverlayIconName",
                                      "OverlayIconPixmap",
                                      "AttentionIconName",
                                      "AttentionIconPixmap",
                                      "AttentionMovieName",
                                      "ToolTip",
                                      "ItemIsMenu",
                                      "Menu"};

// Parsed once in the constructor. addItem exports interfaces[0] of the result, so this interface
// must stay the node's first.
const char* const ITEM_XML =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='OverlayIconName' type='s' access='read'/>"
    "  <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionMovieName' type='s' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "   <arg name='y' type='i' direction='in'/></method>"
    "  <method name='Activate'><arg name='x' type='i' direction='in'/>"
    "   <arg name='y' type='i' direction='in'/></method>"
    "  <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "   <arg name='y' type='i' direction='in'/></method>"
    "  <method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "   <arg name='orientation' type='s' direction='in'/></method>"
    "  <signal name='NewTitle'/>"
    "  <signal name='NewIcon'/>"
    "  <signal name='NewAttentionIcon'/>"
    "  <signal name='NewOverlayIcon'/>"
    "  <signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg name='status' type='s'/></signal>"
    " </interface>"
    "</node>";

// One per (window, icon id). The first group holds what the records from Shell_NotifyIconA set;
// the rest is bus state set by addItem, where number gives both the bus name and the menu path.
struct Item {
    IconTarget target;
    std::string tooltip;
    int iconWidth = 0;
    int iconHeight = 0;
    std::vector<BYTE> iconArgb;
    // Follows NIS_HIDDEN; reported as Status "Passive".
    bool hidden = false;

    unsigned number = 0;
    std::string busName;
    // True only while the last RegisterStatusNotifierItem call succeeded; while it is false, the
    // XEmbed icon is offered.
    bool registered = false;
    std::unique_ptr<platform::tray::DbusMenu> menu;
    platform::tray::Balloon balloon;
    platform::tray::XEmbedIcon xembed;
};

// Shell_NotifyIconA callers, D-Bus method calls and the watcher callbacks all take m_mutex before
// they touch m_items.
class DesktopBackend : public platform::NotifyIconBackend {
  public:
    DesktopBackend();
    BOOL notify(DWORD message, const NOTIFYICONDATAA& data) override;
    BOOL setMenu(HWND hwnd, UINT uID, const platform::NotifyIconMenu& menu) override;

  private:
    using Key = std::pair<HWND, UINT>;

    bool connect();
    bool addItem(Item* item);
    void removeItem(Item* item);
    void applyRecord(Item* item, const NOTIFYICONDATAA& data, bool announce);
    bool registerWithWatcher(Item* item);
    void emit(const char* signal, GVariant* params);

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                             gpointer self);
    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);

    Item* findByBusName(const char* name);

    std::recursive_mutex m_mutex;
    // Keyed as Shell_NotifyIconA identifies an icon: by window and id.
    std::map<Key, std::unique_ptr<Item>> m_items;
    GDBusNodeInfo* m_nodeInfo = nullptr;
    GDBusConnection* m_connection = nullptr;  // the shared session connection
    guint m_registrationId = 0;               // /StatusNotifierItem, while items exist
    // Never reused, so a deleted icon's bus name and menu path are not handed to a later icon.
    unsigned m_nextItem = 1;
    // Tells a watcher's first appearance from a restart.
    bool m_watcherSeen = false;
};

// The name watch keeps `this` for its callbacks, so the backend has to outlive the watch;
// desktopNotifyIconBackend holds the single instance in a static.
DesktopBackend::DesktopBackend() {
    GError* error = nullptr;
    m_nodeInfo = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    // Without node info, connect refuses, so every later NIM_ADD fails.
    if (!m_nodeInfo) {
        platform::diagnostic(std::string("tray: bad item interface: ") + error->message);
        g_error_free(error);
    }
    g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                     onWatcherAppeared, onWatcherVanished, this, nullptr);
}

// The item is looked up before the switch: NIM_ADD creates one, while NIM_MODIFY and NIM_DELETE
// need an existing item and give FALSE otherwise.
BOOL DesktopBackend::notify(DWORD message, const NOTIFYICONDATAA& data) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Key key(data.hWnd, data.uID);
    auto it = m_items.find(key);
    switch (message) {
        case NIM_ADD: {
            // A window that no longer exists could not receive the callback messages, so it gets
            // no icon.
            if (!IsWindow(data.hWnd)) return FALSE;
            if (it != m_items.end()) {
                // Added again after the tray host came back: refresh and
                // register once more.
                applyRecord(it->second.get(), data, true);
                if (!it->second->registered) registerWithWatcher(it->second.get());
                return TRUE;
            }
            auto item = std::make_unique<Item>();
            item->target.hwnd = data.hWnd;
            item->target.uID = data.uID;
            // announce is false because the item is not exported yet.
            applyRecord(item.get(), data, false);
            // On failure nothing is stored under the key, so a later NIM_ADD starts over with a
            // new number.
            if (!addItem(item.get())) return FALSE;
            Item* added = item.get();
            m_items[key] = std::move(item);
            // Failing to register does not fail NIM_ADD: the item waits for a watcher and
            // meanwhile goes to the XEmbed tray.
            registerWithWatcher(added);
            // The balloon's result becomes the call's result, although the icon is already added.
            if (data.uFlags & NIF_INFO) return added->balloon.show(added->target, data);
            return TRUE;
        }
        case NIM_MODIFY:
            if (it == m_items.end()) return FALSE;
            applyRecord(it->second.get(), data, true);
            if (data.uFlags & NIF_INFO) return it->second->balloon.show(it->second->target, data);
            return TRUE;
        case NIM_DELETE:
            if (it == m_items.end()) return FALSE;
            removeItem(it->second.get());
            m_items.erase(it);
            // The shared object is taken off the bus with the last item; addItem exports it again
            // for the next one.
            if (m_items.empty() && m_registrationId) {
                g_dbus_connection_unregister_object(m_connection, m_registrationId);
                m_registrationId = 0;
            }
            return TRUE;
        default:
            return FALSE;
    }
}

// FALSE for an unknown icon.
BOOL DesktopBackend::setMenu(HWND hwnd, UINT uID, const platform::NotifyIconMenu& menu) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_items.find(Key(hwnd, uID));
    if (it == m_items.end() || !it->second->menu) return FALSE;
    it->second->menu->set(menu);
    return TRUE;
}

// A null destination broadcasts the signal. Every item shares ITEM_PATH and the signal names no
// item.
void DesktopBackend::emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(m_connection, nullptr, ITEM_PATH, ITEM_INTERFACE, signal, params,
                                  nullptr);
}

// Only fields whose NIF_ flag is set change; the others keep what an earlier record set. Signals
// go out only when asked for and a connection exists.
void DesktopBackend::applyRecord(Item* item, const NOTIFYICONDATAA& data, bool announce) {
    announce = announce && m_connection;
    if (data.uFlags & NIF_MESSAGE) {
        item->target.callbackMessage = data.uCallbackMessage;
        item->target.hasCallback = true;
    }
    if (data.uFlags & NIF_TIP) {
        item->tooltip = platform::tray::validUtf8(data.szTip, sizeof data.szTip);
        if (announce) {
            emit("NewToolTip", nullptr);
            emit("NewTitle", nullptr);
        }
    }
    if (data.uFlags & NIF_ICON) {
        if (!platform::iconPixelsARGB(data.hIcon, &item->iconWidth, &item->iconHeight,
                                      &item->iconArgb)) {
            // An unknown or destroyed handle clears the picture instead of keeping the old one.
            item->iconWidth = item->iconHeight = 0;
            item->iconArgb.clear();
        }
        if (announce) emit("NewIcon", nullptr);
    }
    if (data.uFlags & NIF_STATE) {
        // Only bits set in both dwState and dwStateMask count: dwState NIS_HIDDEN with a mask of 0
        // reads as shown, and no NewStatus is sent.
        bool hidden = (data.dwState & data.dwStateMask & NIS_HIDDEN) != 0;
        if (hidden != item->hidden) {
            item->hidden = hidden;
            if (announce) emit("NewStatus", g_variant_new("(s)", hidden ? "Passive" : "Active"));
        }
    }
    // The XEmbed copy is refreshed on every record, whatever flags were set.
    item->xembed.update(item->target, item->tooltip, item->iconWidth, item->iconHeight,
                        item->iconArgb);
}

bool DesktopBackend::connect() {
    // The shared session connection is fetched once and kept for every item.
    if (m_connection) return true;
    if (!m_nodeInfo) return false;
    GError* error = nullptr;
    m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_connection) {
        platform::diagnostic(std::string("tray: cannot connect to the session bus: ") +
                             error->message);
        g_error_free(error);
        return false;
    }
    // The launcher ends through its own exit handler, not because the
    // session bus went away.
    g_dbus_connection_set_exit_on_close(m_connection, FALSE);
    return true;
}

// The steps run in order: export the object (once for all items), take the next number, own the
// bus name, then create the menu. On failure it returns false with no menu, but m_nextItem has
// already moved on.
bool DesktopBackend::addItem(Item* item) {
    if (!connect()) return false;
    GError* error = nullptr;
    if (!m_registrationId) {
        // Properties are answered by onMethodCall too: only there is the
        // name a call was sent to known.
        static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
        m_registrationId = g_dbus_connection_register_object(
            m_connection, ITEM_PATH, m_nodeInfo->interfaces[0], &vtable, this, nullptr, &error);
        if (!m_registrationId) {
            platform::diagnostic(std::string("tray: cannot export the item: ") + error->message);
            g_error_free(error);
            return false;
        }
    }
    item->number = m_nextItem++;
    // For process 4242 and the third item this gives org.kde.StatusNotifierItem-4242-3, with its
    // menu at /MenuBar/3.
    item->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(item->number);
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", item->busName.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    } else {
        platform::diagnostic(std::string("tray: cannot own the item name: ") + error->message);
        g_error_free(error);
    }
    // Any other reply, or no reply at all (result stays 0), refuses the item.
    if (result != 1 /* primary owner */) return false;
    item->menu = std::make_unique<platform::tray::DbusMenu>(
        "/MenuBar/" + std::to_string(item->number), item->target.hwnd);
    return true;
}

// The balloon, the XEmbed icon and the menu go first, and the bus name last; the menu's destructor
// takes its object off the bus.
void DesktopBackend::removeItem(Item* item) {
    item->balloon.close();
    item->xembed.hide();
    item->menu.reset();
    item->registered = false;
    if (!m_connection || item->busName.empty()) return;
    // Giving up the name tells the watcher that the item is gone.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", item->busName.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The reply's content and any error are ignored, because the item is removed either way.
    if (reply) g_variant_unref(reply);
}

// NO_AUTO_START keeps a watcher from being launched just for this call. Without a watcher the call
// fails and the item falls back to XEmbed. registered records the outcome of the last attempt.
bool DesktopBackend::registerWithWatcher(Item* item) {
    if (!m_connection) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item->busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        nullptr, &error);
    if (!reply) {
        // No tray host yet: the item stays on the bus and registers when a
        // watcher appears; meanwhile the XEmbed tray may show it.
        item->registered = false;
        g_error_free(error);
        item->xembed.show(item->target);
        return false;
    }
    g_variant_unref(reply);
    item->registered = true;
    item->xembed.hide();
    return true;
}

// Matches the exact bus name. A null name, or one that matches no item, gives the item with the
// lowest number: with items 2 and 5, a call to the unique name goes to item 2. It gives null when
// there are no items.
Item* DesktopBackend::findByBusName(const char* name) {
    Item* first = nullptr;
    for (auto& entry : m_items) {
        Item* item = entry.second.get();
        if (name && item->busName == name) return item;
        if (!first || item->number < first->number) first = item;
    }
    // Sent to the connection's unique name: the first icon answers.
    return first;
}

// An empty array when there is no item or no picture; otherwise one entry of width, height and the
// ARGB bytes.
GVariant* pixmapVariant(const Item* item) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (item && !item->iconArgb.empty()) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item->iconArgb.data(),
                                                    item->iconArgb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", item->iconWidth, item->iconHeight, bytes);
    }
    return g_variant_builder_end(&builder);
}

// The value of a property of `item` (null: no icon answers any more).
GVariant* propertyValue(const Item* item, const char* property) {
    // With no item the tooltip is empty, so Title falls back to the program name.
    std::string tooltip = item ? item->tooltip : std::string();
    std::string id = platform::tray::programName();
    if (g_strcmp0(property, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(property, "Id") == 0) return g_variant_new_string(id.c_str());
    if (g_strcmp0(property, "Title") == 0)
        return g_variant_new_string(tooltip.empty() ? id.c_str() : tooltip.c_str());
    if (g_strcmp0(property, "Status") == 0)
        return g_variant_new_string(item && item->hidden ? "Passive" : "Active");
    // Only IconPixmap carries a picture: every icon name is an empty string, and the overlay and
    // attention pixmaps are empty arrays.
    if (g_strcmp0(property, "WindowId") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(property, "IconPixmap") == 0) return pixmapVariant(item);
    if (g_strcmp0(property, "OverlayIconPixmap") == 0 ||
        g_strcmp0(property, "AttentionIconPixmap") == 0)
        return pixmapVariant(nullptr);
    if (g_strcmp0(property, "IconName") == 0 || g_strcmp0(property, "OverlayIconName") == 0 ||
        g_strcmp0(property, "AttentionIconName") == 0 ||
        g_strcmp0(property, "AttentionMovieName") == 0)
        return g_variant_new_string("");
    if (g_strcmp0(property, "ToolTip") == 0) {
        GVariantBuilder icons;
        g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
        // The fields are icon name, icon pixmaps, title and description; only the title is filled,
        // with the tooltip text.
        return g_variant_new("(sa(iiay)ss)", "", &icons, tooltip.c_str(), "");
    }
    if (g_strcmp0(property, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (g_strcmp0(property, "Menu") == 0)
        return g_variant_new_object_path(item && item->menu ? item->menu->path().c_str() : "/");
    // Null for any other name; Get turns it into UnknownProperty.
    return nullptr;
}

// Property calls are answered under the lock from the current state. Other methods copy the item's
// target under the lock, reply to the caller, and then post outside the lock.
void DesktopBackend::onMethodCall(GDBusConnection*, const gchar*, const gchar*,
                                  const gchar* interface, const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* inv, gpointer self) {
    auto* backend = static_cast<DesktopBackend*>(self);
    // The destination is the bus name the caller used: an item's well-known name or the
    // connection's unique name.
    const char* destination =
        g_dbus_message_get_destination(g_dbus_method_invocation_get_message(inv));

    if (g_strcmp0(interface, PROPERTIES_INTERFACE) == 0) {
        std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
        const Item* item = backend->findByBusName(destination);
        if (g_strcmp0(method, "Get") == 0) {
            const gchar* name = nullptr;
            // The interface argument is skipped; only the property name picks the value.
            g_variant_get(params, "(&s&s)", nullptr, &name);
            GVariant* value = propertyValue(item, name);
            if (!value) {
                g_dbus_method_invocation_return_error(
                    inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
                return;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
        } else if (g_strcmp0(method, "GetAll") == 0) {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (const char* name : PROPERTY_NAMES)
                g_variant_builder_add(&all, "{sv}", name, propertyValue(item, name));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &all));
        } else {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_PROPERTY_READ_ONLY,
                                                  "The item's properties are read-only");
        }
        return;
    }

    // These zero values stand for no item: hasCallback stays false and nothing is posted.
    HWND hwnd = nullptr;
    UINT uID = 0, callback = 0;
    bool hasCallback = false;
    {
        std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
        if (Item* item = backend->findByBusName(destination)) {
            hwnd = item->target.hwnd;
            uID = item->target.uID;
            callback = item->target.callbackMessage;
            hasCallback = item->target.hasCallback;
        }
    }
    UINT down = 0, up = 0;
    gint32 x = 0, y = 0;
    // Activate becomes a left click and ContextMenu a right click, each posted as a down and then
    // an up. SecondaryActivate and Scroll are answered and dropped.
    if (g_strcmp0(method, "Activate") == 0) {
        down = WM_LBUTTONDOWN;
        up = WM_LBUTTONUP;
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
        down = WM_RBUTTONDOWN;
        up = WM_RBUTTONUP;
    }
    // Only the click methods are read as (ii) here.
    if (down) g_variant_get(params, "(ii)", &x, &y);
    // Answer first: the host must not wait while the launcher shows its menu.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (down && hasCallback) {
        // The host's coordinates are handed over before the messages are posted.
        platform::setTrayClickPosition(x, y);
        // wParam carries the icon id and lParam the mouse message, as in the Windows shell's
        // callback.
        PostMessageA(hwnd, callback, uID, down);
        PostMessageA(hwnd, callback, uID, up);
    }
}

// On the first appearance only the unregistered items register. On a later one (a restart) every
// item registers again, and TaskbarCreated is posted after the lock is released; a window that
// adds its icon again then takes NIM_ADD's refresh path.
void DesktopBackend::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*,
                                       gpointer self) {
    auto* backend = static_cast<DesktopBackend*>(self);
    bool restart;
    {
        std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
        restart = backend->m_watcherSeen;
        backend->m_watcherSeen = true;
        for (auto& entry : backend->m_items)
            if (restart || !entry.second->registered)
                backend->registerWithWatcher(entry.second.get());
    }
    // A new tray host: let the windows add their icons again.
    if (restart) platform::postToProcessWindows(RegisterWindowMessageA("TaskbarCreated"), 0, 0);
}

// Every item is marked unregistered and offered to the XEmbed tray until a watcher appears. With a
// GLib name watch, this also runs at the start when no watcher owns the name.
void DesktopBackend::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* backend = static_cast<DesktopBackend*>(self);
    std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
    for (auto& entry : backend->m_items) {
        entry.second->registered = false;
        entry.second->xembed.show(entry.second->target);
    }
}

}  // namespace

namespace platform {

// Created on first use, exactly once even across threads; currentBackend uses it whenever no
// backend has been set.
std::shared_ptr<NotifyIconBackend> desktopNotifyIconBackend() {
    static std::once_flag once;
    static std::shared_ptr<NotifyIconBackend> backend;
    std::call_once(once, [] { backend = std::make_shared<DesktopBackend>(); });
    return backend;
}

}  // namespace platform
