// The engine's inside, shared by its files: the queue directory with its
// records and locks (queue.cpp), the scheduling and the state changes
// (engine.cpp), one attempt at a transfer (attempt.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/transfer/engine.h"

namespace platform {
namespace transfer {

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The failure of a local file operation as a job's error code. The engine
// only creates and replaces files, so a missing name (ENOENT) is a missing
// directory on the way.
HRESULT localFileError(int error);

struct Engine::Impl {
    std::string dir, jobsDir, runDir, lockPath;
    mutable std::mutex mutex;
    // Jobs whose failure could not be stored, by id, with their epoch.
    std::map<std::string, int64_t> held;
    mutable std::set<std::string> reportedDamaged;
    std::condition_variable wake;
    // Bumped by notify(): a worker sleeps until it changes, so that every
    // idle worker sees every change, not just the first one to wake.
    uint64_t wakeGeneration = 0;
    // Changes by other processes arrive through a watch on the records'
    // folder (-1 when the system gives none); stopFd ends the watcher.
    int watchFd = -1;
    int stopFd = -1;
    std::thread watcher;
    std::atomic<bool> stopping{false};
    // Bumped by every change of this process to the queue, so that a running
    // transfer notices a suspend or cancel from here before its next write.
    std::atomic<uint64_t> changes{0};
    std::vector<std::thread> workers;

    // queue.cpp: the records and their locks.
    std::string jobFile(const GUID& id) const;
    std::string runLock(const GUID& id) const;
    bool readRecord(const GUID& id, JobRecord& r) const;
    void setAside(const std::string& file) const;
    bool writeRecord(const JobRecord& r) const;
    void storeOutcome(const JobRecord& r);
    bool isHeld(const JobRecord& r) const;
    void notify();
    HRESULT modify(const GUID& id, const std::function<HRESULT(JobRecord&)>& change);
    std::vector<JobRecord> all() const;
    void purgeMarkers();

    // engine.cpp: which job runs when.
    bool mayRun(const JobRecord& r, int64_t now) const;
    void workerLoop();
    bool runOne(int64_t& retryAt);
    void startWatching();
    void watchLoop();
    void stopWatching();

    // attempt.cpp: one attempt at the job's transfer, its outcome stored.
    void transfer(const GUID& id);
};

}  // namespace transfer
}  // namespace platform
