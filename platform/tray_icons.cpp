// Icon handles (the pixels the tray protocols want, kept behind a handle) and
// the text helpers the tray's parts share.
#include <glib.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/internal.h"
#include "platform/shellapi.h"
#include "platform/tray_parts.h"

// Each pixel is four bytes in A, R, G, B order, rows of `width` pixels, `height` rows; this is the
// layout pixmapVariant sends as the item's IconPixmap.
struct HICON__ {
    int width;
    int height;
    std::vector<BYTE> argb;
};

namespace {

// Every live handle is in g_icons. DestroyIcon and iconPixelsARGB check membership under
// g_iconMutex before using a handle, so a handle that was destroyed or never made here gives FALSE
// or false.
std::mutex g_iconMutex;
std::set<HICON> g_icons;

}  // namespace

// Sizes outside 1..1024 or a null buffer give no icon. Each RGBA pixel is reordered to ARGB: the
// bytes 10, 20, 30, 255 are stored as 255, 10, 20, 30.
HICON CreateIconFromRGBA(int width, int height, const BYTE* rgba) {
    if (width <= 0 || height <= 0 || width > 1024 || height > 1024 || !rgba) return nullptr;
    HICON icon = new HICON__;
    icon->width = width;
    icon->height = height;
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    icon->argb.resize(count * 4);
    for (size_t i = 0; i < count; ++i) {
        icon->argb[4 * i + 0] = rgba[4 * i + 3];
        icon->argb[4 * i + 1] = rgba[4 * i + 0];
        icon->argb[4 * i + 2] = rgba[4 * i + 1];
        icon->argb[4 * i + 3] = rgba[4 * i + 2];
    }
    std::lock_guard<std::mutex> lock(g_iconMutex);
    g_icons.insert(icon);
    return icon;
}

BOOL DestroyIcon(HICON icon) {
    std::lock_guard<std::mutex> lock(g_iconMutex);
    if (g_icons.erase(icon) == 0) return FALSE;
    delete icon;
    return TRUE;
}

namespace platform {

// The pixels are assigned into the caller's vector, so they stay valid after the icon is
// destroyed.
bool iconPixelsARGB(HICON icon, int* width, int* height, std::vector<BYTE>* argb) {
    std::lock_guard<std::mutex> lock(g_iconMutex);
    if (!icon || g_icons.count(icon) == 0) return false;
    *width = icon->width;
    *height = icon->height;
    *argb = icon->argb;
    return true;
}

}  // namespace platform

namespace platform {
namespace tray {

// Stops at the first NUL or after maxBytes, whichever comes first, so a full fixed array such as
// szTip with no terminator is still read within its bounds.
std::string validUtf8(const char* text, size_t maxBytes) {
    return platform::validUtf8(text, strnlen(text, maxBytes));
}

// Falls back to "tray" when GLib has no program name or an empty one.
std::string programName() {
    const char* name = g_get_prgname();
    if (name && *name) return name;
    return "tray";
}

}  // namespace tray
}  // namespace platform
