// Paths: the installation prefix, Windows-style paths mapped onto it, the
// current and temporary directories (platform/paths.h, platform/process.h) and
// atomic file writes: their modes without touching the umask, and the
// temporary files of writers killed half-way.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window.h"
#include "tests/platform/platform_fixture.h"

using namespace std::chrono_literals;
using testsupport::fileExists;
using testsupport::TempDir;

namespace {

// Every call of umask in this process, counted: nothing of ours may change the
// process-wide mask, which other threads' new files depend on.
std::atomic<int> g_umaskCalls{0};

const std::string APP_KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";

}  // namespace

extern "C" mode_t umask(mode_t mask) {
    g_umaskCalls.fetch_add(1);
    static auto real = reinterpret_cast<mode_t (*)(mode_t)>(dlsym(RTLD_NEXT, "umask"));
    return real(mask);
}

TEST_F(Platform, PathMapping) {
    const std::string prefix = platform::prefixDir();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"C:\\", prefix + "/drive_c/"},
        {"c:\\Program Files\\Quillory\\kestrelon.dll",
         prefix + "/drive_c/Program Files/Quillory/kestrelon.dll"},
        {"C:", prefix + "/drive_c"},
        {"C:quillory.cfg", prefix + "/drive_c/quillory.cfg"},
        {"D:\\data", prefix + "/drive_d/data"},
        {"quillory.cfg", "quillory.cfg"},
        {"sub\\file.txt", "sub/file.txt"},
        {"/usr/lib/x.so", "/usr/lib/x.so"},
        {"/tmp/dir/\\quillory.log", "/tmp/dir//quillory.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::toNativePath(c.in), c.out) << c.in;
    EXPECT_EQ(prefix, m_prefix.path());
    EXPECT_EQ(platform::localAppDataDir(),
              prefix + "/drive_c/users/" + platform::userName() + "/AppData/Local");
}

TEST_F(Platform, CurrentDirectoryIsTheEmulatedDrive) {
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), m_prefix.path() + "/drive_c");
    EXPECT_FALSE(SetCurrentDirectoryA("C:\\no\\such\\dir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    ASSERT_EQ(chdir(before), 0);
}

TEST_F(Platform, TempPathIsPrivate) {
    char buffer[MAX_PATH];
    const char* saved = getenv("TMPDIR");
    std::string savedTmp = saved ? saved : "";

    TempDir own;  // mode 0700, ours
    setenv("TMPDIR", own.path().c_str(), 1);
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer, n), own.path() + "/");

    // A directory that others can write, or a link, is not used.
    std::string fallback = platform::localAppDataDir() + "/Temp/";
    TempDir shared;
    chmod(shared.path().c_str(), 01777);
    std::string link = own / "link";
    ASSERT_EQ(symlink(own.path().c_str(), link.c_str()), 0);
    for (const std::string& tmp : {shared.path(), link, std::string("relative"), std::string()}) {
        SCOPED_TRACE(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        n = GetTempPathA(sizeof buffer, buffer);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(std::string(buffer, n), fallback);
    }
    struct stat st;
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Too small a buffer: the needed size, nothing written.
    setenv("TMPDIR", own.path().c_str(), 1);
    char tiny[4] = "abc";
    EXPECT_EQ(GetTempPathA(sizeof tiny, tiny), own.path().size() + 2);
    EXPECT_STREQ(tiny, "abc");

    if (saved) {
        setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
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
