/*
 * Runs downloads through the Windows Background Intelligent Transfer Service. init() must succeed
 * first: it opens a COM apartment, obtains the BITS manager and picks the job directory, which is
 * the user's local application data folder, else the working directory. scheduleJob(name, ...)
 * builds a BitsJob under that directory when none of that name is known. The Job overload then
 * records it in m_jobs, refreshes its BITS handle through fetchJob and creates a fresh BITS job
 * unless the current one is active or done. cancelJobs cancels by name, both in m_jobs and among
 * every BITS job the manager lists.
 */
#include "update/bits_downloader.h"

#include <cstdlib>
#include <cstring>

#include "app/log.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "update/bits_job.h"

namespace update {

BitsDownloader::BitsDownloader() : m_xferManager(nullptr) {}

BitsDownloader::~BitsDownloader() {
    // The jobs outlive the table; they must not reach back into it.
    for (auto& entry : m_jobs) {
        BitsJob* job = dynamic_cast<BitsJob*>(entry.second);
        // Jobs that are not BitsJob, or that belong to another downloader, are left alone.
        if (job && job->m_owner == this) job->setOwner(nullptr);
    }
}

int BitsDownloader::init() {
    klog() << "BitsDownloader::init() -- entering";
    // An apartment already open on this thread gives S_FALSE, which is not FAILED, so init still
    // goes on.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    klog() << "BitsDownloader::init - coinit(): " << hr;
    // Without an apartment there is no manager, and without a manager the
    // downloader cannot do its work.
    if (FAILED(hr) || FAILED(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr,
                                              CLSCTX_LOCAL_SERVER, IID_IBackgroundCopyManager,
                                              reinterpret_cast<LPVOID*>(&m_xferManager)))) {
        // Reset so that every later null check on m_xferManager sees the failure.
        m_xferManager = nullptr;
        klog() << "BitsDownloader::init() -- Failed to initialize BITS service";
        return -1;
    }

    klog() << "BitsDownloader::init - getting working directory.";
    // With a null buffer _getcwd allocates the string itself, hence std::free. It stays the job
    // directory if the folder lookup below fails, and is empty if _getcwd fails.
    char* cwd = _getcwd(nullptr, 0);
    m_jobdir = cwd ? cwd : "";
    std::free(cwd);
    klog() << "BitsDownloader::init - m_jobdir: " << m_jobdir;

    klog() << "BitsDownloader::init - opening process token";
    HANDLE token = nullptr;
    BOOL opened = OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token);
    klog() << "BitsDownloader::init - process token opened, hr: " << opened;
    if (!opened) {
        klog() << "BitsDownloader::init() -- Failed to open current process token: " << opened;
        return -1;
    }

    klog() << "BitsDownloader::init - getting folder path.";
    char folder[MAX_PATH];
    std::memset(folder, 0, sizeof folder);
    // The token makes the lookup resolve the folder of the process's user. On failure m_jobdir
    // keeps the working directory.
    hr = SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, token, SHGFP_TYPE_CURRENT, folder);
    klog() << "BitsDownloader::init - getfolderpath(): " << hr;
    if (FAILED(hr)) {
        klog() << "BitsDownloader::init - could not get folder path";
    } else {
        klog() << "BitsDownloader::init - succeeded in obtaining folder path.";
        m_jobdir = folder;
    }
    klog() << "BitsDownloader::init - m_jobdir: " << m_jobdir;

    klog() << "BitsDownloader::init - closing handle";
    BOOL closed = CloseHandle(token);
    klog() << "BitsDownloader::init - closeHandle(): " << closed;
    // A handle that will not close is only logged; init still reports success.
    if (!closed) klog() << "BitsDownloader::init - could not close handle";

    klog() << "BitsDownloader::init() -- exiting";
    return 0;
}

void BitsDownloader::cancelJobs(const std::string& name) {
    klog() << "BitsDownloader::cancelJobs()";
    // The first pass needs no manager: jobs in m_jobs with this name are cancelled, but their
    // entries stay in the table.
    std::vector<Job*> jobs;
    listJobs(name, jobs);
    while (!jobs.empty()) {
        jobs.back()->cancel();
        jobs.pop_back();
    }
    if (!m_xferManager) {
        klog() << "BitsDownloader::cancelJobs() - null m_xferManager";
        return;
    }

    IEnumBackgroundCopyJobs* transfers = nullptr;
    if (SUCCEEDED(m_xferManager->EnumJobs(0, &transfers))) {
        ULONG count = 0;
        // A failed count becomes zero, so no job is examined.
        if (FAILED(transfers->GetCount(&count))) count = 0;
        klog() << "BitsDownloader::cancelJobs() -- " << name << " testing " << count
               << " jobs to cancel";
        for (ULONG i = 0; i < count; ++i) {
            IBackgroundCopyJob* transfer = nullptr;
            ULONG fetched = 0;
            // A failed fetch skips this index only; the loop still ends after count tries.
            if (transfers->Next(1, &transfer, &fetched) != S_OK) continue;
            LPWSTR wideName = nullptr;
            if (SUCCEEDED(transfer->GetDisplayName(&wideName))) {
                std::string displayName;
                // A name that cannot be converted is neither compared nor cancelled, but its
                // string is still freed.
                if (toNarrow(wideName, displayName)) {
                    bool match = displayName == name;
                    klog() << "BitsDownloader::cancelJobs() -- Cancel job? " << displayName << ": "
                           << (match ? "yes" : "no");
                    if (match) transfer->Cancel();
                }
                CoTaskMemFree(wideName);
            }
            transfer->Release();
        }
        transfers->Release();
    }
    klog() << "BitsDownloader::cancelJobs() - exiting";
}

void BitsDownloader::listJobs(int state, std::vector<Job*>& out) {
    klog() << "BitsDownloader::listJobs(state, vec) - entering.";
    if (!m_xferManager) {
        klog() << "BitsDownloader::listJobs() - null m_xferManager";
        return;
    }
    for (auto& entry : m_jobs) {
        Job* job = entry.second;
        // The handle is refreshed before the state is read. A job whose fetch fails is still
        // tested.
        fetchJob(job);  // logs its own failures
        if (job->getState() == state) out.push_back(job);
    }
    klog() << "BitsDownloader::listJobs() - exiting";
}

void BitsDownloader::listJobs(const std::string& name, std::vector<Job*>& out) {
    klog() << "BitsDownloader::listJobs(name, vec) - entering";
    for (auto& entry : m_jobs) {
        if (entry.second->getName() == name) out.push_back(entry.second);
    }
    klog() << "BitsDownloader::listJobs() - exiting";
}

bool BitsDownloader::applyMaxDownloadSize(BitsJob* job) {
    uint64_t limit = getMaxDownloadSize(job->getName());
    // Zero means no cap: the job is left untouched and this counts as success.
    if (limit == 0) return true;
    IBackgroundCopyJob5* properties = nullptr;
    // The cap needs IBackgroundCopyJob5. Without it this returns false, which makes scheduleJob
    // fail.
    if (FAILED(job->m_job->QueryInterface(IID_IBackgroundCopyJob5,
                                          reinterpret_cast<void**>(&properties)))) {
        return false;
    }
    BITS_JOB_PROPERTY_VALUE value;
    value.Uint64 = limit;
    HRESULT hr = properties->SetProperty(BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE, value);
    properties->Release();
    if (SUCCEEDED(hr)) {
        klog() << "BitsDownloader::scheduleJob() -- maximum download size of " << job->getName()
               << ": " << limit;
    }
    return SUCCEEDED(hr);
}

int BitsDownloader::scheduleJob(Job* job) {
    klog() << "BitsDownloader::scheduleJob( Job* ) - entering";
    if (!job) {
        klog() << "Job can't be NULL";
        return -1;
    }
    if (!m_xferManager) {
        klog() << "BitsDownloader::scheduleJob() - null m_xferManager";
        return -1;
    }
    // Replaces any earlier entry of the same name.
    m_jobs[job->getName()] = job;
    fetchJob(job);

    int state = job->getState();
    // A dead job is cancelled and re-created. An active or finished one is kept and counts as
    // success. Any other state also falls through and gets a new BITS job.
    if (isDead(state)) {
        job->cancel();
    } else if (isActiveOrDone(state)) {
        klog() << "BitsUpdater::scheduleJob(Job *) -- exiting.";
        return 0;
    }

    BitsJob* bitsJob = dynamic_cast<BitsJob*>(job);
    if (!bitsJob) {
        klog() << "Job is not a BitsJob";
        return -1;
    }
    // Drops the handle fetchJob took, since CreateJob overwrites m_job.
    if (bitsJob->m_job) {
        bitsJob->m_job->Release();
        bitsJob->m_job = nullptr;
    }

    wchar_t* name = toWide(bitsJob->getName());
    if (!name) {
        klog() << "Failed to convert name to wchar_t[]";
        return -1;
    }
    wchar_t* url = toWide(bitsJob->getUrl());
    if (!url) {
        delete[] name;
        klog() << "Failed to convert url to wchar_t[]";
        return -1;
    }
    HRESULT hr =
        m_xferManager->CreateJob(name, BG_JOB_TYPE_DOWNLOAD, &bitsJob->m_jobId, &bitsJob->m_job);
    delete[] name;
    if (FAILED(hr)) {
        bitsJob->m_job = nullptr;
        delete[] url;
        klog() << "Failed to create job";
        return -1;
    }
    wchar_t* filename = toWide(bitsJob->getFilename());
    if (!filename) {
        delete[] url;
        klog() << "Failed to convert filename to wchar_t[]";
        return -1;
    }
    // The steps run in order and stop at the first failure. Only Resume lets BITS start the
    // transfer, because a new job is created suspended.
    int result = 0;
    if (FAILED(bitsJob->m_job->SetPriority(BG_JOB_PRIORITY_NORMAL))) {
        klog() << "Failed to set job priority";
        result = -1;
    } else if (!applyMaxDownloadSize(bitsJob)) {
        klog() << "Failed to set the maximum download size";
        result = -1;
    } else if (FAILED(bitsJob->m_job->AddFile(url, filename))) {
        klog() << "Failed to add file";
        result = -1;
    } else if (FAILED(bitsJob->m_job->Resume())) {
        klog() << "Failed to resume job";
        result = -1;
    }
    delete[] url;
    delete[] filename;
    if (result == 0) klog() << "BitsUpdater::scheduleJob(Job *) -- exiting.";
    return result;
}

int BitsDownloader::scheduleJob(const std::string& name, const std::string& url,
                                const std::string& filename) {
    klog() << "BitsUpdater::scheduleJob(name) -- entering";
    if (!m_xferManager) {
        klog() << "BitsDownloader::scheduleJob() - null m_xferManager";
        return -1;
    }
    // A job already known under this name keeps its own URL and file; the ones passed here are
    // ignored.
    Job* job = getJob(name);
    if (!job) {
        // For example, a job directory of C:\Data and "setup.exe" give C:\Data\setup.exe. An empty
        // directory gives "\setup.exe".
        std::string path = m_jobdir + "\\" + filename;
        klog() << "BitsUpdater::scheduleJob() -- Setting job filename to: " << path;
        BitsJob* created = new BitsJob(name, url, path);
        created->setOwner(this);
        job = created;
    }
    int result = scheduleJob(job);
    klog() << "BitsUpdater::scheduleJob(name) -- exiting";
    return result;
}

int BitsDownloader::fetchJob(Job* job) {
    if (!job) {
        klog() << "Job can't be NULL";
        return -1;
    }
    klog() << "BitsDownloader::fetchJob(Job * job) "
           << "Job:name=" << job->getName() << ":url=" << job->getUrl()
           << ":filename=" << job->getFilename();
    BitsJob* bitsJob = dynamic_cast<BitsJob*>(job);
    if (!bitsJob) {
        klog() << "Error casting job";
        return -1;
    }
    if (!m_xferManager) {
        klog() << "BitsDownloader::fetchJob() - null m_xferManager";
        return -1;
    }
    // Any old handle is released before the lookup, so after a failure m_job is null rather than
    // stale.
    if (bitsJob->m_job) {
        bitsJob->m_job->Release();
        bitsJob->m_job = nullptr;
    }
    // Looks the job up by the m_jobId that CreateJob stored. A job never created here has no such
    // id to find.
    if (FAILED(m_xferManager->GetJob(bitsJob->m_jobId, &bitsJob->m_job))) {
        bitsJob->m_job = nullptr;
        klog() << "Error getting job";
        return -1;
    }
    return 0;
}

}  // namespace update
