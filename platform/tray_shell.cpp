// The shell surface: Shell_NotifyIconA, the icon's menu, the back-end switch
// and the recording back end. It calls the back ends; they never call it.
#include <cstring>
#include <mutex>

#include "platform/shellapi.h"

namespace {

// The backend set through setNotifyIconBackend; while it is empty, every call goes to the desktop
// back end.
std::mutex g_backendMutex;
std::shared_ptr<platform::NotifyIconBackend> g_backend;

// The pointer is copied under the lock and used outside it. A backend replaced meanwhile stays
// alive through this shared_ptr until the call that uses it returns.
std::shared_ptr<platform::NotifyIconBackend> currentBackend() {
    std::shared_ptr<platform::NotifyIconBackend> backend;
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        backend = g_backend;
    }
    if (!backend) backend = platform::desktopNotifyIconBackend();
    return backend;
}

}  // namespace

// Only a record of the current size, and only add, modify or delete, reach the backend; anything
// else is FALSE without a call.
BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data) {
    if (!data || data->cbSize != sizeof(NOTIFYICONDATAA)) return FALSE;
    if (message != NIM_ADD && message != NIM_MODIFY && message != NIM_DELETE) return FALSE;
    std::shared_ptr<platform::NotifyIconBackend> backend = currentBackend();
    if (!backend) return FALSE;
    return backend->notify(message, *data) ? TRUE : FALSE;
}

// Copies at most maxLength - 1 bytes and always terminates dst. A longer src is cut at a UTF-8
// character start: with maxLength 4 and bytes 'a' 'b' 0xC3 0xA9 'x', limit is 3, s[3] is 0xA9, a
// continuation byte, so n drops to 2 and dst is "ab".
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxLength) {
    if (!dst || !src || maxLength <= 0) return nullptr;
    size_t limit = static_cast<size_t>(maxLength) - 1;
    // Reading limit + 1 bytes is just enough to tell whether src fits.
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

namespace platform {

// Uses the same backend choice as Shell_NotifyIconA, so menus and icons go to one place.
BOOL setNotifyIconMenu(HWND hwnd, UINT uID, const NotifyIconMenu& menu) {
    std::shared_ptr<NotifyIconBackend> backend = currentBackend();
    if (!backend) return FALSE;
    return backend->setMenu(hwnd, uID, menu) ? TRUE : FALSE;
}

// Accepts every message without checking it and answers with whatever setResult last set.
BOOL RecordingNotifyIconBackend::notify(DWORD message, const NOTIFYICONDATAA& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({message, data});
    return m_result;
}

BOOL RecordingNotifyIconBackend::setMenu(HWND hwnd, UINT uID, const NotifyIconMenu& menu) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_menus.push_back({hwnd, uID, menu});
    return m_result;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep
// recording.
std::vector<RecordingNotifyIconBackend::MenuCall> RecordingNotifyIconBackend::menus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_menus;
}

std::vector<RecordingNotifyIconBackend::Call> RecordingNotifyIconBackend::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void RecordingNotifyIconBackend::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_menus.clear();
}

void RecordingNotifyIconBackend::setResult(BOOL result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
}

// Returns the backend that was set, so a caller can put it back; setting null sends later calls to
// the desktop back end.
std::shared_ptr<NotifyIconBackend> setNotifyIconBackend(
    std::shared_ptr<NotifyIconBackend> backend) {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    std::shared_ptr<NotifyIconBackend> previous = g_backend;
    g_backend = std::move(backend);
    return previous;
}

}  // namespace platform
