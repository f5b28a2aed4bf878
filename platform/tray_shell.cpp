// Shell_NotifyIconA, its back-end switch, the recording back end and icons.
#include <cstring>
#include <mutex>
#include <set>

#include "platform/shellapi.h"

struct HICON__ {
    int width;
    int height;
    std::vector<BYTE> argb;
};

namespace {

std::mutex g_iconMutex;
std::set<HICON> g_icons;

std::mutex g_backendMutex;
std::shared_ptr<platform::NotifyIconBackend> g_backend;

}  // namespace

BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data) {
    if (!data || data->cbSize != sizeof(NOTIFYICONDATAA)) return FALSE;
    if (message != NIM_ADD && message != NIM_MODIFY && message != NIM_DELETE) return FALSE;
    std::shared_ptr<platform::NotifyIconBackend> backend;
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        backend = g_backend;
    }
    if (!backend) backend = platform::desktopNotifyIconBackend();
    if (!backend) return FALSE;
    return backend->notify(message, *data) ? TRUE : FALSE;
}

LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxLength) {
    if (!dst || !src || maxLength <= 0) return nullptr;
    size_t limit = static_cast<size_t>(maxLength) - 1;
    size_t n = strnlen(src, limit + 1);
    if (n > limit) {
        n = limit;
        // Step back over continuation bytes (10xxxxxx) to the lead byte of the
        // character that does not fit, and cut before it.
        const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
        while (n > 0 && (s[n] & 0xC0) == 0x80) --n;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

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

bool iconPixelsARGB(HICON icon, int* width, int* height, std::vector<BYTE>* argb) {
    std::lock_guard<std::mutex> lock(g_iconMutex);
    if (!icon || g_icons.count(icon) == 0) return false;
    *width = icon->width;
    *height = icon->height;
    *argb = icon->argb;
    return true;
}

BOOL RecordingNotifyIconBackend::notify(DWORD message, const NOTIFYICONDATAA& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({message, data});
    return m_result;
}

std::vector<RecordingNotifyIconBackend::Call> RecordingNotifyIconBackend::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void RecordingNotifyIconBackend::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void RecordingNotifyIconBackend::setResult(BOOL result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
}

std::shared_ptr<NotifyIconBackend> setNotifyIconBackend(
    std::shared_ptr<NotifyIconBackend> backend) {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    std::shared_ptr<NotifyIconBackend> previous = g_backend;
    g_backend = std::move(backend);
    return previous;
}

}  // namespace platform
