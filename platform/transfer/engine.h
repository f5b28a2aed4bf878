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
#include <string>
#include <vector>

#include "platform/bits.h"
#include "platform/transfer/record.h"

namespace platform {
namespace transfer {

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
