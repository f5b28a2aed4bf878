// The desktop back end of Shell_NotifyIconA.
//
// Each icon is a StatusNotifierItem: a connection of its own to the session
// bus (so every icon can sit at the usual object path), a well-known name
// "org.kde.StatusNotifierItem-<pid>-<n>", and a registration with
// org.kde.StatusNotifierWatcher. Clicks of the tray host come back as the
// icon's callback message, posted to its window after the D-Bus call has been
// answered. Balloons are freedesktop notifications through libnotify; an icon
// has at most one, and a new one replaces the old.
//
// When a watcher appears or restarts, every item registers again and the
// process's windows get "TaskbarCreated", as the Windows shell broadcasts it.
// While no watcher runs, each icon is also offered to the XEmbed system tray
// through the toolkit's status icon (GTK, when the process runs it).
#include <dlfcn.h>
#include <errno.h>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/diag.h"
#include "platform/shellapi.h"

namespace {

const char* const WATCHER_NAME = "org.kde.StatusNotifierWatcher";
const char* const WATCHER_PATH = "/StatusNotifierWatcher";
const char* const ITEM_PATH = "/StatusNotifierItem";
const char* const ITEM_INTERFACE = "org.kde.StatusNotifierItem";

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

// Text for D-Bus and the notification server must be valid UTF-8.
std::string validUtf8(const char* text, size_t maxBytes) {
    size_t n = strnlen(text, maxBytes);
    gchar* valid = g_utf8_make_valid(text, static_cast<gssize>(n));
    std::string result(valid);
    g_free(valid);
    return result;
}

std::string programName() {
    const char* name = g_get_prgname();
    if (name && *name) return name;
    return "tray";
}

// The toolkit's XEmbed status icon, looked up in the GTK the process has
// loaded (the toolkit's own); absent in processes without it.
struct StatusIconApi {
    using NewIcon = void* (*)();
    using FromPixbuf = void (*)(void*, void*);
    using SetText = void (*)(void*, const char*);
    using SetVisible = void (*)(void*, gboolean);
    using NewPixbuf = void* (*)(const guchar*, int, gboolean, int, int, int, int,
                                void (*)(guchar*, gpointer), gpointer);
    using DefaultDisplay = void* (*)();

    NewIcon newIcon = nullptr;
    FromPixbuf fromPixbuf = nullptr;
    SetText setTooltip = nullptr;
    SetText setTitle = nullptr;
    SetVisible setVisible = nullptr;
    NewPixbuf newPixbuf = nullptr;
    DefaultDisplay defaultDisplay = nullptr;

    static const StatusIconApi& get() {
        static const StatusIconApi api = [] {
            StatusIconApi a;
            a.newIcon = reinterpret_cast<NewIcon>(dlsym(RTLD_DEFAULT, "gtk_status_icon_new"));
            a.fromPixbuf = reinterpret_cast<FromPixbuf>(
                dlsym(RTLD_DEFAULT, "gtk_status_icon_set_from_pixbuf"));
            a.setTooltip =
                reinterpret_cast<SetText>(dlsym(RTLD_DEFAULT, "gtk_status_icon_set_tooltip_text"));
            a.setTitle =
                reinterpret_cast<SetText>(dlsym(RTLD_DEFAULT, "gtk_status_icon_set_title"));
            a.setVisible =
                reinterpret_cast<SetVisible>(dlsym(RTLD_DEFAULT, "gtk_status_icon_set_visible"));
            a.newPixbuf =
                reinterpret_cast<NewPixbuf>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_new_from_data"));
            a.defaultDisplay =
                reinterpret_cast<DefaultDisplay>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
            return a;
        }();
        return api;
    }

    // Usable: every call found and the toolkit connected to a display.
    bool usable() const {
        return newIcon && fromPixbuf && setTooltip && setTitle && setVisible && newPixbuf &&
               defaultDisplay && defaultDisplay();
    }
};

struct Item;

// What a balloon's default action needs after its icon may be gone.
struct BalloonTarget {
    HWND hwnd;
    UINT uID;
    UINT callbackMessage;
};

struct Item {
    HWND hwnd = nullptr;
    UINT uID = 0;
    UINT callbackMessage = 0;
    bool hasCallback = false;
    std::string tooltip;
    int iconWidth = 0;
    int iconHeight = 0;
    std::vector<BYTE> iconArgb;
    bool hidden = false;

    GDBusConnection* connection = nullptr;
    guint registrationId = 0;
    std::string busName;
    bool registered = false;
    NotifyNotification* balloon = nullptr;
    void* statusIcon = nullptr;  // the XEmbed fallback while no watcher runs
};

class DesktopBackend : public platform::NotifyIconBackend {
  public:
    DesktopBackend();
    BOOL notify(DWORD message, const NOTIFYICONDATAA& data) override;

  private:
    using Key = std::pair<HWND, UINT>;

    bool addItem(Item* item);
    void removeItem(Item* item);
    void apply(Item* item, const NOTIFYICONDATAA& data, bool announce);
    void applyRecord(Item* item, const NOTIFYICONDATAA& data, bool announce);
    bool showBalloon(Item* item, const NOTIFYICONDATAA& data);
    void closeBalloon(Item* item);
    bool registerWithWatcher(Item* item);
    void showStatusIcon(Item* item);
    void hideStatusIcon(Item* item);
    void updateStatusIcon(Item* item);

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                             gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);
    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
    static void onBalloonAction(NotifyNotification*, char*, gpointer target);
    static void onStatusIconActivate(void* statusIcon, gpointer self);
    static void onStatusIconPopup(void* statusIcon, guint button, guint time, gpointer self);
    void postClick(void* statusIcon, UINT down, UINT up);

    Item* findByConnection(GDBusConnection* connection);

    std::recursive_mutex m_mutex;
    std::map<Key, std::unique_ptr<Item>> m_items;
    GDBusNodeInfo* m_nodeInfo = nullptr;
    unsigned m_nextItem = 1;
    bool m_watcherSeen = false;
    bool m_notifyReady = false;
};

DesktopBackend::DesktopBackend() {
    GError* error = nullptr;
    m_nodeInfo = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    if (!m_nodeInfo) {
        platform::diagnostic(std::string("tray: bad item interface: ") + error->message);
        g_error_free(error);
    }
    g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                     onWatcherAppeared, onWatcherVanished, this, nullptr);
}

BOOL DesktopBackend::notify(DWORD message, const NOTIFYICONDATAA& data) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Key key(data.hWnd, data.uID);
    auto it = m_items.find(key);
    switch (message) {
        case NIM_ADD: {
            if (!IsWindow(data.hWnd)) return FALSE;
            if (it != m_items.end()) {
                // Added again after the tray host came back: refresh and
                // register once more.
                apply(it->second.get(), data, true);
                if (!it->second->registered) registerWithWatcher(it->second.get());
                return TRUE;
            }
            auto item = std::make_unique<Item>();
            item->hwnd = data.hWnd;
            item->uID = data.uID;
            apply(item.get(), data, false);
            if (!addItem(item.get())) return FALSE;
            Item* added = item.get();
            m_items[key] = std::move(item);
            registerWithWatcher(added);
            if (data.uFlags & NIF_INFO) return showBalloon(added, data);
            return TRUE;
        }
        case NIM_MODIFY:
            if (it == m_items.end()) return FALSE;
            apply(it->second.get(), data, true);
            if (data.uFlags & NIF_INFO) return showBalloon(it->second.get(), data);
            return TRUE;
        case NIM_DELETE:
            if (it == m_items.end()) return FALSE;
            closeBalloon(it->second.get());
            hideStatusIcon(it->second.get());
            removeItem(it->second.get());
            m_items.erase(it);
            return TRUE;
        default:
            return FALSE;
    }
}

void DesktopBackend::apply(Item* item, const NOTIFYICONDATAA& data, bool announce) {
    applyRecord(item, data, announce);
    if (data.uFlags & (NIF_TIP | NIF_ICON)) updateStatusIcon(item);
}

void DesktopBackend::applyRecord(Item* item, const NOTIFYICONDATAA& data, bool announce) {
    GDBusConnection* c = announce ? item->connection : nullptr;
    if (data.uFlags & NIF_MESSAGE) {
        item->callbackMessage = data.uCallbackMessage;
        item->hasCallback = true;
    }
    if (data.uFlags & NIF_TIP) {
        item->tooltip = validUtf8(data.szTip, sizeof data.szTip);
        if (c) {
            g_dbus_connection_emit_signal(c, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewToolTip",
                                          nullptr, nullptr);
            g_dbus_connection_emit_signal(c, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewTitle",
                                          nullptr, nullptr);
        }
    }
    if (data.uFlags & NIF_ICON) {
        if (!platform::iconPixelsARGB(data.hIcon, &item->iconWidth, &item->iconHeight,
                                      &item->iconArgb)) {
            item->iconWidth = item->iconHeight = 0;
            item->iconArgb.clear();
        }
        if (c)
            g_dbus_connection_emit_signal(c, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr,
                                          nullptr);
    }
    if (data.uFlags & NIF_STATE) {
        bool hidden = (data.dwState & data.dwStateMask & NIS_HIDDEN) != 0;
        if (hidden != item->hidden) {
            item->hidden = hidden;
            if (c)
                g_dbus_connection_emit_signal(c, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewStatus",
                                              g_variant_new("(s)", hidden ? "Passive" : "Active"),
                                              nullptr);
        }
    }
}

bool DesktopBackend::addItem(Item* item) {
    if (!m_nodeInfo) return false;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        platform::diagnostic(std::string("tray: no session bus: ") + error->message);
        g_error_free(error);
        return false;
    }
    item->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!item->connection) {
        platform::diagnostic(std::string("tray: cannot connect to the session bus: ") +
                             error->message);
        g_error_free(error);
        return false;
    }
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    item->registrationId = g_dbus_connection_register_object(
        item->connection, ITEM_PATH, m_nodeInfo->interfaces[0], &vtable, this, nullptr, &error);
    if (!item->registrationId) {
        platform::diagnostic(std::string("tray: cannot export the item: ") + error->message);
        g_error_free(error);
        removeItem(item);
        return false;
    }
    item->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(m_nextItem++);
    GVariant* reply = g_dbus_connection_call_sync(
        item->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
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
    if (result != 1 /* primary owner */) {
        removeItem(item);
        return false;
    }
    return true;
}

void DesktopBackend::removeItem(Item* item) {
    if (!item->connection) return;
    if (item->registrationId)
        g_dbus_connection_unregister_object(item->connection, item->registrationId);
    item->registrationId = 0;
    // Closing the connection gives up the name, which tells the watcher.
    g_dbus_connection_close_sync(item->connection, nullptr, nullptr);
    g_object_unref(item->connection);
    item->connection = nullptr;
    item->registered = false;
}

bool DesktopBackend::registerWithWatcher(Item* item) {
    if (!item->connection) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        item->connection, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item->busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        nullptr, &error);
    if (!reply) {
        // No tray host yet: the item stays on the bus and registers when a
        // watcher appears; meanwhile the XEmbed tray may show it.
        item->registered = false;
        g_error_free(error);
        showStatusIcon(item);
        return false;
    }
    g_variant_unref(reply);
    item->registered = true;
    hideStatusIcon(item);
    return true;
}

void DesktopBackend::showStatusIcon(Item* item) {
    const StatusIconApi& gtk = StatusIconApi::get();
    if (item->statusIcon || !gtk.usable()) return;
    item->statusIcon = gtk.newIcon();
    if (!item->statusIcon) return;
    g_signal_connect(item->statusIcon, "activate", G_CALLBACK(onStatusIconActivate), this);
    g_signal_connect(item->statusIcon, "popup-menu", G_CALLBACK(onStatusIconPopup), this);
    updateStatusIcon(item);
    gtk.setVisible(item->statusIcon, TRUE);
}

void DesktopBackend::hideStatusIcon(Item* item) {
    if (!item->statusIcon) return;
    StatusIconApi::get().setVisible(item->statusIcon, FALSE);
    g_signal_handlers_disconnect_by_data(item->statusIcon, this);
    g_object_unref(item->statusIcon);
    item->statusIcon = nullptr;
}

void DesktopBackend::updateStatusIcon(Item* item) {
    if (!item->statusIcon) return;
    const StatusIconApi& gtk = StatusIconApi::get();
    std::string title = item->tooltip.empty() ? programName() : item->tooltip;
    gtk.setTitle(item->statusIcon, title.c_str());
    gtk.setTooltip(item->statusIcon, item->tooltip.c_str());
    if (item->iconArgb.empty()) return;
    // ARGB in network order to the toolkit's RGBA; the pixbuf owns its copy.
    size_t count = item->iconArgb.size() / 4;
    auto* rgba = static_cast<guchar*>(g_malloc(count * 4));
    for (size_t i = 0; i < count; ++i) {
        rgba[4 * i + 0] = item->iconArgb[4 * i + 1];
        rgba[4 * i + 1] = item->iconArgb[4 * i + 2];
        rgba[4 * i + 2] = item->iconArgb[4 * i + 3];
        rgba[4 * i + 3] = item->iconArgb[4 * i + 0];
    }
    void* pixbuf = gtk.newPixbuf(
        rgba, 0 /* RGB */, TRUE, 8, item->iconWidth, item->iconHeight, item->iconWidth * 4,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
    if (!pixbuf) {
        g_free(rgba);
        return;
    }
    gtk.fromPixbuf(item->statusIcon, pixbuf);
    g_object_unref(pixbuf);
}

void DesktopBackend::postClick(void* statusIcon, UINT down, UINT up) {
    HWND hwnd = nullptr;
    UINT uID = 0, callback = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        Item* found = nullptr;
        for (auto& entry : m_items)
            if (entry.second->statusIcon == statusIcon) found = entry.second.get();
        if (!found || !found->hasCallback) return;
        hwnd = found->hwnd;
        uID = found->uID;
        callback = found->callbackMessage;
    }
    // The XEmbed tray gives no position: the menu opens at the pointer,
    // which is on the icon.
    platform::clearTrayClickPosition();
    PostMessageA(hwnd, callback, uID, down);
    PostMessageA(hwnd, callback, uID, up);
}

void DesktopBackend::onStatusIconActivate(void* statusIcon, gpointer self) {
    static_cast<DesktopBackend*>(self)->postClick(statusIcon, WM_LBUTTONDOWN, WM_LBUTTONUP);
}

void DesktopBackend::onStatusIconPopup(void* statusIcon, guint, guint, gpointer self) {
    static_cast<DesktopBackend*>(self)->postClick(statusIcon, WM_RBUTTONDOWN, WM_RBUTTONUP);
}

Item* DesktopBackend::findByConnection(GDBusConnection* connection) {
    for (auto& entry : m_items)
        if (entry.second->connection == connection) return entry.second.get();
    return nullptr;
}

void DesktopBackend::onMethodCall(GDBusConnection* connection, const gchar*, const gchar*,
                                  const gchar*, const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* inv, gpointer self) {
    auto* backend = static_cast<DesktopBackend*>(self);
    HWND hwnd = nullptr;
    UINT uID = 0, callback = 0;
    bool hasCallback = false;
    {
        std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
        if (Item* item = backend->findByConnection(connection)) {
            hwnd = item->hwnd;
            uID = item->uID;
            callback = item->callbackMessage;
            hasCallback = item->hasCallback;
        }
    }
    UINT down = 0, up = 0;
    gint32 x = 0, y = 0;
    if (g_strcmp0(method, "Activate") == 0) {
        down = WM_LBUTTONDOWN;
        up = WM_LBUTTONUP;
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
        down = WM_RBUTTONDOWN;
        up = WM_RBUTTONUP;
    }
    if (down) g_variant_get(params, "(ii)", &x, &y);
    // Answer first: the host must not wait while the launcher shows its menu.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (down && hasCallback) {
        platform::setTrayClickPosition(x, y);
        PostMessageA(hwnd, callback, uID, down);
        PostMessageA(hwnd, callback, uID, up);
    }
}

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

GVariant* DesktopBackend::onGetProperty(GDBusConnection* connection, const gchar*, const gchar*,
                                        const gchar*, const gchar* property, GError** error,
                                        gpointer self) {
    auto* backend = static_cast<DesktopBackend*>(self);
    std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
    const Item* item = backend->findByConnection(connection);
    std::string tooltip = item ? item->tooltip : std::string();
    std::string id = programName();
    if (g_strcmp0(property, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(property, "Id") == 0) return g_variant_new_string(id.c_str());
    if (g_strcmp0(property, "Title") == 0)
        return g_variant_new_string(tooltip.empty() ? id.c_str() : tooltip.c_str());
    if (g_strcmp0(property, "Status") == 0)
        return g_variant_new_string(item && item->hidden ? "Passive" : "Active");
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
        return g_variant_new("(sa(iiay)ss)", "", &icons, tooltip.c_str(), "");
    }
    if (g_strcmp0(property, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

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

void DesktopBackend::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* backend = static_cast<DesktopBackend*>(self);
    std::lock_guard<std::recursive_mutex> lock(backend->m_mutex);
    for (auto& entry : backend->m_items) {
        entry.second->registered = false;
        backend->showStatusIcon(entry.second.get());
    }
}

void DesktopBackend::onBalloonAction(NotifyNotification*, char*, gpointer data) {
    const auto* target = static_cast<const BalloonTarget*>(data);
    PostMessageA(target->hwnd, target->callbackMessage, target->uID, NIN_BALLOONUSERCLICK);
}

void freeTarget(gpointer data) { delete static_cast<BalloonTarget*>(data); }

void DesktopBackend::closeBalloon(Item* item) {
    if (!item->balloon) return;
    // A click on the old balloon must not reach the icon any more.
    notify_notification_clear_actions(item->balloon);
    notify_notification_close(item->balloon, nullptr);
    g_object_unref(item->balloon);
    item->balloon = nullptr;
}

bool DesktopBackend::showBalloon(Item* item, const NOTIFYICONDATAA& data) {
    closeBalloon(item);
    std::string body = validUtf8(data.szInfo, sizeof data.szInfo);
    if (body.empty()) return true;  // an empty text only takes the balloon away
    if (!m_notifyReady) {
        m_notifyReady = notify_is_initted() || notify_init(programName().c_str());
        if (!m_notifyReady) {
            platform::diagnostic("tray: notifications are not available");
            return false;
        }
    }
    std::string title = validUtf8(data.szInfoTitle, sizeof data.szInfoTitle);
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    const char* icon = nullptr;
    switch (data.dwInfoFlags & NIIF_ICON_MASK) {
        case NIIF_INFO:
            icon = "dialog-information";
            break;
        case NIIF_WARNING:
            icon = "dialog-warning";
            break;
        case NIIF_ERROR:
            icon = "dialog-error";
            break;
        default:
            break;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, icon);
    g_free(escaped);
    // Zero means "as short as possible" to the Windows shell but "never" to a
    // notification server; let the server choose then.
    notify_notification_set_timeout(
        n, data.uTimeout == 0 ? NOTIFY_EXPIRES_DEFAULT : static_cast<gint>(data.uTimeout));
    if (data.dwInfoFlags & NIIF_NOSOUND)
        notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    if (item->hasCallback) {
        auto* target = new BalloonTarget{item->hwnd, item->uID, item->callbackMessage};
        notify_notification_add_action(n, "default", "Open", onBalloonAction, target, freeTarget);
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        platform::diagnostic(std::string("tray: the notification was not shown: ") +
                             (error ? error->message : "unknown error"));
        if (error) g_error_free(error);
        g_object_unref(n);
        return false;
    }
    item->balloon = n;
    return true;
}

}  // namespace

namespace platform {

std::shared_ptr<NotifyIconBackend> desktopNotifyIconBackend() {
    static std::once_flag once;
    static std::shared_ptr<NotifyIconBackend> backend;
    std::call_once(once, [] { backend = std::make_shared<DesktopBackend>(); });
    return backend;
}

}  // namespace platform
