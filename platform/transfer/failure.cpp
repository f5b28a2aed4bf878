// The failures of an attempt, sorted into those worth a retry and those that
// stop the job.
#include "platform/transfer/failure.h"

#include <algorithm>
#include <cstring>

#include "platform/transfer/queue.h"

namespace platform {
namespace transfer {

namespace {

// The wait before the first retry; retryDelayMs doubles it for each further retry and caps it at
// kMaxRetryMs, five minutes.
constexpr int64_t kFirstRetryMs = 2000;
constexpr int64_t kMaxRetryMs = 5 * 60 * 1000;

// A transient outcome puts the job into the transient-error state, to be tried again later, and a
// permanent one into the error state; both keep the partial data unless the caller sets
// restartWhole.
Outcome transient(int context, HRESULT code, const std::string& text) {
    return {BG_JOB_STATE_TRANSIENT_ERROR, context, code, text, false};
}
Outcome permanent(int context, HRESULT code, const std::string& text) {
    return {BG_JOB_STATE_ERROR, context, code, text, false};
}

}  // namespace

// The engine's own faults are checked before libcurl's result in a fixed order: local write
// failure, size limit, refused https redirect, wrong range. Each of them decides the outcome
// whatever rc libcurl reports.
Outcome classify(CURLcode rc, long status, const Faults& f, const char* curlText) {
    // libcurl's text is appended as ": text" only when there is some, so a null or empty curlText
    // leaves each message with just its fixed sentence.
    std::string detail = curlText && *curlText ? std::string(": ") + curlText : "";
    // A file that cannot be written stops the job whatever happened on the network; localFileError
    // turns the errno into the job's code.
    if (f.localErrno) {
        return permanent(BG_ERROR_CONTEXT_LOCAL_FILE, localFileError(f.localErrno),
                         std::string("The local file could not be written: ") +
                             std::strerror(f.localErrno) + ".");
    }
    if (f.tooLarge) {
        Outcome o = permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_MAX_DOWNLOAD_SIZE_LIMIT_REACHED,
                              "The remote file is larger than the job's maximum download size "
                              "of " +
                                  std::to_string(f.maxSize) + " bytes.");
        // The partial data and the validator are dropped, so a later resume fetches the file from
        // the start instead of appending to data already past the limit.
        o.restartWhole = true;
        return o;
    }
    // Only for an https request is this libcurl code read as a redirect that left https; otherwise
    // the switch below reports a URL whose protocol is unsupported.
    if (f.secureOnly && rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_PROTOCOL_NOT_AVAILABLE,
                         "The server redirected the secure (https) request to an address that "
                         "is not https; the redirect was refused.");
    }
    if (f.badRange) {
        Outcome o = transient(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE,
                              "The server answered a range request with another range.");
        // Data from another range cannot be appended at the stored offset, so the next attempt
        // starts the whole file again.
        o.restartWhole = true;
        return o;
    }
    switch (rc) {
        case CURLE_HTTP_RETURNED_ERROR: {
            // The HTTP status goes into the low 16 bits of the code: 404 gives 0x80190194 and 503
            // gives 0x801901F7.
            HRESULT code = makeHresult(0x80190000u | static_cast<uint32_t>(status & 0xffff));
            std::string text = "The server returned HTTP status " + std::to_string(status) + ".";
            if (status == 404)
                text = "The requested URL does not exist on the server (HTTP status 404).";
            // 416 means the stored offset no longer fits the remote file, so the job is retried
            // from the start rather than stopped.
            if (status == 416) {
                Outcome o = transient(BG_ERROR_CONTEXT_REMOTE_FILE, code, text);
                o.restartWhole = true;
                return o;
            }
            // Server errors (500 and up), 408 and 429 are retried; every other status, 404
            // included, stops the job.
            if (status >= 500 || status == 408 || status == 429)
                return transient(BG_ERROR_CONTEXT_REMOTE_FILE, code, text);
            return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, code, text);
        }
        case CURLE_COULDNT_CONNECT:
            return transient(
                BG_ERROR_CONTEXT_GENERAL_TRANSPORT, BG_E_CANNOT_CONNECT,
                "A connection with the server could not be established" + detail + ".");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return transient(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, BG_E_NAME_NOT_RESOLVED,
                             "The server name or address could not be resolved" + detail + ".");
        case CURLE_OPERATION_TIMEDOUT:
            return transient(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, BG_E_NETWORK_TIMEOUT,
                             "The operation timed out" + detail + ".");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return transient(
                BG_ERROR_CONTEXT_GENERAL_TRANSPORT, BG_E_CONNECTION_ERROR,
                "The connection with the server was terminated abnormally" + detail + ".");
        // A certificate that cannot be verified stops the job instead of retrying.
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return permanent(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, BG_E_SECURE_FAILURE,
                             "The server's certificate could not be verified" + detail + ".");
        case CURLE_URL_MALFORMAT:
            return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_URL,
                             "The URL is malformed" + detail + ".");
        case CURLE_UNSUPPORTED_PROTOCOL:
            return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_PROTOCOL_NOT_AVAILABLE,
                             "The URL's protocol is not supported; use http, https or file.");
        case CURLE_FILE_COULDNT_READ_FILE:
            return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, HRESULT_FROM_WIN32(2),
                             "The remote file could not be read" + detail + ".");
        case CURLE_TOO_MANY_REDIRECTS:
            return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE,
                             "The server redirected the request too many times.");
        // Any libcurl code not listed counts as transient with E_FAIL, so an unknown failure is
        // retried rather than ending the job.
        default:
            return transient(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, E_FAIL,
                             std::string("The transfer failed") + detail + ".");
    }
}

// retries of 0 or 1 give 2000 ms, 2 gives 4000 and 3 gives 8000; at 9, eight doublings reach
// 512000 and the cap returns 300000. The loop stops doubling once the cap is reached, so a large
// count cannot overflow.
int64_t retryDelayMs(int retries) {
    int64_t delay = kFirstRetryMs;
    for (int i = 1; i < retries && delay < kMaxRetryMs; ++i) delay *= 2;
    return std::min(delay, kMaxRetryMs);
}

// The partial data is kept (restartWhole stays false), so the next attempt can continue from the
// bytes that did arrive.
Outcome shortBody() {
    return transient(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE,
                     "The server delivered fewer bytes than it announced.");
}

}  // namespace transfer
}  // namespace platform
