// The transfer engine: the life of a job and the workers that run jobs.
//
// The states of a job (BG_JOB_STATE_*) and what moves it between them:
//
//   SUSPENDED --Resume--> QUEUED --a worker takes--> CONNECTING --the body--> TRANSFERRING
//   (a new job)             ^        the run lock      ^      \    begins     /        |
//                           |                          |       \            /         | all of it
//                           |              retry time  |     a failure of either      | written
//                           |                 reached  |       /            \         | and flushed
//                           |                          |  retryable       permanent   v
//                           +-------- Resume ---- TRANSIENT_ERROR            |     TRANSFERRED
//                           |                          |                     |        |
//                           |         no progress for 14 days                |        | Complete
//                           |                          v                     |        v
//                           +-------- Resume ------- ERROR <-----------------+   ACKNOWLEDGED
//
//   Suspend: any live state but TRANSFERRED -> SUSPENDED.
//   Cancel: any live state -> CANCELLED. Complete before TRANSFERRED ->
//   ACKNOWLEDGED with BG_S_PARTIAL_COMPLETE and nothing handed over.
//   ACKNOWLEDGED and CANCELLED are final: the job leaves the queue and its
//   record stays a day as a marker.
//
// Every change from outside an attempt bumps the record's epoch; an attempt
// that finds another epoch in the record stops and stores nothing.
#include "platform/transfer/engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/diag.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/transfer/queue.h"

namespace platform {
namespace transfer {

namespace {

constexpr int kWorkers = 3;
// How often an idle worker looks at the queue on its own.
constexpr int64_t kLookAgainMs = 30000;
constexpr int64_t kLookAgainUnwatchedMs = 500;

std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Engine* g_engine = nullptr;

void stopAtExit() {
    if (g_engine) g_engine->stop();
}

}  // namespace

// The one test of whether a job may run now. The workers ask it while they
// choose a job, and an attempt asks it again under the queue lock, since the
// record may have changed in between.
bool Engine::Impl::mayRun(const JobRecord& r, int64_t now) const {
    bool runnable = r.state == BG_JOB_STATE_QUEUED || r.state == BG_JOB_STATE_CONNECTING ||
                    r.state == BG_JOB_STATE_TRANSFERRING ||
                    (r.state == BG_JOB_STATE_TRANSIENT_ERROR && now >= r.nextRetry);
    return runnable && !r.remote.empty() && !isHeld(r);
}

// Runs the first job that may run now. Otherwise false, with `retryAt` the
// earliest time a job waiting to retry may run (0 for none).
bool Engine::Impl::runOne(int64_t& retryAt) {
    int64_t now = nowMs();
    retryAt = 0;
    std::vector<JobRecord> jobs = all();
    std::stable_sort(jobs.begin(), jobs.end(), [](const JobRecord& a, const JobRecord& b) {
        return a.priority < b.priority;
    });
    for (const JobRecord& r : jobs) {
        if (!mayRun(r, now)) {
            if (r.state == BG_JOB_STATE_TRANSIENT_ERROR && !r.remote.empty() && !isHeld(r) &&
                (retryAt == 0 || r.nextRetry < retryAt))
                retryAt = r.nextRetry;
            continue;
        }
        FileLock running(runLock(r.id), FileLock::DontBlock);
        if (!running.held()) continue;  // another thread or process is on it
        transfer(r.id);
        return true;
    }
    return false;
}

void Engine::Impl::workerLoop() {
    while (!stopping.load()) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen = wakeGeneration;
        }
        int64_t retryAt = 0;
        if (runOne(retryAt)) continue;
        // Without a watch, other processes' changes are only seen by looking.
        // With one, a job left by a runner that died (its run lock freed, no
        // record changed) is still only seen by looking, but seldom.
        int64_t sleepMs = watchFd >= 0 ? kLookAgainMs : kLookAgainUnwatchedMs;
        if (retryAt > 0) sleepMs = std::max<int64_t>(0, std::min(sleepMs, retryAt - nowMs()));
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(sleepMs),
                      [&] { return wakeGeneration != seen || stopping.load(); });
    }
}

void Engine::Impl::startWatching() {
    watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Records are replaced by renaming a finished file into place.
    const uint32_t events = IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
    if (watchFd < 0 || stopFd < 0 || inotify_add_watch(watchFd, jobsDir.c_str(), events) < 0) {
        diagnostic(std::string("transfer: cannot watch the queue (") + std::strerror(errno) +
                   "); looking for changes twice a second");
        if (watchFd >= 0) close(watchFd);
        if (stopFd >= 0) close(stopFd);
        watchFd = stopFd = -1;
        return;
    }
    watcher = std::thread([this] { watchLoop(); });
}

void Engine::Impl::watchLoop() {
    pollfd fds[2] = {{watchFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    while (!stopping.load()) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        bool changed = false;
        while (read(watchFd, buffer, sizeof buffer) > 0) changed = true;
        if (changed) notify();
    }
}

void Engine::Impl::stopWatching() {
    if (stopFd >= 0) {
        uint64_t one = 1;
        if (write(stopFd, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write: nothing to do.
        }
    }
    if (watcher.joinable()) watcher.join();
}

Engine::Engine(const std::string& dir) : m_impl(new Impl) {
    m_impl->dir = dir;
    m_impl->jobsDir = dir + "/jobs";
    m_impl->runDir = dir + "/run";
    m_impl->lockPath = dir + "/queue.lock";
}

Engine* Engine::instance(HRESULT& hr) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    hr = S_OK;
    if (g_engine) return g_engine;
    std::string problem = prefixProblem();
    if (!problem.empty()) {
        // Records name local files: another user must not be able to write them.
        hr = E_ACCESSDENIED;
        diagnostic("transfer: " + problem + "; the transfer queue is not used");
        return nullptr;
    }
    std::string dir = prefixDir() + "/transfers";
    if (!makeDirs(dir + "/jobs") || !makeDirs(dir + "/run")) {
        hr = CO_E_SERVER_EXEC_FAILURE;
        diagnostic("transfer: cannot create the queue in " + dir + ": " + std::strerror(errno));
        return nullptr;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        hr = CO_E_SERVER_EXEC_FAILURE;
        diagnostic("transfer: libcurl could not be initialised");
        return nullptr;
    }
    Engine* engine = new Engine(dir);
    engine->m_impl->purgeMarkers();
    engine->m_impl->startWatching();
    for (int i = 0; i < kWorkers; ++i)
        engine->m_impl->workers.emplace_back([impl = engine->m_impl] { impl->workerLoop(); });
    g_engine = engine;
    // Registered after libcurl's own set-up, so this runs before the TLS
    // library tears itself down at exit.
    std::atexit(stopAtExit);
    return engine;
}

void Engine::stop() {
    m_impl->stopping.store(true);
    m_impl->notify();
    for (std::thread& t : m_impl->workers)
        if (t.joinable()) t.join();
    m_impl->workers.clear();
    m_impl->stopWatching();
}

HRESULT Engine::create(const std::string& name, GUID& id) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return E_FAIL;
    id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0fff) | 0x4000);  // version 4
    id.Data4[0] = static_cast<uint8_t>((id.Data4[0] & 0x3f) | 0x80);
    JobRecord r;
    r.id = id;
    r.name = name;
    r.created = nowNs();
    FileLock lock(m_impl->lockPath);
    if (!lock.held()) return localFileError(lock.error());
    if (!m_impl->writeRecord(r)) return localFileError(errno);
    return S_OK;
}

HRESULT Engine::load(const GUID& id, JobRecord& record, bool includeFinal) const {
    JobRecord r;
    if (!m_impl->readRecord(id, r)) return BG_E_NOT_FOUND;
    if (r.final() && !includeFinal) return BG_E_NOT_FOUND;
    record = r;
    return S_OK;
}

std::vector<JobRecord> Engine::list() const {
    std::vector<JobRecord> out;
    for (JobRecord& r : m_impl->all())
        if (!r.final()) out.push_back(std::move(r));
    return out;
}

HRESULT Engine::addFile(const GUID& id, const std::string& remote, const std::string& local) {
    if (remote.empty() || local.empty()) return E_INVALIDARG;
    std::string native = toNativePath(local);
    if (native.empty() || native[0] != '/' || native.back() == '/') return E_INVALIDARG;
    return m_impl->modify(id, [&](JobRecord& r) {
        if (!r.remote.empty()) return BG_E_TOO_MANY_FILES;
        r.remote = remote;
        r.local = local;
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08X", r.id.Data1);
        r.temp = dirOf(native) + "/BIT" + tag + ".tmp";
        return S_OK;
    });
}

HRESULT Engine::resume(const GUID& id) {
    return m_impl->modify(id, [](JobRecord& r) {
        if (r.remote.empty()) return BG_E_EMPTY;
        if (r.state == BG_JOB_STATE_SUSPENDED || r.state == BG_JOB_STATE_ERROR ||
            r.state == BG_JOB_STATE_TRANSIENT_ERROR) {
            if (r.state != BG_JOB_STATE_TRANSIENT_ERROR) r.retries = 0;
            r.state = BG_JOB_STATE_QUEUED;
            r.nextRetry = 0;
            r.lastProgress = nowMs();
            ++r.epoch;
        }
        return S_OK;
    });
}

HRESULT Engine::suspend(const GUID& id) {
    return m_impl->modify(id, [](JobRecord& r) {
        if (r.state == BG_JOB_STATE_TRANSFERRED) return BG_E_INVALID_STATE;
        if (r.state != BG_JOB_STATE_SUSPENDED) {
            r.state = BG_JOB_STATE_SUSPENDED;
            ++r.epoch;
        }
        return S_OK;
    });
}

HRESULT Engine::cancel(const GUID& id) {
    return m_impl->modify(id, [](JobRecord& r) {
        if (!r.temp.empty()) unlink(r.temp.c_str());
        r.state = BG_JOB_STATE_CANCELLED;
        r.finishedAt = nowMs();
        ++r.epoch;
        return S_OK;
    });
}

HRESULT Engine::complete(const GUID& id) {
    HRESULT moveResult = S_OK;
    HRESULT hr = m_impl->modify(id, [&moveResult](JobRecord& r) {
        HRESULT hr = S_OK;
        if (r.state == BG_JOB_STATE_TRANSFERRED) {
            std::string target = toNativePath(r.local);
            if (rename(r.temp.c_str(), target.c_str()) != 0) {
                int error = errno;
                r.state = BG_JOB_STATE_ERROR;
                r.errorContext = BG_ERROR_CONTEXT_LOCAL_FILE;
                r.errorCode = localFileError(error);
                r.errorText =
                    "The file could not be moved to " + target + ": " + std::strerror(error) + ".";
                ++r.epoch;
                moveResult = r.errorCode;
                return S_OK;  // the error state is stored; the caller gets the failure
            }
            int dirFd = open(dirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd >= 0) {
                fsync(dirFd);
                close(dirFd);
            }
        } else {
            // Nothing complete to hand over.
            if (!r.temp.empty()) unlink(r.temp.c_str());
            hr = BG_S_PARTIAL_COMPLETE;
        }
        r.state = BG_JOB_STATE_ACKNOWLEDGED;
        r.finishedAt = nowMs();
        ++r.epoch;
        return hr;
    });
    return FAILED(moveResult) ? moveResult : hr;
}

HRESULT Engine::setMaxDownloadSize(const GUID& id, uint64_t bytes) {
    if (bytes > static_cast<uint64_t>(INT64_MAX)) return BG_E_MAX_DOWNLOAD_SIZE_INVALID_VALUE;
    return m_impl->modify(id, [bytes](JobRecord& r) {
        r.maxSize = static_cast<int64_t>(bytes);
        return S_OK;
    });
}

HRESULT Engine::setPriority(const GUID& id, int priority) {
    if (priority < BG_JOB_PRIORITY_FOREGROUND || priority > BG_JOB_PRIORITY_LOW)
        return E_INVALIDARG;
    return m_impl->modify(id, [priority](JobRecord& r) {
        r.priority = priority;
        return S_OK;
    });
}

uint64_t Engine::bytesTransferred(const JobRecord& record) const {
    if (record.done >= 0) return static_cast<uint64_t>(record.done);
    struct stat st;
    if (record.temp.empty() || stat(record.temp.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace transfer
}  // namespace platform
