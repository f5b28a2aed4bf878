// A second process of one installation for the transfer tests.
//
//   transfer_child create NAME URL FILE   queue a transfer and exit at once
//   transfer_child schedule NAME URL FILE schedule through the downloader and
//                                         stay until killed (at most a minute)
//   transfer_child cancel NAME            the downloader's cancelJobs(NAME)
//   transfer_child list                   one line per transfer: "job NAME STATE"
//   transfer_child wait NAME              wait for the transfer of that name,
//                                         complete it and print "complete HR"
//   transfer_child fetch NAME URL FILE    queue a transfer, wait for it (at most
//                                         an hour, or TRANSFER_CHILD_LIMIT
//                                         seconds) and complete it; a failure
//                                         prints "state S error 0xCODE"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/log.h"
#include "platform/bits.h"
#include "update/bits_downloader.h"
#include "update/job.h"

namespace {

// A helper process that drives the Background Copy Manager over COM, either directly or through
// update::BitsDownloader, choosing a branch from argv[1] together with the exact argument count.
// Each branch prints one result line for the parent test to parse and also reports through its
// exit code: 0 success, 1 usage, 2 no manager, 3 a failed setup step, 4 a schedule that outlived
// its minute, 5 no such transfer, 6 a transfer that ended without arriving. Names pass between
// char and wchar_t one unit at a time through wide and narrow.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Truncates each wide character to its low byte and stops at the terminator, and a null pointer
// gives an empty string. Together with wide, which widens byte by byte, only ASCII names survive
// the round trip.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out += static_cast<char>(*text);
    return out;
}

// Every call initialises COM on the calling thread as a single-threaded apartment, ignoring the
// result, and asks for the manager as an out-of-process server. On failure it prints the HRESULT
// in decimal and ends the process with 2, so callers never receive null.
IBackgroundCopyManager* manager() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IBackgroundCopyManager* m = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IBackgroundCopyManager, reinterpret_cast<LPVOID*>(&m));
    if (FAILED(hr)) {
        std::printf("no manager %d\n", hr);
        std::exit(2);
    }
    return m;
}

// The first transfer of that display name, or null.
IBackgroundCopyJob* find(IBackgroundCopyManager* m, const std::string& name) {
    IEnumBackgroundCopyJobs* jobs = nullptr;
    if (FAILED(m->EnumJobs(0, &jobs))) return nullptr;
    IBackgroundCopyJob* job = nullptr;
    IBackgroundCopyJob* found = nullptr;
    // Next returns S_FALSE once the enumeration is exhausted, which ends the loop. The first match
    // stops it early and keeps its reference for the caller to release, while every other job is
    // released at once.
    while (!found && jobs->Next(1, &job, nullptr) == S_OK) {
        LPWSTR display = nullptr;
        if (SUCCEEDED(job->GetDisplayName(&display)) && narrow(display) == name) {
            found = job;
        } else {
            job->Release();
        }
        // The display string is freed whether or not it matched, because the comparison has
        // already copied it.
        CoTaskMemFree(display);
    }
    jobs->Release();
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    // With TRANSFER_CHILD_LOG set, the log stream appends to that file, so several runs of this
    // child can write into one log.
    if (const char* log = std::getenv("TRANSFER_CHILD_LOG")) g_log.open(log, std::ios::app);

    // The job is resumed and left queued, and the process ends without waiting, so the transfer
    // goes on after this process has gone.
    if (command == "create" && argc == 5) {
        IBackgroundCopyManager* m = manager();
        GUID id;
        IBackgroundCopyJob* job = nullptr;
        if (FAILED(m->CreateJob(wide(argv[2]).c_str(), BG_JOB_TYPE_DOWNLOAD, &id, &job))) return 3;
        HRESULT hr = job->AddFile(wide(argv[3]).c_str(), wide(argv[4]).c_str());
        if (SUCCEEDED(hr)) hr = job->Resume();
        // The printed value is the result of AddFile, or of Resume when AddFile succeeded.
        std::printf("created %d\n", hr);
        job->Release();
        m->Release();
        return SUCCEEDED(hr) ? 0 : 3;
    }
    if (command == "schedule" && argc == 5) {
        update::BitsDownloader downloader;
        if (downloader.init() != 0) return 3;
        int rc = downloader.scheduleJob(argv[2], argv[3], argv[4]);
        std::printf("scheduled %d\n", rc);
        // stdout is a pipe to the parent, so the line is flushed now. The process is expected to
        // be killed during the sleep, which would discard anything still buffered.
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::minutes(1));
        // Getting here means nobody killed the process within the minute.
        return 4;
    }
    if (command == "cancel" && argc == 3) {
        update::BitsDownloader downloader;
        if (downloader.init() != 0) return 3;
        // The result of cancelJobs is not checked, so the command exits 0 once init succeeds.
        downloader.cancelJobs(argv[2]);
        return 0;
    }
    if (command == "list" && argc == 2) {
        IBackgroundCopyManager* m = manager();
        IEnumBackgroundCopyJobs* jobs = nullptr;
        if (FAILED(m->EnumJobs(0, &jobs))) return 3;
        IBackgroundCopyJob* job = nullptr;
        // GetDisplayName and GetState are not checked. On failure the name prints empty and the
        // state keeps its initial QUEUED value. The state is printed as its numeric enum value.
        while (jobs->Next(1, &job, nullptr) == S_OK) {
            LPWSTR display = nullptr;
            BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
            job->GetDisplayName(&display);
            job->GetState(&state);
            std::printf("job %s %d\n", narrow(display).c_str(), static_cast<int>(state));
            CoTaskMemFree(display);
            job->Release();
        }
        jobs->Release();
        return 0;
    }
    if ((command == "wait" && argc == 3) || (command == "fetch" && argc == 5)) {
        IBackgroundCopyManager* m = manager();
        IBackgroundCopyJob* job = nullptr;
        // wait gives an existing transfer 45 seconds, and fetch replaces this limit below.
        auto limit = std::chrono::seconds(45);
        if (command == "fetch") {
            GUID id;
            if (FAILED(m->CreateJob(wide(argv[2]).c_str(), BG_JOB_TYPE_DOWNLOAD, &id, &job)) ||
                FAILED(job->AddFile(wide(argv[3]).c_str(), wide(argv[4]).c_str())) ||
                FAILED(job->Resume()))
                return 3;
            const char* seconds = std::getenv("TRANSFER_CHILD_LIMIT");
            // atoi turns a non-numeric limit into 0, which makes the deadline immediate. The loop
            // below then never runs, the state stays QUEUED and the failure branch reports it.
            limit = std::chrono::seconds(seconds ? std::atoi(seconds) : 3600);
        } else {
            job = find(m, argv[2]);
        }
        if (!job) {
            std::printf("not found\n");
            return 5;
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
        // Polls every 50 ms until the job arrives or fails, and a failed GetState simply keeps
        // polling. After the deadline, state holds the last value read.
        while (std::chrono::steady_clock::now() < deadline) {
            if (SUCCEEDED(job->GetState(&state)) &&
                (state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ERROR))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Reached on an error state and on a timeout alike. Without an error object the code stays
        // S_OK and prints as 0x00000000. The job is then cancelled so it does not stay in the
        // queue.
        if (state != BG_JOB_STATE_TRANSFERRED) {
            HRESULT code = S_OK;
            IBackgroundCopyError* error = nullptr;
            if (SUCCEEDED(job->GetError(&error))) {
                BG_ERROR_CONTEXT context;
                error->GetError(&context, &code);
                error->Release();
            }
            std::printf("state %d error 0x%08x\n", static_cast<int>(state),
                        static_cast<unsigned>(code));
            std::fflush(stdout);
            job->Cancel();
            job->Release();
            m->Release();
            return 6;
        }
        // Complete hands the downloaded file over at its local name. Its HRESULT is printed in
        // decimal, and the exit code is 0 whatever it returns.
        std::printf("complete %d\n", job->Complete());
        job->Release();
        return 0;
    }
    // Any unknown command, or a known one with the wrong argument count, ends here.
    std::fprintf(stderr, "usage: transfer_child create|schedule|cancel|list|wait|fetch ...\n");
    return 1;
}
