// The Downloader over the background-copy service.
#pragma once

#include <string>
#include <vector>

#include "platform/bits.h"
#include "update/downloader.h"

namespace update {

class BitsJob;

class BitsDownloader : public Downloader {
  public:
    BitsDownloader();
    // Releases the directory text and the table; the manager and the jobs
    // live until the process ends.
    ~BitsDownloader() override;

    int init() override;
    void listJobs(int state, std::vector<Job*>& out) override;
    void listJobs(const std::string& name, std::vector<Job*>& out) override;
    int scheduleJob(Job* job) override;
    int scheduleJob(const std::string& name, const std::string& url,
                    const std::string& filename) override;
    void cancelJobs(const std::string& name) override;

    // Re-attaches a BitsJob to its transfer by identifier. 0 or -1.
    int fetchJob(Job* job);

  private:
    friend class BitsJob;

    // Gives a new transfer the size limit of its name; true when none is set.
    bool applyMaxDownloadSize(BitsJob* job);

    IBackgroundCopyManager* m_xferManager;  // null until init
    std::string m_jobdir;                   // empty until init
};

}  // namespace update
