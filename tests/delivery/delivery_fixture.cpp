/*
 * Provides the shared setup for the delivery tests: a throwaway nginx serving HTTPS with its own
 * certificate authority, three releases made once per test program, and for each test a fresh
 * prefix with private data, config and temp folders. SetUpTestSuite makes the releases before any
 * test runs, and SetUp stops the test when that failed. TearDown quits the launcher, kills
 * whatever still runs from the work tree and reaps launched processes before the server is
 * dropped. Every process a test starts gets its environment from env(), which points it at that
 * test's folders and, while a server runs, at the server's CA file.
 */
#include "tests/delivery/delivery_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/paths.h"

namespace delivery {

using namespace std::chrono_literals;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::splitLines;

namespace {

const std::string REG_KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";

// Runs `command` through /bin/sh so pipes and redirections work; any path spliced into it must
// first go through quote().
testsupport::ProcessResult sh(const std::string& command, const Env& env = {},
                              std::chrono::milliseconds limit = 120s) {
    return testsupport::run({"/bin/sh", "-c", command}, env, limit);
}

// Wraps text in single quotes for the shell and turns each quote inside into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Asks the kernel for a free loopback port by binding to port 0 and reading back the port it
// chose. The socket is closed before nginx binds, so another process can take the port in between;
// the retry loop in HttpsServer covers that. Returns 0 when bind or getsockname fails.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Ends every process whose program lies under `dir` (launchers that an
// installer started and a failed test left behind).
void killProgramsUnder(const std::string& dir) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* entry = readdir(proc)) {
        // Names that are not numbers, such as "self" or ".", give 0 from atoi and are skipped, so
        // only process folders remain.
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) continue;
        char target[4096];
        // readlink does not terminate the buffer, so the returned length n is used instead.
        // Processes that already ended, or whose link cannot be read, give n <= 0 and are skipped.
        ssize_t n = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target,
                             sizeof target - 1);
        if (n <= 0) continue;
        // The trailing slash keeps a sibling such as /work2 from matching /work.
        if (std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) {
            kill(pid, SIGKILL);
        }
    }
    closedir(proc);
}

}  // namespace

// Keeps the 32 hex digits that md5sum prints first; reading from stdin keeps the file name out of
// the output.
std::string md5File(const std::string& path) {
    auto r = sh("md5sum < " + quote(path));
    return r.output.substr(0, 32);
}

// --- HTTPS server -------------------------------------------------------------

HttpsServer::HttpsServer(const std::string& dir, const std::string& root) : m_dir(dir) {
    mkdir(dir.c_str(), 0700);
    const std::string q = quote(dir);
    auto certificates = sh(
        "cd " + q +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Quillory Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'"
        " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out server.crt -days 2 -extfile server.ext");
    // Without certificates nginx is never started, so m_child stays null and running() reports
    // false.
    if (!certificates.exited || certificates.exitCode != 0) {
        ADD_FAILURE() << "openssl: " << certificates.output;
        return;
    }
    // Up to five tries, each on a newly chosen port, because another process may take the free
    // port before nginx binds it.
    for (int attempt = 0; attempt < 5 && !m_child; ++attempt) {
        m_port = freePort();
        // nginx runs in the foreground without a master process, and its pid, logs and every temp
        // path point into `dir`, so it needs no root and writes nothing outside that folder.
        std::string conf =
            "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
            "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + dir +
            "/access.log;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
            "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
            "/uwsgi;\n  scgi_temp_path " + dir +
            "/scgi;\n  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(m_port) + " ssl;\n    ssl_certificate " + dir +
            "/server.crt;\n    ssl_certificate_key " + dir + "/server.key;\n    root " + root +
            ";\n  }\n}\n";
        testsupport::writeFile(dir + "/nginx.conf", conf);
        m_child = std::make_unique<testsupport::Child>(
            Lines{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e",
                  dir + "/error.log"},
            Env{});
        // A port that does not accept within 20 s means this try failed: nginx is killed and
        // reaped, and m_child is cleared so the loop tries again.
        if (!testsupport::waitFor([&] { return accepts(m_port); }, 20s)) {
            m_child->sendSignal(SIGKILL);
            m_child->wait(10s);
            m_child.reset();
        }
    }
    // After five failed tries, the error log of the last try is attached to the failure.
    if (!m_child) ADD_FAILURE() << "nginx did not start: " << readFile(dir + "/error.log");
}

HttpsServer::~HttpsServer() {
    if (m_child) {
        // SIGTERM lets nginx shut down on its own; the wait keeps it from outliving the fixture.
        m_child->sendSignal(SIGTERM);
        m_child->wait(20s);
    }
}

std::string HttpsServer::accessLog() const { return readFile(m_dir + "/access.log"); }

// --- releases -----------------------------------------------------------------

Releases* Delivery::s_releases = nullptr;

namespace {

// Holds the release folder for the whole test program; TearDownTestSuite deletes it.
testsupport::TempDir* g_releaseDir = nullptr;

// A build tree that is BUILD_DIR except for the entries in `replaced`.
std::string stageTree(const std::string& dir, const std::map<std::string, std::string>& replaced) {
    mkdir(dir.c_str(), 0700);
    // Each of the four entries is linked to the replacement given for it, or else to BUILD_DIR's
    // entry. For example, {{"hostedapp", X}} links hostedapp to X and the other three to the build
    // tree.
    for (std::string entry : {"quillory", "tools", "ui", "hostedapp"}) {
        auto it = replaced.find(entry);
        std::string target =
            it != replaced.end() ? it->second : std::string(BUILD_DIR) + "/" + entry;
        // A failed link records a failure, but the tree is still returned.
        if (symlink(target.c_str(), (dir + "/" + entry).c_str()) != 0) ADD_FAILURE() << entry;
    }
    return dir;
}

bool release(const std::string& build, const std::string& version, const std::string& out,
             const std::string& supersedes = "") {
    // An empty `supersedes` adds no flag; otherwise --supersedes names the release that the new
    // one replaces.
    return makeRelease(build, version, out,
                       supersedes.empty() ? Lines{} : Lines{"--supersedes", supersedes});
}

}  // namespace

bool makeRelease(const std::string& build, const std::string& version, const std::string& out,
                 const Lines& more) {
    Lines argv{QUILLORY_RELEASE, "--build", build, "--version", version, "--out", out};
    argv.insert(argv.end(), more.begin(), more.end());
    // Signed like a vendor's release whenever the build has a key of its own.
    const std::string key = std::string(BUILD_DIR) + "/keys/update-secret.key";
    // Without the key file the release is made unsigned.
    if (fileExists(key)) argv.insert(argv.end(), {"--sign-key", key});
    // Making a release can take minutes, hence the 300 s limit.
    auto r = testsupport::run(argv, {}, 300s);
    if (!r.exited || r.exitCode != 0) {
        ADD_FAILURE() << "release " << version << ": " << r.output;
        return false;
    }
    return true;
}

void Delivery::SetUpTestSuite() {
    g_releaseDir = new testsupport::TempDir;
    const std::string base = g_releaseDir->path();
    auto* releases = new Releases{base + "/out", base + "/site2", base + "/site3"};
    std::string java = stageTree(base + "/java-only", {{"hostedapp", RELEASE2_APP_DIR}});
    std::string launcher = stageTree(base + "/launcher-only", {{"quillory", LAUNCHER3}});
    // 1.0.0 is made first, then the two releases that supersede it; && stops at the first failure.
    bool ok = release(BUILD_DIR, "1.0.0", releases->out) &&
              release(java, "2.0.0", releases->site2 + "/kestrelon", "1.0.0") &&
              release(launcher, "1.0.1", releases->site3 + "/kestrelon", "1.0.0");
    // s_releases stays null on any failure, so every SetUp fails its assertion instead of running
    // against half-made releases.
    if (ok) {
        s_releases = releases;
    } else {
        delete releases;
    }
}

void Delivery::TearDownTestSuite() {
    delete s_releases;
    s_releases = nullptr;
    delete g_releaseDir;
    g_releaseDir = nullptr;
}

// --- one installation ---------------------------------------------------------

void Delivery::SetUp() {
    // A failed ASSERT here returns before this call makes a new work folder.
    ASSERT_NE(s_releases, nullptr) << "the releases could not be made";
    m_work = std::make_unique<testsupport::TempDir>();
    // The prefix itself is not created here, unlike the three folders made below.
    m_prefix = *m_work / "prefix";
    m_data = *m_work / "data";
    m_config = *m_work / "config";
    m_tmp = *m_work / "tmp";
    m_ready = m_tmp + "/main-entered";
    // Each folder is new inside a fresh temp folder, so mkdir must return 0.
    for (const std::string& d : {m_data, m_config, m_tmp}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
}

// Tests may also call this between their own cases, so it resets every per-test field. The
// launcher is first asked to quit, leftovers under the work tree are then killed, and launched
// processes are reaped last.
void Delivery::TearDown() {
    if (!m_work) return;
    if (launcherRunning()) quitLauncher();
    killProgramsUnder(m_work->path());
    // Reaps each launched process so none is left behind as a zombie; exit codes are ignored here.
    for (pid_t pid : m_launched) {
        bool exited = false;
        waitExit(pid, 10s, &exited);
    }
    m_launched.clear();
    m_extraEnv.clear();
    m_server.reset();
}

// LC_ALL and LANGUAGE are set empty so that only LANG selects the locale.
Env Delivery::env() const {
    Env e{{"QUILLORY_PREFIX", m_prefix},
          {"XDG_DATA_HOME", m_data},
          {"XDG_CONFIG_HOME", m_config},
          {"TMPDIR", m_tmp},
          {"KESTRELON_READY_FILE", m_ready},
          {"LANG", "en_US.UTF-8"},
          {"LC_ALL", ""},
          {"LANGUAGE", ""}};
    // SSL_CERT_FILE points OpenSSL-based clients at the test CA, which lets them trust the test
    // server.
    if (m_server) e["SSL_CERT_FILE"] = m_server->caFile();
    // Extras set by the test override the defaults above.
    for (const auto& [name, value] : m_extraEnv) e[name] = value;
    return e;
}

testsupport::ProcessResult Delivery::install(const std::string& installer, const Lines& args,
                                             const Env& more) {
    Lines argv{installer};
    argv.insert(argv.end(), args.begin(), args.end());
    Env e = env();
    // `more` overrides env() and m_extraEnv, for this run only.
    for (const auto& [name, value] : more) e[name] = value;
    return testsupport::run(argv, e, 300s);
}

std::string Delivery::installDir() const { return m_prefix + "/drive_c/Program Files/Quillory"; }

std::string Delivery::regQuery(const std::string& key, const std::string& name) const {
    auto r = testsupport::run({QUILLORY_REG, "query", key, "/v", name}, env());
    // Matches the line printed for a string value. For name "current", '    current    REG_SZ
    // 1.0.0' yields "1.0.0". A missing value or key yields an empty string.
    const std::string marker = "    " + name + "    REG_SZ    ";
    for (const std::string& line : splitLines(r.output)) {
        if (line.rfind(marker, 0) == 0) return line.substr(marker.size());
    }
    return {};
}

void Delivery::regAdd(const std::string& key, const std::string& name, const std::string& data) {
    auto r = testsupport::run(
        {QUILLORY_REG, "add", key, "/v", name, "/t", "REG_SZ", "/d", data, "/f"}, env());
    // An ASSERT inside a void helper only leaves the helper, so the test carries on after a failed
    // add.
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output;
}

std::string Delivery::desktopEntry() const { return m_data + "/applications/quillory.desktop"; }

namespace {
// Launch callback that stores the started process's pid into the pid_t passed as `data`.
void takePid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<pid_t*>(data) = pid; }
}  // namespace

pid_t Delivery::launchFromDesktopEntry() {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktopEntry().c_str());
    if (!info) {
        ADD_FAILURE() << "not a valid desktop entry: " << readFile(desktopEntry());
        return -1;
    }
    GAppLaunchContext* context = g_app_launch_context_new();
    // The test environment goes through the launch context, so the program started from the entry
    // sees this test's prefix and folders.
    for (const auto& [name, value] : env())
        g_app_launch_context_setenv(context, name.c_str(), value.c_str());
    pid_t pid = -1;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for waitpid in waitExit, so its exit status can
    // still be read there.
    gboolean ok = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, takePid, &pid, &error);
    if (!ok) {
        ADD_FAILURE() << "launch: " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    g_object_unref(context);
    g_object_unref(info);
    // Only a real pid is recorded, for TearDown to reap.
    if (pid > 0) m_launched.push_back(pid);
    return pid;
}

bool Delivery::waitForVersion(const std::string& version, std::chrono::seconds limit) {
    return testsupport::waitFor(
        [&] {
            Lines lines = splitLines(readFile(m_ready));
            // The second line of the ready file holds the version; a missing or shorter file keeps
            // the wait going.
            return lines.size() >= 2 && lines[1] == version;
        },
        limit);
}

bool Delivery::launcherRunning() const {
    int fd = open((m_prefix + "/quillory.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The lock counts as held only when our non-blocking exclusive flock fails with EWOULDBLOCK. A
    // missing lock file means no launcher. When our own try succeeds, close releases that lock
    // again.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

void Delivery::quitLauncher() {
    auto r = testsupport::run({QUILLORY_QUIT}, env());
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
    // The lock being freed is taken as the sign that the launcher has ended.
    EXPECT_TRUE(testsupport::waitFor([&] { return !launcherRunning(); }, 60s));
}

std::string Delivery::launcherLog() const { return readFile(m_tmp + "/quillory.log"); }

std::string Delivery::installerLog() const { return readFile(m_tmp + "/QuilloryFluxInstall.log"); }

int Delivery::waitExit(pid_t pid, std::chrono::seconds limit, bool* exited) {
    int status = 0;
    bool reaped = false;
    testsupport::waitFor(
        [&] {
            // Polls without blocking until the child is reaped, or until ECHILD says it is not (or
            // no longer) our child.
            pid_t done = waitpid(pid, &status, WNOHANG);
            reaped = done == pid;
            return reaped || (done < 0 && errno == ECHILD);
        },
        limit);
    *exited = reaped && WIFEXITED(status);
    // `exited` is true only for a normal exit, in which case the exit code is returned; a signal,
    // a timeout or ECHILD gives -1.
    return *exited ? WEXITSTATUS(status) : -1;
}

}  // namespace delivery
