// The message endpoint that reaches windows across the user's processes on
// one prefix: a Unix socket per process in a private directory, a thread that
// serves it, and the requests other processes' window calls send to it.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/diag.h"
#include "platform/paths.h"
#include "platform/window.h"
#include "platform/window_internal.h"

using platform::windows::findLocal;
using platform::windows::handlePid;
using platform::windows::localTopLevelWindows;
using platform::windows::postLocal;

namespace {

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

bool isLocal(HWND hwnd) { return hwnd && handlePid(hwnd) == getpid(); }

// No access at all for others, not only no writing: the socket is reachable
// through the directory between its bind and the narrowing of its own mode.
bool makePrivateDir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return platform::isPrivateDirectory(dir, platform::OTHERS_ANY_ACCESS);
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

Request makePost(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Request req = makeRequest(OP_POST);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    req.msg = msg;
    req.wParam = wParam;
    req.lParam = lParam;
    return req;
}

std::mutex g_endpointMutex;
bool g_endpointOpen = false;

}  // namespace

namespace platform {
namespace windows {

// Opens <dir>/<pid>.sock and serves it on a thread of its own for the life of
// the process.
void openEndpoint() {
    std::lock_guard<std::mutex> lock(g_endpointMutex);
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

bool postRemote(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Reply reply;
    return ask(handlePid(hwnd), makePost(hwnd, msg, wParam, lParam), &reply) && reply.ok;
}

bool broadcastRemote(UINT msg, WPARAM wParam, LPARAM lParam) {
    Request req = makePost(HWND_BROADCAST, msg, wParam, lParam);
    bool any = false;
    for (pid_t pid : otherProcesses()) {
        Reply reply;
        if (ask(pid, req, &reply) && reply.ok) any = true;
    }
    return any;
}

bool isRemoteWindow(HWND hwnd) {
    Request req = makeRequest(OP_ISWINDOW);
    req.hwnd = reinterpret_cast<uintptr_t>(hwnd);
    Reply reply;
    return ask(handlePid(hwnd), req, &reply) && reply.ok;
}

HWND findRemote(const char* className, const char* windowName) {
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

}  // namespace windows

std::string messageEndpointDir() {
    // One directory per prefix, so that a request reaches only launchers of
    // the same installation; private to the user.
    std::string prefix = platform::prefixDir();
    char tag[16];
    snprintf(tag, sizeof tag, "%08x", windows::fnv1a(prefix));

    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && platform::isPrivateDirectory(runtime, OTHERS_ANY_ACCESS)) {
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
