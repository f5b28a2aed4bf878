#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

namespace {

const int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Both ends stay open for the life of the process. The write end does not
// block: with the pipe full, a request is dropped, and the many waiting in
// the pipe already ask for the same thing.
std::atomic<int> g_readEnd{-1};
std::atomic<int> g_writeEnd{-1};

extern "C" void noteQuitRequest(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    const int fd = g_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool installQuitSignalHandlers() {
    clearSignalMask();
    if (g_writeEnd.load() >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const int flags = fcntl(fds[1], F_GETFL);
    if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    g_readEnd.store(fds[0]);
    g_writeEnd.store(fds[1]);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = noteQuitRequest;
    sigfillset(&action.sa_mask);
    // Other threads' system calls go on after the handler.
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int sig : QUIT_SIGNALS) ok = sigaction(sig, &action, nullptr) == 0 && ok;
    return ok;
}

void startQuitSignalThread(std::function<void()> onQuit) {
    static std::once_flag started;
    const int fd = g_readEnd.load();
    if (fd < 0) return;
    std::call_once(started, [fd, onQuit] {
        std::thread([fd, onQuit] {
            clearSignalMask();
            for (;;) {
                char byte;
                const ssize_t got = read(fd, &byte, 1);
                if (got == 1) {
                    onQuit();
                } else if (got < 0 && errno == EINTR) {
                    continue;
                } else {
                    return;
                }
            }
        }).detach();
    });
}

void clearSignalMask() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace platform
