/*
 * Gives Job a default of empty error text, and gives Downloader its name-keyed job table and size
 * limits; a name with no limit set reads as 0, meaning no limit.
 */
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

void Downloader::setMaxDownloadSize(const std::string& name, uint64_t bytes) {
    // A later call for the same name replaces the earlier limit.
    m_maxDownloadSizes[name] = bytes;
}

uint64_t Downloader::getMaxDownloadSize(const std::string& name) const {
    auto it = m_maxDownloadSizes.find(name);
    return it == m_maxDownloadSizes.end() ? 0 : it->second;
}

}  // namespace update
