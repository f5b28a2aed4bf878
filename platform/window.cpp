#include "platform/window.h"

#include <dirent.h>
#include <errno.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/diag.h"
#include "platform/paths.h"

namespace {

// A handle carries its process id above the window's serial number.
constexpr unsigned PID_SHIFT = sizeof(uintptr_t) >= 8 ? 32 : 12;
constexpr uintptr_t SERIAL_MASK = (uintptr_t(1) << PID_SHIFT) - 1;

HWND makeHandle(pid_t pid, uintptr_t serial) {
    return reinterpret_cast<HWND>((static_cast<uintptr_t>(pid) << PID_SHIFT) | serial);
}
pid_t handlePid(HWND hwnd) {
    return static_cast<pid_t>(reinterpret_cast<uintptr_t>(hwnd) >> PID_SHIFT);
}
uintptr_t handleSerial(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd) & SERIAL_MASK; }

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
std::map<uintptr_t, Window> g_windows;  // by serial
uintptr_t g_nextSerial = 1;
HWND g_foreground = nullptr;
std::deque<Posted> g_queue;
bool g_haveClick = false;
POINT g_click = {0, 0};
bool g_endpointOpen = false;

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
        if (it != g_windows.end()) proc = it->second.proc;
    }
    if (proc) (*proc)(p.hwnd, p.msg, p.wParam, p.lParam);
    return G_SOURCE_REMOVE;
}

// Queues for a window of this process; false when there is no such window.
bool postLocal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_windows.find(handleSerial(hwnd)) == g_windows.end()) return false;
        g_queue.push_back({hwnd, msg, wParam, lParam});
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, deliverOne, nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

std::vector<HWND> localTopLevelWindows() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<HWND> result;
    for (const auto& w : g_windows) result.push_back(makeHandle(getpid(), w.first));
    return result;
}

HWND findLocal(const std::string& className, const char* windowName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& w : g_windows) {
        if (w.second.className != className) continue;
        if (windowName && w.second.windowName != windowName) continue;
        return makeHandle(getpid(), w.first);
    }
    return nullptr;
}

// ---- The endpoint for the user's other processes ----

constexpr uint32_t MAGIC = 0x51574d31;  // "QWM1"
enum : uint32_t { OP_POST = 1, OP_FIND = 2, OP_ISWINDOW = 3 };

struct Request {
    uint32_t magic;
    uint32_t op;
    uint64_t hwnd;
    uint64_t wParam;
    int64_t lParam;
    uint32_t msg;
    uint32_t hasWindowName;
    char className[128];
    char windowName[128];
};

struct Reply {
    uint32_t magic;
    uint32_t ok;
    uint64_t hwnd;
};

bool ownedPrivateDir(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool makePrivateDir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ownedPrivateDir(dir);
}

std::string socketPath(pid_t pid) {
    std::string dir = platform::messageEndpointDir();
    if (dir.empty()) return {};
    return dir + "/" + std::to_string(pid) + ".sock";
}

bool sendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void setTimeouts(int fd) {
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Answers one request. A post is only checked here and carried out by
// `deliver` once the answer is on its way: the message may end this process
// (a quit request), and the sender must still learn that it arrived.
Reply handle(const Request& req, std::function<void()>& deliver) {
    Reply reply = {MAGIC, 0, 0};
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(req.hwnd));
    switch (req.op) {
        case OP_POST:
            if (hwnd == HWND_BROADCAST) {
                reply.ok = !localTopLevelWindows().empty();
                deliver = [req] {
                    for (HWND w : localTopLevelWindows())
                        postLocal(w, req.msg, static_cast<WPARAM>(req.wParam),
                                  static_cast<LPARAM>(req.lParam));
                };
            } else if (isLocal(hwnd) && IsWindow(hwnd)) {
                reply.ok = 1;
                deliver = [req, hwnd] {
                    postLocal(hwnd, req.msg, static_cast<WPARAM>(req.wParam),
                              static_cast<LPARAM>(req.lParam));
                };
            }
            break;
        case OP_FIND: {
            std::string cls(req.className, strnlen(req.className, sizeof req.className));
            std::string name(req.windowName, strnlen(req.windowName, sizeof req.windowName));
            HWND found = findLocal(cls, req.hasWindowName ? name.c_str() : nullptr);
            reply.ok = found != nullptr;
            reply.hwnd = reinterpret_cast<uintptr_t>(found);
            break;
        }
        case OP_ISWINDOW:
            reply.ok = IsWindow(hwnd) != 0;
            break;
        default:
            break;
    }
    return reply;
}

void serve(int listenFd) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            platform::diagnostic(std::string("window endpoint: accept failed: ") + strerror(errno));
            return;
        }
        setTimeouts(fd);
        struct ucred cred;
        socklen_t len = sizeof cred;
        Request req;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            platform::diagnostic("window endpoint: refused a peer of another user");
        } else if (recvAll(fd, &req, sizeof req) && req.magic == MAGIC) {
            std::function<void()> deliver;
            Reply reply = handle(req, deliver);
            sendAll(fd, &reply, sizeof reply);
            shutdown(fd, SHUT_WR);
            if (deliver) deliver();
        }
        close(fd);
    }
}

// Opens <dir>/<pid>.sock and serves it on a thread of its own for the life of
// the process. Called with g_mutex held.
void openEndpointLocked() {
    if (g_endpointOpen) return;
    g_endpointOpen = true;
    std::string path = socketPath(getpid());
    struct sockaddr_un addr;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        platform::diagnostic("window endpoint: no private directory for the endpoint");
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());  // left over by an earlier process with our pid
    // The directory is private, so the socket is out of reach before its own
    // mode is narrowed; the process-wide umask is left alone (other threads
    // create files meanwhile).
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) rc = chmod(path.c_str(), 0600);
    if (rc != 0 || listen(fd, 8) != 0) {
        platform::diagnostic("window endpoint: cannot listen on " + path + ": " + strerror(errno));
        close(fd);
        return;
    }
    std::thread(serve, fd).detach();
}

// Sends one request to the process `pid`; false when it cannot be reached.
bool ask(pid_t pid, const Request& req, Reply* reply) {
    std::string path = socketPath(pid);
    struct sockaddr_un addr;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setTimeouts(fd);
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The directory is private, but check the other end anyway.
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid() &&
            cred.pid == pid) {
            ok = sendAll(fd, &req, sizeof req) && recvAll(fd, reply, sizeof *reply) &&
                 reply->magic == MAGIC;
        }
    } else if (errno == ECONNREFUSED && kill(pid, 0) != 0 && errno == ESRCH) {
        unlink(path.c_str());  // its process is gone
    }
    close(fd);
    return ok;
}

std::vector<pid_t> otherProcesses() {
    std::vector<pid_t> pids;
    std::string dir = platform::messageEndpointDir();
    if (dir.empty()) return pids;
    DIR* d = opendir(dir.c_str());
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid > 0 && end && strcmp(end, ".sock") == 0 && pid != getpid())
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return pids;
}

Request makeRequest(uint32_t op) {
    Request req;
    memset(&req, 0, sizeof req);
    req.magic = MAGIC;
    req.op = op;
    return req;
}

}  // namespace

UINT RegisterWindowMessageA(LPCSTR name) {
    if (!name || !*name) return 0;
    // FNV-1a over the lower-case name, folded into the 16 KiB registered range.
    uint32_t h = 2166136261u;
    for (const char* p = name; *p; ++p) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(*p)));
        h *= 16777619u;
    }
    h ^= h >> 16;
    return REGISTERED_MESSAGE_FIRST +
           (h % (REGISTERED_MESSAGE_LAST - REGISTERED_MESSAGE_FIRST + 1));
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (hwnd == HWND_BROADCAST) {
        bool any = false;
        for (HWND w : localTopLevelWindows()) any = postLocal(w, msg, wParam, lParam) || any;
        Request req = makeRequest(OP_POST);
        req.hwnd = reinterpret_cast<uintptr_t>(HWND_BROADCAST);
        req.msg = msg;
        req.wParam = wParam;
        req.lParam = lParam;
        for (pid_t pid : otherProcesses()) {
            Reply reply;
            if (ask(pid, req, &reply) && reply.ok) any = true;
        }
        return any;
    }
    if (!hwnd || handleSerial(hwnd) == 0) return FALSE;
    if (isLocal(hwnd)) return postLocal(hwnd, msg, wParam, lParam);
    Request req = makeRequest(OP_POST);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    req.msg = msg;
    req.wParam = wParam;
    req.lParam = lParam;
    Reply reply;
    return ask(handlePid(hwnd), req, &reply) && reply.ok;
}

BOOL IsWindow(HWND hwnd) {
    if (!hwnd || hwnd == HWND_BROADCAST) return FALSE;
    if (isLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_windows.count(handleSerial(hwnd)) != 0;
    }
    Request req = makeRequest(OP_ISWINDOW);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    Reply reply;
    return ask(handlePid(hwnd), req, &reply) && reply.ok;
}

BOOL SetForegroundWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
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
    Request req = makeRequest(OP_FIND);
    if (strlen(className) >= sizeof req.className) return nullptr;
    memcpy(req.className, className, strlen(className));
    if (windowName) {
        if (strlen(windowName) >= sizeof req.windowName) return nullptr;
        memcpy(req.windowName, windowName, strlen(windowName));
        req.hasWindowName = 1;
    }
    for (pid_t pid : otherProcesses()) {
        Reply reply;
        if (ask(pid, req, &reply) && reply.ok && reply.hwnd) {
            HWND found = reinterpret_cast<HWND>(static_cast<uintptr_t>(reply.hwnd));
            if (handlePid(found) == pid) return found;
        }
    }
    return nullptr;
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
    if (serial > SERIAL_MASK) return nullptr;
    g_windows[serial] = {className, windowName, std::make_shared<WindowProc>(std::move(proc))};
    openEndpointLocked();
    return makeHandle(getpid(), serial);
}

void destroyWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!isLocal(hwnd)) return;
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

std::string messageEndpointDir() {
    // One directory per prefix, so that a request reaches only launchers of
    // the same installation; private to the user.
    std::string prefix = platform::prefixDir();
    uint32_t h = 2166136261u;
    for (unsigned char c : prefix) {
        h ^= c;
        h *= 16777619u;
    }
    char tag[16];
    snprintf(tag, sizeof tag, "%08x", h);

    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && ownedPrivateDir(runtime)) {
        std::string base = std::string(runtime) + "/quillory-windows";
        if (!makePrivateDir(base)) return {};
        std::string dir = base + "/" + tag;
        if (!makePrivateDir(dir)) return {};
        return dir;
    }
    // Without a runtime directory: inside the prefix, which is private to
    // the user, rather than a name in the shared /tmp that another user could
    // take first.
    if (!platform::prefixProblem().empty()) return {};
    std::string dir = prefix + "/windows";
    if (!makePrivateDir(dir)) return {};
    return dir;
}

}  // namespace platform
