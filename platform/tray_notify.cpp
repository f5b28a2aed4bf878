// An icon's balloon as a freedesktop notification through libnotify. The
// notification's default action counts as a click on the balloon and comes
// back as the icon's callback message with NIN_BALLOONUSERCLICK.
#include <libnotify/notify.h>

#include <mutex>

#include "platform/diag.h"
#include "platform/tray_parts.h"

namespace platform {
namespace tray {

namespace {

// Tried again at the next balloon when the server was not there.
bool notificationsReady() {
    static std::mutex mutex;
    static bool ready = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!ready) ready = notify_is_initted() || notify_init(programName().c_str());
    return ready;
}

void onAction(NotifyNotification*, char*, gpointer data) {
    const auto* target = static_cast<const IconTarget*>(data);
    PostMessageA(target->hwnd, target->callbackMessage, target->uID, NIN_BALLOONUSERCLICK);
}

void freeTarget(gpointer data) { delete static_cast<IconTarget*>(data); }

}  // namespace

void Balloon::close() {
    if (!m_notification) return;
    // A click on the old balloon must not reach the icon any more.
    notify_notification_clear_actions(m_notification);
    notify_notification_close(m_notification, nullptr);
    g_object_unref(m_notification);
    m_notification = nullptr;
}

bool Balloon::show(const IconTarget& target, const NOTIFYICONDATAA& data) {
    close();
    std::string body = validUtf8(data.szInfo, sizeof data.szInfo);
    if (body.empty()) return true;  // an empty text only takes the balloon away
    if (!notificationsReady()) {
        platform::diagnostic("tray: notifications are not available");
        return false;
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
    if (target.hasCallback)
        notify_notification_add_action(n, "default", "Open", onAction, new IconTarget(target),
                                       freeTarget);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        platform::diagnostic(std::string("tray: the notification was not shown: ") +
                             (error ? error->message : "unknown error"));
        if (error) g_error_free(error);
        g_object_unref(n);
        return false;
    }
    m_notification = n;
    return true;
}

}  // namespace tray
}  // namespace platform
