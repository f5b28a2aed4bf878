// The registry, the prefix and atomic writes under hostile or broken input:
// crafted key names, a prefix or hive that another user can write, a FIFO or
// a directory in place of the hive, writers killed half-way, the umask.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/log.h"
#include "platform/diag.h"
#include "platform/hive.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/prefix_fixture.h"

using namespace std::chrono_literals;
using testsupport::fileExists;

namespace {

// Every call of umask in this process, counted: nothing of ours may change the
// process-wide mask, which other threads' new files depend on.
std::atomic<int> g_umaskCalls{0};

const std::string HEADER = "QUILLORY-HIVE 1\n";
const std::string APP_KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";

}  // namespace

extern "C" mode_t umask(mode_t mask) {
    g_umaskCalls.fetch_add(1);
    static auto real = reinterpret_cast<mode_t (*)(mode_t)>(dlsym(RTLD_NEXT, "umask"));
    return real(mask);
}

void toLog(const std::string& line) { klog() << line; }

class Faults : public PrefixTest {
  protected:
    void SetUp() override {
        PrefixTest::SetUp();
        platform::setDiagnosticSink(toLog);
    }
    void TearDown() override {
        platform::setDiagnosticSink(nullptr);
        PrefixTest::TearDown();
    }

    testsupport::ProcessResult reg(std::vector<std::string> args,
                                   std::chrono::milliseconds limit = 60s) {
        args.insert(args.begin(), QUILLORY_REG_BINARY);
        return testsupport::run(args, {{"QUILLORY_PREFIX", m_prefix.path()}}, limit);
    }

    std::string libraryValue() {
        platform::hive::Hive h;
        std::string error;
        if (!platform::hive::loadFile(platform::hivePath(), h, error)) return "damaged: " + error;
        const platform::hive::Key* k =
            h.findKey(platform::hive::Root::LocalMachine, "SOFTWARE\\Kestrelon\\Quillory");
        const platform::hive::Value* v = k ? k->findValue("dll") : nullptr;
        return v ? v->data : "missing";
    }
};

// A key name is written as one section line: a line break (or another control
// character) in it could add lines of its own, so it is refused and the hive
// keeps its meaning. Value names are quoted and may hold anything.
TEST_F(Faults, KeyNamesCannotChangeTheMeaningOfTheHive) {
    ASSERT_EQ(0, reg({"add", APP_KEY, "/v", "dll", "/d", "/good/kestrelon.so"}).exitCode);
    const std::string crafted = "HKLM\\SOFTWARE\\x]\n[" + APP_KEY +
                                "]\n\"dll\"=REG_SZ:\"/evil/kestrelon.so\\0\"\n[HKLM\\SOFTWARE\\y";
    for (const std::string& key : {crafted, std::string("HKLM\\a\nb"), std::string("HKLM\\a\rb"),
                                   std::string("HKLM\\a\tb"), std::string("HKLM\\a\x01")}) {
        SCOPED_TRACE(key);
        auto added = reg({"add", key, "/v", "v", "/d", "d"});
        EXPECT_EQ(1, added.exitCode) << added.output;
        EXPECT_NE(std::string::npos, added.output.find("Invalid key name")) << added.output;
        EXPECT_EQ(std::string("/good/kestrelon.so") + '\0', libraryValue());
    }
    auto odd = reg({"add", APP_KEY, "/v", "line\nbreak\"]", "/d", "x"});
    EXPECT_EQ(0, odd.exitCode) << odd.output;
    EXPECT_EQ(std::string("/good/kestrelon.so") + '\0', libraryValue());
    auto queried = reg({"query", APP_KEY, "/v", "LINE\nBREAK\"]"});
    EXPECT_EQ(0, queried.exitCode) << queried.output;

    auto help = reg({"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_NE(std::string::npos, help.output.find("usage:")) << help.output;
    EXPECT_EQ(2, reg({"bogus"}).exitCode);
}

// A prefix or hive that another user owns or can write could name a library
// for the launcher to load: it is refused with a clear reason, by the
// launcher's registry and by the registry tool.
TEST_F(Faults, ForeignOrWritablePrefixAndHiveAreRefused) {
    writeHive(HEADER + "[" + APP_KEY + "]\n\"dll\"=REG_SZ:\"/x/kestrelon.so\\0\"\n");
    const std::string prefix = m_prefix.path(), hive = platform::hivePath();
    struct Case {
        const char* name;
        std::string path;
        mode_t mode;
        bool otherOwner;
        std::string reason;
    } cases[] = {
        {"prefix writable by all", prefix, 0777, false,
         "the installation prefix " + prefix + " is writable by other users"},
        {"prefix writable by the group", prefix, 0770, false,
         "the installation prefix " + prefix + " is writable by other users"},
        {"hive writable by the group", hive, 0660, false,
         "the registry " + hive + " is writable by other users"},
        {"prefix of another user", prefix, 0700, true,
         "the installation prefix " + prefix + " belongs to another user (uid 65534)"},
        {"hive of another user", hive, 0600, true,
         "the registry " + hive + " belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) continue;  // only root can give a file away
        struct stat before;
        ASSERT_EQ(0, stat(c.path.c_str(), &before));
        ASSERT_EQ(0, chmod(c.path.c_str(), c.mode));
        if (c.otherOwner) {
            ASSERT_EQ(0, chown(c.path.c_str(), 65534, 65534));
        }
        clearLog();
        HKEY key = nullptr;
        EXPECT_EQ(
            ERROR_FILE_NOT_FOUND,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", 0, KEY_READ, &key));
        EXPECT_NE(
            testsupport::findLine(logLines(), "Registry -- " + c.reason + "; refusing to read " +
                                                  hive + ", reading it as empty"),
            -1)
            << testsupport::readFile(m_logDir / "test.log");
        auto queried = reg({"query", APP_KEY});
        EXPECT_EQ(1, queried.exitCode);
        EXPECT_NE(std::string::npos,
                  queried.output.find("ERROR: Refusing to use the registry: " + c.reason))
            << queried.output;
        ASSERT_EQ(0, chown(c.path.c_str(), before.st_uid, before.st_gid));
        ASSERT_EQ(0, chmod(c.path.c_str(), before.st_mode & 07777));
        // Trusted again, the hive is read again.
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory",
                                               0, KEY_READ, &key));
        RegCloseKey(key);
    }
}

// Something other than a file under the hive's name is reported for what it
// is; a FIFO is never waited on.
TEST_F(Faults, AHiveThatIsNoFileIsReportedWithoutWaiting) {
    const std::string hive = platform::hivePath();
    ASSERT_EQ(0, mkfifo(hive.c_str(), 0600));
    auto queried = reg({"query", APP_KEY}, 30s);
    EXPECT_FALSE(queried.timedOut);
    EXPECT_EQ(1, queried.exitCode);
    EXPECT_NE(std::string::npos, queried.output.find("it is a FIFO, not a file")) << queried.output;
    ASSERT_EQ(0, unlink(hive.c_str()));

    ASSERT_EQ(0, mkdir(hive.c_str(), 0700));
    queried = reg({"query", APP_KEY});
    EXPECT_EQ(1, queried.exitCode);
    EXPECT_NE(std::string::npos, queried.output.find("it is a directory, not a file"))
        << queried.output;
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));
    EXPECT_NE(testsupport::findLine(logLines(), "Registry -- hive " + hive +
                                                    " is damaged (it is a directory, not a "
                                                    "file); reading it as empty"),
              -1);
    ASSERT_EQ(0, rmdir(hive.c_str()));
}

// A writer killed half-way leaves its temporary file; the next writer of the
// same target removes it once that writer is gone, and leaves the temporary
// files of writers that still live.
TEST_F(Faults, TemporaryFilesOfDeadWritersAreRemoved) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    testsupport::Child alive({"/bin/sleep", "60"}, {});
    const std::string stale = m_prefix / (".registry.hive.tmp-" + std::to_string(dead) + "-abcdef");
    const std::string busy =
        m_prefix / (".registry.hive.tmp-" + std::to_string(alive.pid()) + "-ghijkl");
    const std::string unrelated = m_prefix / (".other.tmp-" + std::to_string(dead) + "-abcdef");
    for (const std::string& file : {stale, busy, unrelated}) testsupport::writeFile(file, "half");

    auto added = reg({"add", APP_KEY, "/v", "current", "/d", "1.0"});
    EXPECT_EQ(0, added.exitCode) << added.output;
    EXPECT_FALSE(fileExists(stale));
    EXPECT_TRUE(fileExists(busy));
    EXPECT_TRUE(fileExists(unrelated));
    alive.sendSignal(SIGKILL);
}

// New files get the mode asked for less the umask, read without setting it;
// nothing here changes the process-wide umask (the message endpoint's socket
// included), and without a runtime directory the endpoint lives in the
// private prefix, not in a name of the shared /tmp.
TEST_F(Faults, ModesWithoutTouchingTheUmask) {
    mode_t saved = umask(027);
    g_umaskCalls = 0;
    EXPECT_EQ(027u, platform::currentUmask());
    const std::string plain = m_prefix / "plain", secret = m_prefix / "secret";
    ASSERT_TRUE(platform::writeFileAtomically(plain, "a"));
    ASSERT_TRUE(platform::writeFileAtomically(secret, "b", 0600));
    struct stat st;
    ASSERT_EQ(0, stat(plain.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, chmod(plain.c_str(), 0604));
    ASSERT_TRUE(platform::writeFileAtomically(plain, "c", 0600));
    ASSERT_EQ(0, stat(plain.c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 0777);  // an existing file keeps its mode

    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string savedRuntime = runtime ? runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    HWND window = platform::createWindow("FaultsTestWindow", "faults", nullptr);
    std::string dir = platform::messageEndpointDir();
    if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    EXPECT_EQ(m_prefix / "windows", dir);
    std::string socket = dir + "/" + std::to_string(getpid()) + ".sock";
    ASSERT_EQ(0, lstat(socket.c_str(), &st)) << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    platform::destroyWindow(window);

    EXPECT_EQ(0, g_umaskCalls.load());
    umask(saved);
}

// Look-ups by name in any case through the indexes, also after changes, and
// a large hive read whole.
TEST_F(Faults, HiveIndexesFollowChanges) {
    using platform::hive::Root;
    platform::hive::Hive h;
    std::string text = HEADER;
    for (int i = 0; i < 40000; ++i) {
        text += "[HKLM\\SOFTWARE\\Many\\Key" + std::to_string(i) + "]\n\"v" + std::to_string(i) +
                "\"=REG_DWORD:" + std::to_string(i) + "\n";
    }
    std::string error;
    ASSERT_TRUE(platform::hive::parse(text, h, error)) << error;
    ASSERT_EQ(40000u, h.keys.size());
    EXPECT_TRUE(h.keyExists(Root::LocalMachine, "software\\MANY"));
    EXPECT_FALSE(h.keyExists(Root::CurrentUser, "software\\MANY"));
    const platform::hive::Key* k = h.findKey(Root::LocalMachine, "SOFTWARE\\many\\KEY39999");
    ASSERT_NE(nullptr, k);
    ASSERT_NE(nullptr, k->findValue("V39999"));

    platform::hive::Key& key = h.key(Root::CurrentUser, "Software\\New");
    key.setValue({"Name", REG_SZ, "1"});
    key.setValue({"NAME", REG_SZ, "2"});  // the same value, in its place
    key.setValue({"other", REG_SZ, "3"});
    ASSERT_EQ(2u, key.values.size());
    EXPECT_EQ("2", key.findValue("name")->data);
    EXPECT_EQ("Name", key.values[0].name);
    EXPECT_TRUE(key.removeValue("NAME"));
    EXPECT_EQ(nullptr, key.findValue("name"));
    EXPECT_EQ("3", key.findValue("OTHER")->data);

    EXPECT_TRUE(h.removeKey(Root::LocalMachine, "SOFTWARE\\Many"));
    EXPECT_FALSE(h.keyExists(Root::LocalMachine, "SOFTWARE\\Many"));
    EXPECT_EQ(nullptr, h.findKey(Root::LocalMachine, "SOFTWARE\\Many\\Key1"));
    ASSERT_NE(nullptr, h.findKey(Root::CurrentUser, "software\\new"));
    EXPECT_TRUE(h.keyExists(Root::CurrentUser, "SOFTWARE"));
}
