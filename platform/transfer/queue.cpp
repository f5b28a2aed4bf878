// The queue directory: one record file per job in jobs/, replaced atomically;
// changes under the exclusive lock on queue.lock; run locks in run/.
#include "platform/transfer/queue.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/diag.h"
#include "platform/file_lock.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/transfer/guid.h"

namespace platform {
namespace transfer {

namespace {

constexpr int64_t kMarkerLifetimeMs = 24LL * 3600 * 1000;

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

}  // namespace

HRESULT localFileError(int error) {
    return HRESULT_FROM_WIN32(error == ENOENT ? ERROR_PATH_NOT_FOUND
                                              : win32FromErrno(error, ERROR_WRITE_FAULT));
}

std::string Engine::Impl::jobFile(const GUID& id) const {
    return jobsDir + "/" + guidToString(id) + ".job";
}

std::string Engine::Impl::runLock(const GUID& id) const {
    return runDir + "/" + guidToString(id) + ".lock";
}

bool Engine::Impl::readRecord(const GUID& id, JobRecord& r) const {
    std::string text;
    if (!readFile(jobFile(id), text)) return false;
    if (!parseRecord(text, r) || r.id != id) {
        setAside(jobFile(id));
        return false;
    }
    return true;
}

// A damaged record leaves the queue under another name, so that it is
// reported once and kept for a look, not reported again at every scan.
// Records are replaced atomically, so a damaged one is never a record being
// written.
void Engine::Impl::setAside(const std::string& file) const {
    std::string aside = file + ".damaged";
    if (rename(file.c_str(), aside.c_str()) == 0) {
        diagnostic("transfer queue: damaged job record " + file + " set aside as " + aside);
        return;
    }
    if (errno == ENOENT) return;  // another reader set it aside
    std::lock_guard<std::mutex> lock(mutex);
    if (reportedDamaged.insert(file).second) {
        diagnostic("transfer queue: damaged job record " + file +
                   " cannot be set aside: " + std::strerror(errno));
    }
}

bool Engine::Impl::writeRecord(const JobRecord& r) const {
    // Private: the queue names local files and addresses.
    if (writeFileAtomically(jobFile(r.id), serializeRecord(r), 0600)) return true;
    diagnostic("transfer queue: cannot write " + jobFile(r.id) + ": " + std::strerror(errno));
    return false;
}

// Stores the outcome of an attempt. When even that cannot be written (a full
// disk), this process leaves the job alone until something else changes it,
// rather than running it again and again.
void Engine::Impl::storeOutcome(const JobRecord& r) {
    if (writeRecord(r)) return;
    std::lock_guard<std::mutex> lock(mutex);
    held[guidToString(r.id)] = r.epoch;
    diagnostic("transfer queue: the outcome of job " + guidToString(r.id) +
               " could not be stored; it is not run again until it is changed");
}

bool Engine::Impl::isHeld(const JobRecord& r) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = held.find(guidToString(r.id));
    return it != held.end() && it->second == r.epoch;
}

void Engine::Impl::notify() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++wakeGeneration;
    }
    wake.notify_all();
}

// Runs `change` on the live record of `id` under the queue lock and stores
// it when the change succeeded.
HRESULT Engine::Impl::modify(const GUID& id, const std::function<HRESULT(JobRecord&)>& change) {
    FileLock lock(lockPath);
    if (!lock.held()) return localFileError(lock.error());
    JobRecord r;
    if (!readRecord(id, r)) return BG_E_NOT_FOUND;
    if (r.final()) return BG_E_INVALID_STATE;
    HRESULT hr = change(r);
    if (FAILED(hr)) return hr;
    if (!writeRecord(r)) return localFileError(errno);
    changes.fetch_add(1);
    notify();
    return hr;
}

std::vector<JobRecord> Engine::Impl::all() const {
    std::vector<JobRecord> out;
    DIR* d = opendir(jobsDir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string file = e->d_name;
        if (file.size() != 42 || file.compare(38, 4, ".job") != 0) continue;
        GUID id;
        JobRecord r;
        if (guidFromString(file.substr(0, 38), id) && readRecord(id, r)) out.push_back(r);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) {
        return a.created != b.created ? a.created < b.created
                                      : guidToString(a.id) < guidToString(b.id);
    });
    return out;
}

void Engine::Impl::purgeMarkers() {
    FileLock lock(lockPath);
    int64_t now = nowMs();
    for (const JobRecord& r : all()) {
        if (r.final() && now - r.finishedAt > kMarkerLifetimeMs) {
            unlink(jobFile(r.id).c_str());
            unlink(runLock(r.id).c_str());
        }
    }
}

}  // namespace transfer
}  // namespace platform
