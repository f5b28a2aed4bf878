// One attempt at a job's transfer: libcurl fetches the remote file into the
// temporary file (resuming with a range request where the kept bytes can be
// proven to belong to it), its callbacks watch the record for a suspend or
// cancel, and the attempt's outcome goes back into the record.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/diag.h"
#include "platform/file_lock.h"
#include "platform/internal.h"
#include "platform/proxy.h"
#include "platform/transfer/failure.h"
#include "platform/transfer/queue.h"
#include "platform/transfer/writer.h"

namespace platform {
namespace transfer {

namespace {

constexpr int64_t kNoProgressTimeoutMs = 14LL * 24 * 3600 * 1000;
constexpr int64_t kCancelCheckMs = 200;

// Where one attempt stands; shared with libcurl's callbacks.
struct Attempt : Faults {
    Engine::Impl* impl = nullptr;
    GUID id = GUID_NULL;
    int64_t epoch = 0;
    int fd = -1;
    FileWriter* file = nullptr;
    bool http = false;
    int64_t offset = 0;  // bytes kept from earlier attempts
    bool rangeRequested = false;
    bool firstWrite = true;
    int64_t received = 0;
    bool cancelled = false;
    std::string etag, lastModified, contentRange;
    int64_t lastCheck = 0;
    uint64_t changesSeen = 0;
    CURL* curl = nullptr;
};

// Whether the record still belongs to this attempt: no change from outside
// (a suspend, cancel, complete or restart) since it began.
bool ours(const JobRecord& r, const Attempt& a) {
    return r.epoch == a.epoch && !r.final() &&
           (r.state == BG_JOB_STATE_CONNECTING || r.state == BG_JOB_STATE_TRANSFERRING);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Attempt* a = static_cast<Attempt*>(user);
    std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after a redirect or an interim one): forget the last.
        a->etag.clear();
        a->lastModified.clear();
        a->contentRange.clear();
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "etag") a->etag = value;
    if (name == "last-modified") a->lastModified = value;
    if (name == "content-range") a->contentRange = value;
    return size * count;
}

bool parseContentRange(const std::string& text, int64_t& first, int64_t& total) {
    // "bytes first-last/total" or "bytes first-last/*"
    long long f = 0, l = 0;
    char rest[32] = {0};
    if (std::sscanf(text.c_str(), "bytes %lld-%lld/%31s", &f, &l, rest) != 3) return false;
    first = f;
    total = std::string(rest) == "*" ? -1 : std::atoll(rest);
    return f >= 0 && l >= f;
}

// The validator for a later If-Range: only a strong entity tag or a date.
std::string validatorOf(const Attempt& a) {
    if (!a.etag.empty() && a.etag.compare(0, 2, "W/") != 0) return a.etag;
    return a.lastModified;
}

// The response's headers are all in: check a range answer, note the size
// and the validator in the record.
void startBody(Attempt* a) {
    a->firstWrite = false;
    int64_t total = -1;
    curl_off_t length = -1;
    curl_easy_getinfo(a->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    long status = 0;
    if (a->http) curl_easy_getinfo(a->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        int64_t first = -1;
        if (!a->rangeRequested || !parseContentRange(a->contentRange, first, total) ||
            first != a->offset) {
            a->badRange = true;
            return;
        }
        if (total < 0 && length >= 0) total = a->offset + length;
    } else {
        // A whole body: the server ignored the range or the file changed.
        if (a->offset > 0 && ftruncate(a->fd, 0) != 0) {
            a->localErrno = errno;
            return;
        }
        if (a->offset > 0) lseek(a->fd, 0, SEEK_SET);
        a->offset = 0;
        a->file->restart(0);
        total = length;
    }
    if (a->maxSize > 0 && total > a->maxSize) {
        a->tooLarge = true;  // announced too large: not a byte of it is taken
        return;
    }
    std::string validator = a->http ? validatorOf(*a) : "";
    FileLock lock(a->impl->lockPath);
    JobRecord r;
    if (!a->impl->readRecord(a->id, r) || r.epoch != a->epoch || r.final()) return;
    r.state = BG_JOB_STATE_TRANSFERRING;
    r.validator = validator;
    r.total = total;
    a->impl->writeRecord(r);
}

// False (and the attempt marked cancelled) when the record says that this
// attempt is no longer wanted: suspended, cancelled, completed or restarted,
// from this process or another.
bool stillWanted(Attempt* a) {
    a->changesSeen = a->impl->changes.load();
    a->lastCheck = nowMs();
    JobRecord r;
    if (!a->impl->readRecord(a->id, r) || !ours(r, *a)) {
        a->cancelled = true;
        return false;
    }
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    Attempt* a = static_cast<Attempt*>(user);
    if (a->firstWrite) startBody(a);
    size_t bytes = size * count;
    if (a->badRange || a->localErrno || a->cancelled || a->tooLarge) return 0;
    if (a->impl->changes.load() != a->changesSeen && !stillWanted(a)) return 0;
    // A body without a length (or a longer one than announced) stops at the limit.
    if (a->maxSize > 0 && a->offset + a->received + static_cast<int64_t>(bytes) > a->maxSize) {
        a->tooLarge = true;
        return 0;
    }
    if (!a->file->write(data, bytes)) {
        a->localErrno = errno;
        return 0;
    }
    a->received += static_cast<int64_t>(bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Attempt* a = static_cast<Attempt*>(user);
    if (a->impl->stopping.load()) return 1;
    if (a->cancelled) return 1;
    // Suspend, cancel or complete from any process shows in the record.
    if ((a->impl->changes.load() != a->changesSeen || nowMs() - a->lastCheck >= kCancelCheckMs) &&
        !stillWanted(a))
        return 1;
    // What came since the last call (libcurl hands a read over in 16 KiB
    // pieces, gathered by the writer) goes into the file now, so that the file
    // holds all the data of a transfer that waits for more.
    if (!a->file->drain()) {
        a->localErrno = errno;
        return 1;
    }
    return 0;
}

}  // namespace

void Engine::Impl::transfer(const GUID& id) {
    Attempt a;
    a.impl = this;
    a.id = id;
    a.changesSeen = changes.load();
    JobRecord r;
    {
        FileLock lock(lockPath);
        if (!lock.held() || !readRecord(id, r) || !mayRun(r, nowMs())) return;
        a.epoch = r.epoch;
        a.maxSize = r.maxSize;
        a.fd = open(r.temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (a.fd < 0) {
            int error = errno;
            r.state = BG_JOB_STATE_ERROR;
            r.errorContext = BG_ERROR_CONTEXT_LOCAL_FILE;
            r.errorCode = localFileError(error);
            r.errorText = "The temporary file " + r.temp +
                          " could not be created: " + std::strerror(error) + ".";
            storeOutcome(r);
            return;
        }
        r.state = BG_JOB_STATE_CONNECTING;
        if (r.lastProgress == 0) r.lastProgress = nowMs();
        writeRecord(r);
    }

    CURLU* url = curl_url();
    std::string scheme, host;
    if (url && curl_url_set(url, CURLUPART_URL, r.remote.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = lower(part);
        curl_free(part);
        part = nullptr;
        if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
        curl_free(part);
    }
    if (url) curl_url_cleanup(url);
    a.http = scheme == "http" || scheme == "https";
    a.secureOnly = scheme == "https";

    struct stat st;
    a.offset = fstat(a.fd, &st) == 0 ? st.st_size : 0;
    if (a.offset > 0 && (!a.http || r.validator.empty())) {
        // Nothing proves the kept bytes still belong to the remote file.
        if (ftruncate(a.fd, 0) == 0) a.offset = 0;
    }
    lseek(a.fd, a.offset, SEEK_SET);
    FileWriter file(a.fd, a.offset);
    a.file = &file;

    CURL* curl = curl_easy_init();
    a.curl = curl;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    struct curl_slist* headers = nullptr;
    CURLcode rc = CURLE_FAILED_INIT;
    long status = 0;
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, r.remote.c_str());
        // SSL_CERT_FILE names the certificate authorities to trust instead of
        // the system's, as for OpenSSL's own tools (an update server with a
        // certificate of its own).
        const char* caFile = std::getenv("SSL_CERT_FILE");
        if (caFile && *caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Fewer, larger writes to the temporary file; the memory stays fixed.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1024L * 1024);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
        // A redirect may raise the scheme to https, never lower it to http.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, a.secureOnly ? "https" : "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // A connection that delivers nothing for a minute is a failure.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Microsoft BITS/7.8 (Quillory)");
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &a);
        SystemProxy proxy = a.http ? systemProxy(scheme, host) : SystemProxy();
        // The environment's proxy variables do not apply; only the system one.
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.use ? proxy.proxy.c_str() : "");
        if (a.http && a.offset > 0) {
            std::string range = std::to_string(a.offset) + "-";
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            headers = curl_slist_append(headers, ("If-Range: " + r.validator).c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            a.rangeRequested = true;
        }
        rc = curl_easy_perform(curl);
        if (a.http) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && a.firstWrite) startBody(&a);  // an empty body
        curl_easy_cleanup(curl);
        a.curl = nullptr;
    }
    curl_slist_free_all(headers);

    bool synced = true;
    if (rc == CURLE_OK && !a.badRange && !a.localErrno) {
        if (!file.flush()) {
            a.localErrno = errno;
            synced = false;
        }
    } else if (!a.badRange && !a.localErrno && !a.tooLarge && !a.cancelled) {
        // Keep what did come for the next attempt to resume from; what cannot
        // be kept is fetched again.
        (void)file.drain();
    }
    file.abandon();  // before the file is cut back or closed
    int64_t size = fstat(a.fd, &st) == 0 ? st.st_size : -1;
    if (a.localErrno || a.tooLarge) {
        // Give the space back at once: on a full disk even the record that
        // tells of the failure needs it.
        if (ftruncate(a.fd, 0) != 0 || unlink(r.temp.c_str()) != 0) {
            if (errno != ENOENT)
                diagnostic("transfer: cannot remove " + r.temp + ": " + std::strerror(errno));
        }
        size = 0;
    }
    close(a.fd);
    if (a.cancelled || stopping.load()) return;  // the record already says what happens next

    FileLock lock(lockPath);
    JobRecord now;
    if (!lock.held() || !readRecord(id, now) || !ours(now, a)) return;
    int64_t t = nowMs();
    if (a.received > 0) {
        now.lastProgress = t;
        now.retries = 0;
    }
    if (rc == CURLE_OK && synced && !a.badRange && !a.localErrno && !a.tooLarge &&
        (now.total < 0 || size == now.total)) {
        now.state = BG_JOB_STATE_TRANSFERRED;
        now.done = size;
        now.total = size;
        now.errorContext = BG_ERROR_CONTEXT_NONE;
        now.errorCode = S_OK;
        now.errorText.clear();
        now.retries = 0;
    } else {
        Outcome o =
            rc == CURLE_OK && !a.badRange && !a.localErrno && !a.tooLarge
                ? shortBody()
                : classify(rc, status, a, errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
        if (o.restartWhole) {
            now.validator.clear();
            if (truncate(now.temp.c_str(), 0) != 0 && errno != ENOENT)
                diagnostic("transfer: cannot truncate " + now.temp + ": " + std::strerror(errno));
        }
        now.errorContext = o.context;
        now.errorCode = o.code;
        now.errorText = o.text;
        now.state = o.state;
        if (o.state == BG_JOB_STATE_TRANSIENT_ERROR) {
            ++now.retries;
            now.nextRetry = t + retryDelayMs(now.retries);
            if (t - now.lastProgress > kNoProgressTimeoutMs) now.state = BG_JOB_STATE_ERROR;
        }
        if (a.localErrno || a.tooLarge) {
            now.validator.clear();
            now.total = -1;
        }
    }
    storeOutcome(now);
}

}  // namespace transfer
}  // namespace platform
