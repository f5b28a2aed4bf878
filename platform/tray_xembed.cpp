// The XEmbed fallback: while no StatusNotifierWatcher runs, the icon is offered
// to the XEmbed system tray through the toolkit's status icon. The calls are
// looked up in the GTK the process has loaded (the toolkit's own); processes
// without it get no fallback.
#include <dlfcn.h>
#include <glib-object.h>

#include "platform/tray_parts.h"

namespace platform {
namespace tray {

namespace {

// Entry points of the status-icon and pixbuf calls, found at run time in whatever GTK and GDK the
// process has already loaded; a null member means that call is absent.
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

    // The lookup runs once, on first use, even when threads race to it; every later call returns
    // the same table.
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
        // defaultDisplay is also called, so a GTK that has no default display counts as unusable;
        // show checks this anew each time.
        return newIcon && fromPixbuf && setTooltip && setTitle && setVisible && newPixbuf &&
               defaultDisplay && defaultDisplay();
    }
};

}  // namespace

// The target is stored even when the icon already exists, so later clicks reach the new window;
// only the first call with a usable toolkit creates the icon.
void XEmbedIcon::show(const IconTarget& target) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = target;
    }
    const StatusIconApi& gtk = StatusIconApi::get();
    if (m_statusIcon || !gtk.usable()) return;
    m_statusIcon = gtk.newIcon();
    if (!m_statusIcon) return;
    // `this` is the signal data that onActivate and onPopup cast back, and that hide uses to
    // disconnect both handlers.
    g_signal_connect(m_statusIcon, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(m_statusIcon, "popup-menu", G_CALLBACK(onPopup), this);
    // Pushes the tooltip and image that update stored before the icon existed.
    apply();
    gtk.setVisible(m_statusIcon, TRUE);
}

void XEmbedIcon::hide() {
    if (!m_statusIcon) return;
    StatusIconApi::get().setVisible(m_statusIcon, FALSE);
    // Disconnecting before the unref keeps the handlers from reaching this object; clearing the
    // pointer lets a later show create a new icon.
    g_signal_handlers_disconnect_by_data(m_statusIcon, this);
    g_object_unref(m_statusIcon);
    m_statusIcon = nullptr;
}

// Everything is stored even while no icon exists; apply then returns at once and show applies it
// later.
void XEmbedIcon::update(const IconTarget& target, const std::string& tooltip, int width, int height,
                        const std::vector<BYTE>& argb) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = target;
    }
    m_tooltip = tooltip;
    m_width = width;
    m_height = height;
    m_argb = argb;
    apply();
}

void XEmbedIcon::apply() {
    if (!m_statusIcon) return;
    const StatusIconApi& gtk = StatusIconApi::get();
    // The title falls back to the program name when the tooltip is empty; the tooltip itself is
    // set even when empty, and with no pixels the previous image stays.
    std::string title = m_tooltip.empty() ? programName() : m_tooltip;
    gtk.setTitle(m_statusIcon, title.c_str());
    gtk.setTooltip(m_statusIcon, m_tooltip.c_str());
    if (m_argb.empty()) return;
    // ARGB in network order to the toolkit's RGBA; the pixbuf owns its copy.
    size_t count = m_argb.size() / 4;
    auto* rgba = static_cast<guchar*>(g_malloc(count * 4));
    for (size_t i = 0; i < count; ++i) {
        // Each 4-byte pixel moves its first byte to the end: A R G B such as ff 10 20 30 becomes
        // 10 20 30 ff.
        rgba[4 * i + 0] = m_argb[4 * i + 1];
        rgba[4 * i + 1] = m_argb[4 * i + 2];
        rgba[4 * i + 2] = m_argb[4 * i + 3];
        rgba[4 * i + 3] = m_argb[4 * i + 0];
    }
    // Eight bits per sample with alpha and rows packed at width*4 bytes; the capture-less lambda
    // converts to the plain function pointer that frees the buffer.
    void* pixbuf = gtk.newPixbuf(
        rgba, 0 /* RGB */, TRUE, 8, m_width, m_height, m_width * 4,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
    // No pixbuf came back, so the buffer is freed here.
    if (!pixbuf) {
        g_free(rgba);
        return;
    }
    gtk.fromPixbuf(m_statusIcon, pixbuf);
    g_object_unref(pixbuf);
}

void XEmbedIcon::postClick(UINT down, UINT up) {
    IconTarget target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_target;
    }
    if (!target.hasCallback) return;
    // The XEmbed tray gives no position: the menu opens at the pointer,
    // which is on the icon.
    platform::clearTrayClickPosition();
    // A full click is posted as a down message followed by an up, with uID as wParam and the
    // button message as lParam.
    PostMessageA(target.hwnd, target.callbackMessage, target.uID, down);
    PostMessageA(target.hwnd, target.callbackMessage, target.uID, up);
}

void XEmbedIcon::onActivate(void*, void* self) {
    static_cast<XEmbedIcon*>(self)->postClick(WM_LBUTTONDOWN, WM_LBUTTONUP);
}

// The button and time arguments are ignored; a popup request is always reported as a right click.
void XEmbedIcon::onPopup(void*, unsigned, unsigned, void* self) {
    static_cast<XEmbedIcon*>(self)->postClick(WM_RBUTTONDOWN, WM_RBUTTONUP);
}

}  // namespace tray
}  // namespace platform
