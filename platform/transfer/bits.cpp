// The background-copy interfaces (bits.h) as objects over the transfer engine.
#include "platform/bits.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/transfer/engine.h"
#include "platform/transfer/manager.h"

using platform::utf8FromWide;
using platform::wideFromUtf8;
using platform::transfer::Engine;
using platform::transfer::JobRecord;

// Identifiers matched by Object::QueryInterface against each object's own interface and its base;
// CLSID_BackgroundCopyManager names the manager class.
const CLSID CLSID_BackgroundCopyManager = {
    0x4991d34b, 0x80a1, 0x4291, {0x83, 0xb6, 0x33, 0x28, 0x36, 0x6b, 0x90, 0x97}};
const IID IID_IBackgroundCopyManager = {
    0x5ce34c0d, 0x0dc9, 0x4c1f, {0x89, 0x7c, 0xda, 0xa1, 0xb7, 0x8c, 0xee, 0x7c}};
const IID IID_IBackgroundCopyJob = {
    0x37668d37, 0x507e, 0x4160, {0x93, 0x16, 0x26, 0x30, 0x6d, 0x15, 0x0b, 0x12}};
const IID IID_IBackgroundCopyJob5 = {
    0xe847030c, 0xbbba, 0x4657, {0xaf, 0x6d, 0x48, 0x4a, 0xa4, 0x2b, 0xf1, 0xfe}};
const IID IID_IEnumBackgroundCopyJobs = {
    0x1af4f612, 0x3b71, 0x466f, {0x8f, 0x58, 0x7b, 0x6f, 0x73, 0xac, 0x57, 0xad}};
const IID IID_IBackgroundCopyError = {
    0x19c613a0, 0xfcb8, 0x4f28, {0x81, 0xae, 0x89, 0x7c, 0x3d, 0x07, 0x8f, 0x81}};
const IID IID_IBackgroundCopyFile = {
    0x01b7bd23, 0xfb88, 0x4a77, {0x84, 0x90, 0x58, 0x91, 0xd3, 0xe4, 0x65, 0x3a}};

namespace {

// Converts UTF-8 to wide text in CoTaskMemAlloc memory, which the caller releases with
// CoTaskMemFree. The size counts the terminator, so "ab" takes 3 wide characters. On E_POINTER or
// E_OUTOFMEMORY, *out is left unchanged.
HRESULT copyText(const std::string& utf8, LPWSTR* out) {
    if (!out) return E_POINTER;
    std::wstring wide = wideFromUtf8(utf8);
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (!text) return E_OUTOFMEMORY;
    // Copies size()+1 characters so that the terminator from c_str() is included.
    std::wmemcpy(text, wide.c_str(), wide.size() + 1);
    *out = text;
    return S_OK;
}

// Reference counting shared by every object here.
template <typename Interface>
class Object : public Interface {
  public:
    // Answers IUnknown, the object's own interface and the optional base interface, all with the
    // same Interface* pointer, so one reference count covers every one of them. On a miss, *object
    // is set to null.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == m_iid || (m_base && riid == *m_base)) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic so that threads can take and drop references without racing. It starts
    // at 1, so each `new` below already holds the single reference it hands to the caller, with no
    // AddRef.
    ULONG AddRef() override { return ++m_refs; }
    // Returns the value from this call's own decrement and does not reread the count, because the
    // object may already be deleted.
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

  protected:
    // `base`: the interface that Interface extends, answered as well.
    explicit Object(const IID& iid, const IID* base = nullptr) : m_iid(iid), m_base(base) {}
    virtual ~Object() = default;

    // Protected so that Manager can override Release and decrement under its own lock.
    std::atomic<ULONG> m_refs{1};

  private:
    const IID m_iid;
    // Points to a static IID, or is null when the object answers only one interface.
    const IID* m_base;
};

// Holds a fixed pair of names. Each getter returns a fresh copy that the caller owns.
class CopyFile : public Object<IBackgroundCopyFile> {
  public:
    CopyFile(std::string remote, std::string local)
        : Object(IID_IBackgroundCopyFile), m_remote(std::move(remote)), m_local(std::move(local)) {}
    HRESULT GetRemoteName(LPWSTR* name) override { return copyText(m_remote, name); }
    HRESULT GetLocalName(LPWSTR* name) override { return copyText(m_local, name); }

  private:
    std::string m_remote, m_local;
};

class CopyError : public Object<IBackgroundCopyError> {
  public:
    // Takes a copy of the record as it was when GetError ran, so later changes to the job do not
    // alter this error.
    explicit CopyError(const JobRecord& r) : Object(IID_IBackgroundCopyError), m_record(r) {}
    HRESULT GetError(BG_ERROR_CONTEXT* context, HRESULT* code) override {
        if (!context || !code) return E_POINTER;
        *context = static_cast<BG_ERROR_CONTEXT>(m_record.errorContext);
        *code = m_record.errorCode;
        return S_OK;
    }
    HRESULT GetFile(IBackgroundCopyFile** file) override {
        if (!file) return E_POINTER;
        *file = nullptr;
        // A file is reported only when one was added and the failure concerns the remote or local
        // file. Otherwise *file stays null and the call returns BG_E_FILE_NOT_AVAILABLE.
        if (m_record.remote.empty() || (m_record.errorContext != BG_ERROR_CONTEXT_REMOTE_FILE &&
                                        m_record.errorContext != BG_ERROR_CONTEXT_LOCAL_FILE))
            return BG_E_FILE_NOT_AVAILABLE;
        *file = new CopyFile(m_record.remote, m_record.local);
        return S_OK;
    }
    HRESULT GetErrorDescription(DWORD, LPWSTR* description) override {
        // One language only: the descriptions are English whatever is asked.
        return copyText(m_record.errorText, description);
    }
    HRESULT GetErrorContextDescription(DWORD, LPWSTR* description) override {
        static const char* const texts[] = {"No error context.",
                                            "The error context is unknown.",
                                            "The error occurred in the transfer queue manager.",
                                            "The error occurred while notifying the application.",
                                            "The error occurred while processing the local file.",
                                            "The error occurred while processing the remote file.",
                                            "The error occurred in the transport layer.",
                                            "The error occurred in the server application."};
        // Uses the context as an index into texts. Values outside 0..7 give an empty string, so
        // the index never runs past the table.
        int c = m_record.errorContext;
        return copyText(c >= 0 && c <= 7 ? texts[c] : "", description);
    }

  private:
    JobRecord m_record;
};

// Keeps only the engine and the job id. Each getter reloads the record through current(), so two
// objects for one job report the same state. Changes go straight to the engine under that id. The
// object answers IBackgroundCopyJob5 and also its base IBackgroundCopyJob.
class CopyJob : public Object<IBackgroundCopyJob5> {
  public:
    CopyJob(Engine* engine, const JobRecord& r)
        : Object(IID_IBackgroundCopyJob5, &IID_IBackgroundCopyJob),
          m_engine(engine),
          m_id(r.id),
          m_last(r) {}

    HRESULT SetProperty(BITS_JOB_PROPERTY_ID id, BITS_JOB_PROPERTY_VALUE value) override {
        if (id != BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE) return E_NOTIMPL;
        // Refused here before the engine call, which stores the limit as int64 and checks the same
        // bound. For example, UINT64_MAX gives BG_E_MAX_DOWNLOAD_SIZE_INVALID_VALUE.
        if (value.Uint64 > static_cast<uint64_t>(INT64_MAX))
            return BG_E_MAX_DOWNLOAD_SIZE_INVALID_VALUE;
        return m_engine->setMaxDownloadSize(m_id, value.Uint64);
    }
    HRESULT GetProperty(BITS_JOB_PROPERTY_ID id, BITS_JOB_PROPERTY_VALUE* value) override {
        if (!value) return E_POINTER;
        if (id != BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE) return E_NOTIMPL;
        value->Uint64 = static_cast<uint64_t>(current().maxSize);
        return S_OK;
    }

    HRESULT AddFile(LPCWSTR remoteUrl, LPCWSTR localName) override {
        if (!remoteUrl || !localName) return E_INVALIDARG;
        return m_engine->addFile(m_id, utf8FromWide(remoteUrl), utf8FromWide(localName));
    }
    HRESULT Suspend() override { return m_engine->suspend(m_id); }
    HRESULT Resume() override { return m_engine->resume(m_id); }
    HRESULT Cancel() override { return m_engine->cancel(m_id); }
    HRESULT Complete() override { return m_engine->complete(m_id); }
    HRESULT GetId(GUID* id) override {
        if (!id) return E_POINTER;
        *id = m_id;
        return S_OK;
    }
    HRESULT GetType(BG_JOB_TYPE* type) override {
        if (!type) return E_POINTER;
        *type = BG_JOB_TYPE_DOWNLOAD;
        return S_OK;
    }
    HRESULT GetProgress(BG_JOB_PROGRESS* progress) override {
        if (!progress) return E_POINTER;
        // A negative total means the size is unknown, and done >= 0 marks the file as finished.
        // FilesTotal is 0 or 1 because addFile refuses a second file with BG_E_TOO_MANY_FILES.
        // bytesTransferred uses done when it is set, and otherwise the size of the temporary file.
        JobRecord r = current();
        progress->BytesTotal = r.total >= 0 ? static_cast<uint64_t>(r.total) : BG_SIZE_UNKNOWN;
        progress->BytesTransferred = m_engine->bytesTransferred(r);
        progress->FilesTotal = r.remote.empty() ? 0 : 1;
        progress->FilesTransferred = r.done >= 0 ? 1 : 0;
        return S_OK;
    }
    HRESULT GetState(BG_JOB_STATE* state) override {
        if (!state) return E_POINTER;
        *state = static_cast<BG_JOB_STATE>(current().state);
        return S_OK;
    }
    HRESULT GetError(IBackgroundCopyError** error) override {
        if (!error) return E_POINTER;
        *error = nullptr;
        JobRecord r = current();
        // Error details exist only in the ERROR and TRANSIENT_ERROR states. The CopyError receives
        // a snapshot of the record.
        if (r.state != BG_JOB_STATE_ERROR && r.state != BG_JOB_STATE_TRANSIENT_ERROR)
            return BG_E_ERROR_INFORMATION_UNAVAILABLE;
        *error = new CopyError(r);
        return S_OK;
    }
    // Reads the cached record instead of calling current(). The name is set by create, and none of
    // the engine's modifiers shown here change it.
    HRESULT GetDisplayName(LPWSTR* name) override { return copyText(m_last.name, name); }
    HRESULT SetPriority(BG_JOB_PRIORITY priority) override {
        return m_engine->setPriority(m_id, priority);
    }
    HRESULT GetPriority(BG_JOB_PRIORITY* priority) override {
        if (!priority) return E_POINTER;
        *priority = static_cast<BG_JOB_PRIORITY>(current().priority);
        return S_OK;
    }

  private:
    // The record as the queue holds it now; a job whose record is gone for
    // good keeps what was last seen.
    JobRecord current() {
        JobRecord r;
        // Passes includeFinal as true so that cancelled or acknowledged jobs still load while
        // their record remains. Once the record is gone, load fails and m_last keeps the last
        // state seen.
        if (SUCCEEDED(m_engine->load(m_id, r, true))) m_last = r;
        return m_last;
    }

    Engine* m_engine;
    GUID m_id;
    JobRecord m_last;
};

class JobEnum : public Object<IEnumBackgroundCopyJobs> {
  public:
    JobEnum(Engine* engine, std::vector<JobRecord> jobs)
        : Object(IID_IEnumBackgroundCopyJobs), m_engine(engine), m_jobs(std::move(jobs)) {}
    HRESULT Next(ULONG count, IBackgroundCopyJob** jobs, ULONG* fetched) override {
        // fetched may be null only when count is at most 1. A count of 0 returns S_OK and fetches
        // nothing.
        if (!jobs || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        while (n < count && m_next < m_jobs.size())
            jobs[n++] = new CopyJob(m_engine, m_jobs[m_next++]);
        if (fetched) *fetched = n;
        // Returns S_FALSE when the snapshot runs out. For example, with 2 jobs left, Next(5)
        // fetches 2 and returns S_FALSE.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // m_next never exceeds size(), so this subtraction cannot wrap. Skip(3) with 1 job left
        // moves to the end and returns S_FALSE.
        size_t left = m_jobs.size() - m_next;
        m_next += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT GetCount(ULONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<ULONG>(m_jobs.size());
        return S_OK;
    }

  private:
    Engine* m_engine;
    std::vector<JobRecord> m_jobs;  // a snapshot taken by EnumJobs
    size_t m_next = 0;
};

// The process has one manager object, as one service stands behind it; every
// CoCreateInstance hands out another reference to it. Holders that never let
// go (the downloader keeps its manager for the life of the process) leave it
// reachable rather than lost.
std::mutex g_managerMutex;
class Manager;
// Read and written only under g_managerMutex, in acquire and Release.
Manager* g_manager = nullptr;

class Manager : public Object<IBackgroundCopyManager> {
  public:
    explicit Manager(Engine* engine) : Object(IID_IBackgroundCopyManager), m_engine(engine) {}

    // Under the lock, so that CoCreateInstance never revives a manager that
    // is being destroyed.
    ULONG Release() override {
        std::lock_guard<std::mutex> lock(g_managerMutex);
        ULONG left = --m_refs;
        if (left == 0) {
            // Cleared before the delete, so the next acquire builds a new manager instead of
            // returning a freed one.
            g_manager = nullptr;
            delete this;
        }
        return left;
    }
    static Manager* acquire(Engine* engine) {
        std::lock_guard<std::mutex> lock(g_managerMutex);
        // An existing manager gains a reference, and a new one starts at 1. Either way the caller
        // owns exactly one reference. The engine argument is ignored when a manager already
        // exists.
        if (g_manager) {
            g_manager->AddRef();
        } else {
            g_manager = new Manager(engine);
        }
        return g_manager;
    }
    HRESULT CreateJob(LPCWSTR displayName, BG_JOB_TYPE type, GUID* jobId,
                      IBackgroundCopyJob** job) override {
        // Null arguments here give E_INVALIDARG rather than E_POINTER. Only download jobs are
        // supported.
        if (!displayName || !jobId || !job) return E_INVALIDARG;
        if (type != BG_JOB_TYPE_DOWNLOAD) return E_NOTIMPL;
        *job = nullptr;
        GUID id;
        HRESULT hr = m_engine->create(utf8FromWide(displayName), id);
        if (FAILED(hr)) return hr;
        JobRecord r;
        // Reloads the record just written so that the CopyJob starts from what the queue holds.
        // *jobId is set only after this load succeeds.
        hr = m_engine->load(id, r, false);
        if (FAILED(hr)) return hr;
        *jobId = id;
        *job = new CopyJob(m_engine, r);
        return S_OK;
    }
    HRESULT GetJob(REFGUID jobId, IBackgroundCopyJob** job) override {
        if (!job) return E_POINTER;
        *job = nullptr;
        JobRecord r;
        // Passes includeFinal as false, so cancelled or acknowledged jobs give BG_E_NOT_FOUND
        // here, even though a CopyJob already held for such a job still sees its record.
        HRESULT hr = m_engine->load(jobId, r, false);
        if (FAILED(hr)) return hr;
        *job = new CopyJob(m_engine, r);
        return S_OK;
    }
    HRESULT EnumJobs(DWORD flags, IEnumBackgroundCopyJobs** jobs) override {
        if (!jobs) return E_POINTER;
        *jobs = nullptr;
        // Enumeration across all users is refused. Other flag bits are ignored. list() returns
        // only non-final jobs, taken as a snapshot.
        if (flags & BG_JOB_ENUM_ALL_USERS) return E_ACCESSDENIED;
        *jobs = new JobEnum(m_engine, m_engine->list());
        return S_OK;
    }

  private:
    Engine* m_engine;
};

}  // namespace

namespace platform {
namespace transfer {

// Returns null, with hr set by Engine::instance, when the engine cannot start. Otherwise returns
// the process-wide manager holding one reference for the caller, with hr set to S_OK.
IBackgroundCopyManager* acquireManager(HRESULT& hr) {
    Engine* engine = Engine::instance(hr);
    return engine ? Manager::acquire(engine) : nullptr;
}

}  // namespace transfer
}  // namespace platform
