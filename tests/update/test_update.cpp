// The download jobs and downloader over the transfer service, against a real
// HTTP server on 127.0.0.1.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "platform/shell_folders.h"
#include "tests/support/transfer_fixture.h"
#include "update/bits_downloader.h"
#include "update/bits_job.h"

using namespace transfertest;
using testsupport::countLines;
using testsupport::findLine;
using testsupport::readFile;
using testsupport::waitFor;
using update::BitsDownloader;
using update::BitsJob;
using update::Job;

namespace {

class DownloadTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_EQ(0, m_downloader.init());
        char folder[MAX_PATH] = {0};
        ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                         folder));
        m_jobdir = folder;
        clearLog();
    }
    void TearDown() override {
        // Jobs die before their downloader; their destructors cancel what runs.
        for (Job* job : m_owned) delete job;
        ServiceTest::TearDown();
    }

    Job* schedule(const std::string& name, const std::string& url, int expected = 0) {
        EXPECT_EQ(expected, m_downloader.scheduleJob(name, url, name + ".dat"));
        Job* job = m_downloader.getJob(name);
        if (job && std::find(m_owned.begin(), m_owned.end(), job) == m_owned.end())
            m_owned.push_back(job);
        return job;
    }

    static bool reaches(Job* job, int state, std::chrono::milliseconds limit = 30s) {
        return waitFor([&] { return job->getState() == state; }, limit);
    }

    // The service's transfers of that display name, through a manager of our own.
    int transfersNamed(const std::string& name) {
        IBackgroundCopyManager* manager = nullptr;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                                         IID_IBackgroundCopyManager,
                                         reinterpret_cast<LPVOID*>(&manager)));
        int n = manager ? countNamed(manager, name) : -1;
        if (manager) manager->Release();
        return n;
    }

    BitsDownloader m_downloader;
    std::string m_jobdir;
    std::vector<Job*> m_owned;
    HttpServer m_server;
};

TEST_F(DownloadTest, InitFindsTheLocalApplicationDataFolder) {
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    std::string cwd = here;
    BitsDownloader other;
    ASSERT_EQ(0, other.init());
    auto lines = logLines();
    const std::string expected[] = {
        "BitsDownloader::init() -- entering",
        "BitsDownloader::init - coinit(): 1",  // this thread entered its apartment in SetUp
        "BitsDownloader::init - getting working directory.",
        "BitsDownloader::init - m_jobdir: " + cwd,
        "BitsDownloader::init - opening process token",
        "BitsDownloader::init - process token opened, hr: 1",
        "BitsDownloader::init - getting folder path.",
        "BitsDownloader::init - getfolderpath(): 0",
        "BitsDownloader::init - succeeded in obtaining folder path.",
        "BitsDownloader::init - m_jobdir: " + m_jobdir,
        "BitsDownloader::init - closing handle",
        "BitsDownloader::init - closeHandle(): 1",
        "BitsDownloader::init() -- exiting",
    };
    int at = 0;
    for (const std::string& line : expected) {
        at = findLine(lines, line, at) + 1;
        ASSERT_GT(at, 0) << "missing in order: " << line;
    }
}

TEST_F(DownloadTest, InitFailsWithoutAnApartment) {
    // A thread already in the multithreaded apartment cannot enter a
    // single-threaded one, so it gets no manager.
    int rc = 1;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        BitsDownloader d;
        rc = d.init();
        d.cancelJobs("nothing");
        EXPECT_EQ(-1, d.scheduleJob("x", "http://127.0.0.1/x", "x"));
    }).join();
    EXPECT_EQ(-1, rc);
    auto lines = logLines();
    EXPECT_GE(
        findLine(lines, "BitsDownloader::init - coinit(): " + std::to_string(RPC_E_CHANGED_MODE)),
        0);
    EXPECT_GE(findLine(lines, "BitsDownloader::init() -- Failed to initialize BITS service"), 0);
    EXPECT_GE(findLine(lines, "BitsDownloader::cancelJobs() - null m_xferManager"), 0);
}

TEST_F(DownloadTest, FirstScheduleCreatesTheTransferAndFinishPutsTheFileInPlace) {
    std::string data = pattern(2 * 1024 * 1024 + 3, 31);
    m_server.put("manifest", data);
    std::string url = m_server.url("/manifest");
    Job* job = schedule("quillory.mft", url);
    ASSERT_NE(nullptr, job);
    std::string path = m_jobdir + "\\quillory.mft.dat";
    EXPECT_EQ(path, job->getFilename());
    EXPECT_EQ(url, job->getUrl());

    auto lines = logLines();
    const std::string expected[] = {
        "BitsUpdater::scheduleJob(name) -- entering",
        "BitsUpdater::scheduleJob() -- Setting job filename to: " + path,
        "BitsDownloader::scheduleJob( Job* ) - entering",
        "BitsDownloader::fetchJob(Job * job) Job:name=quillory.mft:url=" + url +
            ":filename=" + path,
        "Error getting job",
        "BitsUpdater::scheduleJob(Job *) -- exiting.",
        "BitsUpdater::scheduleJob(name) -- exiting",
    };
    ASSERT_EQ(std::size(expected), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(expected[i], lines[i]);

    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRED));
    EXPECT_EQ(0, job->finish());
    EXPECT_EQ(update::JOB_ACKNOWLEDGED, job->getState());
    EXPECT_EQ(data, readFile(platform::toNativePath(job->getFilename())));
}

TEST_F(DownloadTest, ASecondScheduleLeavesARunningTransferAlone) {
    m_server.put("slow", pattern(1024 * 1024, 1));
    m_server.fault("/slow", "\"stall_at\": 65536");
    Job* job = schedule("slowjob", m_server.url("/slow"));
    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRING));
    clearLog();
    EXPECT_EQ(job, schedule("slowjob", m_server.url("/other")));
    auto lines = logLines();
    EXPECT_EQ(-1, findLine(lines, "Error getting job"));
    EXPECT_GE(findLine(lines, "BitsUpdater::scheduleJob(Job *) -- exiting."), 0);
    EXPECT_EQ(m_server.url("/slow"), job->getUrl());  // the first URL stays
    EXPECT_EQ(1, transfersNamed("slowjob"));
    EXPECT_EQ(1u, m_server.requests("/slow").size());
    EXPECT_TRUE(m_server.requests("/other").empty());
    m_server.clear("/slow");
}

TEST_F(DownloadTest, ATransferInErrorIsReplacedUnderTheSameName) {
    Job* job = schedule("broken", m_server.url("/later"));
    ASSERT_TRUE(reaches(job, update::JOB_ERROR));
    std::string data = pattern(10000, 2);
    m_server.put("later", data);
    clearLog();
    EXPECT_EQ(0, m_downloader.scheduleJob("broken", "unused", "unused"));
    auto lines = logLines();
    EXPECT_GE(findLine(lines, "BitsUpdater::cancel() - exiting"), 0);
    EXPECT_EQ(-1, findLine(lines, "Error getting job"));  // the failed one was still there
    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRED));
    EXPECT_EQ(1, transfersNamed("broken"));
    EXPECT_EQ(0, job->finish());
    EXPECT_EQ(data, readFile(platform::toNativePath(job->getFilename())));
}

// A completed transfer leaves the service, so scheduling the name again
// fetches the file anew instead of reading the old one forever.
TEST_F(DownloadTest, SchedulingAFinishedNameDownloadsAgain) {
    m_server.put("m", "first");
    Job* job = schedule("again", m_server.url("/m"));
    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRED));
    ASSERT_EQ(0, job->finish());
    m_server.put("m", "second");
    clearLog();
    EXPECT_EQ(job, schedule("again", m_server.url("/m")));
    EXPECT_GE(findLine(logLines(), "Error getting job"), 0);
    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRED));
    ASSERT_EQ(0, job->finish());
    EXPECT_EQ("second", readFile(platform::toNativePath(job->getFilename())));
}

TEST_F(DownloadTest, CancelJobsCancelsExactlyTheMatchingNames) {
    m_server.put("f", pattern(1024 * 1024, 4));
    m_server.fault("/f", "\"stall_at\": 4096");
    // One from the table, one left by another process, one with a suffix.
    Job* own = schedule("upd", m_server.url("/f"));
    auto left = helper({"create", "upd", m_server.url("/f"), m_files / "left.bin"});
    ASSERT_EQ(0, left.exitCode) << left.output;
    auto other = helper({"create", "upd-suffix", m_server.url("/f"), m_files / "other.bin"});
    ASSERT_EQ(0, other.exitCode) << other.output;
    ASSERT_EQ(2, transfersNamed("upd"));
    clearLog();

    m_downloader.cancelJobs("upd");
    EXPECT_EQ(update::JOB_NONE, own->getState());
    EXPECT_EQ(0, transfersNamed("upd"));
    EXPECT_EQ(1, transfersNamed("upd-suffix"));
    auto lines = logLines();
    EXPECT_EQ(0, findLine(lines, "BitsDownloader::cancelJobs()"));
    EXPECT_GE(findLine(lines, "BitsDownloader::cancelJobs() -- upd testing 2 jobs to cancel"), 0);
    EXPECT_EQ(1, countLines(lines, "BitsDownloader::cancelJobs() -- Cancel job? upd: yes"));
    EXPECT_EQ(1, countLines(lines, "BitsDownloader::cancelJobs() -- Cancel job? upd-suffix: no"));
    EXPECT_EQ("BitsDownloader::cancelJobs() - exiting", lines.back());
    m_server.clear("/f");
}

// A transfer that a running process drives is cancelled from another one.
TEST_F(DownloadTest, CancelJobsReachesAnotherRunningProcess) {
    m_server.put("g", pattern(1024 * 1024, 6));
    m_server.fault("/g", "\"stall_at\": 8192");
    testsupport::Child child(
        {QUILLORY_TRANSFER_CHILD, "schedule", "remote", m_server.url("/g"), "remote.dat"},
        {{"QUILLORY_PREFIX", getenv("QUILLORY_PREFIX")}});
    ASSERT_TRUE(waitFor([&] { return tempFiles(m_jobdir).size() == 1; }, 20s));
    ASSERT_EQ(1, transfersNamed("remote"));
    // This process's service runs too, yet leaves the other's transfer alone.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1u, m_server.requests("/g").size());
    m_downloader.cancelJobs("remote");
    EXPECT_EQ(0, transfersNamed("remote"));
    EXPECT_TRUE(waitFor([&] { return tempFiles(m_jobdir).empty(); }, 5s));
    m_server.clear("/g");
}

// The downloader gives each job name its own size limit: a manifest larger
// than its limit fails, while another name without a limit downloads.
TEST_F(DownloadTest, SizeLimitsPerJobName) {
    std::string data = pattern(200000, 37);
    m_server.put("limited", data);
    m_downloader.setMaxDownloadSize("small.mft", 1000);
    Job* small = schedule("small.mft", m_server.url("/limited"));
    Job* free = schedule("free.exe", m_server.url("/limited"));
    ASSERT_NE(nullptr, small);
    ASSERT_NE(nullptr, free);
    EXPECT_GE(findLine(logLines(),
                       "BitsDownloader::scheduleJob() -- maximum download size of "
                       "small.mft: 1000"),
              0);
    ASSERT_TRUE(reaches(small, update::JOB_ERROR));
    EXPECT_NE(std::string::npos, small->getErrorText().find("maximum download size of 1000 bytes"))
        << small->getErrorText();
    ASSERT_TRUE(reaches(free, update::JOB_TRANSFERRED));
    EXPECT_EQ(0, free->finish());
    EXPECT_EQ(data, readFile(platform::toNativePath(free->getFilename())));
}

TEST_F(DownloadTest, ErrorTexts) {
    struct Case {
        const char* name;
        std::string url;
        int state;
        std::string prefix, suffix;
    } cases[] = {
        {"e404", m_server.url("/nothing"), update::JOB_ERROR,
         " Error Desc: The requested URL does not exist on the server (HTTP status 404).",
         " Remote Error RemoteName='" + m_server.url("/nothing") + "'"},
        {"refused", "http://127.0.0.1:1/x", update::JOB_TRANSIENT_ERROR,
         " Error Desc: A connection with the server could not be established",
         " BG_ERROR_CONTEXT_GENERAL_TRANSPORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job* job = schedule(c.name, c.url);
        ASSERT_TRUE(reaches(job, c.state));
        std::string text = job->getErrorText();
        EXPECT_EQ(0u, text.rfind(c.prefix, 0)) << text;
        ASSERT_GE(text.size(), c.suffix.size());
        EXPECT_EQ(c.suffix, text.substr(text.size() - c.suffix.size())) << text;
    }
    BitsJob none("none", "http://127.0.0.1/", "x");
    EXPECT_EQ("No job scheduled", none.getErrorText());
}

// Processes of one installation; this process runs no service of its own.
class DownloadProcessTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        char folder[MAX_PATH] = {0};
        ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                         folder));
        m_jobdir = folder;
    }
    std::string m_jobdir;
    HttpServer m_server;
};

// A transfer interrupted by the death of its process goes on in the next one
// with a range request for the missing bytes only.
TEST_F(DownloadProcessTest, AKilledProcessesTransferResumesInTheNext) {
    const int64_t stallAt = 512 * 1024;
    std::string data = pattern(3 * 1024 * 1024 + 11, 8);
    m_server.put("big", data);
    m_server.fault("/big", "\"stall_at\": " + std::to_string(stallAt));
    {
        testsupport::Child first(
            {QUILLORY_TRANSFER_CHILD, "schedule", "resumed", m_server.url("/big"), "resumed.dat"},
            {{"QUILLORY_PREFIX", getenv("QUILLORY_PREFIX")}});
        ASSERT_TRUE(waitFor(
            [&] {
                auto files = tempFiles(m_jobdir);
                return files.size() == 1 && fileSize(files[0]) == stallAt;
            },
            20s));
        first.sendSignal(SIGKILL);
        first.wait(10s);
    }
    m_server.clear("/big");
    auto next = helper({"wait", "resumed"});
    EXPECT_EQ(0, next.exitCode) << next.output;
    EXPECT_NE(std::string::npos, next.output.find("complete 0")) << next.output;
    EXPECT_EQ(data, readFile(m_jobdir + "/resumed.dat"));
    std::vector<Request> seen = m_server.requests("/big");
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("", seen[0].range);
    EXPECT_EQ("bytes=" + std::to_string(stallAt) + "-", seen[1].range);
    EXPECT_FALSE(seen[1].ifRange.empty());
    EXPECT_EQ(206, seen[1].status);
}

// A job type that keeps the base behaviour.
class PlainJob : public Job {
  public:
    explicit PlainJob(const std::string& name) { m_name = name; }
    int getState() override { return update::JOB_NONE; }
    int start() override { return 0; }
    int cancel() override { return 0; }
    int suspend() override { return 0; }
    int finish() override { return 0; }
};

TEST_F(DownloadTest, ContractEdgeCases) {
    EXPECT_EQ(nullptr, m_downloader.getJob("never"));
    m_downloader.removeJob("never");
    PlainJob plain("plain");
    EXPECT_EQ("", plain.getErrorText());
    clearLog();
    EXPECT_EQ(-1, m_downloader.scheduleJob(&plain));
    EXPECT_GE(findLine(logLines(), "Job is not a BitsJob"), 0);
    EXPECT_EQ(&plain, m_downloader.getJob("plain"));

    std::vector<Job*> out{&plain};
    m_downloader.listJobs("plain", out);
    EXPECT_EQ((std::vector<Job*>{&plain, &plain}), out);
    m_downloader.listJobs(update::JOB_NONE, out);
    EXPECT_EQ(3u, out.size());  // appended, never cleared
    m_downloader.removeJob("plain");
    EXPECT_EQ(nullptr, m_downloader.getJob("plain"));

    // A BitsJob without a transfer.
    BitsJob idle("idle", "http://127.0.0.1/", "x");
    EXPECT_EQ(update::JOB_NONE, idle.getState());
    clearLog();
    EXPECT_EQ(-1, idle.start());
    EXPECT_EQ((std::vector<std::string>{"BitsJob::start() - entering", "Job was null"}),
              logLines());
    EXPECT_EQ(0, idle.cancel());
    EXPECT_EQ(0, idle.suspend());
    EXPECT_EQ(0, idle.finish());

    EXPECT_TRUE(update::isActiveOrDone(update::JOB_TRANSIENT_ERROR));
    EXPECT_FALSE(update::isActiveOrDone(update::JOB_SUSPENDED));
    EXPECT_TRUE(update::isDead(update::JOB_CANCELLED));
    EXPECT_FALSE(update::isDead(update::JOB_NONE));
}

TEST_F(DownloadTest, StartSuspendAndDestruction) {
    m_server.put("s", pattern(1024 * 1024, 9));
    m_server.fault("/s", "\"stall_at\": 16384");
    Job* job = schedule("startjob", m_server.url("/s"));
    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRING));
    clearLog();
    EXPECT_EQ(0, job->start());  // already running: untouched
    EXPECT_EQ(
        (std::vector<std::string>{"BitsJob::start() - entering", "BitsUpdater::start() - exiting"}),
        logLines());
    EXPECT_EQ(0, job->suspend());
    EXPECT_EQ(update::JOB_SUSPENDED, job->getState());
    m_server.clear("/s");
    // A suspended transfer is replaced by a new one, which runs to the end.
    EXPECT_EQ(0, job->start());
    ASSERT_TRUE(reaches(job, update::JOB_TRANSFERRED));
    EXPECT_EQ(1, transfersNamed("startjob"));

    m_owned.erase(std::find(m_owned.begin(), m_owned.end(), job));
    delete job;  // cancels and leaves the table
    EXPECT_EQ(nullptr, m_downloader.getJob("startjob"));
    EXPECT_EQ(0, transfersNamed("startjob"));
}

}  // namespace
