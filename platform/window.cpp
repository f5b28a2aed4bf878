// Windows of this process: handles, the local message queue on the GLib
// default main context, the foreground window and the last tray click. Calls
// that name another process's window go through the endpoint
// (window_endpoint.cpp).
#include "platform/window.h"

#include <glib.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/internal.h"
#include "platform/window_internal.h"

using platform::windows::handlePid;
using platform::windows::handleSerial;
using platform::windows::makeHandle;

namespace {

// The procedure is held by shared_ptr so deliverOne can copy it under the lock and call it after
// releasing, even if destroyWindow erases the entry meanwhile.
struct Window {
    std::string className;
    std::string windowName;
    std::shared_ptr<platform::WindowProc> proc;
};

struct Posted {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

std::mutex g_mutex;
// Keyed by the serial handleSerial extracts; std::map iterates in ascending serial, that is,
// creation order.
std::map<uintptr_t, Window> g_windows;  // by serial
// Starts at 1: PostMessageA treats serial 0 as no window.
uintptr_t g_nextSerial = 1;
HWND g_foreground = nullptr;
std::deque<Posted> g_queue;
// False until a click position is reported, and again after clearTrayClickPosition.
bool g_haveClick = false;
POINT g_click = {0, 0};

bool isLocal(HWND hwnd) { return hwnd && handlePid(hwnd) == getpid(); }

// One idle source per posted message, each taking the oldest message: the
// queue stays in order, and a nested main loop (a popup menu) still delivers
// messages posted while it runs.
gboolean deliverOne(gpointer) {
    Posted p;
    std::shared_ptr<platform::WindowProc> proc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_queue.empty()) return G_SOURCE_REMOVE;
        p = g_queue.front();
        g_queue.pop_front();
        auto it = g_windows.find(handleSerial(p.hwnd));
        // A window destroyed since the post leaves proc empty, and its message is dropped.
        if (it != g_windows.end()) proc = it->second.proc;
    }
    // Called without g_mutex held, so the procedure may itself post, create or destroy windows.
    if (proc) (*proc)(p.hwnd, p.msg, p.wParam, p.lParam);
    return G_SOURCE_REMOVE;
}

}  // namespace

namespace platform {
namespace windows {

// False for a serial not registered here; nothing is queued then.
bool postLocal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_windows.find(handleSerial(hwnd)) == g_windows.end()) return false;
        g_queue.push_back({hwnd, msg, wParam, lParam});
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, deliverOne, nullptr, nullptr);
    // Attached to the default main context (null), so whichever thread iterates it runs the
    // procedures; the context keeps its own reference, hence the unref.
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

// A snapshot, so callers post to each window afterwards without holding g_mutex, which postLocal
// takes again.
std::vector<HWND> localTopLevelWindows() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<HWND> result;
    for (const auto& w : g_windows) result.push_back(makeHandle(getpid(), w.first));
    return result;
}

HWND findLocal(const std::string& className, const char* windowName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Ascending serials make the oldest matching window the result; a null windowName matches any
    // name.
    for (const auto& w : g_windows) {
        if (w.second.className != className) continue;
        if (windowName && w.second.windowName != windowName) continue;
        return makeHandle(getpid(), w.first);
    }
    return nullptr;
}

}  // namespace windows
}  // namespace platform

using platform::windows::findLocal;
using platform::windows::localTopLevelWindows;
using platform::windows::postLocal;

UINT RegisterWindowMessageA(LPCSTR name) {
    if (!name || !*name) return 0;
    // FNV-1a over the lower-case name, folded into the 16 KiB registered range.
    uint32_t h = platform::windows::fnv1a(platform::lower(name));
    // The modulo by 0x4000 (0xFFFF - 0xC000 + 1) keeps only the low 14 bits, so the high half is
    // folded in first.
    h ^= h >> 16;
    return REGISTERED_MESSAGE_FIRST +
           (h % (REGISTERED_MESSAGE_LAST - REGISTERED_MESSAGE_FIRST + 1));
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (hwnd == HWND_BROADCAST) {
        bool any = false;
        // postLocal comes before `|| any`, so every window gets the message even after one has
        // accepted it.
        for (HWND w : localTopLevelWindows()) any = postLocal(w, msg, wParam, lParam) || any;
        if (platform::windows::broadcastRemote(msg, wParam, lParam)) any = true;
        return any;
    }
    if (!hwnd || handleSerial(hwnd) == 0) return FALSE;
    // A handle carrying this process's pid is queued here; any other goes to the owning process's
    // endpoint.
    if (isLocal(hwnd)) return postLocal(hwnd, msg, wParam, lParam);
    return platform::windows::postRemote(hwnd, msg, wParam, lParam);
}

BOOL IsWindow(HWND hwnd) {
    if (!hwnd || hwnd == HWND_BROADCAST) return FALSE;
    if (isLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_windows.count(handleSerial(hwnd)) != 0;
    }
    return platform::windows::isRemoteWindow(hwnd);
}

BOOL SetForegroundWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only a registered window of this process can become foreground; remote handles are refused.
    if (!isLocal(hwnd) || g_windows.count(handleSerial(hwnd)) == 0) return FALSE;
    g_foreground = hwnd;
    return TRUE;
}

HWND GetForegroundWindow() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_foreground;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    if (!className) return nullptr;
    if (HWND local = findLocal(className, windowName)) return local;
    return platform::windows::findRemote(className, windowName);
}

BOOL GetCursorPos(POINT* point) {
    if (!point) return FALSE;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_haveClick) return FALSE;
    *point = g_click;
    return TRUE;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

namespace platform {

HWND createWindow(const std::string& className, const std::string& windowName, WindowProc proc) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uintptr_t serial = g_nextSerial++;
    // Past SERIAL_MASK no more windows are created; serials are not reused.
    if (serial > windows::SERIAL_MASK) return nullptr;
    g_windows[serial] = {className, windowName, std::make_shared<WindowProc>(std::move(proc))};
    // Only the first call opens the endpoint; later calls return at once.
    windows::openEndpoint();
    return makeHandle(getpid(), serial);
}

void destroyWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!isLocal(hwnd)) return;
    // Messages already queued stay in g_queue and are dropped when deliverOne finds no procedure;
    // a foreground handle naming this window is cleared.
    g_windows.erase(handleSerial(hwnd));
    if (g_foreground == hwnd) g_foreground = nullptr;
}

BOOL postToProcessWindows(UINT msg, WPARAM wParam, LPARAM lParam) {
    bool any = false;
    for (HWND w : localTopLevelWindows()) any = postLocal(w, msg, wParam, lParam) || any;
    return any;
}

void setTrayClickPosition(int x, int y) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_haveClick = true;
    g_click = {x, y};
}

void clearTrayClickPosition() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_haveClick = false;
}

}  // namespace platform
