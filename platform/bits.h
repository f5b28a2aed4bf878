// The background-copy (transfer) service in its COM form: the manager, jobs,
// job enumerations, error reports and files.
//
// Jobs belong to the installation: they are kept in a queue inside the
// installation prefix, survive the process, and are run by a transfer engine
// on threads of every process that has created the manager (see
// platform/transfer/engine.h). A new job is suspended until Resume.
#pragma once

#include "platform/com.h"

// Result codes of the service (facility 0x20) and HTTP statuses (0x19).
constexpr HRESULT BG_E_NOT_FOUND = makeHresult(0x80200001u);
constexpr HRESULT BG_E_INVALID_STATE = makeHresult(0x80200002u);
constexpr HRESULT BG_E_EMPTY = makeHresult(0x80200003u);
constexpr HRESULT BG_E_FILE_NOT_AVAILABLE = makeHresult(0x80200004u);
constexpr HRESULT BG_E_PROTOCOL_NOT_AVAILABLE = makeHresult(0x80200005u);
constexpr HRESULT BG_S_PARTIAL_COMPLETE = makeHresult(0x00200006u);
constexpr HRESULT BG_E_ERROR_INFORMATION_UNAVAILABLE = makeHresult(0x8020000fu);
constexpr HRESULT BG_E_TOO_MANY_FILES = makeHresult(0x80200059u);
constexpr HRESULT BG_E_INVALID_SERVER_RESPONSE = makeHresult(0x8020002bu);
constexpr HRESULT BG_E_INSUFFICIENT_RANGE_SUPPORT = makeHresult(0x80200013u);
constexpr HRESULT BG_E_MAX_DOWNLOAD_SIZE_INVALID_VALUE = makeHresult(0x80200063u);
constexpr HRESULT BG_E_MAX_DOWNLOAD_SIZE_LIMIT_REACHED = makeHresult(0x80200064u);
constexpr HRESULT BG_E_HTTP_ERROR_BASE = makeHresult(0x80190000u);
constexpr HRESULT BG_E_HTTP_ERROR_404 = makeHresult(0x80190194u);
// Transport failures, as the Windows HTTP stack reports them.
constexpr HRESULT BG_E_NETWORK_TIMEOUT = makeHresult(0x80072ee2u);    // 12002
constexpr HRESULT BG_E_NAME_NOT_RESOLVED = makeHresult(0x80072ee7u);  // 12007
constexpr HRESULT BG_E_CANNOT_CONNECT = makeHresult(0x80072efdu);     // 12029
constexpr HRESULT BG_E_CONNECTION_ERROR = makeHresult(0x80072efeu);   // 12030
constexpr HRESULT BG_E_SECURE_FAILURE = makeHresult(0x80072f8fu);     // 12175
constexpr HRESULT BG_E_INVALID_URL = makeHresult(0x80072ee5u);        // 12005

enum BG_JOB_STATE {
    BG_JOB_STATE_QUEUED = 0,
    BG_JOB_STATE_CONNECTING = 1,
    BG_JOB_STATE_TRANSFERRING = 2,
    BG_JOB_STATE_SUSPENDED = 3,
    BG_JOB_STATE_ERROR = 4,
    BG_JOB_STATE_TRANSIENT_ERROR = 5,
    BG_JOB_STATE_TRANSFERRED = 6,
    BG_JOB_STATE_ACKNOWLEDGED = 7,
    BG_JOB_STATE_CANCELLED = 8
};

enum BG_JOB_TYPE { BG_JOB_TYPE_DOWNLOAD = 0, BG_JOB_TYPE_UPLOAD = 1, BG_JOB_TYPE_UPLOAD_REPLY = 2 };

enum BG_JOB_PRIORITY {
    BG_JOB_PRIORITY_FOREGROUND = 0,
    BG_JOB_PRIORITY_HIGH = 1,
    BG_JOB_PRIORITY_NORMAL = 2,
    BG_JOB_PRIORITY_LOW = 3
};

enum BG_ERROR_CONTEXT {
    BG_ERROR_CONTEXT_NONE = 0,
    BG_ERROR_CONTEXT_UNKNOWN = 1,
    BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER = 2,
    BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION = 3,
    BG_ERROR_CONTEXT_LOCAL_FILE = 4,
    BG_ERROR_CONTEXT_REMOTE_FILE = 5,
    BG_ERROR_CONTEXT_GENERAL_TRANSPORT = 6,
    BG_ERROR_CONTEXT_REMOTE_APPLICATION = 7
};

constexpr uint64_t BG_SIZE_UNKNOWN = ~uint64_t(0);

struct BG_JOB_PROGRESS {
    uint64_t BytesTotal;  // BG_SIZE_UNKNOWN until the server has told
    uint64_t BytesTransferred;
    ULONG FilesTotal;
    ULONG FilesTransferred;
};

struct IBackgroundCopyFile : IUnknown {
    // Texts from Get* methods are allocated with CoTaskMemAlloc; the caller
    // frees them with CoTaskMemFree.
    virtual HRESULT GetRemoteName(LPWSTR* name) = 0;
    virtual HRESULT GetLocalName(LPWSTR* name) = 0;

  protected:
    ~IBackgroundCopyFile() = default;
};

struct IBackgroundCopyError : IUnknown {
    virtual HRESULT GetError(BG_ERROR_CONTEXT* context, HRESULT* code) = 0;
    // BG_E_FILE_NOT_AVAILABLE when the error concerns no file.
    virtual HRESULT GetFile(IBackgroundCopyFile** file) = 0;
    virtual HRESULT GetErrorDescription(DWORD languageId, LPWSTR* description) = 0;
    virtual HRESULT GetErrorContextDescription(DWORD languageId, LPWSTR* description) = 0;

  protected:
    ~IBackgroundCopyError() = default;
};

struct IBackgroundCopyJob : IUnknown {
    // One file per job: a second AddFile gives BG_E_TOO_MANY_FILES.
    virtual HRESULT AddFile(LPCWSTR remoteUrl, LPCWSTR localName) = 0;
    virtual HRESULT Suspend() = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT Cancel() = 0;
    virtual HRESULT Complete() = 0;
    virtual HRESULT GetId(GUID* id) = 0;
    virtual HRESULT GetType(BG_JOB_TYPE* type) = 0;
    virtual HRESULT GetProgress(BG_JOB_PROGRESS* progress) = 0;
    virtual HRESULT GetState(BG_JOB_STATE* state) = 0;
    // BG_E_ERROR_INFORMATION_UNAVAILABLE unless the job is in (transient) error.
    virtual HRESULT GetError(IBackgroundCopyError** error) = 0;
    virtual HRESULT GetDisplayName(LPWSTR* name) = 0;
    virtual HRESULT SetPriority(BG_JOB_PRIORITY priority) = 0;
    virtual HRESULT GetPriority(BG_JOB_PRIORITY* priority) = 0;

  protected:
    ~IBackgroundCopyJob() = default;
};

enum BITS_JOB_PROPERTY_ID { BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE = 5 };

union BITS_JOB_PROPERTY_VALUE {
    DWORD Dword;
    GUID ClsID;
    BOOL Enable;
    uint64_t Uint64;
};

// The job's properties. Only the maximum download size is kept (Uint64 bytes,
// 0 for no limit); a transfer that grows beyond it fails with
// BG_E_MAX_DOWNLOAD_SIZE_LIMIT_REACHED and its data is dropped. Here it
// derives from IBackgroundCopyJob directly; QueryInterface on a job gives it.
struct IBackgroundCopyJob5 : IBackgroundCopyJob {
    virtual HRESULT SetProperty(BITS_JOB_PROPERTY_ID id, BITS_JOB_PROPERTY_VALUE value) = 0;
    virtual HRESULT GetProperty(BITS_JOB_PROPERTY_ID id, BITS_JOB_PROPERTY_VALUE* value) = 0;

  protected:
    ~IBackgroundCopyJob5() = default;
};

struct IEnumBackgroundCopyJobs : IUnknown {
    // S_OK when `count` jobs were delivered, S_FALSE when fewer.
    virtual HRESULT Next(ULONG count, IBackgroundCopyJob** jobs, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT GetCount(ULONG* count) = 0;

  protected:
    ~IEnumBackgroundCopyJobs() = default;
};

struct IBackgroundCopyManager : IUnknown {
    virtual HRESULT CreateJob(LPCWSTR displayName, BG_JOB_TYPE type, GUID* jobId,
                              IBackgroundCopyJob** job) = 0;
    // BG_E_NOT_FOUND for a job that is not (or no longer) in the queue.
    virtual HRESULT GetJob(REFGUID jobId, IBackgroundCopyJob** job) = 0;
    // Flags 0: the jobs of the current user, oldest first.
    virtual HRESULT EnumJobs(DWORD flags, IEnumBackgroundCopyJobs** jobs) = 0;

  protected:
    ~IBackgroundCopyManager() = default;
};

constexpr DWORD BG_JOB_ENUM_ALL_USERS = 0x0001;

extern const CLSID CLSID_BackgroundCopyManager;
extern const IID IID_IBackgroundCopyManager;
extern const IID IID_IBackgroundCopyJob;
extern const IID IID_IBackgroundCopyJob5;
extern const IID IID_IEnumBackgroundCopyJobs;
extern const IID IID_IBackgroundCopyError;
extern const IID IID_IBackgroundCopyFile;
