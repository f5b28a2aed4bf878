#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "update/job.h"

namespace update {

class Downloader {
  public:
    // Releases the table, never the jobs.
    virtual ~Downloader();
    // 0 when the downloader is ready, -1 otherwise.
    virtual int init() = 0;
    // Both append to `out` and never clear it.
    virtual void listJobs(int state, std::vector<Job*>& out) = 0;
    virtual void listJobs(const std::string& name, std::vector<Job*>& out) = 0;
    // Enters the job into the table under its name and makes sure a transfer
    // for it is running or done. 0 or -1.
    virtual int scheduleJob(Job* job) = 0;
    // The table's job of that name, or a new one for `url` and `filename`,
    // scheduled as above.
    virtual int scheduleJob(const std::string& name, const std::string& url,
                            const std::string& filename) = 0;
    // Cancels every job of that name, the table's and the service's.
    virtual void cancelJobs(const std::string& name) = 0;

    // The table entry of that name, or null.
    Job* getJob(const std::string& name);
    void removeJob(const std::string& name);

    // The largest file that jobs of that name may download, in bytes (0: no
    // limit); a larger download fails. Applies to transfers created later.
    virtual void setMaxDownloadSize(const std::string& name, uint64_t bytes);
    uint64_t getMaxDownloadSize(const std::string& name) const;

  protected:
    std::map<std::string, Job*> m_jobs;  // not owned
    std::map<std::string, uint64_t> m_maxDownloadSizes;
};

}  // namespace update
