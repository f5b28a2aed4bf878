// Test doubles for the update loop: a download service that behaves as the
// transfer service does (a finished or cancelled transfer leaves the queue, so
// every cycle downloads anew) and serves files from memory, and a clock whose
// sleeps return at once.
#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/testsupport.h"
#include "update/downloader.h"
#include "update/job.h"
#include "updater/update_environment.h"

namespace fake {

// Thrown by the doubles to leave the update loop, which never ends by itself.
struct StopLoop {};

class Downloader;

class Job : public update::Job {
  public:
    Job(Downloader* owner, const std::string& name, const std::string& url, const std::string& path,
        std::vector<int> script)
        : m_owner(owner), m_script(std::move(script)) {
        m_name = name;
        m_url = url;
        m_filename = path;
    }
    int getState() override {
        int state = m_done ? m_doneState : m_script[std::min(m_step, m_script.size() - 1)];
        ++m_step;
        return state;
    }
    int start() override { return 0; }
    int cancel() override;
    int suspend() override { return 0; }
    int finish() override;
    bool done() const { return m_done; }
    int doneState() const { return m_doneState; }

  private:
    Downloader* m_owner;
    std::vector<int> m_script;
    size_t m_step = 0;
    bool m_done = false;
    int m_doneState = 0;
};

class Downloader : public update::Downloader {
  public:
    explicit Downloader(const std::string& jobDir) : m_jobDir(jobDir) {}

    int init() override {
        ++initCalls;
        return initResult;
    }
    void listJobs(int, std::vector<update::Job*>&) override {}
    void listJobs(const std::string&, std::vector<update::Job*>&) override {}
    int scheduleJob(update::Job* job) override {
        m_jobs[job->getName()] = job;
        return 0;
    }
    int scheduleJob(const std::string& name, const std::string& url,
                    const std::string& filename) override {
        schedules.push_back(url);
        if (stopAtSchedule && stopAtSchedule(url)) throw StopLoop{};
        update::Job* existing = getJob(name);
        if (existing && !static_cast<Job*>(existing)->done()) return 0;
        std::vector<int> script;
        auto scripted = scripts.find(url);
        if (scripted != scripts.end()) {
            script = scripted->second;
        } else if (files.count(url)) {
            script = {update::JOB_QUEUED, update::JOB_TRANSFERRING, update::JOB_TRANSFERRED};
        } else {
            script = {update::JOB_CONNECTING, update::JOB_ERROR};
        }
        m_owned.push_back(
            std::make_unique<Job>(this, name, url, m_jobDir + "/" + filename, script));
        m_jobs[name] = m_owned.back().get();
        jobs.push_back(m_owned.back().get());
        return 0;
    }
    void cancelJobs(const std::string& name) override { cancelled.push_back(name); }

    int countSchedules(const std::string& url) const {
        int n = 0;
        for (const auto& u : schedules) n += u == url;
        return n;
    }

    // The server: contents by URL, and state scripts that replace the usual
    // queued, transferring, transferred.
    std::map<std::string, std::string> files;
    std::map<std::string, std::vector<int>> scripts;
    // Ends the loop when it holds for a URL about to be scheduled.
    std::function<bool(const std::string& url)> stopAtSchedule;
    int initResult = 0;
    // Transfers whose completion fails (the file is then not written).
    std::set<std::string> failingFinish;

    int initCalls = 0;
    std::vector<std::string> schedules;
    std::vector<std::string> cancelled;
    std::vector<Job*> jobs;

  private:
    friend class Job;
    std::string m_jobDir;
    std::vector<std::unique_ptr<Job>> m_owned;
};

inline int Job::cancel() {
    m_done = true;
    m_doneState = update::JOB_CANCELLED;
    return 0;
}

inline int Job::finish() {
    if (m_owner->failingFinish.count(m_url)) return -1;
    m_done = true;
    m_doneState = update::JOB_ACKNOWLEDGED;
    auto file = m_owner->files.find(m_url);
    if (file != m_owner->files.end()) testsupport::writeFile(m_filename, file->second);
    return 0;
}

class Environment : public kestrelon::UpdateEnvironment {
  public:
    explicit Environment(Downloader* downloader) : m_downloader(downloader) {}

    boost::posix_time::ptime universalTime() override { return now; }
    void sleepUntil(const boost::posix_time::ptime& deadline) override {
        sleeps.push_back((deadline - now).total_seconds());
        if (deadline > now) now = deadline;
        if (sleeps.size() > 100000) throw StopLoop{};
        if (onSleep) onSleep(sleeps.back());
    }
    update::Downloader* createDownloader() override {
        ++created;
        return m_downloader;
    }
    BOOL getVersion(OSVERSIONINFOA& info) override {
        if (info.dwOSVersionInfoSize != sizeof info) return FALSE;
        info.dwMajorVersion = major;
        return TRUE;
    }
    void showWarning(const std::string& caption, const std::string& text) override {
        warnings.push_back(caption + "|" + text);
    }
    void requestExit() override {
        ++exitRequests;
        if (onExit) onExit();
    }
    std::string builtInUpdateKeys() override {
        return builtInKeys ? *builtInKeys : kestrelon::UpdateEnvironment::builtInUpdateKeys();
    }
    // A launcher file in the prefix stands in for the test program itself.
    std::string launcherPath() override { return platform::driveCDir() + "/quillory.exe"; }

    boost::posix_time::ptime now{boost::gregorian::date(2030, 1, 1)};
    std::vector<long> sleeps;  // length of every sleep, in seconds
    DWORD major = 10;
    int created = 0;
    std::vector<std::string> warnings;
    int exitRequests = 0;
    std::function<void()> onExit;
    // Called after every sleep with its length; may throw StopLoop.
    std::function<void(long)> onSleep;
    // Replaces the keys the launcher was built with.
    std::optional<std::string> builtInKeys;

  private:
    Downloader* m_downloader;
};

}  // namespace fake
