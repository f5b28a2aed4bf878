#include "update/job.h"

#include "update/downloader.h"

namespace update {

Job::~Job() = default;

std::string Job::getErrorText() { return std::string(); }

Downloader::~Downloader() = default;

Job* Downloader::getJob(const std::string& name) {
    std::map<std::string, Job*>::iterator it = m_jobs.find(name);
    return it == m_jobs.end() ? nullptr : it->second;
}

void Downloader::removeJob(const std::string& name) { m_jobs.erase(name); }

}  // namespace update
