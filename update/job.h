// The download contract of the self-updater: one file transfer (Job) and the
// service that schedules, finds and cancels transfers by name (Downloader).
#pragma once

#include <string>

namespace update {

// Values 2 to 10 are the transfer service's own job states shifted up by two.
enum JobState {
    JOB_UNKNOWN = 0,  // reading the state failed
    JOB_NONE = 1,     // no transfer stands behind the job
    JOB_QUEUED = 2,
    JOB_CONNECTING = 3,
    JOB_TRANSFERRING = 4,
    JOB_SUSPENDED = 5,  // also a transfer created but not yet resumed
    JOB_ERROR = 6,
    JOB_TRANSIENT_ERROR = 7,  // the service retries by itself
    JOB_TRANSFERRED = 8,      // all data received, not yet finished
    JOB_ACKNOWLEDGED = 9,     // finished
    JOB_CANCELLED = 10
};

// Queued, connecting, transferring, transient error, transferred, acknowledged.
constexpr unsigned JOB_ACTIVE_OR_DONE_MASK = 0x39c;
// Suspended, error, cancelled.
constexpr unsigned JOB_DEAD_MASK = 0x460;

inline bool isActiveOrDone(int state) {
    return state >= 0 && state < 32 && ((JOB_ACTIVE_OR_DONE_MASK >> state) & 1u);
}
inline bool isDead(int state) {
    return state >= 0 && state < 32 && ((JOB_DEAD_MASK >> state) & 1u);
}

class Job {
  public:
    virtual ~Job();
    // A JobState value.
    virtual int getState() = 0;
    // The operations return 0 for success and -1 for failure.
    virtual int start() = 0;
    virtual int cancel() = 0;
    virtual int suspend() = 0;
    // Completes a transferred job, so that the local file becomes usable.
    virtual int finish() = 0;
    // A readable description of the transfer's last error.
    virtual std::string getErrorText();

    std::string getName() const { return m_name; }
    std::string getUrl() const { return m_url; }
    std::string getFilename() const { return m_filename; }

  protected:
    std::string m_name;  // also the transfer's display name and the table key
    std::string m_url;
    std::string m_filename;  // local path
};

}  // namespace update
