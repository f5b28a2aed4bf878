// What a failed attempt means for its job: a retry later (a transient error)
// or a stop with a reason (an error), with the code and text the job reports.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "platform/bits.h"

namespace platform {
namespace transfer {

// What went wrong in an attempt besides libcurl's own result.
struct Faults {
    int localErrno = 0;       // the temporary file could not be written
    bool tooLarge = false;    // the file outgrew maxSize
    int64_t maxSize = 0;      // 0: no limit
    bool secureOnly = false;  // an https request: redirects may not leave https
    bool badRange = false;    // a range request answered with another range
};

struct Outcome {
    int state = BG_JOB_STATE_TRANSIENT_ERROR;
    int context = BG_ERROR_CONTEXT_NONE;
    HRESULT code = S_OK;
    std::string text;
    bool restartWhole = false;  // drop the partial data and the validator
};

// The outcome of an attempt that ended with `rc` (and HTTP `status`);
// `curlText` is libcurl's description of the failure.
Outcome classify(CURLcode rc, long status, const Faults& faults, const char* curlText);
// The outcome of a body that ended before the announced size.
Outcome shortBody();

// The wait before the `retries`-th retry: doubling from two seconds up to
// five minutes.
int64_t retryDelayMs(int retries);

}  // namespace transfer
}  // namespace platform
