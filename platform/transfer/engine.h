// The transfer engine behind the background-copy interfaces.
//
// The queue is a directory in the installation prefix holding one record file
// per job; every change is a read-modify-write under an exclusive file lock on
// "queue.lock", records are replaced atomically, so readers need no lock and
// several processes of one installation share the queue safely. A job that is
// being transferred is claimed by an exclusive lock on its run-lock file, held
// by the transferring thread: the kernel drops it when that process dies, and
// another process then resumes the job.
//
// Jobs that are completed or cancelled leave the queue; their record stays
// behind as a marker for a day, so that interfaces still held elsewhere keep
// reporting the final state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bits.h"

namespace platform {
namespace transfer {

struct JobRecord {
    GUID id = GUID_NULL;
    std::string name;  // display name, UTF-8
    int state = BG_JOB_STATE_SUSPENDED;
    int priority = BG_JOB_PRIORITY_NORMAL;
    std::string remote;     // URL, UTF-8; empty until AddFile
    std::string local;      // local name as given (Windows-style or native), UTF-8
    std::string temp;       // native path of the temporary file beside the target
    int64_t created = 0;    // ns since the epoch; orders the queue
    int64_t epoch = 0;      // bumped by every change from outside the transfer
    std::string validator;  // ETag (strong) or Last-Modified of the partial data
    int64_t total = -1;     // size announced by the server; -1 unknown
    int64_t done = -1;      // size of the finished file; -1 while transferring
    int errorContext = BG_ERROR_CONTEXT_NONE;
    HRESULT errorCode = S_OK;
    std::string errorText;
    int retries = 0;           // failed attempts since the last progress
    int64_t nextRetry = 0;     // ms since the epoch
    int64_t lastProgress = 0;  // ms since the epoch
    int64_t finishedAt = 0;    // ms; when a final state was reached
    int64_t maxSize = 0;       // bytes the file may have at most; 0 for no limit

    bool final() const {
        return state == BG_JOB_STATE_ACKNOWLEDGED || state == BG_JOB_STATE_CANCELLED;
    }
};

// A record's text form in the queue, and back; false for text that is not a
// whole record.
std::string serializeRecord(const JobRecord& r);
bool parseRecord(const std::string& text, JobRecord& r);

std::string guidToString(const GUID& id);
bool guidFromString(const std::string& text, GUID& id);

// Text conversions between the service's wide strings and the UTF-8 it stores.
std::string toUtf8(const wchar_t* text);
std::wstring fromUtf8(const std::string& text);

class Engine {
  public:
    // The process's engine; starts its threads on first use. Null (and `hr`
    // set) when the queue directory cannot be made.
    static Engine* instance(HRESULT& hr);

    HRESULT create(const std::string& name, GUID& id);
    // BG_E_NOT_FOUND for jobs that are not in the queue; with `includeFinal`
    // also completed and cancelled jobs whose marker still exists.
    HRESULT load(const GUID& id, JobRecord& record, bool includeFinal) const;
    // The jobs in the queue, oldest first.
    std::vector<JobRecord> list() const;

    HRESULT addFile(const GUID& id, const std::string& remote, const std::string& local);
    HRESULT resume(const GUID& id);
    HRESULT suspend(const GUID& id);
    HRESULT cancel(const GUID& id);
    HRESULT complete(const GUID& id);
    HRESULT setPriority(const GUID& id, int priority);
    // A download larger than this fails (BG_E_MAX_DOWNLOAD_SIZE_LIMIT_REACHED)
    // and its data is dropped; 0 removes the limit.
    HRESULT setMaxDownloadSize(const GUID& id, uint64_t bytes);
    // Bytes of the job's file received so far.
    uint64_t bytesTransferred(const JobRecord& record) const;

    // Stops this process's transfer threads (each returns within about a
    // second); the jobs stay in the queue for the next run.
    void stop();

    struct Impl;  // opaque; public so that the transfer callbacks can name it

  private:
    explicit Engine(const std::string& dir);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Impl* m_impl;  // never destroyed: threads may outlive static destruction
};

}  // namespace transfer
}  // namespace platform
