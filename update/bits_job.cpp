/*
 * Drives one transfer of the background-copy service for a named download, and converts text
 * between the updater's narrow strings and the wide strings the service takes. A BitsJob holds one
 * reference to its transfer in m_job. start() creates a new transfer through its owner's manager
 * unless the current one is active or done. cancel(), suspend() and finish() pass through to the
 * transfer and return 0 when there is none. The destructor cancels, drops the reference, and
 * removes the job from the owner's table only while that entry is still this object.
 */
#include "update/bits_job.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/log.h"
#include "platform/process.h"
#include "update/bits_downloader.h"

namespace update {

// mbstowcs with a null target counts the wide characters without the terminator, so "abc" gives 3
// and a 4-element buffer; the caller frees the result with delete[].
wchar_t* toWide(const std::string& text) {
    size_t length = std::mbstowcs(nullptr, text.c_str(), 0);
    if (length == static_cast<size_t>(-1)) return nullptr;
    wchar_t* wide = new wchar_t[length + 1];
    if (std::mbstowcs(wide, text.c_str(), length + 1) == static_cast<size_t>(-1)) {
        delete[] wide;
        return nullptr;
    }
    wide[length] = L'\0';
    return wide;
}

// Uses the same two-pass conversion in the other direction; out is assigned only on success, from
// length characters, so the terminator is left out.
bool toNarrow(const wchar_t* text, std::string& out) {
    if (!text) return false;
    size_t length = std::wcstombs(nullptr, text, 0);
    if (length == static_cast<size_t>(-1)) return false;
    std::vector<char> narrow(length + 1, '\0');
    if (std::wcstombs(narrow.data(), text, length + 1) == static_cast<size_t>(-1)) return false;
    out.assign(narrow.data(), length);
    return true;
}

BitsJob::BitsJob() : m_owner(nullptr), m_jobId(GUID_NULL), m_job(nullptr) {}

BitsJob::BitsJob(const std::string& name, const std::string& url, const std::string& filename)
    : m_owner(nullptr), m_jobId(GUID_NULL), m_job(nullptr) {
    m_name = name;
    m_url = url;
    m_filename = filename;
}

BitsJob::~BitsJob() {
    cancel();
    // A transfer the service refused to cancel (completed, for one) is left
    // to it; only our reference goes.
    if (m_job) {
        m_job->Release();
        m_job = nullptr;
    }
    // The table may hold a later job of the same name by now; that one stays.
    if (m_owner && m_owner->getJob(m_name) == this) m_owner->removeJob(m_name);
}

void BitsJob::setOwner(BitsDownloader* owner) { m_owner = owner; }

// The service's states run from queued to cancelled, and adding two lands each on its JobState, so
// transferred, the service's 6, becomes JOB_TRANSFERRED, 8. A state outside that range reads as
// JOB_UNKNOWN.
int BitsJob::getState() {
    if (!m_job) return JOB_NONE;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    if (FAILED(m_job->GetState(&state))) return JOB_UNKNOWN;
    int s = static_cast<int>(state);
    if (s >= BG_JOB_STATE_QUEUED && s <= BG_JOB_STATE_CANCELLED) return s + 2;
    return JOB_UNKNOWN;
}

int BitsJob::start() {
    klog() << "BitsJob::start() - entering";
    if (!m_job) {
        klog() << "Job was null";
        return -1;
    }
    // A job that is already running or finished is left as it is, so calling start() again does
    // not restart its download.
    if (isActiveOrDone(getState())) {
        klog() << "BitsUpdater::start() - exiting";
        return 0;
    }
    // A suspended, failed, cancelled or unreadable transfer is not reused: it
    // goes, and a new one of the same name takes its place.
    IBackgroundCopyManager* manager = m_owner ? m_owner->m_xferManager : nullptr;
    if (!manager) {
        klog() << "BitsJob::start() - no transfer manager to create a job";
        return -1;
    }
    // The old transfer is cancelled and released before CreateJob overwrites m_job and m_jobId;
    // the result of Cancel is not checked, so a transfer the service keeps is only dropped from
    // this object.
    m_job->Cancel();
    m_job->Release();
    m_job = nullptr;
    wchar_t* name = toWide(m_name);
    if (!name) {
        klog() << "Failed to convert name to wchar_t[]";
        return -1;
    }
    HRESULT hr = manager->CreateJob(name, BG_JOB_TYPE_DOWNLOAD, &m_jobId, &m_job);
    delete[] name;
    // Setting m_job back to null makes getState() report JOB_NONE and makes a later start() fail
    // early instead of using the pointer.
    if (FAILED(hr)) {
        m_job = nullptr;
        klog() << "Failed to create job";
        return -1;
    }

    // From here on, a failed step returns -1 but keeps the new transfer in m_job. That transfer
    // stays suspended until Resume, so getState() reports JOB_SUSPENDED and the next start()
    // replaces it.
    m_job->SetPriority(BG_JOB_PRIORITY_NORMAL);
    wchar_t* url = toWide(m_url);
    if (!url) {
        klog() << "Failed to convert url to wchar_t[]";
        return -1;
    }
    wchar_t* filename = toWide(m_filename);
    if (!filename) {
        delete[] url;
        klog() << "Failed to convert filename to wchar_t[]";
        return -1;
    }
    // AddFile takes the remote URL and the local path; the converted copies are freed straight
    // after, whatever the result.
    hr = m_job->AddFile(url, filename);
    delete[] url;
    delete[] filename;
    if (FAILED(hr)) {
        klog() << "Failed to add file";
        return -1;
    }
    if (FAILED(m_job->Resume())) {
        klog() << "Failed to resume job.";
        return -1;
    }
    klog() << "BitsUpdater::start() - exiting";
    return 0;
}

// Only S_OK counts as success: any other result, success codes included, keeps m_job and returns
// -1, and the destructor then releases the reference itself.
int BitsJob::cancel() {
    klog() << "BitsUpdater::cancel() - entering";
    if (m_job) {
        if (m_job->Cancel() != S_OK) return -1;
        m_job->Release();
        m_job = nullptr;
    }
    klog() << "BitsUpdater::cancel() - exiting";
    return 0;
}

int BitsJob::suspend() {
    klog() << "BitsUpdater::suspend() - entering";
    // With no transfer there is nothing to pause, and 0 is returned.
    if (m_job && m_job->Suspend() != S_OK) return -1;
    klog() << "BitsUpdater::suspend() -- exiting";
    return 0;
}

int BitsJob::finish() {
    klog() << "BitsUpdater::finish() -- entering";
    // Only S_OK from Complete counts as success; with no transfer this returns 0.
    if (m_job && m_job->Complete() != S_OK) return -1;
    klog() << "BitsUpdater::finish() -- exiting";
    return 0;
}

// The text starts with a blank and gives the service's description, then the error context by
// name. For a remote-file error it gives the remote name instead. If the description cannot be
// read, the result is empty.
std::string BitsJob::getErrorText() {
    if (!m_job) return "No job scheduled";
    IBackgroundCopyError* error = nullptr;
    if (FAILED(m_job->GetError(&error))) return "Failed to get error from BITS";

    std::string text;
    BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
    HRESULT code = S_OK;
    // A context that cannot be read is reported as unknown, rather than giving up on the
    // description.
    if (FAILED(error->GetError(&context, &code))) context = BG_ERROR_CONTEXT_UNKNOWN;

    LPWSTR description = nullptr;
    // The low 16 bits of the thread's locale identifier are its language identifier, which is used
    // to ask for the description in that language.
    LANGID language = static_cast<LANGID>(GetThreadLocale() & 0xffff);
    if (FAILED(error->GetErrorDescription(language, &description))) {
        error->Release();
        return std::string();
    }
    std::string narrow;
    if (toNarrow(description, narrow)) {
        text += " Error Desc: " + narrow;
    } else {
        text += " Error Desc unknown";
    }

    switch (context) {
        case BG_ERROR_CONTEXT_NONE:
            text += " BG_ERROR_CONTEXT_NONE";
            break;
        case BG_ERROR_CONTEXT_UNKNOWN:
            text += " BG_ERROR_CONTEXT_UNKNOWN";
            break;
        case BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER:
            text += " BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER";
            break;
        case BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION:
            text += " BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION";
            break;
        case BG_ERROR_CONTEXT_LOCAL_FILE:
            text += " BG_ERROR_CONTEXT_LOCAL_FILE";
            break;
        case BG_ERROR_CONTEXT_REMOTE_FILE: {
            text += " Remote Error";
            IBackgroundCopyFile* file = nullptr;
            if (SUCCEEDED(error->GetFile(&file))) {
                LPWSTR remote = nullptr;
                if (SUCCEEDED(file->GetRemoteName(&remote))) {
                    std::string name;
                    if (toNarrow(remote, name)) {
                        text += " RemoteName='" + name + "'";
                    } else {
                        text += " RemoteName unknown";
                    }
                    CoTaskMemFree(remote);
                }
                file->Release();
            }
            break;
        }
        case BG_ERROR_CONTEXT_GENERAL_TRANSPORT:
            text += " BG_ERROR_CONTEXT_GENERAL_TRANSPORT";
            break;
        case BG_ERROR_CONTEXT_REMOTE_APPLICATION:
            text += " BG_ERROR_CONTEXT_REMOTE_APPLICATION";
            break;
        default:
            break;
    }
    // Both strings come from the service's allocator, so they are freed with CoTaskMemFree, not
    // delete.
    CoTaskMemFree(description);
    error->Release();
    return text;
}

}  // namespace update
