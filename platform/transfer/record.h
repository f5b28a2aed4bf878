// A job of the transfer queue: its record, and the record's text form in the
// queue's files ("QUILLORY-TRANSFER 1", then one "key=value" line per field).
#pragma once

#include <cstdint>
#include <string>

#include "platform/bits.h"

namespace platform {
namespace transfer {

struct JobRecord {
    GUID id = GUID_NULL;
    std::string name;  // display name, UTF-8
    int state = BG_JOB_STATE_SUSPENDED;
    int priority = BG_JOB_PRIORITY_NORMAL;
    std::string remote;     // URL, UTF-8; empty until AddFile
    std::string local;      // local name as given (Windows-style or native), UTF-8
    std::string temp;       // native path of the temporary file beside the target
    int64_t created = 0;    // ns since the epoch; orders the queue
    int64_t epoch = 0;      // bumped by every change from outside the transfer
    std::string validator;  // ETag (strong) or Last-Modified of the partial data
    int64_t total = -1;     // size announced by the server; -1 unknown
    int64_t done = -1;      // size of the finished file; -1 while transferring
    int errorContext = BG_ERROR_CONTEXT_NONE;
    HRESULT errorCode = S_OK;
    std::string errorText;
    int retries = 0;           // failed attempts since the last progress
    int64_t nextRetry = 0;     // ms since the epoch
    int64_t lastProgress = 0;  // ms since the epoch
    int64_t finishedAt = 0;    // ms; when a final state was reached
    int64_t maxSize = 0;       // bytes the file may have at most; 0 for no limit

    bool final() const {
        return state == BG_JOB_STATE_ACKNOWLEDGED || state == BG_JOB_STATE_CANCELLED;
    }
};

// A record's text form in the queue, and back; false for text that is not a
// whole record.
std::string serializeRecord(const JobRecord& r);
bool parseRecord(const std::string& text, JobRecord& r);

}  // namespace transfer
}  // namespace platform
