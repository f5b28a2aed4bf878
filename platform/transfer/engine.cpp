#include "platform/transfer/engine.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/diag.h"
#include "platform/paths.h"
#include "platform/proxy.h"
#include "platform/registry.h"

namespace platform {
namespace transfer {

namespace {

constexpr int kWorkers = 3;
constexpr int64_t kMarkerLifetimeMs = 24LL * 3600 * 1000;
constexpr int64_t kNoProgressTimeoutMs = 14LL * 24 * 3600 * 1000;
constexpr int64_t kFirstRetryMs = 2000;
constexpr int64_t kMaxRetryMs = 5 * 60 * 1000;
constexpr int64_t kCancelCheckMs = 200;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

DWORD win32FromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return 3;  // ERROR_PATH_NOT_FOUND
        case EACCES:
        case EPERM:
        case EISDIR:
            return 5;  // ERROR_ACCESS_DENIED
        case EROFS:
            return 19;  // ERROR_WRITE_PROTECT
        case ENOSPC:
        case EDQUOT:
            return 112;  // ERROR_DISK_FULL
        case ENAMETOOLONG:
            return 206;  // ERROR_FILENAME_EXCED_RANGE
        default:
            return 29;  // ERROR_WRITE_FAULT
    }
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Holds the queue's exclusive lock, across processes and threads (each holder
// opens its own descriptor, so flock excludes threads of one process too).
class QueueLock {
  public:
    explicit QueueLock(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~QueueLock() {
        if (m_fd >= 0) close(m_fd);
    }
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

struct ProxySetting {
    bool use = false;
    std::string proxy;  // curl form, "http://host:port"
};

const char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One value of the Internet Settings key, from the machine's hive first and
// then the user's, as the launcher reads the proxy it hands to the Java side.
bool readSetting(const char* name, DWORD wantType, std::string& data) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, kInternetSettings, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        DWORD type = 0, size = 0;
        bool ok = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                  (type == wantType || (wantType == REG_SZ && type == REG_EXPAND_SZ));
        if (ok) {
            data.assign(size, '\0');
            ok = size == 0 ||
                 RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data[0]),
                                  &size) == ERROR_SUCCESS;
            data.resize(std::min<size_t>(size, data.size()));
        }
        RegCloseKey(key);
        if (ok) return true;
    }
    return false;
}

// The system proxy of the installation's registry, as the Windows HTTP stack
// applies it: "ProxyEnable" switches it on, "ProxyServer" is "host:port" or
// per-scheme "http=host:port;https=host:port", "ProxyOverride" lists hosts
// (with wildcards, "<local>" for names without a dot) reached directly.
ProxySetting systemProxy(const std::string& scheme, const std::string& host) {
    ProxySetting result;
    std::string enable, server, bypass;
    DWORD flag = 0;
    if (!readSetting("ProxyEnable", REG_DWORD, enable) || enable.size() != sizeof flag)
        return result;
    std::memcpy(&flag, enable.data(), sizeof flag);
    if (flag == 0 || !readSetting("ProxyServer", REG_SZ, server)) return result;
    if (!readSetting("ProxyOverride", REG_SZ, bypass)) bypass.clear();
    for (std::string* text : {&server, &bypass}) {
        size_t nul = text->find('\0');
        if (nul != std::string::npos) text->resize(nul);
    }

    std::string chosen = proxyForScheme(server, scheme);
    if (chosen.empty()) return result;

    std::istringstream entries(bypass);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        entry = lower(trim(entry));
        if (entry.empty()) continue;
        if (entry == "<local>") {
            if (host.find('.') == std::string::npos) return result;
        } else if (fnmatch(entry.c_str(), lower(host).c_str(), 0) == 0) {
            return result;
        }
    }
    result.use = true;
    result.proxy = chosen.find("://") == std::string::npos ? "http://" + chosen : chosen;
    return result;
}

}  // namespace

std::string toUtf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        uint32_t c = static_cast<uint32_t>(*text);
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
        char bytes[6];
        out.append(bytes, static_cast<size_t>(g_unichar_to_utf8(c, bytes)));
    }
    return out;
}

std::wstring fromUtf8(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80             ? 0
                    : (c & 0xe0) == 0xc0 ? 1
                    : (c & 0xf0) == 0xe0 ? 2
                    : (c & 0xf8) == 0xf0 ? 3
                                         : -1;
        uint32_t code = extra == 0   ? c
                        : extra == 1 ? (c & 0x1f)
                        : extra == 2 ? (c & 0x0f)
                                     : (c & 0x07);
        bool ok = extra >= 0 && i + extra < text.size() + (extra == 0 ? 1 : 0);
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + k >= text.size()) {
                ok = false;
                break;
            }
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) ok = false;
            code = (code << 6) | (next & 0x3f);
        }
        if (!ok) {
            out += static_cast<wchar_t>(0xfffd);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(code);
        i += extra + 1;
    }
    return out;
}

struct Engine::Impl {
    std::string dir, jobsDir, runDir, lockPath;
    mutable std::mutex mutex;
    // Jobs whose failure could not be stored, by id, with their epoch.
    std::map<std::string, int64_t> held;
    mutable std::set<std::string> reportedDamaged;
    std::condition_variable wake;
    bool wakeFlag = false;
    std::atomic<bool> stopping{false};
    // Bumped by every change of this process to the queue, so that a running
    // transfer notices a suspend or cancel from here before its next write.
    std::atomic<uint64_t> changes{0};
    std::vector<std::thread> workers;

    std::string jobFile(const GUID& id) const { return jobsDir + "/" + guidToString(id) + ".job"; }
    std::string runLock(const GUID& id) const { return runDir + "/" + guidToString(id) + ".lock"; }

    bool readRecord(const GUID& id, JobRecord& r) const {
        std::string text;
        if (!readFile(jobFile(id), text)) return false;
        if (!parseRecord(text, r) || r.id != id) {
            setAside(jobFile(id));
            return false;
        }
        return true;
    }

    // A damaged record leaves the queue under another name, so that it is
    // reported once and kept for a look, not reported again at every scan.
    // Records are replaced atomically, so a damaged one is never a record
    // being written.
    void setAside(const std::string& file) const {
        std::string aside = file + ".damaged";
        if (rename(file.c_str(), aside.c_str()) == 0) {
            diagnostic("transfer queue: damaged job record " + file + " set aside as " + aside);
            return;
        }
        if (errno == ENOENT) return;  // another reader set it aside
        std::lock_guard<std::mutex> lock(mutex);
        if (reportedDamaged.insert(file).second) {
            diagnostic("transfer queue: damaged job record " + file +
                       " cannot be set aside: " + std::strerror(errno));
        }
    }

    bool writeRecord(const JobRecord& r) const {
        // Private: the queue names local files and addresses.
        if (writeFileAtomically(jobFile(r.id), serializeRecord(r), 0600)) return true;
        diagnostic("transfer queue: cannot write " + jobFile(r.id) + ": " + std::strerror(errno));
        return false;
    }

    // Stores the outcome of an attempt. When even that cannot be written (a
    // full disk), this process leaves the job alone until something else
    // changes it, rather than running it again and again.
    void storeOutcome(const JobRecord& r) {
        if (writeRecord(r)) return;
        std::lock_guard<std::mutex> lock(mutex);
        held[guidToString(r.id)] = r.epoch;
        diagnostic("transfer queue: the outcome of job " + guidToString(r.id) +
                   " could not be stored; it is not run again until it is changed");
    }

    bool isHeld(const JobRecord& r) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = held.find(guidToString(r.id));
        return it != held.end() && it->second == r.epoch;
    }

    void notify() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            wakeFlag = true;
        }
        wake.notify_all();
    }

    // Runs `change` on the live record of `id` under the queue lock and
    // stores it when the change succeeded.
    HRESULT modify(const GUID& id, const std::function<HRESULT(JobRecord&)>& change) {
        QueueLock lock(lockPath);
        if (!lock.held()) return HRESULT_FROM_WIN32(win32FromErrno(errno));
        JobRecord r;
        if (!readRecord(id, r)) return BG_E_NOT_FOUND;
        if (r.final()) return BG_E_INVALID_STATE;
        HRESULT hr = change(r);
        if (FAILED(hr)) return hr;
        if (!writeRecord(r)) return HRESULT_FROM_WIN32(win32FromErrno(errno));
        changes.fetch_add(1);
        notify();
        return hr;
    }

    std::vector<JobRecord> all() const {
        std::vector<JobRecord> out;
        DIR* d = opendir(jobsDir.c_str());
        if (!d) return out;
        while (dirent* e = readdir(d)) {
            std::string file = e->d_name;
            if (file.size() != 42 || file.compare(38, 4, ".job") != 0) continue;
            GUID id;
            JobRecord r;
            if (guidFromString(file.substr(0, 38), id) && readRecord(id, r)) out.push_back(r);
        }
        closedir(d);
        std::sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) {
            return a.created != b.created ? a.created < b.created
                                          : guidToString(a.id) < guidToString(b.id);
        });
        return out;
    }

    void purgeMarkers() {
        QueueLock lock(lockPath);
        int64_t now = nowMs();
        for (const JobRecord& r : all()) {
            if (r.final() && now - r.finishedAt > kMarkerLifetimeMs) {
                unlink(jobFile(r.id).c_str());
                unlink(runLock(r.id).c_str());
            }
        }
    }

    void workerLoop();
    bool runOne();
    void transfer(const GUID& id);
};

namespace {

// Where one attempt stands; shared with libcurl's callbacks.
struct Attempt {
    Engine::Impl* impl = nullptr;
    GUID id = GUID_NULL;
    int64_t epoch = 0;
    int fd = -1;
    bool http = false;
    int64_t offset = 0;  // bytes kept from earlier attempts
    bool rangeRequested = false;
    bool firstWrite = true;
    int64_t received = 0;
    int localErrno = 0;
    bool badRange = false;
    bool cancelled = false;
    int64_t maxSize = 0;      // 0: no limit
    bool tooLarge = false;    // the file outgrew maxSize
    bool secureOnly = false;  // an https request: redirects may not leave https
    std::string etag, lastModified, contentRange;
    int64_t lastCheck = 0;
    uint64_t changesSeen = 0;
};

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

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

static size_t onBody(char* data, size_t size, size_t count, void* user);
static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

static void startBody(Attempt* a, CURL* curl) {
    a->firstWrite = false;
    int64_t total = -1;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    long status = 0;
    if (a->http) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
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
        total = length;
    }
    if (a->maxSize > 0 && total > a->maxSize) {
        a->tooLarge = true;  // announced too large: not a byte of it is taken
        return;
    }
    std::string validator = a->http ? validatorOf(*a) : "";
    QueueLock lock(a->impl->lockPath);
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
static bool stillWanted(Attempt* a) {
    a->changesSeen = a->impl->changes.load();
    a->lastCheck = nowMs();
    JobRecord r;
    if (!a->impl->readRecord(a->id, r) || r.epoch != a->epoch || r.final() ||
        (r.state != BG_JOB_STATE_CONNECTING && r.state != BG_JOB_STATE_TRANSFERRING)) {
        a->cancelled = true;
        return false;
    }
    return true;
}

static size_t onBody(char* data, size_t size, size_t count, void* user) {
    Attempt* a = static_cast<Attempt*>(user);
    size_t bytes = size * count;
    if (a->badRange || a->localErrno || a->cancelled || a->tooLarge) return 0;
    if (a->impl->changes.load() != a->changesSeen && !stillWanted(a)) return 0;
    // A body without a length (or a longer one than announced) stops at the limit.
    if (a->maxSize > 0 && a->offset + a->received + static_cast<int64_t>(bytes) > a->maxSize) {
        a->tooLarge = true;
        return 0;
    }
    if (!writeAll(a->fd, data, bytes)) {
        a->localErrno = errno;
        return 0;
    }
    a->received += static_cast<int64_t>(bytes);
    return bytes;
}

static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Attempt* a = static_cast<Attempt*>(user);
    if (a->impl->stopping.load()) return 1;
    if (a->cancelled) return 1;
    // Suspend, cancel or complete from any process shows in the record.
    if (a->impl->changes.load() == a->changesSeen && nowMs() - a->lastCheck < kCancelCheckMs)
        return 0;
    return stillWanted(a) ? 0 : 1;
}

namespace {

struct BodyContext {
    Attempt* attempt;
    CURL* curl;
};

size_t onBodyFirst(char* data, size_t size, size_t count, void* user) {
    BodyContext* c = static_cast<BodyContext*>(user);
    if (c->attempt->firstWrite) startBody(c->attempt, c->curl);
    return onBody(data, size, count, c->attempt);
}

struct Outcome {
    int state = BG_JOB_STATE_TRANSIENT_ERROR;
    int context = BG_ERROR_CONTEXT_NONE;
    HRESULT code = S_OK;
    std::string text;
    bool restartWhole = false;  // drop the partial data and the validator
};

Outcome transient(int context, HRESULT code, const std::string& text) {
    return {BG_JOB_STATE_TRANSIENT_ERROR, context, code, text, false};
}
Outcome permanent(int context, HRESULT code, const std::string& text) {
    return {BG_JOB_STATE_ERROR, context, code, text, false};
}

Outcome classify(CURLcode rc, long status, const Attempt& a, const char* curlText) {
    std::string detail = curlText && *curlText ? std::string(": ") + curlText : "";
    if (a.localErrno) {
        return permanent(BG_ERROR_CONTEXT_LOCAL_FILE,
                         HRESULT_FROM_WIN32(win32FromErrno(a.localErrno)),
                         std::string("The local file could not be written: ") +
                             std::strerror(a.localErrno) + ".");
    }
    if (a.tooLarge) {
        Outcome o = permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_MAX_DOWNLOAD_SIZE_LIMIT_REACHED,
                              "The remote file is larger than the job's maximum download size "
                              "of " +
                                  std::to_string(a.maxSize) + " bytes.");
        o.restartWhole = true;
        return o;
    }
    if (a.secureOnly && rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return permanent(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_PROTOCOL_NOT_AVAILABLE,
                         "The server redirected the secure (https) request to an address that "
                         "is not https; the redirect was refused.");
    }
    if (a.badRange) {
        Outcome o = transient(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE,
                              "The server answered a range request with another range.");
        o.restartWhole = true;
        return o;
    }
    switch (rc) {
        case CURLE_HTTP_RETURNED_ERROR: {
            HRESULT code = makeHresult(0x80190000u | static_cast<uint32_t>(status & 0xffff));
            std::string text = "The server returned HTTP status " + std::to_string(status) + ".";
            if (status == 404)
                text = "The requested URL does not exist on the server (HTTP status 404).";
            if (status == 416) {
                Outcome o = transient(BG_ERROR_CONTEXT_REMOTE_FILE, code, text);
                o.restartWhole = true;
                return o;
            }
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
        default:
            return transient(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, E_FAIL,
                             std::string("The transfer failed") + detail + ".");
    }
}

int64_t retryDelayMs(int retries) {
    int64_t delay = kFirstRetryMs;
    for (int i = 1; i < retries && delay < kMaxRetryMs; ++i) delay *= 2;
    return std::min(delay, kMaxRetryMs);
}

}  // namespace

void Engine::Impl::transfer(const GUID& id) {
    Attempt a;
    a.impl = this;
    a.id = id;
    a.changesSeen = changes.load();
    JobRecord r;
    std::string native;
    {
        QueueLock lock(lockPath);
        if (!lock.held() || !readRecord(id, r)) return;
        bool runnable = r.state == BG_JOB_STATE_QUEUED || r.state == BG_JOB_STATE_CONNECTING ||
                        r.state == BG_JOB_STATE_TRANSFERRING ||
                        (r.state == BG_JOB_STATE_TRANSIENT_ERROR && nowMs() >= r.nextRetry);
        if (!runnable || r.remote.empty()) return;
        a.epoch = r.epoch;
        a.maxSize = r.maxSize;
        a.fd = open(r.temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (a.fd < 0) {
            int error = errno;
            r.state = BG_JOB_STATE_ERROR;
            r.errorContext = BG_ERROR_CONTEXT_LOCAL_FILE;
            r.errorCode = HRESULT_FROM_WIN32(win32FromErrno(error));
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

    CURL* curl = curl_easy_init();
    BodyContext body{&a, curl};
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
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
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
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyFirst);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &a);
        ProxySetting proxy = a.http ? systemProxy(scheme, host) : ProxySetting();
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
        if (rc == CURLE_OK && a.firstWrite) startBody(&a, curl);  // an empty body
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);

    bool synced = true;
    if (rc == CURLE_OK && !a.badRange && !a.localErrno) {
        if (fsync(a.fd) != 0) {
            a.localErrno = errno;
            synced = false;
        }
    }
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

    QueueLock lock(lockPath);
    JobRecord now;
    if (!lock.held() || !readRecord(id, now) || now.epoch != a.epoch || now.final() ||
        (now.state != BG_JOB_STATE_CONNECTING && now.state != BG_JOB_STATE_TRANSFERRING))
        return;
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
                ? transient(BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE,
                            "The server delivered fewer bytes than it announced.")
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

bool Engine::Impl::runOne() {
    int64_t now = nowMs();
    std::vector<JobRecord> jobs = all();
    std::stable_sort(jobs.begin(), jobs.end(), [](const JobRecord& a, const JobRecord& b) {
        return a.priority < b.priority;
    });
    for (const JobRecord& r : jobs) {
        bool candidate = r.state == BG_JOB_STATE_QUEUED || r.state == BG_JOB_STATE_CONNECTING ||
                         r.state == BG_JOB_STATE_TRANSFERRING ||
                         (r.state == BG_JOB_STATE_TRANSIENT_ERROR && now >= r.nextRetry);
        if (!candidate || isHeld(r)) continue;
        int fd = open(runLock(r.id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);  // another thread or process is on it
            continue;
        }
        transfer(r.id);
        close(fd);
        return true;
    }
    return false;
}

void Engine::Impl::workerLoop() {
    while (!stopping.load()) {
        if (runOne()) continue;
        std::unique_lock<std::mutex> lock(mutex);
        // Other processes change the queue without telling us: look again soon.
        wake.wait_for(lock, std::chrono::milliseconds(500),
                      [this] { return wakeFlag || stopping.load(); });
        wakeFlag = false;
    }
}

Engine::Engine(const std::string& dir) : m_impl(new Impl) {
    m_impl->dir = dir;
    m_impl->jobsDir = dir + "/jobs";
    m_impl->runDir = dir + "/run";
    m_impl->lockPath = dir + "/queue.lock";
}

namespace {
Engine* g_engine = nullptr;
void stopAtExit() {
    if (g_engine) g_engine->stop();
}
}  // namespace

Engine* Engine::instance(HRESULT& hr) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    hr = S_OK;
    if (g_engine) return g_engine;
    std::string problem = prefixProblem();
    if (!problem.empty()) {
        // Records name local files: another user must not be able to write them.
        hr = E_ACCESSDENIED;
        diagnostic("transfer: " + problem + "; the transfer queue is not used");
        return nullptr;
    }
    std::string dir = prefixDir() + "/transfers";
    if (!makeDirs(dir + "/jobs") || !makeDirs(dir + "/run")) {
        hr = CO_E_SERVER_EXEC_FAILURE;
        diagnostic("transfer: cannot create the queue in " + dir + ": " + std::strerror(errno));
        return nullptr;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        hr = CO_E_SERVER_EXEC_FAILURE;
        diagnostic("transfer: libcurl could not be initialised");
        return nullptr;
    }
    Engine* engine = new Engine(dir);
    engine->m_impl->purgeMarkers();
    for (int i = 0; i < kWorkers; ++i)
        engine->m_impl->workers.emplace_back([impl = engine->m_impl] { impl->workerLoop(); });
    g_engine = engine;
    // Registered after libcurl's own set-up, so this runs before the TLS
    // library tears itself down at exit.
    std::atexit(stopAtExit);
    return engine;
}

void Engine::stop() {
    m_impl->stopping.store(true);
    m_impl->notify();
    for (std::thread& t : m_impl->workers)
        if (t.joinable()) t.join();
    m_impl->workers.clear();
}

HRESULT Engine::create(const std::string& name, GUID& id) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return E_FAIL;
    id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0fff) | 0x4000);  // version 4
    id.Data4[0] = static_cast<uint8_t>((id.Data4[0] & 0x3f) | 0x80);
    JobRecord r;
    r.id = id;
    r.name = name;
    r.created = nowNs();
    QueueLock lock(m_impl->lockPath);
    if (!lock.held() || !m_impl->writeRecord(r)) return HRESULT_FROM_WIN32(win32FromErrno(errno));
    return S_OK;
}

HRESULT Engine::load(const GUID& id, JobRecord& record, bool includeFinal) const {
    JobRecord r;
    if (!m_impl->readRecord(id, r)) return BG_E_NOT_FOUND;
    if (r.final() && !includeFinal) return BG_E_NOT_FOUND;
    record = r;
    return S_OK;
}

std::vector<JobRecord> Engine::list() const {
    std::vector<JobRecord> out;
    for (JobRecord& r : m_impl->all())
        if (!r.final()) out.push_back(std::move(r));
    return out;
}

HRESULT Engine::addFile(const GUID& id, const std::string& remote, const std::string& local) {
    if (remote.empty() || local.empty()) return E_INVALIDARG;
    std::string native = toNativePath(local);
    if (native.empty() || native[0] != '/' || native.back() == '/') return E_INVALIDARG;
    return m_impl->modify(id, [&](JobRecord& r) {
        if (!r.remote.empty()) return BG_E_TOO_MANY_FILES;
        r.remote = remote;
        r.local = local;
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08X", r.id.Data1);
        r.temp = dirOf(native) + "/BIT" + tag + ".tmp";
        return S_OK;
    });
}

HRESULT Engine::resume(const GUID& id) {
    return m_impl->modify(id, [](JobRecord& r) {
        if (r.remote.empty()) return BG_E_EMPTY;
        if (r.state == BG_JOB_STATE_SUSPENDED || r.state == BG_JOB_STATE_ERROR ||
            r.state == BG_JOB_STATE_TRANSIENT_ERROR) {
            if (r.state != BG_JOB_STATE_TRANSIENT_ERROR) r.retries = 0;
            r.state = BG_JOB_STATE_QUEUED;
            r.nextRetry = 0;
            r.lastProgress = nowMs();
            ++r.epoch;
        }
        return S_OK;
    });
}

HRESULT Engine::suspend(const GUID& id) {
    return m_impl->modify(id, [](JobRecord& r) {
        if (r.state == BG_JOB_STATE_TRANSFERRED) return BG_E_INVALID_STATE;
        if (r.state != BG_JOB_STATE_SUSPENDED) {
            r.state = BG_JOB_STATE_SUSPENDED;
            ++r.epoch;
        }
        return S_OK;
    });
}

HRESULT Engine::cancel(const GUID& id) {
    return m_impl->modify(id, [](JobRecord& r) {
        if (!r.temp.empty()) unlink(r.temp.c_str());
        r.state = BG_JOB_STATE_CANCELLED;
        r.finishedAt = nowMs();
        ++r.epoch;
        return S_OK;
    });
}

HRESULT Engine::complete(const GUID& id) {
    HRESULT moveResult = S_OK;
    HRESULT hr = m_impl->modify(id, [&moveResult](JobRecord& r) {
        HRESULT hr = S_OK;
        if (r.state == BG_JOB_STATE_TRANSFERRED) {
            std::string target = toNativePath(r.local);
            if (rename(r.temp.c_str(), target.c_str()) != 0) {
                int error = errno;
                r.state = BG_JOB_STATE_ERROR;
                r.errorContext = BG_ERROR_CONTEXT_LOCAL_FILE;
                r.errorCode = HRESULT_FROM_WIN32(win32FromErrno(error));
                r.errorText =
                    "The file could not be moved to " + target + ": " + std::strerror(error) + ".";
                ++r.epoch;
                moveResult = r.errorCode;
                return S_OK;  // the error state is stored; the caller gets the failure
            }
            int dirFd = open(dirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd >= 0) {
                fsync(dirFd);
                close(dirFd);
            }
        } else {
            // Nothing complete to hand over.
            if (!r.temp.empty()) unlink(r.temp.c_str());
            hr = BG_S_PARTIAL_COMPLETE;
        }
        r.state = BG_JOB_STATE_ACKNOWLEDGED;
        r.finishedAt = nowMs();
        ++r.epoch;
        return hr;
    });
    return FAILED(moveResult) ? moveResult : hr;
}

HRESULT Engine::setMaxDownloadSize(const GUID& id, uint64_t bytes) {
    if (bytes > static_cast<uint64_t>(INT64_MAX)) return BG_E_MAX_DOWNLOAD_SIZE_INVALID_VALUE;
    return m_impl->modify(id, [bytes](JobRecord& r) {
        r.maxSize = static_cast<int64_t>(bytes);
        return S_OK;
    });
}

HRESULT Engine::setPriority(const GUID& id, int priority) {
    if (priority < BG_JOB_PRIORITY_FOREGROUND || priority > BG_JOB_PRIORITY_LOW)
        return E_INVALIDARG;
    return m_impl->modify(id, [priority](JobRecord& r) {
        r.priority = priority;
        return S_OK;
    });
}

uint64_t Engine::bytesTransferred(const JobRecord& record) const {
    if (record.done >= 0) return static_cast<uint64_t>(record.done);
    struct stat st;
    if (record.temp.empty() || stat(record.temp.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace transfer
}  // namespace platform
