/*
 * Runs end-to-end delivery tests on the real release artifacts. Each test installs a release into
 * the fixture's fresh prefix, drives the launcher, and checks the registry, file hashes, the
 * launcher and installer logs, and nginx's access log. The tests cover a full update over HTTPS, a
 * launcher-only update, a shipped Java runtime, a refused jar, installs cut short at several
 * points and then rerun, and a second start followed by an uninstall. Tests that must not update
 * set the registry value AbortUpdateLoop, after which the launcher logs that its download loop
 * exits.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "platform/paths.h"
#include "platform/process_spawn.h"
#include "tests/delivery/delivery_fixture.h"
#include "tests/support/assertions.h"

namespace delivery {
namespace {

using namespace std::chrono_literals;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::splitLines;

const std::string REG_KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
const std::string UNINSTALL_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrelon";
// Prefix of the lines logged by the launcher's download loop; tests match those lines by it.
const std::string LOOP = "Kestrelon::downloaderThreadFunc() -- ";

bool hasLine(const std::string& text, const std::string& line) {
    return testsupport::findLine(splitLines(text), line) >= 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every path below `dir` (files, links, folders), relative to it.
void listTree(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
    // `rel` starts empty and grows as "/a", "/a/b", so every entry is recorded with a leading
    // slash.
    DIR* d = opendir((dir + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel + "/" + name;
        out.insert(path);
        struct stat st;
        // lstat does not follow links, so a link to a folder is listed but not descended into.
        if (lstat((dir + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listTree(dir, path, out);
    }
    closedir(d);
}

std::vector<std::string> releaseDirs(const std::string& installDir) {
    std::set<std::string> entries;
    listTree(installDir + "/releases", "", entries);
    std::vector<std::string> top;
    for (const auto& e : entries) {
        // Keeps only first-level entries: "/1.0.0" has no slash after position 0 and becomes
        // "1.0.0", while "/1.0.0/lib" is dropped.
        if (e.find('/', 1) == std::string::npos) top.push_back(e.substr(1));
    }
    return top;
}

}  // namespace

// Release 1 installed silently into a fresh prefix, started through its menu
// entry; release 2 (only Java code changed) served by nginx over HTTPS is
// found, fetched, checked and installed, and the new launcher runs it.
TEST_F(Delivery, WholeUpdateCycleOnRealArtifacts) {
    // A directory of the user's choice, with a blank, carried over to updates.
    const std::string dir = m_prefix + "/drive_c/Apps/Quillory Test";
    // The /D folder contains a blank, which checks that the chosen folder, not the default, is
    // used and then kept by the update.
    auto first = install(s_releases->installer(s_releases->out, "1.0.0"),
                         {"/S", "/D=C:\\Apps\\Quillory Test"});
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    // A silent install prints nothing.
    EXPECT_EQ(first.output, "");
    EXPECT_EQ(regQuery(REG_KEY, "current"), "1.0.0");
    EXPECT_EQ(regQuery(REG_KEY, "dll"), dir + "/current/kestrelon.so");
    // The uninstall command repeats the folder after /D= without quotes.
    EXPECT_EQ(regQuery(UNINSTALL_KEY, "UninstallString"),
              "\"" + dir + "/Uninstall.exe\" /S /D=" + dir);
    EXPECT_EQ(md5File(dir + "/current/quillory"), md5File(BUILD_DIR "/quillory"));
    EXPECT_TRUE(fileExists(m_config + "/autostart/quillory.desktop"));
    EXPECT_TRUE(fileExists(m_data + "/icons/hicolor/64x64/apps/quillory.png"));
    EXPECT_TRUE(fileExists(m_prefix + "/drive_c/quillory.ico"));

    // The server starts only after the install, and its port goes into the config that the
    // launcher reads.
    m_server = std::make_unique<HttpsServer>(*m_work / "server", s_releases->site2);
    ASSERT_TRUE(m_server->running());
    testsupport::writeFile(
        m_prefix + "/drive_c/quillory.cfg",
        "downloaderUrl=https://127.0.0.1:" + std::to_string(m_server->port()) + "/kestrelon/\n");

    pid_t old = launchFromDesktopEntry();
    ASSERT_GT(old, 0);
    // The old launcher must start 1.0.0, then end on its own with exit code 0; its log is saved
    // before the new launcher writes to the same file.
    ASSERT_TRUE(waitForVersion("1.0.0", 90s)) << launcherLog();
    bool exited = false;
    int code = waitExit(old, 240s, &exited);
    ASSERT_TRUE(exited) << launcherLog();
    EXPECT_EQ(code, 0);
    std::string oldLog = launcherLog();

    // Once the installer has run, the restarted launcher writes 2.0.0 to the ready file.
    ASSERT_TRUE(waitForVersion("2.0.0", 180s)) << installerLog();
    EXPECT_EQ(regQuery(REG_KEY, "current"), "2.0.0");
    EXPECT_EQ(md5File(dir + "/current/kestrelon.so"), md5File(RELEASE2_APP_DIR "/kestrelon.so"));
    // Only the application library differs in 2.0.0, so the launcher binary must still match the
    // build's.
    EXPECT_EQ(md5File(dir + "/current/quillory"), md5File(BUILD_DIR "/quillory"));
    // The update leaves exactly one folder under releases.
    EXPECT_EQ(releaseDirs(dir).size(), 1u);

    Lines lines = splitLines(oldLog);
    std::string found = LOOP + "have update, applying: ";
    // The old log must contain a line starting with the loop's "have update, applying: " message.
    auto applying = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(found, 0) == 0; });
    ASSERT_NE(applying, lines.end()) << oldLog;
    EXPECT_TRUE(hasLine(oldLog, "Kestrelon::doUpdate() -- calling ShellExecute"));
    // The installer ran silently with the carried-over directory and
    // restarted the launcher once the old one had ended.
    std::string installLog = installerLog();
    EXPECT_TRUE(contains(installLog, "Quillory 2.0.0: installing into " + dir + " (prefix " +
                                         m_prefix + ", silent=1)"))
        << installLog;
    EXPECT_TRUE(contains(installLog, "started " + dir + "/current/quillory")) << installLog;

    // The new launcher's first cycle finds no update.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            // The new launcher's log must show a manifest fetched and then no update found, in
            // that order.
            return testsupport::linesInOrder(splitLines(launcherLog()),
                                             {LOOP + "Got Manifest", LOOP + "No update, sleeping"});
        },
        120s))
        << launcherLog();
    // The manifest is now requested from the folder of the installed 2.0.0.
    EXPECT_TRUE(hasLine(
        launcherLog(), LOOP + "Getting Update Manifest: QuilloryFluxInstallManifest:" +
                           "https://127.0.0.1:" + std::to_string(m_server->port()) +
                           "/kestrelon/2.0.0/QuilloryFluxInstall.txt:" + "QuilloryFluxInstall.txt"))
        << launcherLog();
    std::string access = m_server->accessLog();
    // Both requests must have reached the server during the cycle.
    EXPECT_TRUE(contains(access, "GET /kestrelon/1.0.0/QuilloryFluxInstall.exe ")) << access;
    EXPECT_TRUE(contains(access, "GET /kestrelon/2.0.0/QuilloryFluxInstall.txt ")) << access;
    quitLauncher();
}

// A release whose only change is the launcher binary.
TEST_F(Delivery, LauncherOnlyReleaseIsFoundAndInstalled) {
    auto first = install(s_releases->installer(s_releases->out, "1.0.0"), {"/S"});
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    m_server = std::make_unique<HttpsServer>(*m_work / "server", s_releases->site3);
    ASSERT_TRUE(m_server->running());
    testsupport::writeFile(
        m_prefix + "/drive_c/quillory.cfg",
        "downloaderUrl=https://127.0.0.1:" + std::to_string(m_server->port()) + "/kestrelon\n");
    // The test would prove nothing if the launcher variant matched the build's binary, so this is
    // checked first.
    ASSERT_NE(md5File(LAUNCHER3), md5File(BUILD_DIR "/quillory"));

    pid_t old = launchFromDesktopEntry();
    ASSERT_GT(old, 0);
    ASSERT_TRUE(waitForVersion("1.0.0", 90s)) << launcherLog();
    // Deleting the ready file means the next wait sees only the updated launcher's start, which
    // still reports application version 1.0.0 because only the launcher changed.
    unlink(m_ready.c_str());
    bool exited = false;
    int code = waitExit(old, 240s, &exited);
    ASSERT_TRUE(exited) << launcherLog();
    EXPECT_EQ(code, 0);
    // The old launcher logs the md5 of the binary it finds on disk, which must be the build's.
    EXPECT_TRUE(contains(launcherLog(),
                         LOOP + "filesystem quillory.exe: " + md5File(BUILD_DIR "/quillory")));

    ASSERT_TRUE(waitForVersion("1.0.0", 180s)) << installerLog();
    EXPECT_EQ(regQuery(REG_KEY, "current"), "1.0.1");
    EXPECT_EQ(md5File(installDir() + "/current/quillory"), md5File(LAUNCHER3));
    EXPECT_TRUE(launcherRunning());
    quitLauncher();
}

// A release with a runtime image: the application library takes the VM of
// that image before JAVA_HOME.
TEST_F(Delivery, ShippedRuntimeIsPreferred) {
    const std::string jre = *m_work / "jre";
    // jlink builds a minimal runtime with only java.base; this can take long, hence 600 s.
    auto image = testsupport::run({JLINK, "--add-modules", "java.base", "--output", jre,
                                   "--strip-debug", "--no-header-files", "--no-man-pages"},
                                  {}, 600s);
    ASSERT_TRUE(image.exited && image.exitCode == 0) << image.output;
    const std::string out = *m_work / "out";
    ASSERT_TRUE(makeRelease(BUILD_DIR, "1.0.0", out, {"--runtime", jre}));
    auto installed = install(out + "/1.0.0/QuilloryFluxInstall.exe", {"/S"});
    ASSERT_TRUE(installed.exited && installed.exitCode == 0) << installed.output;
    // No server runs in this test, so the update loop is stopped.
    regAdd(REG_KEY, "AbortUpdateLoop", "1");

    // JAVA_HOME points at a folder that does not exist, so a VM that loads at all cannot come from
    // there.
    m_extraEnv["JAVA_HOME"] = *m_work / "no-such-jdk";
    pid_t launcher = launchFromDesktopEntry();
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(waitForVersion("1.0.0", 90s)) << launcherLog();
    // The process's memory maps show which libjvm.so it loaded: it must lie in the shipped image
    // under the installed releases, and nothing may come from the system JVM folder.
    std::string maps = readFile("/proc/" + std::to_string(launcher) + "/maps");
    EXPECT_TRUE(contains(maps, installDir() + "/releases/")) << maps;
    EXPECT_TRUE(contains(maps, "/jre/lib/server/libjvm.so")) << maps;
    EXPECT_FALSE(contains(maps, "/usr/lib/jvm/")) << maps;
    quitLauncher();
}

// The library runs only the jar it was built with: another release's jar in
// its place is refused with a clear message, and no Java code runs.
TEST_F(Delivery, LibraryRefusesAJarItWasNotBuiltWith) {
    auto installed = install(s_releases->installer(s_releases->out, "1.0.0"), {"/S"});
    ASSERT_TRUE(installed.exited && installed.exitCode == 0) << installed.output;
    regAdd(REG_KEY, "AbortUpdateLoop", "1");
    const std::string jar = installDir() + "/current/kestrelon.jar";
    // The jar is removed first, so the write creates a new file in its place instead of writing
    // into the old one.
    ASSERT_EQ(unlink(jar.c_str()), 0);
    testsupport::writeFile(jar, readFile(RELEASE2_APP_DIR "/kestrelon.jar"));

    // The launcher is run directly, not from the desktop entry, so that its output can be checked.
    auto run = testsupport::run({installDir() + "/current/quillory"}, env(), 120s);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_TRUE(contains(run.output, jar + " is not the jar this library was built with"))
        << run.output;
    // With no ready file and no entry message, the Java main never ran.
    EXPECT_FALSE(fileExists(m_ready));
    EXPECT_FALSE(contains(run.output, "Kestrelon.main: entered")) << run.output;
}

// The installer of release 2 ends abruptly at several points over an
// installation of release 1: a launcher still starts and works, and a second
// run completes the update.
TEST_F(Delivery, InterruptedInstallLeavesAWorkingLauncherAndARerunCompletesIt) {
    struct Case {
        std::string name;
        std::string stopAt;    // QUILLORY_INSTALLER_STOP_AT
        int fileSizeLimitKiB;  // a full disk while unpacking, when not 0
        std::string runs;      // the application version that starts after it
    };
    // Cases stopped before the switch still run 1.0.0 afterwards. Cases stopped after it already
    // run 2.0.0, although the registry still names 1.0.0.
    const Case cases[] = {
        {"killed with the payload unpacked, not yet in place", "payload", 0, "1.0.0"},
        {"disk full while unpacking", "", 1024, "1.0.0"},
        {"killed right after the switch", "switch", 0, "2.0.0"},
        {"killed before the registry is written", "hive", 0, "2.0.0"},
    };
    const std::string v1 = s_releases->installer(s_releases->out, "1.0.0");
    const std::string v2 = s_releases->installer(s_releases->site2 + "/kestrelon", "2.0.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh installation, so the fixture's teardown and setup run before it;
        // the first TearDown undoes the setup that gtest did.
        TearDown();
        SetUp();
        auto first = install(v1, {"/S"});
        ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
        regAdd(REG_KEY, "AbortUpdateLoop", "1");

        testsupport::ProcessResult broken;
        if (c.fileSizeLimitKiB > 0) {
            // dash counts the limit in blocks of 512 bytes.
            broken = testsupport::run(
                {"/bin/sh", "-c",
                 "ulimit -f " + std::to_string(c.fileSizeLimitKiB * 2) + " && exec \"$0\" /S", v2},
                env(), 300s);
            // Hitting the limit must end the installer with exit code 1 and a logged message.
            EXPECT_TRUE(broken.exited && broken.exitCode == 1) << broken.output;
            EXPECT_TRUE(contains(installerLog(), "cannot unpack")) << installerLog();
        } else {
            // The stop-at variable names the point where this run ends; the test expects it to end
            // by SIGKILL.
            broken = install(v2, {"/S"}, {{"QUILLORY_INSTALLER_STOP_AT", c.stopAt}});
            EXPECT_TRUE(broken.signalled && broken.signal == SIGKILL) << broken.output;
        }
        // In every case the registry still names 1.0.0.
        EXPECT_EQ(regQuery(REG_KEY, "current"), "1.0.0");

        pid_t launcher = launchFromDesktopEntry();
        ASSERT_GT(launcher, 0);
        // A launcher must start despite the broken run; which version it runs depends on the case.
        EXPECT_TRUE(waitForVersion(c.runs, 90s)) << readFile(m_ready) << launcherLog();
        quitLauncher();

        // A silent run over an installation starts the launcher when done.
        unlink(m_ready.c_str());
        // The rerun must complete the update from whatever state the broken run left.
        auto rerun = install(v2, {"/S"});
        ASSERT_TRUE(rerun.exited && rerun.exitCode == 0) << rerun.output;
        EXPECT_EQ(regQuery(REG_KEY, "current"), "2.0.0");
        EXPECT_EQ(md5File(installDir() + "/current/kestrelon.so"),
                  md5File(RELEASE2_APP_DIR "/kestrelon.so"));
        // No release folder is left over from the broken run.
        EXPECT_EQ(releaseDirs(installDir()).size(), 1u);
        EXPECT_TRUE(waitForVersion("2.0.0", 90s)) << launcherLog();
        quitLauncher();
    }
}

// A second start on a running prefix leaves the first launcher and its log
// alone; the uninstaller removes exactly what the installer installed.
TEST_F(Delivery, SecondStartLeavesTheFirstAloneAndUninstallRemovesExactlyTheInstallation) {
    // A config made before installing must survive the uninstall unchanged.
    ASSERT_TRUE(platform::makeDirs(m_prefix + "/drive_c"));
    testsupport::writeFile(m_prefix + "/drive_c/quillory.cfg", "showBalloon=0\n");
    std::set<std::string> before;
    // Snapshot of the work tree before the install, to compare with what the uninstaller leaves
    // behind.
    listTree(m_work->path(), "", before);

    auto first = install(s_releases->installer(s_releases->out, "1.0.0"), {"/S"});
    ASSERT_TRUE(first.exited && first.exitCode == 0) << first.output;
    regAdd(REG_KEY, "AbortUpdateLoop", "1");

    pid_t running = launchFromDesktopEntry();
    ASSERT_GT(running, 0);
    ASSERT_TRUE(waitForVersion("1.0.0", 90s));
    // Waits until the loop has stopped, so the log is quiet before the second start.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return hasLine(
                launcherLog(),
                "Kestrelon::downloaderThreadfunc() -- exiting due to registry override.");
        },
        60s));
    struct stat logBefore;
    ASSERT_EQ(stat((m_tmp + "/quillory.log").c_str(), &logBefore), 0);
    std::string textBefore = launcherLog();

    // The second start must exit with 0 and print a single line saying a launcher is already
    // running.
    auto second = testsupport::run({installDir() + "/current/quillory"}, env(), 60s);
    ASSERT_TRUE(second.exited) << second.output;
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(splitLines(second.output).size(), 1u) << second.output;
    EXPECT_TRUE(contains(second.output, "already running")) << second.output;
    struct stat logAfter;
    ASSERT_EQ(stat((m_tmp + "/quillory.log").c_str(), &logAfter), 0);
    // The same inode, with the old text as its prefix, shows the log was appended to, not replaced
    // or truncated. A single OnInit line shows the second start did not initialise the application
    // again.
    EXPECT_EQ(logAfter.st_ino, logBefore.st_ino);
    std::string textAfter = launcherLog();
    EXPECT_EQ(textAfter.substr(0, textBefore.size()), textBefore);
    EXPECT_EQ(testsupport::countLines(splitLines(textAfter), "KestrelonAppImpl::OnInit()"), 1);
    // Signal 0 only checks that the first launcher is still alive.
    EXPECT_EQ(kill(running, 0), 0);
    EXPECT_TRUE(launcherRunning());

    // The uninstall command as the registry gives it.
    std::string command = regQuery(UNINSTALL_KEY, "UninstallString");
    Lines argv = platform::splitCommandLine(command);
    ASSERT_EQ(argv.size(), 4u) << command;  // "/D=.../Program Files/Quillory" splits at the blank
    // The uninstaller is run with that split argv; it must still succeed silently, and the running
    // launcher must then end with code 0.
    auto removed = testsupport::run(argv, env(), 120s);
    ASSERT_TRUE(removed.exited && removed.exitCode == 0) << removed.output;
    EXPECT_EQ(removed.output, "");
    bool exited = false;
    EXPECT_EQ(waitExit(running, 60s, &exited), 0);
    EXPECT_TRUE(exited);

    std::set<std::string> after;
    listTree(m_work->path(), "", after);
    // Nothing that existed before the install may be gone.
    for (const std::string& path : before) EXPECT_TRUE(after.count(path)) << "lost " << path;
    // What remains beyond the state before is the launcher's own, not the
    // installer's: the registry file, the instance lock, the quit endpoint's
    // folder, the user's application data and the logs.
    auto launcherState = [&](const std::string& path) {
        for (std::string prefix : {"/prefix/registry.hive", "/prefix/quillory.lock",
                                   "/prefix/windows", "/prefix/drive_c/users", "/tmp/"}) {
            if (path.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    for (const std::string& path : after) {
        if (!before.count(path)) {
            EXPECT_TRUE(launcherState(path)) << "left behind: " << path;
        }
    }
    // The user's config and the AbortUpdateLoop value set by the test remain, while the values the
    // installer wrote are gone.
    EXPECT_EQ(readFile(m_prefix + "/drive_c/quillory.cfg"), "showBalloon=0\n");
    EXPECT_EQ(regQuery(REG_KEY, "current"), "");
    EXPECT_EQ(regQuery(REG_KEY, "dll"), "");
    EXPECT_EQ(regQuery(UNINSTALL_KEY, "UninstallString"), "");
    EXPECT_EQ(regQuery(REG_KEY, "AbortUpdateLoop"), "1");
}

}  // namespace delivery
