/*
 * Drives the launcher's update loop body, downloaderThreadFunc, on the test thread, against
 * doubles: a fake downloader serves files by URL and reports job states, and a fake environment
 * records sleeps, exit requests, warnings and the system's major version. Each test writes a
 * registry hive and a config file, sets what the downloader serves, and calls runCycles. runCycles
 * ends the loop with fake::StopLoop once the manifest URL is scheduled one more time than asked.
 * Outcomes are read from the ordered log lines, from the downloader's schedules, cancellations and
 * jobs, and from the recorder script's argument file. The controller is a singleton that outlives
 * each test, so each test's settings go through setConfig and writeRegistry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "controller/kestrelon.h"
#include "platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/prefix_fixture.h"
#include "tests/support/recorder.h"
#include "tests/support/signing.h"
#include "tests/updater/fake_updater.h"
#include "tests/updater/md5_collision.h"
#include "updater/md5.h"

using testsupport::findLine;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

namespace {

// The prefix of every line the loop logs; the expected lines are written exactly as the loop
// spells them.
const std::string L = "Kestrelon::downloaderThreadFunc() -- ";
// The configured downloaderUrl, one slash, the version segment "1.0/" and then the base name; the
// manifest is the .txt and the installer the .exe.
const std::string BASE = "https://updates.test/kestrelon/1.0/";
const std::string MANIFEST_URL = BASE + "QuilloryFluxInstall.txt";
const std::string INSTALLER_URL = BASE + "QuilloryFluxInstall.exe";
// Contents of the installed launcher and library written in SetUp; manifests that list their MD5s
// mean "no update".
const std::string LAUNCHER_V1 = "launcher 1.0";
const std::string LIBRARY_V1 = "library 1.0";

// Puts the text in double quotes and puts a backslash before each backslash or quote, the form the
// hive file uses; for example, C:\app\x becomes "C:\\app\\x".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string toUpperCopy(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
    // which is undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

class UpdateLoop : public PrefixTest {
  protected:
    // The downloader is made first because the environment takes its pointer. The environment is
    // installed before any run. The current directory is C:\, so the launcher's relative
    // "quillory.exe" resolves to the file written there, while the library is found through the
    // registry's absolute "dll" path.
    void SetUp() override {
        PrefixTest::SetUp();
        m_downloader = std::make_unique<fake::Downloader>(m_jobDir.path());
        m_env = std::make_shared<fake::Environment>(m_downloader.get());
        kestrelon::setUpdateEnvironment(m_env);
        m_registry = {{"current", "1.0"}, {"dll", "C:\\app\\kestrelon.dll"}};
        writeRegistry();
        ASSERT_TRUE(platform::makeDirs(platform::driveCDir() + "/app"));
        testsupport::writeFile(platform::driveCDir() + "/quillory.exe", LAUNCHER_V1);
        testsupport::writeFile(platform::driveCDir() + "/app/kestrelon.dll", LIBRARY_V1);
        ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
        setConfig("downloaderUrl=https://updates.test/kestrelon\n");
    }

    // Removes the doubles from the singleton before the fixture destroys them, and leaves the
    // prefix directory before PrefixTest tears it down.
    void TearDown() override {
        kestrelon::setUpdateEnvironment(nullptr);
        if (chdir("/") != 0) ADD_FAILURE() << "chdir";
        PrefixTest::TearDown();
    }

    // Rewrites the whole hive from m_registry on every call, so an entry erased from the map is
    // gone from the registry. Each value gets "\0" before its closing quote; for example,
    // current=1.0 is written as "current"=REG_SZ:"1.0\0". `extra` is appended raw, for other keys
    // or values that are not strings.
    void writeRegistry(const std::string& extra = "") {
        std::string text = "QUILLORY-HIVE 1\n[HKLM\\SOFTWARE\\Kestrelon\\Quillory]\n";
        for (const auto& [name, value] : m_registry) {
            std::string data = quoted(value);
            data.insert(data.size() - 1, "\\0");
            text += quoted(name) + "=REG_SZ:" + data + "\n";
        }
        writeHive(text + extra);
    }

    // The singleton's config is shared with the loop, so it is re-pointed and re-parsed under
    // configMutex.
    void setConfig(const std::string& text) {
        testsupport::writeFile(m_cfgDir / "quillory.cfg", text);
        auto& controller = kestrelon::KestrelonSingleton::Instance();
        std::lock_guard<std::mutex> lock(controller.configMutex());
        controller.config().setFileName(m_cfgDir / "quillory.cfg");
        controller.config().parse();
    }

    // Hashes with the launcher's own getMD5 by writing the content to a scratch file; each call
    // overwrites that file, and sha256 does the same.
    std::string md5(const std::string& content) {
        testsupport::writeFile(m_cfgDir / "digest", content);
        return getMD5(m_cfgDir / "digest");
    }

    std::string sha256(const std::string& content) {
        testsupport::writeFile(m_cfgDir / "digest", content);
        return getSHA256(m_cfgDir / "digest");
    }

    // A manifest as a release serves it: the digests, the version it
    // installs, signed with the build's key.
    std::string manifest(const std::string& launcher, const std::string& library,
                         const std::string& installer = "",
                         const std::string& installerSha256 = "") {
        // Installer lines are added only when given, so a manifest without an installer digest can
        // be built.
        std::string text = "quillory.exe=" + launcher + "\nkestrelon.dll=" + library + "\n";
        if (!installer.empty()) text += "QuilloryFluxInstall.exe=" + installer + "\n";
        if (!installerSha256.empty())
            text += "QuilloryFluxInstall.exe.sha256=" + installerSha256 + "\n";
        return released(text);
    }

    // Version 2.0 is newer than the installed 1.0, so by default only the digests decide; the
    // signature is made with the build's key.
    std::string released(const std::string& digests, const std::string& version = "2.0") {
        return signing::sign(digests + "version=" + version + "\n");
    }

    // Runs the update thread's body on this thread for `cycles` manifest
    // downloads. True when the doubles stopped it; false when it returned.
    bool runCycles(int cycles, const std::string& manifestUrl = MANIFEST_URL) {
        // `seen` lives in the mutable lambda and counts manifest schedules. With cycles = 2, the
        // third schedule of manifestUrl stops the loop, so that URL is scheduled cycles + 1 times.
        // With cycles = 0, the loop stops at its first schedule, after setup.
        int seen = 0;
        m_downloader->stopAtSchedule = [=](const std::string& url) mutable {
            return url == manifestUrl && ++seen > cycles;
        };
        try {
            kestrelon::KestrelonSingleton::Instance().downloaderThreadFunc();
        } catch (const fake::StopLoop&) {
            return true;
        }
        return false;
    }

    // The sleeps that are not job polls (10 s).
    std::vector<long> longSleeps() {
        // Leaves out the 10-second job polls, so only back-off and period sleeps remain.
        std::vector<long> result;
        for (long s : m_env->sleeps) {
            if (s != 10) result.push_back(s);
        }
        return result;
    }

    // True when every line appears, in this order.
    ::testing::AssertionResult inOrder(const Lines& expected) {
        return testsupport::linesInOrder(logLines(), expected);
    }

    // m_jobDir is where the fake downloader places finished downloads; m_cfgDir holds the config
    // file and the digest scratch file; m_registry holds the string values writeRegistry writes.
    TempDir m_jobDir;
    TempDir m_cfgDir;
    std::unique_ptr<fake::Downloader> m_downloader;
    std::shared_ptr<fake::Environment> m_env;
    std::map<std::string, std::string> m_registry;
};

TEST_F(UpdateLoop, EqualDigestsInAnyCaseMeanNoUpdate) {
    // Only the manifest's digest is upper case, so the equal result shows the comparison ignores
    // case.
    m_downloader->files[MANIFEST_URL] = manifest(toUpperCopy(md5(LAUNCHER_V1)), md5(LIBRARY_V1));
    ASSERT_TRUE(runCycles(2));

    EXPECT_TRUE(inOrder({
        L + "entering",
        L + "initializing BITS instance",
        L + "initialized BITS instance",
        L + "Update period is 86400",
        L + "Notify period is 3600",
        L + "cancelling old manifest jobs",
        L + "cancelling old installer jobs",
        L + "done cancelling jobs.",
        L + "startung update loop",
        L + "Getting Update Manifest: QuilloryFluxInstallManifest:" + MANIFEST_URL +
            ":QuilloryFluxInstall.txt",
        L + "Waiting for job ... ",
        L + "Got Manifest",
        L + "manifest   quillory.exe: " + md5(LAUNCHER_V1),
        L + "filesystem quillory.exe: " + md5(LAUNCHER_V1),
        L + "manifest   kestrelon.dll: " + md5(LIBRARY_V1),
        L + "filesystem C:\\app\\kestrelon.dll: " + md5(LIBRARY_V1),
        L + "No update, sleeping",
        L + "startung update loop",
    }));
    // Old jobs are cancelled once, before the loop, by the names base name + "Manifest" and base
    // name + "Installer".
    EXPECT_EQ(m_downloader->cancelled,
              (Lines{"QuilloryFluxInstallManifest", "QuilloryFluxInstallInstaller"}));
    EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), 0);
    // Every cycle downloads the manifest anew; a cycle lasts one period from
    // its start: three polls, then the rest of the day.
    EXPECT_EQ(m_downloader->countSchedules(MANIFEST_URL), 3);
    // Each cycle spends three 10-second polls, then sleeps the rest of the 86400-second period:
    // 86400 − 30 = 86370.
    EXPECT_EQ(m_env->sleeps, (std::vector<long>{10, 10, 10, 86370, 10, 10, 10, 86370}));
    EXPECT_FALSE(kestrelon::KestrelonSingleton::Instance().hasUpdate());
}

// The settings are in minutes. downloaderRunPeriod is accepted from 10 to 10080 and
// downloaderNotifyPeriod from 5 to 1440; outside these ranges, or when not a number, the defaults
// of 86400 s and 3600 s apply. A leading number followed by other text ("30 minutes") or
// surrounded by blanks (" 45 ") is read: 1800 s and 2700 s.
TEST_F(UpdateLoop, PeriodSettings) {
    struct Case {
        std::string run;
        std::string notify;
        long period;
        long notifyPeriod;
    };
    const Case cases[] = {
        {"9", "4", 86400, 3600},
        {"10", "5", 600, 300},
        {"10080", "1440", 604800, 86400},
        {"10081", "1441", 86400, 3600},
        {"30 minutes", " 45 ", 1800, 2700},
        {"abc", "-5", 86400, 3600},
        {"", "", 86400, 3600},
        {"99999999999999999999", "0", 86400, 3600},
    };
    for (const Case& c : cases) {
        clearLog();
        m_env->sleeps.clear();
        std::string cfg = "downloaderUrl=https://updates.test/kestrelon/\n";
        if (!c.run.empty()) cfg += "downloaderRunPeriod=" + c.run + "\n";
        if (!c.notify.empty()) cfg += "downloaderNotifyPeriod=" + c.notify + "\n";
        setConfig(cfg);
        // No manifest on the server: two polls until the transfer fails, then
        // the rest of the period.
        ASSERT_TRUE(runCycles(1));
        Lines lines = logLines();
        // The raw setting is logged only when present, whether or not it is used.
        EXPECT_EQ(findLine(lines, L + " s_dl_period: " + c.run) >= 0, !c.run.empty()) << c.run;
        EXPECT_EQ(findLine(lines, L + " s_dl_notify_period: " + c.notify) >= 0, !c.notify.empty());
        EXPECT_GE(findLine(lines, L + "Update period is " + std::to_string(c.period)), 0) << c.run;
        EXPECT_GE(findLine(lines, L + "Notify period is " + std::to_string(c.notifyPeriod)), 0)
            << c.notify;
        EXPECT_GE(findLine(lines, L + "Error getting Manifest"), 0);
        // With no manifest to serve, two polls end in failure and the rest of the period follows;
        // for example, 600 s gives 10, 10, 580.
        EXPECT_EQ(m_env->sleeps, (std::vector<long>{10, 10, c.period - 20})) << c.run;
    }
}

// The installer is fetched when a listed digest differs from its file. The comparison ignores
// case, but a trailing blank counts as different. A file the manifest does not list counts as
// equal. A launcher missing from disk does not by itself ask for an update, and without the
// registry's "dll" value the library's digest is not compared.
TEST_F(UpdateLoop, DecisionRule) {
    const std::string exe = md5(LAUNCHER_V1);
    const std::string dll = md5(LIBRARY_V1);
    const std::string other = md5("something else");
    struct Case {
        std::string name;
        std::string manifest;
        bool launcherPresent;
        bool libraryInRegistry;
        bool fetchesInstaller;
    };
    const Case cases[] = {
        {"both equal", manifest(exe, dll), true, true, false},
        {"library differs", manifest(exe, other), true, true, true},
        {"launcher differs", manifest(other, dll), true, true, true},
        {"upper case equal", manifest(toUpperCopy(exe), toUpperCopy(dll)), true, true, false},
        {"blank after digest", manifest(exe, dll + " "), true, true, true},
        {"library digest missing", released("quillory.exe=" + exe + "\n"), true, true, false},
        {"launcher digest missing, library differs", released("kestrelon.dll=" + other + "\n"),
         true, true, true},
        {"empty manifest", released(""), true, true, false},
        {"launcher absent, library equal", manifest(other, dll), false, true, false},
        {"launcher absent, library differs", manifest(other, other), false, true, true},
        {"library not in registry", manifest(exe, other), true, false, false},
    };
    for (const Case& c : cases) {
        // Schedules are cleared for each case, so the count covers this case's single cycle only.
        m_downloader->schedules.clear();
        m_downloader->files[MANIFEST_URL] = c.manifest;
        std::string launcher = platform::driveCDir() + "/quillory.exe";
        if (c.launcherPresent) {
            testsupport::writeFile(launcher, LAUNCHER_V1);
        } else {
            unlink(launcher.c_str());
        }
        m_registry = {{"current", "1.0"}};
        if (c.libraryInRegistry) m_registry["dll"] = "C:\\app\\kestrelon.dll";
        writeRegistry();
        ASSERT_TRUE(runCycles(1));
        EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), c.fetchesInstaller ? 1 : 0)
            << c.name;
    }
}

TEST_F(UpdateLoop, VerifiedInstallerIsStartedSilentlyWithTheInstallationsOptions) {
    TempDir records;
    std::string installer = recorder::script(records / "args");
    // The digest as the manifest lists it, in upper case.
    m_downloader->files[MANIFEST_URL] = manifest(md5(LAUNCHER_V1), md5("library 2.0"),
                                                 toUpperCopy(md5(installer)), sha256(installer));
    m_downloader->files[INSTALLER_URL] = installer;
    // The options after the uninstaller's quoted path in UninstallString ("/S /D=somewhere") are
    // the ones the installer must receive.
    writeRegistry(
        "[HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrelon]\n"
        "\"UninstallString\"=REG_SZ:\"\\\"C:\\\\Program Files\\\\Kestrelon\\\\Uninstall.exe\\\" "
        "/S /D=somewhere\\0\"\n");
    bool pendingWhenExiting = false;
    // Runs at the exit request: the pending update must already be cleared by then.
    m_env->onExit = [&] {
        pendingWhenExiting = kestrelon::KestrelonSingleton::Instance().hasUpdate();
    };
    ASSERT_TRUE(runCycles(1));

    std::string path = m_jobDir / "QuilloryFluxInstall.exe";
    EXPECT_EQ(m_env->exitRequests, 1);
    EXPECT_FALSE(pendingWhenExiting);
    EXPECT_TRUE(m_env->warnings.empty());
    auto record = recorder::read(records / "args");
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.args, (Lines{path, "/S", "/D=somewhere"}));
    EXPECT_TRUE(inOrder({
        L + "Got Manifest",
        L + "Getting update installer",
        L + "job scheduled.",
        L + "Got Installer",
        L + "getting md5 for " + path,
        L + "manifest   QuilloryFluxInstall.exe: " + md5(installer),
        L + "filesystem QuilloryFluxInstall.exe: " + md5(installer),
        L + "have update, applying: " + path,
        "Kestrelon::doUpdate(" + path + ")",
        "Kestrelon::doUpdate() -- manifest installer   : " + md5(installer),
        "Kestrelon::doUpdate() -- filesystem installer : " + md5(installer),
        "Kestrelon::doUpdate() -- calling ShellExecute",
        "Kestrelon::doUpdate() -- exiting",
    }));
    // Only the manifest's poll announces itself.
    EXPECT_EQ(testsupport::countLines(logLines(), L + "Waiting for job ... "), 3);
}

// The same damaged file is served every time, so every cycle mismatches.
TEST_F(UpdateLoop, InstallerMismatchesRefetchQuicklyTenTimesThenWaitForThePeriod) {
    m_downloader->files[MANIFEST_URL] =
        manifest(md5(LAUNCHER_V1), md5("library 2.0"), md5("the real installer"));
    m_downloader->files[INSTALLER_URL] = "a damaged installer";
    ASSERT_TRUE(runCycles(12));

    // Twelve cycles give twelve mismatches and twelve installer downloads, and no exit is ever
    // requested.
    EXPECT_EQ(testsupport::countLines(logLines(),
                                      L + "Installer and manifest are not the same, re-fetching"),
              12);
    // Nine re-fetches after 60 to 540 s; from the tenth mismatch on, the period
    // (less the six polls of the cycle).
    EXPECT_EQ(longSleeps(),
              (std::vector<long>{60, 120, 180, 240, 300, 360, 420, 480, 540, 86340, 86340, 86340}));
    EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), 12);
    EXPECT_EQ(m_env->exitRequests, 0);
}

TEST_F(UpdateLoop, ManifestWithoutInstallerDigestIsAMismatch) {
    TempDir records;
    std::string installer = recorder::script(records / "args");
    // No installer lines in the manifest: the manifest side logs an empty digest, and an empty
    // digest never counts as a match.
    m_downloader->files[MANIFEST_URL] = manifest(md5(LAUNCHER_V1), md5("library 2.0"));
    m_downloader->files[INSTALLER_URL] = installer;
    ASSERT_TRUE(runCycles(1));
    EXPECT_TRUE(inOrder({L + "manifest   QuilloryFluxInstall.exe: ",
                         L + "filesystem QuilloryFluxInstall.exe: " + md5(installer),
                         L + "Installer and manifest are not the same, re-fetching"}));
    EXPECT_EQ(m_env->exitRequests, 0);
    EXPECT_FALSE(testsupport::fileExists(records / "args"));
}

// Each state in a script is what the job reports at one poll. Error, transient error, cancelled,
// suspended and unknown end the wait as a failure, and the job is cancelled. Transferred and
// acknowledged end it as a success, and the job is acknowledged. Queued, connecting and
// transferring keep polling.
TEST_F(UpdateLoop, JobStatesEndTheWait) {
    struct Case {
        std::vector<int> script;
        bool success;
        int sleepsBeforeEnd;
    };
    using namespace update;
    const Case cases[] = {
        {{JOB_UNKNOWN}, false, 1},
        {{JOB_QUEUED, JOB_SUSPENDED}, false, 2},
        {{JOB_CONNECTING, JOB_ERROR}, false, 2},
        {{JOB_TRANSIENT_ERROR}, false, 1},
        {{JOB_CANCELLED}, false, 1},
        {{JOB_QUEUED, JOB_CONNECTING, JOB_TRANSFERRING, JOB_TRANSFERRED}, true, 4},
        {{JOB_ACKNOWLEDGED}, true, 1},
        // Nothing behind the job, or a state the service does not know, for a
        // whole period (600 s): given up.
        {{JOB_NONE}, false, 61},
        {{42}, false, 61},
        {{JOB_NONE, JOB_TRANSFERRING, JOB_NONE}, false, 63},
    };
    // A run period of 10 minutes, 600 s, sets the give-up time for jobs with no known state.
    setConfig("downloaderUrl=https://updates.test/kestrelon/\ndownloaderRunPeriod=10\n");
    for (const Case& c : cases) {
        clearLog();
        m_env->sleeps.clear();
        m_downloader->files[MANIFEST_URL] = manifest(md5(LAUNCHER_V1), md5(LIBRARY_V1));
        m_downloader->scripts[MANIFEST_URL] = c.script;
        ASSERT_TRUE(runCycles(1));
        fake::Job* job = m_downloader->jobs.back();
        EXPECT_EQ(job->doneState(), c.success ? JOB_ACKNOWLEDGED : JOB_CANCELLED)
            << c.script.front();
        EXPECT_GE(findLine(logLines(), L + (c.success ? "Got Manifest" : "Error getting Manifest")),
                  0);
        // The one sleep beyond the polls is the rest of the period, slept before the next cycle
        // stops the loop.
        EXPECT_EQ(static_cast<int>(m_env->sleeps.size()), c.sleepsBeforeEnd + 1)
            << c.script.front();
    }
}

// Only the string "1" aborts. The loop then returns before the download service is set up, so
// runCycles returns false and nothing is created.
TEST_F(UpdateLoop, AbortSwitch) {
    m_registry["AbortUpdateLoop"] = "1";
    writeRegistry();
    EXPECT_FALSE(runCycles(1));
    Lines lines = logLines();
    EXPECT_EQ(lines, (Lines{L + "entering", L + "Found registry abort key: 1",
                            "Kestrelon::downloaderThreadfunc() -- exiting due to registry "
                            "override."}));
    EXPECT_EQ(m_env->created, 0);

    // Any other string value is logged and then ignored.
    for (std::string value : {"0", "true", " 1"}) {
        clearLog();
        m_registry["AbortUpdateLoop"] = value;
        writeRegistry();
        EXPECT_TRUE(runCycles(0));
        EXPECT_TRUE(
            inOrder({L + "Found registry abort key: " + value, L + "initialized BITS instance"}));
    }
    // Only a string value counts.
    clearLog();
    m_registry.erase("AbortUpdateLoop");
    // The value is written as REG_DWORD, so the string read finds nothing and the loop runs.
    writeRegistry("\"AbortUpdateLoop\"=REG_DWORD:1\n");
    EXPECT_TRUE(runCycles(0));
}

// The delay value must be a whole decimal int, with an optional sign and no blanks. For example,
// "+7" waits 7 s and 2147483647 waits that long, but 2147483648 is invalid. Negative and zero
// values are valid but give no delay. The delay is slept before the download service is set up,
// and runCycles(0) stops before any other sleep.
TEST_F(UpdateLoop, StartUpDelay) {
    struct Case {
        std::string value;
        bool invalid;
        long delay;  // 0: none
    };
    const Case cases[] = {
        {"30", false, 30},       {"+7", false, 7},
        {"abc", true, 0},        {" 30", true, 0},
        {"30 ", true, 0},        {"-5", false, 0},
        {"0", false, 0},         {"2147483647", false, 2147483647},
        {"2147483648", true, 0}, {"", true, 0},
    };
    for (const Case& c : cases) {
        clearLog();
        m_env->sleeps.clear();
        m_registry["UpdateLoopDelay"] = c.value;
        writeRegistry();
        ASSERT_TRUE(runCycles(0));
        Lines lines = logLines();
        int found = findLine(lines, L + "Found registry delay key: " + c.value);
        int invalid = findLine(lines, L + "invalid integer value in delay key: " + c.value);
        int delaying = findLine(lines, L + "Delaying download thread for " + c.value + " seconds.");
        int resuming = findLine(lines, L + "Resuming download thread func.");
        int init = findLine(lines, L + "initializing BITS instance");
        EXPECT_GE(found, 0) << c.value;
        EXPECT_EQ(invalid >= 0, c.invalid) << c.value;
        if (c.delay > 0) {
            EXPECT_TRUE(found < delaying && delaying < resuming && resuming < init) << c.value;
            EXPECT_EQ(m_env->sleeps, std::vector<long>{c.delay}) << c.value;
        } else {
            EXPECT_EQ(delaying, -1) << c.value;
            EXPECT_TRUE(m_env->sleeps.empty()) << c.value;
        }
    }
}

TEST_F(UpdateLoop, DownloadServiceUnavailable) {
    // A negative result from the fake's initialization makes the loop log this line and return.
    m_downloader->initResult = -1;
    EXPECT_FALSE(runCycles(1));
    EXPECT_EQ(logLines().back(),
              "Kestrelo::downloaderThreadFunc() -- error initializing BITS instance.  Aborting "
              "update loop.");
    // The controller still holds the environment's downloader after the failed start, and nothing
    // has been scheduled.
    EXPECT_EQ(kestrelon::KestrelonSingleton::Instance().downloader(), m_downloader.get());
    EXPECT_TRUE(m_downloader->schedules.empty());
}

TEST_F(UpdateLoop, NamesComeFromTheBaseName) {
    // The config has no downloaderUrl, so the built-in base is used; the base name sets both the
    // file and the job names.
    setConfig("baseName=Acme\n");
    ASSERT_TRUE(runCycles(0, "https://updates.kestrelon.example/kestrelon/1.0/Acme.txt"));
    EXPECT_EQ(m_downloader->cancelled, (Lines{"AcmeManifest", "AcmeInstaller"}));
    EXPECT_TRUE(inOrder({L + "Getting Update Manifest: AcmeManifest:"
                             "https://updates.kestrelon.example/kestrelon/1.0/Acme.txt:Acme.txt"}));
}

// A system before version 6: CreateProcessA. A failed start is logged with
// the system's error number and the update stays pending; the installer
// changed on disk since then is refused by the second check.
TEST_F(UpdateLoop, OlderSystemFailedStartThenChangedInstaller) {
    // A major version below 6 selects the CreateProcessA path.
    m_env->major = 5;
    const std::string notAProgram = "not a program\n";
    m_downloader->files[MANIFEST_URL] =
        manifest(md5(LAUNCHER_V1), md5("library 2.0"), md5(notAProgram), sha256(notAProgram));
    m_downloader->files[INSTALLER_URL] = notAProgram;
    // Stop in the period's sleep, before the next cycle clears the pending
    // update.
    m_env->onSleep = [](long length) {
        if (length > 10) throw fake::StopLoop{};
    };
    ASSERT_TRUE(runCycles(1));
    EXPECT_TRUE(inOrder({"Kestrelon::doUpdate() -- calling CreateProcess",
                         "Kestrelon::doUpdate() -- Failed to create process: 193",
                         "Kestrelon::doUpdate() -- exiting"}));
    auto& controller = kestrelon::KestrelonSingleton::Instance();
    EXPECT_TRUE(controller.hasUpdate());
    EXPECT_EQ(m_env->exitRequests, 0);

    TempDir records;
    std::string path = m_jobDir / "QuilloryFluxInstall.exe";
    // The installer on disk is replaced after the loop checked it, so runPendingUpdate's MD5 check
    // against the manifest must refuse it.
    testsupport::writeFile(path, recorder::script(records / "args"));
    clearLog();
    controller.runPendingUpdate();
    EXPECT_EQ(m_env->warnings, Lines{"Unable to update|Possibly corrupt download"});
    EXPECT_EQ(logLines(),
              (Lines{"Kestrelon::doUpdate(" + path + ")",
                     "Kestrelon::doUpdate() -- manifest installer   : " + md5(notAProgram),
                     "Kestrelon::doUpdate() -- filesystem installer : " +
                         md5(recorder::script(records / "args")),
                     "Kestrelon::doUpdate() -- Failed to update: md5sums don't match",
                     "Kestrelon::doUpdate() -- possibly corrupt download.",
                     "Kestrelon::doUpdate() -- exiting due to checksum mismatch"}));
    // The refusal leaves the update pending, shows the warning, and never runs the replaced file.
    EXPECT_TRUE(controller.hasUpdate());
    EXPECT_FALSE(testsupport::fileExists(records / "args"));
    EXPECT_EQ(m_env->exitRequests, 0);
}

TEST_F(UpdateLoop, NothingPendingStartsNothing) {
    auto& controller = kestrelon::KestrelonSingleton::Instance();
    // A cycle without an update leaves nothing pending; an empty digest must
    // not pass for a match.
    m_downloader->files[MANIFEST_URL] = manifest(md5(LAUNCHER_V1), md5(LIBRARY_V1));
    ASSERT_TRUE(runCycles(1));
    ASSERT_FALSE(controller.hasUpdate());
    clearLog();
    // With no pending manifest, even an empty path is refused as a checksum mismatch.
    controller.doUpdate("");
    EXPECT_GE(findLine(logLines(), "Kestrelon::doUpdate() -- exiting due to checksum mismatch"), 0);
    EXPECT_EQ(m_env->exitRequests, 0);
}

// A manifest is small and an installer may be large: each job name gets its
// own size limit, from the settings (in KiB) or their defaults.
TEST_F(UpdateLoop, DownloadsHaveSizeLimitsFromTheSettings) {
    struct Case {
        const char* name;
        std::string settings;
        uint64_t manifest, installer;
        std::string logged;
    } cases[] = {
        {"defaults", "", 64 * 1024, 1024ull * 1024 * 1024, ""},
        {"both set", "downloaderManifestMaxKB=8\ndownloaderInstallerMaxKB=2048\n", 8 * 1024,
         2048 * 1024, ""},
        {"malformed and zero fall back",
         "downloaderManifestMaxKB=8 KB\ndownloaderInstallerMaxKB=0\n", 64 * 1024,
         1024ull * 1024 * 1024,
         "update::applyDownloadLimits() -- invalid downloaderManifestMaxKB: "
         "8 KB; using 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        setConfig("downloaderUrl=https://updates.test/kestrelon\n" + c.settings);
        m_downloader->files[MANIFEST_URL] = manifest(md5(LAUNCHER_V1), md5(LIBRARY_V1));
        // runCycles(1) schedules the manifest twice, so the limits set on the job names can be
        // read back afterwards.
        EXPECT_TRUE(runCycles(1));
        EXPECT_EQ(m_downloader->getMaxDownloadSize("QuilloryFluxInstallManifest"), c.manifest);
        EXPECT_EQ(m_downloader->getMaxDownloadSize("QuilloryFluxInstallInstaller"), c.installer);
        if (!c.logged.empty()) {
            EXPECT_NE(findLine(logLines(), c.logged), -1) << c.logged;
        }
    }
}

// Completing a transfer can fail (the rename, a full disk): that step has then
// failed, and a file left from an earlier cycle is not read in its place.
TEST_F(UpdateLoop, FailedCompletionIsAFailedStep) {
    TempDir records;
    std::string installer = recorder::script(records / "args");
    std::string served =
        manifest(md5(LAUNCHER_V1), md5("library 2.0"), md5(installer), sha256(installer));
    struct Case {
        std::string failing;
        std::string errorLine;
        std::string absentLine;
    };
    const Case cases[] = {
        {MANIFEST_URL, L + "Error getting Manifest", L + "Got Manifest"},
        {INSTALLER_URL, L + "Error getting Installer", L + "Got Installer"},
    };
    for (const Case& c : cases) {
        clearLog();
        m_downloader->schedules.clear();
        // What an earlier cycle left: files that would pass every check.
        testsupport::writeFile(m_jobDir / "QuilloryFluxInstall.txt", served);
        testsupport::writeFile(m_jobDir / "QuilloryFluxInstall.exe", installer);
        m_downloader->files[MANIFEST_URL] = served;
        m_downloader->files[INSTALLER_URL] = installer;
        // Completing the transfer of this URL fails in the fake downloader.
        m_downloader->failingFinish = {c.failing};
        ASSERT_TRUE(runCycles(1));
        Lines lines = logLines();
        EXPECT_TRUE(inOrder({c.errorLine, L + "No update, sleeping"})) << c.failing;
        EXPECT_LT(findLine(lines, c.absentLine), 0) << c.failing;
        EXPECT_EQ(m_downloader->jobs.back()->doneState(), update::JOB_CANCELLED);
        // The installer is downloaded only when the failing step is the installer's; a failed
        // manifest ends the cycle before it.
        EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), c.failing == INSTALLER_URL ? 1 : 0);
        EXPECT_EQ(m_env->exitRequests, 0);
        EXPECT_FALSE(testsupport::fileExists(records / "args"));
    }
}

TEST_F(UpdateLoop, BaseNameMustBeAPlainFileName) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // Path separators of either kind, "..", a drive colon, a blank and "?" are refused. Letters,
    // digits, "-", "_" and "." pass. A refused name is logged, and QuilloryFluxInstall is used
    // instead.
    const Case cases[] = {
        {"../escape", false},  {"..", false},       {"a/b", false},
        {"..\\escape", false}, {"C:escape", false}, {"name with blank", false},
        {"name?query", false}, {"/tmp/abs", false}, {"Acme-2_x.y", true},
    };
    for (const Case& c : cases) {
        clearLog();
        m_downloader->cancelled.clear();
        setConfig("downloaderUrl=https://updates.test/kestrelon\nbaseName=" + c.name + "\n");
        std::string base = c.accepted ? c.name : "QuilloryFluxInstall";
        ASSERT_TRUE(runCycles(0, BASE + base + ".txt")) << c.name;
        EXPECT_EQ(findLine(logLines(), L +
                                           "baseName is not a plain file name, using "
                                           "QuilloryFluxInstall: " +
                                           c.name) >= 0,
                  !c.accepted)
            << c.name;
        EXPECT_EQ(m_downloader->cancelled, (Lines{base + "Manifest", base + "Installer"}))
            << c.name;
        EXPECT_TRUE(inOrder({L + "Getting Update Manifest: " + base + "Manifest:" + BASE + base +
                             ".txt:" + base + ".txt"}))
            << c.name;
    }
}

// The checks in front of the manifest's digests, each refusal with its line;
// a refused manifest is no update for its cycle.
TEST_F(UpdateLoop, ManifestChecks) {
    const std::string digests =
        "quillory.exe=" + md5(LAUNCHER_V1) + "\nkestrelon.dll=" + md5("library 2.0") + "\n";
    signing::KeyPair stranger;
    std::string tampered = released(digests);
    // The first "2.0" is the version's, because the MD5s are hex, so the manifest names 3.0 after
    // signing.
    tampered[tampered.find("2.0")] = '3';
    std::string badSignature = signing::sign(digests + "version=2.0\n");
    // The first four characters of the signature are no longer base64, which gives the malformed
    // refusal rather than a mismatch.
    badSignature.replace(badSignature.find("signature=") + 10, 4, "!!!!");
    // Padding of comment lines: larger than the limit, the digests after it.
    std::string padding;
    while (padding.size() <= 256 * 1024) padding += "# " + std::string(1000, 'x') + "\n";
    struct Case {
        std::string name;
        std::string manifest;
        std::string refusal;  // empty: accepted, the installer is fetched
    };
    const Case cases[] = {
        {"valid", released(digests), ""},
        {"not signed", digests + "version=2.0\n", "manifest refused: it is not signed"},
        {"changed after signing", tampered,
         "manifest refused: its signature does not match any update public key (changed after "
         "signing, or signed by an unknown key)"},
        {"unknown key", signing::sign(digests + "version=2.0\n", stranger.secret),
         "manifest refused: its signature does not match any update public key (changed after "
         "signing, or signed by an unknown key)"},
        {"broken signature", badSignature,
         "manifest refused: its signature is not base64 of 64 bytes"},
        {"no version", signing::sign(digests), "manifest refused: it names no version"},
        {"same version", released(digests, "1.0"),
         "manifest refused: version 1.0 is not newer than the installed 1.0"},
        {"same version, other spelling", released(digests, "1"),
         "manifest refused: version 1 is not newer than the installed 1.0"},
        {"older version", released(digests, "0.9.9"),
         "manifest refused: version 0.9.9 is not newer than the installed 1.0"},
        {"not a version", released(digests, "2.0-beta"),
         "manifest refused: its version is not a version: 2.0-beta"},
        {"newer by a third part", released(digests, "1.0.1"), ""},
        {"too large", released(padding + digests),
         "manifest refused: it is larger than 262144 bytes"},
        {"just below the limit",
         released(padding.substr(0, padding.rfind('\n', 256 * 1024 - 2048) + 1) + digests), ""},
    };
    for (const Case& c : cases) {
        clearLog();
        m_downloader->schedules.clear();
        m_downloader->files[MANIFEST_URL] = c.manifest;
        ASSERT_TRUE(runCycles(1));
        Lines lines = logLines();
        // Every case first logs signed mode with the build's single key and downloads the
        // manifest; the refusals come after the download.
        EXPECT_TRUE(inOrder(
            {L + "update manifests must be signed; update public keys: 1", L + "Got Manifest"}))
            << c.name;
        if (c.refusal.empty()) {
            EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), 1) << c.name;
        } else {
            EXPECT_TRUE(inOrder({L + "Got Manifest", L + c.refusal, L + "No update, sleeping"}))
                << c.name;
            EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), 0) << c.name;
            // Nothing of a refused manifest is used.
            EXPECT_LT(findLine(lines, L + "manifest   kestrelon.dll: " + md5("library 2.0")), 0)
                << c.name;
        }
    }
}

// Built-in and registry keys add up. With neither (registry value absent or empty), the loop runs
// unsigned but still refuses a version that is not newer. A registry value that holds only a
// broken key counts as configured, with 0 keys, so every signature fails.
TEST_F(UpdateLoop, UpdateKeysFromTheBuildAndTheRegistry) {
    signing::KeyPair old;
    signing::KeyPair next;
    const std::string digests =
        "quillory.exe=" + md5(LAUNCHER_V1) + "\nkestrelon.dll=" + md5("library 2.0") + "\n";
    struct Case {
        std::string name;
        std::string builtIn;
        std::string registry;  // "-": no value
        std::string manifest;
        std::vector<std::string> lines;
        bool accepted;
    };
    const Case cases[] = {
        // No key anywhere: as before signatures, said once.
        {"unsigned",
         "",
         "-",
         digests,
         {L + "updates are unsigned: no update public key is configured"},
         true},
        {"unsigned, a signed manifest",
         "",
         "",
         released(digests),
         {L + "updates are unsigned: no update public key is configured"},
         true},
        // A replay is refused even then, when the manifest names its version.
        {"unsigned, old version",
         "",
         "-",
         digests + "version=1.0\n",
         {L + "manifest refused: version 1.0 is not newer than the installed 1.0"},
         false},
        {"old and new listed, old signs",
         "",
         old.pub + ", " + next.pub,
         signing::sign(digests + "version=2.0\n", old.secret),
         {L + "update manifests must be signed; update public keys: 2"},
         true},
        {"old and new listed, new signs",
         "",
         old.pub + "," + next.pub,
         signing::sign(digests + "version=2.0\n", next.secret),
         {},
         true},
        {"old removed",
         "",
         next.pub,
         signing::sign(digests + "version=2.0\n", old.secret),
         {L + "manifest refused: its signature does not match any update public key (changed "
              "after signing, or signed by an unknown key)"},
         false},
        {"built-in and registry together",
         old.pub,
         next.pub,
         signing::sign(digests + "version=2.0\n", old.secret),
         {L + "update manifests must be signed; update public keys: 2"},
         true},
        // A broken key is ignored with a line, and never turns signing off.
        {"only a broken key",
         "",
         "bm90IGEga2V5",
         released(digests),
         {L + "ignoring an update public key that is not base64 of 32 bytes: bm90IGEga2V5",
          L + "update manifests must be signed; update public keys: 0",
          L + "manifest refused: its signature does not match any update public key (changed "
              "after signing, or signed by an unknown key)"},
         false},
    };
    for (const Case& c : cases) {
        clearLog();
        m_downloader->schedules.clear();
        m_env->builtInKeys = c.builtIn;
        m_registry.erase("UpdatePublicKeys");
        // "-" erases the value, while "" writes an empty string; both lead to unsigned mode.
        if (c.registry != "-") m_registry["UpdatePublicKeys"] = c.registry;
        writeRegistry();
        m_downloader->files[MANIFEST_URL] = c.manifest;
        // Two cycles, so an accepted manifest fetches the installer twice and the unsigned line
        // can be shown to appear only once.
        ASSERT_TRUE(runCycles(2));
        EXPECT_TRUE(inOrder(c.lines)) << c.name;
        EXPECT_EQ(m_downloader->countSchedules(INSTALLER_URL), c.accepted ? 2 : 0) << c.name;
        // Said once, not every cycle.
        EXPECT_LE(testsupport::countLines(
                      logLines(), L + "updates are unsigned: no update public key is configured"),
                  1);
    }
}

// The SHA-256 decides where MD5 cannot: a file with the installer's MD5 that is
// not the installer is refused by the loop, and again by doUpdate.
TEST_F(UpdateLoop, Sha256NextToMd5) {
    const std::string genuine = collision::first();
    const std::string forged = collision::second();
    // The pair must collide under the launcher's own getMD5, or the test would prove nothing.
    ASSERT_EQ(md5(genuine), md5(forged));
    // The older-system start path: the genuine file cannot start, so it stays pending for the
    // doUpdate check below.
    m_env->major = 5;
    m_downloader->files[MANIFEST_URL] =
        manifest(md5(LAUNCHER_V1), md5("library 2.0"), md5(genuine), sha256(genuine));
    m_downloader->files[INSTALLER_URL] = forged;
    ASSERT_TRUE(runCycles(1));
    EXPECT_TRUE(inOrder({
        L + "manifest   QuilloryFluxInstall.exe: " + md5(genuine),
        L + "filesystem QuilloryFluxInstall.exe: " + md5(genuine),
        L + "manifest   QuilloryFluxInstall.exe.sha256: " + sha256(genuine),
        L + "filesystem QuilloryFluxInstall.exe.sha256: " + sha256(forged),
        L + "installer refused: its SHA-256 is not the manifest's",
        L + "Installer and manifest are not the same, re-fetching",
    }));
    EXPECT_LT(findLine(logLines(),
                       L + "have update, applying: " + (m_jobDir / "QuilloryFluxInstall.exe")),
              0);
    EXPECT_EQ(m_env->exitRequests, 0);

    // The genuine file passes and waits (its start fails on this old system);
    // swapped for the forged one, doUpdate refuses it.
    clearLog();
    m_downloader->files[INSTALLER_URL] = genuine;
    m_env->onSleep = [](long length) {
        if (length > 10) throw fake::StopLoop{};
    };
    ASSERT_TRUE(runCycles(1));
    auto& controller = kestrelon::KestrelonSingleton::Instance();
    ASSERT_TRUE(controller.hasUpdate());
    std::string path = m_jobDir / "QuilloryFluxInstall.exe";
    // The forged file replaces the accepted one after the loop. MD5 still matches, so only the
    // SHA-256 check in doUpdate refuses it.
    testsupport::writeFile(path, forged);
    clearLog();
    controller.runPendingUpdate();
    EXPECT_EQ(m_env->warnings, Lines{"Unable to update|Possibly corrupt download"});
    EXPECT_EQ(logLines(),
              (Lines{"Kestrelon::doUpdate(" + path + ")",
                     "Kestrelon::doUpdate() -- manifest installer   : " + md5(genuine),
                     "Kestrelon::doUpdate() -- filesystem installer : " + md5(forged),
                     "Kestrelon::doUpdate() -- manifest installer sha256   : " + sha256(genuine),
                     "Kestrelon::doUpdate() -- filesystem installer sha256 : " + sha256(forged),
                     "Kestrelon::doUpdate() -- Failed to update: sha256 sums don't match",
                     "Kestrelon::doUpdate() -- possibly corrupt download.",
                     "Kestrelon::doUpdate() -- exiting due to checksum mismatch"}));
    EXPECT_EQ(m_env->exitRequests, 0);
}

// Plain http is refused for a host elsewhere: the built-in base is used.
TEST_F(UpdateLoop, OnlyHttpsOrThisMachine) {
    const std::string builtIn =
        "https://updates.kestrelon.example/kestrelon/1.0/QuilloryFluxInstall.txt";
    struct Case {
        std::string configured;
        std::string used;  // the manifest's address
    };
    // A refused address falls back to the built-in manifest URL. An accepted one becomes
    // configured URL + "/1.0/QuilloryFluxInstall.txt", with a trailing slash not doubled and the
    // host's case kept.
    const Case cases[] = {
        {"http://updates.test/kestrelon", builtIn},
        {"HTTP://updates.test/kestrelon", builtIn},
        {"http://127.0.0.1@updates.test/kestrelon", builtIn},
        {"http://127.0.0.1.updates.test/kestrelon", builtIn},
        {"ftp://updates.test/kestrelon", builtIn},
        {"file:///tmp/kestrelon", builtIn},
        {"https://updates.test/kestrelon", MANIFEST_URL},
        {"http://127.0.0.1:8080/kestrelon",
         "http://127.0.0.1:8080/kestrelon/1.0/QuilloryFluxInstall.txt"},
        {"http://[::1]:8080/kestrelon", "http://[::1]:8080/kestrelon/1.0/QuilloryFluxInstall.txt"},
        {"http://LocalHost/kestrelon/", "http://LocalHost/kestrelon/1.0/QuilloryFluxInstall.txt"},
    };
    for (const Case& c : cases) {
        clearLog();
        setConfig("downloaderUrl=" + c.configured + "\n");
        ASSERT_TRUE(runCycles(0, c.used)) << c.configured;
        // The refusal line, which ends with the configured URL, appears exactly when the built-in
        // address is used.
        EXPECT_EQ(
            findLine(logLines(), L +
                                     "downloaderUrl refused (https:// only; plain http:// only "
                                     "for 127.0.0.1, ::1 or localhost), using the built-in "
                                     "update base: " +
                                     c.configured) >= 0,
            c.used == builtIn)
            << c.configured;
    }
}

// A path with a blank or a quote stays one argument, and "/S" its own.
TEST_F(UpdateLoop, InstallerPathWithBlankAndQuote) {
    // A job directory whose name has a blank and quotes, so the installer's path needs quoting
    // when it is started.
    std::string jobDir = m_jobDir / "Program Files \"x\"";
    ASSERT_TRUE(platform::makeDirs(jobDir));
    // The downloader and environment are rebuilt on the new directory and installed again, so
    // downloads land there.
    m_downloader = std::make_unique<fake::Downloader>(jobDir);
    m_env = std::make_shared<fake::Environment>(m_downloader.get());
    kestrelon::setUpdateEnvironment(m_env);
    TempDir records;
    std::string installer = recorder::script(records / "args");
    m_downloader->files[MANIFEST_URL] =
        manifest(md5(LAUNCHER_V1), md5("library 2.0"), md5(installer), sha256(installer));
    m_downloader->files[INSTALLER_URL] = installer;
    writeRegistry(
        "[HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrelon]\n"
        "\"UninstallString\"=REG_SZ:\"\\\"C:\\\\Program Files\\\\Kestrelon\\\\Uninstall.exe\\\" "
        "/S /D=somewhere\\0\"\n");
    ASSERT_TRUE(runCycles(1));
    EXPECT_EQ(m_env->exitRequests, 1);
    auto record = recorder::read(records / "args");
    ASSERT_TRUE(record.present);
    // The path arrives as one argument, unsplit and with its quotes, followed by the options from
    // UninstallString.
    EXPECT_EQ(record.args, (Lines{jobDir + "/QuilloryFluxInstall.exe", "/S", "/D=somewhere"}));
}
