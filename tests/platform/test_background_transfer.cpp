// Background transfer service (platform/bits.h, platform/com.h): the
// background-copy manager and its jobs against a real HTTP server on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/diag.h"
#include "tests/support/transfer_fixture.h"

using namespace transfertest;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

// Each test gets a fresh manager from the local COM server and a list of the jobs it holds.
// TearDown releases every listed job and then expects the manager's last reference to drop to
// zero.
class TransferTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Sets up a single-threaded apartment on the test thread. ReferencesAndLookUps relies on
        // this kind when it checks that asking for the other kind is refused.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                                         IID_IBackgroundCopyManager,
                                         reinterpret_cast<LPVOID*>(&m_manager)));
    }
    void TearDown() override {
        // Every job in m_jobs carries one reference that the fixture owns. Releasing them here
        // also covers tests that stop early on an ASSERT.
        for (IBackgroundCopyJob* job : m_jobs) job->Release();
        if (m_manager) {
            // Zero means nothing still holds the manager. A test that calls AddRef on it must call
            // Release again before it ends.
            EXPECT_EQ(0u, m_manager->Release());
        }
        // Pairs with the CoInitializeEx in SetUp and comes after every interface has been
        // released.
        CoUninitialize();
        ServiceTest::TearDown();
    }

    // A resumed transfer of `url` into `file`; the test keeps a reference.
    IBackgroundCopyJob* start(const std::string& name, const std::string& url,
                              const std::string& file, GUID* idOut = nullptr) {
        // Uses EXPECT instead of ASSERT because ASSERT cannot be used in a function that returns a
        // value. If CreateJob fails it returns nullptr, and it records a job in m_jobs only once
        // the job exists, so TearDown never releases null.
        GUID id;
        IBackgroundCopyJob* job = nullptr;
        EXPECT_EQ(S_OK, m_manager->CreateJob(wide(name).c_str(), BG_JOB_TYPE_DOWNLOAD, &id, &job));
        if (!job) return nullptr;
        m_jobs.push_back(job);
        EXPECT_EQ(S_OK, job->AddFile(wide(url).c_str(), wide(file).c_str()));
        EXPECT_EQ(S_OK, job->Resume());
        // idOut is written only once the job exists, and only when the caller asked for it.
        if (idOut) *idOut = id;
        return job;
    }

    // Gives -1 when GetState fails. No BG_JOB_STATE has that value, so reaches never matches a
    // failed query.
    static int state(IBackgroundCopyJob* job) {
        BG_JOB_STATE s = BG_JOB_STATE_QUEUED;
        return SUCCEEDED(job->GetState(&s)) ? static_cast<int>(s) : -1;
    }

    static bool reaches(IBackgroundCopyJob* job, int wanted,
                        std::chrono::milliseconds limit = 30s) {
        // Polls through waitFor for up to limit (30 s by default) and returns false on timeout;
        // callers wrap it in ASSERT_TRUE.
        return waitFor([&] { return state(job) == wanted; }, limit);
    }

    // Waits until the (single) temporary file in `dir` holds `bytes`.
    static bool tempHolds(const std::string& dir, int64_t bytes) {
        // Holds only when there is exactly one temporary file and it is exactly `bytes` long. With
        // stall_at 262144, for example, the file must stop at 262144 bytes.
        return waitFor(
            [&] {
                auto files = tempFiles(dir);
                return files.size() == 1 && fileSize(files[0]) == bytes;
            },
            30s);
    }

    // context -1 and code 0 stay as they are when the job has no error object, so any comparison
    // with an expected context fails visibly.
    struct ErrorInfo {
        int context = -1;
        HRESULT code = 0;
        std::string description, remote;
    };
    static ErrorInfo error(IBackgroundCopyJob* job) {
        ErrorInfo info;
        IBackgroundCopyError* e = nullptr;
        // Returns the defaults when the job has no error to report.
        if (FAILED(job->GetError(&e))) return info;
        BG_ERROR_CONTEXT context;
        e->GetError(&context, &info.code);
        info.context = context;
        LPWSTR text = nullptr;
        if (SUCCEEDED(e->GetErrorDescription(0x409, &text))) info.description = narrow(text);
        // Called whether or not the description call succeeded. When it failed, text is still
        // null, and CoTaskMemFree does nothing with null.
        CoTaskMemFree(text);
        IBackgroundCopyFile* file = nullptr;
        // A file is only available for errors tied to a file. Otherwise remote stays empty, and
        // the tests compare it only for remote-file errors.
        if (SUCCEEDED(e->GetFile(&file))) {
            LPWSTR remote = nullptr;
            if (SUCCEEDED(file->GetRemoteName(&remote))) info.remote = narrow(remote);
            CoTaskMemFree(remote);
            file->Release();
        }
        e->Release();
        return info;
    }

    IBackgroundCopyManager* m_manager = nullptr;
    std::vector<IBackgroundCopyJob*> m_jobs;
    HttpServer m_server;
};

TEST_F(TransferTest, DownloadsCompletesAndLeavesTheQueue) {
    // 3 MiB plus 7 bytes, so the size is not a whole number of MiB.
    std::string data = pattern(3 * 1024 * 1024 + 7, 1);
    m_server.put("full.bin", data);
    std::string target = m_files / "full.bin";

    GUID id;
    IBackgroundCopyJob* job = nullptr;
    ASSERT_EQ(S_OK, m_manager->CreateJob(L"full", BG_JOB_TYPE_DOWNLOAD, &id, &job));
    m_jobs.push_back(job);
    EXPECT_EQ(BG_JOB_STATE_SUSPENDED, state(job));  // nothing runs before Resume
    // A job with no file cannot start: Resume answers BG_E_EMPTY.
    EXPECT_EQ(BG_E_EMPTY, job->Resume());
    ASSERT_EQ(S_OK, job->AddFile(wide(m_server.url("/full.bin")).c_str(), wide(target).c_str()));
    // A second AddFile on the same job is refused, so this service keeps one file per job.
    EXPECT_EQ(BG_E_TOO_MANY_FILES, job->AddFile(L"http://127.0.0.1/x", wide(target).c_str()));
    ASSERT_EQ(S_OK, job->Resume());
    ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED));
    EXPECT_FALSE(fileExists(target));  // data stays in the temporary file until Complete
    // While the job is transferred, its data sits in exactly one temporary file in the target's
    // directory.
    ASSERT_EQ(1u, tempFiles(m_files.path()).size());
    EXPECT_EQ(1, countNamed(m_manager, "full"));

    // Complete moves the data to the target, removes the temporary file and takes the job out of
    // the queue. The following checks confirm each of these.
    EXPECT_EQ(S_OK, job->Complete());
    EXPECT_EQ(data, readFile(target));
    EXPECT_TRUE(tempFiles(m_files.path()).empty());
    EXPECT_EQ(BG_JOB_STATE_ACKNOWLEDGED, state(job));  // the held interface keeps reporting
    IBackgroundCopyJob* again = nullptr;
    // The id no longer finds the job, and the out pointer stays null.
    EXPECT_EQ(BG_E_NOT_FOUND, m_manager->GetJob(id, &again));
    EXPECT_EQ(nullptr, again);
    EXPECT_EQ(0, countNamed(m_manager, "full"));
    // After Complete, Cancel is refused as an invalid state.
    EXPECT_EQ(BG_E_INVALID_STATE, job->Cancel());

    // Reference counts: Release answers what is left.
    EXPECT_EQ(2u, job->AddRef());
    // The fixture holds one reference, so AddRef answers 2 and this Release answers 1. The last
    // reference is dropped in TearDown.
    EXPECT_EQ(1u, job->Release());
}

TEST_F(TransferTest, ReferencesAndLookUps) {
    m_server.put("refs.bin", "x");
    GUID id;
    IBackgroundCopyJob* job = start("refs", m_server.url("/refs.bin"), m_files / "refs.bin", &id);
    IBackgroundCopyJob* same = nullptr;
    // GetJob with the id from CreateJob hands out a second interface for the same job.
    ASSERT_EQ(S_OK, m_manager->GetJob(id, &same));
    GUID got;
    EXPECT_EQ(S_OK, same->GetId(&got));
    EXPECT_TRUE(got == id);
    // Releasing it gives 0 while the fixture's job is still alive, so the object from GetJob keeps
    // a count of its own.
    EXPECT_EQ(0u, same->Release());
    // The fixture holds 1; AddRef makes 2 and Release goes back to 1, which leaves the zero that
    // TearDown expects.
    EXPECT_EQ(2u, m_manager->AddRef());
    EXPECT_EQ(1u, m_manager->Release());
    IUnknown* unknown = nullptr;
    // QueryInterface for IUnknown counts on the job itself: 1 becomes 2, and Release brings it
    // back to 1.
    EXPECT_EQ(S_OK, job->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(1u, unknown->Release());
    void* nothing = nullptr;
    EXPECT_EQ(E_NOINTERFACE, job->QueryInterface(IID_IBackgroundCopyManager, &nothing));
    // GUID_NULL matches no job.
    EXPECT_EQ(BG_E_NOT_FOUND, m_manager->GetJob(GUID_NULL, &same));
    // Apartments: asking for the other kind on this thread is refused.
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // Asking again for the same apartment kind gives S_FALSE and counts as one more
    // initialization. The CoUninitialize below balances it and leaves the one from SetUp for
    // TearDown.
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    CoUninitialize();
}

// An interrupted transfer continues with a range request guarded by the
// validator; a changed file or a server without ranges gives the whole file.
TEST_F(TransferTest, ResumesWithRangesOnlyWhenTheValidatorHolds) {
    // changeFile swaps the served file while the job is suspended. expectPartial says whether the
    // last response must be 206 rather than 200.
    struct Case {
        const char* name;
        const char* faults;  // besides the stall
        bool changeFile;
        bool expectPartial;
    } cases[] = {
        {"same", "", false, true},
        {"lastmod", "\"no_etag\": true, ", false, true},
        {"changed", "", true, false},
        {"noranges", "\"ignore_ranges\": true, ", false, false},
    };
    // 256 KiB, that is 262144 bytes. The server pauses there, so the temporary file is expected to
    // hold exactly this much.
    const int64_t stallAt = 256 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/") + c.name + ".bin";
        std::string data = pattern(1024 * 1024, 7);
        m_server.put(c.name + std::string(".bin"), data);
        // The faults are pieces of a JSON object. A non-empty c.faults ends in ", ", so for
        // "lastmod" the text becomes "\"no_etag\": true, \"stall_at\": 262144".
        m_server.fault(path, std::string(c.faults) + "\"stall_at\": " + std::to_string(stallAt));
        // A new directory for each case, so tempHolds sees only this job's temporary file.
        testsupport::TempDir dir;
        std::string target = dir / "out.bin";
        IBackgroundCopyJob* job = start(c.name, m_server.url(path), target);
        ASSERT_TRUE(tempHolds(dir.path(), stallAt));
        ASSERT_EQ(S_OK, job->Suspend());
        EXPECT_EQ(BG_JOB_STATE_SUSPENDED, state(job));
        // Bytes the server sends after the suspension are not kept.
        m_server.fault(path, std::string(c.faults) + "\"unused\": 0");
        // The stall has just been lifted. The 300 ms pause lets any further bytes arrive, and the
        // size check below shows that none were written after Suspend.
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(1u, tempFiles(dir.path()).size());
        EXPECT_EQ(stallAt, fileSize(tempFiles(dir.path())[0]));
        // What the target must finally hold: the same data, or, for "changed", a new pattern of 1
        // MiB plus 5 bytes with another seed.
        std::string served = data;
        if (c.changeFile) {
            served = pattern(1024 * 1024 + 5, 99);
            m_server.put(c.name + std::string(".bin"), served);
        }
        ASSERT_EQ(S_OK, job->Resume());
        ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED));
        ASSERT_EQ(S_OK, job->Complete());
        EXPECT_EQ(served, readFile(target));

        // The first request has no range. The last one asks from stallAt onward and carries
        // If-Range. It is answered 206 when the validator still matches and 200 when the file
        // changed or ranges are ignored; in every case the target ends equal to served.
        std::vector<Request> seen = m_server.requests(path);
        // Only the first and last requests are checked, so any retries in between do not matter.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ("", seen.front().range);
        const Request& last = seen.back();
        EXPECT_EQ("bytes=" + std::to_string(stallAt) + "-", last.range);
        EXPECT_FALSE(last.ifRange.empty());
        EXPECT_EQ(c.expectPartial ? 206 : 200, last.status);
    }
}

TEST_F(TransferTest, TransientFailuresAreRetriedUntilTheyPass) {
    // code 0 skips the check of the transient state. For "reset", exact is false, so the retry may
    // start anywhere after 0 and up to 300000.
    struct Case {
        const char* name;
        const char* faults;
        HRESULT code;      // the error seen while it is transient; 0: not checked
        bool expectRange;  // the retry continues the partial data
        bool exact;        // from exactly the byte where the body ended
    } cases[] = {
        {"status500", "\"status\": [500, 503]", makeHresult(0x801901f4u), false, false},
        {"dropped", "\"drops\": 1, \"drop_at\": 300000", 0, true, true},
        // A reset may discard bytes that were already on their way.
        {"reset", "\"drops\": 1, \"drop_at\": 300000, \"reset\": true", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No extension here: the name is both the stored body and the path.
        std::string path = std::string("/") + c.name;
        std::string data = pattern(1024 * 1024, 3);
        m_server.put(c.name, data);
        m_server.fault(path, c.faults);
        testsupport::TempDir dir;
        IBackgroundCopyJob* job = start(c.name, m_server.url(path), dir / "out");
        // Only cases with a code wait for the transient state and check its error context and
        // code.
        if (c.code) {
            ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSIENT_ERROR));
            ErrorInfo e = error(job);
            EXPECT_EQ(BG_ERROR_CONTEXT_REMOTE_FILE, e.context);
            EXPECT_EQ(c.code, e.code);
        }
        // Allows more than the default 30 s, since the job first goes through a retry.
        ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED, 40s));
        ASSERT_EQ(S_OK, job->Complete());
        EXPECT_EQ(data, readFile(dir / "out"));
        std::vector<Request> seen = m_server.requests(path);
        if (c.expectRange) {
            // Exactly two requests: the interrupted one and a single retry that carries a range.
            ASSERT_EQ(2u, seen.size());
            long long from = -1;
            // sscanf takes the start offset from "bytes=N-". If the header has any other form, it
            // matches nothing and the assertion prints the header.
            ASSERT_EQ(1, std::sscanf(seen[1].range.c_str(), "bytes=%lld-", &from)) << seen[1].range;
            if (c.exact) {
                EXPECT_EQ(300000, from);
            } else {
                EXPECT_GT(from, 0);
                EXPECT_LE(from, 300000);
            }
            // The retry is answered with partial content.
            EXPECT_EQ(206, seen[1].status);
        }
    }
}

TEST_F(TransferTest, RefusedConnectionIsTransient) {
    int port;
    {
        // The server is destroyed at the closing brace, so nothing listens on its port any more
        // and the connection is refused.
        HttpServer gone;  // a port that was just free, now closed
        port = gone.port();
    }
    testsupport::TempDir dir;
    IBackgroundCopyJob* job =
        start("refused", "http://127.0.0.1:" + std::to_string(port) + "/x", dir / "x");
    // A refused connection leaves the job in a transient error rather than a permanent one. The
    // job is then cancelled, because it would otherwise stay in the queue.
    ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSIENT_ERROR));
    ErrorInfo e = error(job);
    EXPECT_EQ(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, e.context);
    EXPECT_EQ(BG_E_CANNOT_CONNECT, e.code);
    EXPECT_NE(std::string::npos, e.description.find("could not be established"));
    EXPECT_EQ(S_OK, job->Cancel());
}

TEST_F(TransferTest, PermanentFailuresStopWithAReason) {
    // Served at /blocker. The "unwritable" target lies under m_files/nodir, which is made a plain
    // file below, so the target's directory cannot exist and the error is local.
    m_server.put("blocker", "a file where a directory is expected");
    struct Case {
        const char* name;
        std::string url;
        std::string target;
        int context;
        HRESULT code;
        bool hasFile;
    } cases[] = {
        {"missing", m_server.url("/missing.bin"), m_files / "missing.bin",
         BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_HTTP_ERROR_404, true},
        {"forbidden", "", m_files / "f", BG_ERROR_CONTEXT_REMOTE_FILE, makeHresult(0x80190193u),
         true},
        {"scheme", "gopher://127.0.0.1/x", m_files / "g", BG_ERROR_CONTEXT_REMOTE_FILE,
         BG_E_PROTOCOL_NOT_AVAILABLE, true},
        {"malformed", "http://127.0.0.1:99999999/x", m_files / "m", BG_ERROR_CONTEXT_REMOTE_FILE,
         BG_E_INVALID_URL, true},
        {"unwritable", m_server.url("/blocker"), m_files / "nodir/blocker/out",
         BG_ERROR_CONTEXT_LOCAL_FILE, HRESULT_FROM_WIN32(3), true},
    };
    testsupport::writeFile(m_files / "nodir", "");
    m_server.fault("/forbidden", "\"status\": [403]");
    // The address for "forbidden" is set only after its 403 fault is in place.
    cases[1].url = m_server.url("/forbidden");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IBackgroundCopyJob* job = start(c.name, c.url, c.target);
        ASSERT_TRUE(reaches(job, BG_JOB_STATE_ERROR));
        ErrorInfo e = error(job);
        EXPECT_EQ(c.context, e.context);
        EXPECT_EQ(c.code, e.code);
        EXPECT_FALSE(e.description.empty());
        // The remote name is compared only for remote-file errors; the other contexts need not
        // carry a file.
        if (c.context == BG_ERROR_CONTEXT_REMOTE_FILE) {
            EXPECT_EQ(c.url, e.remote);
        }
        // It stays in error; no retry happens by itself.
        std::this_thread::sleep_for(2500ms);
        // After 2.5 s the job is still in error: a permanent failure is not retried by itself.
        EXPECT_EQ(BG_JOB_STATE_ERROR, state(job));
        EXPECT_EQ(S_OK, job->Cancel());
    }
    // One request for the 404 shows that the service did not retry it.
    EXPECT_EQ(1u, m_server.requests("/missing.bin").size());
}

TEST_F(TransferTest, CancelRemovesTheTransferAndItsData) {
    std::string data = pattern(1024 * 1024, 5);
    m_server.put("cancel.bin", data);
    // The stall at 100000 bytes keeps the job mid-transfer, so Cancel meets a partial temporary
    // file.
    m_server.fault("/cancel.bin", "\"stall_at\": 100000");
    GUID id;
    IBackgroundCopyJob* job =
        start("cancelme", m_server.url("/cancel.bin"), m_files / "c.bin", &id);
    ASSERT_TRUE(tempHolds(m_files.path(), 100000));
    EXPECT_EQ(S_OK, job->Cancel());
    EXPECT_EQ(BG_JOB_STATE_CANCELLED, state(job));
    // Cancel deletes the partial data and never creates the target.
    EXPECT_TRUE(tempFiles(m_files.path()).empty());
    EXPECT_FALSE(fileExists(m_files / "c.bin"));
    IBackgroundCopyJob* again = nullptr;
    EXPECT_EQ(BG_E_NOT_FOUND, m_manager->GetJob(id, &again));
    EXPECT_EQ(0, countNamed(m_manager, "cancelme"));
    // A cancelled job cannot be resumed.
    EXPECT_EQ(BG_E_INVALID_STATE, job->Resume());
    m_server.clear("/cancel.bin");
}

TEST_F(TransferTest, SlowBodiesShowProgress) {
    std::string data = pattern(1024 * 1024, 19);
    m_server.put("slow.bin", data);
    // Each chunk is delayed 0.15 s, so polling can catch a byte count between zero and the total.
    m_server.fault("/slow.bin", "\"chunk_delay\": 0.15");
    IBackgroundCopyJob* job = start("slow", m_server.url("/slow.bin"), m_files / "slow.bin");
    BG_JOB_PROGRESS progress{};
    ASSERT_TRUE(waitFor(
        [&] {
            // The lambda keeps the last progress it read, so the checks below see the mid-transfer
            // values. BytesTotal already equals the full size at that point.
            return SUCCEEDED(job->GetProgress(&progress)) && progress.BytesTransferred > 0 &&
                   progress.BytesTransferred < data.size();
        },
        20s));
    EXPECT_EQ(BG_JOB_STATE_TRANSFERRING, state(job));
    EXPECT_EQ(data.size(), progress.BytesTotal);
    ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED));
    // Once the job is transferred, BytesTransferred equals the whole body.
    EXPECT_EQ(S_OK, job->GetProgress(&progress));
    EXPECT_EQ(data.size(), progress.BytesTransferred);
    EXPECT_EQ(S_OK, job->Complete());
    EXPECT_EQ(data, readFile(m_files / "slow.bin"));
}

// Certificates are always verified: a server the system does not trust fails
// for good, and nothing is fetched from it.
TEST_F(TransferTest, UntrustedCertificatesAreRefused) {
    testsupport::TempDir tls;
    ASSERT_TRUE(makeCertificate(tls));
    HttpServer secure(tls / "both.pem");
    secure.put("secret.bin", "data");
    std::string url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/secret.bin";
    IBackgroundCopyJob* job = start("tls", url, m_files / "secret.bin");
    // An untrusted certificate ends in a permanent error, not a transient one.
    ASSERT_TRUE(reaches(job, BG_JOB_STATE_ERROR));
    ErrorInfo e = error(job);
    EXPECT_EQ(BG_ERROR_CONTEXT_GENERAL_TRANSPORT, e.context);
    EXPECT_EQ(BG_E_SECURE_FAILURE, e.code);
    EXPECT_NE(std::string::npos, e.description.find("certificate")) << e.description;
    EXPECT_EQ(S_OK, job->Cancel());
}

TEST_F(TransferTest, FollowsRedirects) {
    std::string data = pattern(5000, 11);
    m_server.put("target.bin", data);
    // /moved answers with a redirect to the relative path /target.bin, which the job resolves on
    // the same server.
    m_server.fault("/moved", "\"redirect\": \"/target.bin\"");
    IBackgroundCopyJob* job = start("redirect", m_server.url("/moved"), m_files / "r.bin");
    ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED));
    EXPECT_EQ(S_OK, job->Complete());
    EXPECT_EQ(data, readFile(m_files / "r.bin"));
}

TEST_F(TransferTest, TheSystemProxyOfTheRegistryApplies) {
    std::string data = pattern(4000, 13);
    m_server.put("via.bin", data);
    const char* key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // Runs the registry tool against the prefix named by this process's own QUILLORY_PREFIX and
    // gives back only the exit code.
    auto reg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), QUILLORY_REG_BINARY);
        return testsupport::run(args, {{"QUILLORY_PREFIX", getenv("QUILLORY_PREFIX")}}).exitCode;
    };
    ASSERT_EQ(0, reg({"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}));
    // ProxyServer points at the test server, so it receives the proxied request.
    ASSERT_EQ(0, reg({"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                      "127.0.0.1:" + std::to_string(m_server.port()), "/f"}));
    // A name that resolves nowhere: only the proxy can fetch it.
    IBackgroundCopyJob* job =
        start("proxied", "http://updates.example.invalid/via.bin", m_files / "via.bin");
    // The result is kept and ProxyEnable is deleted first, so the proxy setting is removed even
    // when the wait fails.
    bool done = reaches(job, BG_JOB_STATE_TRANSFERRED);
    reg({"delete", key, "/v", "ProxyEnable", "/f"});
    ASSERT_TRUE(done);
    EXPECT_EQ(S_OK, job->Complete());
    EXPECT_EQ(data, readFile(m_files / "via.bin"));
    std::vector<Request> seen = m_server.requests("/via.bin");
    ASSERT_EQ(1u, seen.size());
    // The server records that the request arrived in proxy form.
    EXPECT_TRUE(seen[0].proxy);
}

TEST_F(TransferTest, FileUrls) {
    std::string data = pattern(70000, 17);
    testsupport::writeFile(m_files / "source.bin", data);
    IBackgroundCopyJob* job =
        start("fileurl", "file://" + (m_files / "source.bin"), m_files / "copy.bin");
    ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED));
    EXPECT_EQ(S_OK, job->Complete());
    EXPECT_EQ(data, readFile(m_files / "copy.bin"));
}

// A job's maximum download size stops a body that announces more, and one
// without a length that never ends; the data is dropped, and a file of
// exactly the limit still arrives.
TEST_F(TransferTest, AMaximumDownloadSizeStopsLargeAndEndlessBodies) {
    // large.bin (300000 bytes) is bigger than its 100000-byte limit. The endless body has no
    // length. exact.bin is 1000 bytes, which equals its limit.
    m_server.put("large.bin", pattern(300000, 41));
    m_server.put("exact.bin", pattern(1000, 42));
    m_server.fault("/endless", "\"endless\": true");
    struct Case {
        const char* name;
        std::string path;
        uint64_t limit;
        bool transferred;
    } cases[] = {
        {"announced too large", "/large.bin", 100000, false},
        {"endless body", "/endless", 200000, false},
        {"exactly the limit", "/exact.bin", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate directory for each case, named after it, so the emptiness check sees only
        // this job's files.
        std::string dir = m_files / c.name;
        ASSERT_TRUE(platform::makeDirs(dir));
        GUID id;
        IBackgroundCopyJob* job = nullptr;
        ASSERT_EQ(S_OK,
                  m_manager->CreateJob(wide(c.name).c_str(), BG_JOB_TYPE_DOWNLOAD, &id, &job));
        m_jobs.push_back(job);
        ASSERT_EQ(S_OK, job->AddFile(wide(m_server.url(c.path)).c_str(),
                                     wide(dir + "/file.bin").c_str()));
        IBackgroundCopyJob5* properties = nullptr;
        // The limit is a property on IBackgroundCopyJob5 and is set before Resume.
        ASSERT_EQ(S_OK, job->QueryInterface(IID_IBackgroundCopyJob5,
                                            reinterpret_cast<void**>(&properties)));
        BITS_JOB_PROPERTY_VALUE value;
        value.Uint64 = c.limit;
        EXPECT_EQ(S_OK, properties->SetProperty(BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE, value));
        // value is cleared before GetProperty, so the comparison proves the limit was read back
        // rather than left over.
        value.Uint64 = 0;
        EXPECT_EQ(S_OK, properties->GetProperty(BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE, &value));
        EXPECT_EQ(c.limit, value.Uint64);
        properties->Release();
        ASSERT_EQ(S_OK, job->Resume());
        if (c.transferred) {
            ASSERT_TRUE(reaches(job, BG_JOB_STATE_TRANSFERRED));
            EXPECT_EQ(S_OK, job->Complete());
            // A file of exactly the limit is accepted whole.
            EXPECT_EQ(fileSize(dir + "/file.bin"), 1000);
            continue;
        }
        ASSERT_TRUE(reaches(job, BG_JOB_STATE_ERROR));
        ErrorInfo e = error(job);
        EXPECT_EQ(BG_E_MAX_DOWNLOAD_SIZE_LIMIT_REACHED, e.code);
        EXPECT_EQ(BG_ERROR_CONTEXT_REMOTE_FILE, e.context);
        EXPECT_NE(std::string::npos, e.description.find("maximum download size")) << e.description;
        EXPECT_TRUE(tempFiles(dir).empty());  // the partial data is given back
        EXPECT_EQ(S_OK, job->Cancel());
    }
}

// A damaged record is set aside once, with one line, and not reported again
// by every later scan of the queue.
TEST_F(TransferTest, ADamagedRecordIsSetAsideOnce) {
    // The sink sends diagnostic lines to the log, which logLines reads below.
    platform::setDiagnosticSink([](const std::string& line) { klog() << line; });
    std::string jobs = platform::prefixDir() + "/transfers/jobs";
    std::string record = jobs + "/{0badbad0-0000-4000-8000-000000000001}.job";
    // Put in place whole, as the queue writes its records.
    ASSERT_TRUE(platform::writeFileAtomically(record, "QUILLORY-TRANSFER 1\nid=not a guid\n"));
    // The queue renames the bad record with a ".damaged" suffix; the wait allows up to 30 s for it
    // to happen.
    ASSERT_TRUE(waitFor([&] { return fileExists(record + ".damaged"); }, 30s));
    EXPECT_FALSE(fileExists(record));
    for (int i = 0; i < 5; ++i) listTransfers(m_manager);  // each lists the whole queue
    int reported = 0;
    // Counts log lines that name this record. Exactly one is expected, even after the five
    // listings above.
    for (const std::string& line : logLines())
        reported += line.find("damaged job record " + record) != std::string::npos;
    EXPECT_EQ(1, reported);
    // Removes the sink so that later tests do not log through it.
    platform::setDiagnosticSink(nullptr);
}

// Processes of one installation; this process starts no service of its own.
class TransferProcessTest : public ServiceTest {
  protected:
    HttpServer m_server;
};

// The queue belongs to the installation: a transfer queued by one process is
// run and completed by the next; another installation does not see it.
TEST_F(TransferProcessTest, QueuePersistsAcrossProcessesAndStaysInItsPrefix) {
    std::string data = pattern(2 * 1024 * 1024, 21);
    m_server.put("persist.bin", data);
    // The stall at 64 KiB keeps the job unfinished while the helper processes list it.
    m_server.fault("/persist.bin", "\"stall_at\": 65536");
    testsupport::TempDir other;
    std::string target = m_files / "persist.bin";

    // helper runs the transfer child program on this test's prefix, or on the prefix given as its
    // second argument.
    auto created = helper({"create", "persisted", m_server.url("/persist.bin"), target});
    ASSERT_EQ(0, created.exitCode) << created.output;
    auto listed = helper({"list"});
    EXPECT_NE(std::string::npos, listed.output.find("job persisted ")) << listed.output;
    // A second prefix does not see the job.
    auto elsewhere = helper({"list"}, other.path());
    EXPECT_EQ(0, elsewhere.exitCode);
    EXPECT_EQ(std::string::npos, elsewhere.output.find("persisted")) << elsewhere.output;

    // Lifting the stall lets the "wait" process, a different one from the creator, finish the
    // transfer and complete it.
    m_server.clear("/persist.bin");
    auto waited = helper({"wait", "persisted"});
    EXPECT_EQ(0, waited.exitCode) << waited.output;
    EXPECT_NE(std::string::npos, waited.output.find("complete 0")) << waited.output;
    EXPECT_EQ(data, readFile(target));
}

// Whether this system lets a test mount in a namespace of its own (root).
bool canMount() {
    // True only when unshare can make a private mount namespace, which the two tests below need.
    return testsupport::run(
               {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}, {})
               .exitCode == 0;
}

// A full disk during a download: the write fails, the job fails with the
// disk-full error and gives its partial data back, and it is not tried again
// and again. The prefix and the target share a small file system, so that the
// record of the failure needs the space the partial file held.
TEST_F(TransferProcessTest, AFullDiskFailsTheJobAndGivesTheSpaceBack) {
    if (!canMount()) GTEST_SKIP() << "mounting a small file system needs root";
    m_server.put("big.bin", pattern(4 * 1024 * 1024, 31));
    testsupport::TempDir mountPoint;
    const std::string dir = mountPoint.path();
    // The script mounts a 1 MiB tmpfs (and exits 90 if the mount fails), makes the prefix and
    // files directories on it, and runs the child with TRANSFER_CHILD_LIMIT=40. It then prints
    // what is left in the files directory and the free KiB.
    const std::string script = "mount -t tmpfs -o size=1m tmpfs '" + dir +
                               "' || exit 90\n"
                               "mkdir '" +
                               dir + "/prefix' '" + dir +
                               "/files'\n"
                               "QUILLORY_PREFIX='" +
                               dir + "/prefix' TRANSFER_CHILD_LIMIT=40 '" +
                               QUILLORY_TRANSFER_CHILD + "' fetch diskfull '" +
                               m_server.url("/big.bin") + "' '" + dir +
                               "/files/big.bin'\n"
                               "echo \"left:$(ls -A '" +
                               dir +
                               "/files')\"\n"
                               "echo \"free:$(df -k --output=avail '" +
                               dir + "' | tail -1 | tr -d ' ')\"\n";
    // Inside a private mount namespace, so the tmpfs is not visible to the rest of the system.
    auto result = testsupport::run(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, {},
        120s);
    ASSERT_FALSE(result.timedOut) << result.output;
    // The child prints the job's final state and its error in hex.
    EXPECT_NE(std::string::npos, result.output.find("state 4 error 0x80070070")) << result.output;
    // "left:" followed directly by a newline means ls found nothing in the files directory.
    EXPECT_NE(std::string::npos, result.output.find("left:\n")) << result.output;
    // Nearly all of the 1 MiB is free again: the partial file is gone.
    size_t free = result.output.find("free:");
    ASSERT_NE(std::string::npos, free) << result.output;
    // "free:" is 5 characters, so atoi reads the KiB figure after it; more than 900 of 1024 KiB
    // must be free.
    EXPECT_GT(std::atoi(result.output.c_str() + free + 5), 900) << result.output;
    // A single request means the failed job was not tried again.
    EXPECT_EQ(1u, m_server.requests("/big.bin").size());
}

// An https transfer never follows a redirect to plain http; a redirect that
// stays on https is followed. The test's own certificate is made trusted in a
// mount namespace of the helper process alone.
TEST_F(TransferProcessTest, RedirectsNeverLeaveHttps) {
    if (!canMount()) GTEST_SKIP() << "trusting a test certificate needs a mount namespace (root)";
    testsupport::TempDir tls;
    ASSERT_TRUE(makeCertificate(tls));
    HttpServer secure(tls / "both.pem");
    std::string data = pattern(5000, 43);
    secure.put("secure.bin", data);
    m_server.put("plain.bin", data);
    // /down redirects to the plain http server, while /along redirects to a relative path on the
    // same https server.
    secure.fault("/down", "\"redirect\": \"" + m_server.url("/plain.bin") + "\"");
    secure.fault("/along", "\"redirect\": \"/secure.bin\"");
    const std::string base = "https://127.0.0.1:" + std::to_string(secure.port());
    auto fetch = [&](const std::string& name, const std::string& path) {
        // Binds the test certificate over the system CA bundle inside the helper's own namespace.
        // exec makes the child's output and exit status those of the shell.
        std::string script = "mount --bind '" + tls / "cert.pem" +
                             "' /etc/ssl/certs/ca-certificates.crt || exit 90\n"
                             "TRANSFER_CHILD_LIMIT=40 exec '" +
                             QUILLORY_TRANSFER_CHILD + "' fetch " + name + " '" + base + path +
                             "' '" + m_files / name + "'";
        return testsupport::run(
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
            {}, 90s);
    };
    auto along = fetch("along", "/along");
    EXPECT_NE(std::string::npos, along.output.find("complete 0")) << along.output;
    EXPECT_EQ(data, readFile(m_files / "along"));

    auto down = fetch("down", "/down");
    // The https-to-http redirect fails the job, and the plain server never receives a request.
    EXPECT_NE(std::string::npos, down.output.find("state 4 error 0x80200005")) << down.output;
    EXPECT_FALSE(fileExists(m_files / "down"));
    EXPECT_TRUE(m_server.requests("/plain.bin").empty());
}

}  // namespace
