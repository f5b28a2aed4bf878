#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/registry.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/prefix_fixture.h"

using testsupport::TempDir;

class Platform : public PrefixTest {};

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

TEST_F(Platform, LogLinesNeverInterleave) {
    constexpr int threads = 8, perThread = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                klog() << "Writer" << t << "::line() -- " << std::string(40, 'a' + t) << " " << i;
            }
        });
    }
    for (auto& w : writers) w.join();
    auto lines = logLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        int t = line[6] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        std::string expected = "Writer" + std::to_string(t) + "::line() -- " +
                               std::string(40, 'a' + t) + " " + std::to_string(next[t]++);
        ASSERT_EQ(line, expected);
    }
}

TEST_F(Platform, RegToolWritesWhatTheReadersSee) {
    const std::string tool = QUILLORY_REG_BINARY;
    const std::map<std::string, std::string> env = {{"QUILLORY_PREFIX", m_prefix.path()}};
    const std::string key = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
    struct Step {
        std::vector<std::string> args;
        int exitCode;
    } steps[] = {
        {{"add", key, "/v", "current", "/t", "REG_SZ", "/d", "1.0"}, 0},
        {{"add", key, "/v", "noterm", "/d", "abc", "/noterm"}, 0},
        {{"add", key, "/v", "UpdateLoopDelay", "/t", "REG_DWORD", "/d", "0x1e"}, 0},
        {{"add", key, "/v", "Dec", "/t", "REG_DWORD", "/d", "4294967295"}, 0},
        {{"add", key, "/v", "Big", "/t", "REG_DWORD", "/d", "4294967296"}, 1},
        {{"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "12abc"}, 1},
        {{"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "0aff"}, 0},
        {{"add", "HKXX\\Software", "/v", "x", "/d", "y"}, 1},
        {{"add", "HKCU\\Software\\Temp", "/v", "gone", "/d", "y"}, 0},
        {{"delete", "HKCU\\Software\\Temp", "/f"}, 0},
        {{"delete", key, "/v", "nosuch"}, 1},
    };
    for (const auto& s : steps) {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        auto r = testsupport::run(argv, env);
        EXPECT_EQ(r.exitCode, s.exitCode) << s.args[0] << " " << s.args.back() << "\n" << r.output;
    }
    std::string text;
    EXPECT_TRUE(
        readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", "current", text));
    EXPECT_EQ(text, "1.0");
    EXPECT_TRUE(
        readRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", "noterm", text));
    EXPECT_EQ(text, "ab");
    DWORD number = 0;
    EXPECT_TRUE(readRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory",
                                  "updateloopdelay", number));
    EXPECT_EQ(number, 30u);
    EXPECT_TRUE(
        readRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelon\\Quillory", "Dec", number));
    EXPECT_EQ(number, 4294967295u);
    HKEY handle;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Temp", 0, KEY_READ, &handle),
              ERROR_FILE_NOT_FOUND);

    auto q = testsupport::run({tool, "query", key, "/v", "Bin"}, env);
    EXPECT_EQ(q.exitCode, 0);
    EXPECT_NE(q.output.find("Bin    REG_BINARY    0AFF"), std::string::npos) << q.output;

    // A damaged hive is never overwritten.
    testsupport::writeFile(platform::hivePath(), "garbage\n");
    auto r = testsupport::run({tool, "add", key, "/v", "x", "/d", "y"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(testsupport::readFile(platform::hivePath()), "garbage\n");
}
