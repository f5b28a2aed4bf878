// Process creation (platform/process_spawn.h): CreateProcessA and ShellExecuteA,
// the Windows rules that split a command line, and GetVersionExA.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_spawn.h"
#include "tests/support/prefix_fixture.h"
#include "tests/support/recorder.h"
#include "tests/support/testsupport.h"

using testsupport::TempDir;
using Args = std::vector<std::string>;

// Each case pairs a raw line with the words splitCommandLine must give. The first word keeps every
// backslash, so in `C:\dir\"x y"` the quote still opens quoting. Later words follow the backslash
// rules: 2n backslashes before a quote give n backslashes and the quote toggles quoting (`a\\"b
// c"` gives `a\b c`). 2n+1 backslashes give n backslashes and a literal quote (`a\"b` gives
// `a"b`). Backslashes before anything else stay as they are. Inside quotes, `""` gives one quote.
// An empty line still yields one empty program name.
TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        std::string line;
        Args args;
    };
    // The shell metacharacter case shows that `;`, `$(`, backquotes and `|` are ordinary
    // characters, split only at whitespace.
    const Case cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"prog  \t a\t\tb  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" /S", {"C:\\Program Files\\x.exe", "/S"}},
        // Backslashes in the program name are plain, even before a quote.
        {"C:\\dir\\\"x y\" z", {"C:\\dir\\x y", "z"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p a\\\"b", {"p", "a\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"\" x", {"p", "", "x"}},
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p ab\"c d\"ef", {"p", "abc def"}},
        {"p ; rm -rf / $(touch x) `id` | cat",
         {"p", ";", "rm", "-rf", "/", "$(touch", "x)", "`id`", "|", "cat"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        // Streaming the line makes a failing case identify itself.
        EXPECT_EQ(platform::splitCommandLine(c.line), c.args) << "line: " << c.line;
    }
    // splitArguments applies the argument rules to every word, including the first.
    EXPECT_EQ(platform::splitArguments("C:\\x.exe /S /D=somewhere"),
              (Args{"C:\\x.exe", "/S", "/D=somewhere"}));
    // A whitespace-only line gives no words at all, unlike splitCommandLine's single empty word
    // for "".
    EXPECT_EQ(platform::splitArguments("  "), Args{});
    // Two backslashes before the closing quote leave one backslash, and the quote ends the word.
    EXPECT_EQ(platform::splitArguments("\"a b\\\\\" c"), (Args{"a b\\", "c"}));
}

TEST(SystemVersion, ReportsACurrentSystem) {
    OSVERSIONINFOA info{};
    // The size field must be filled in before the call.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    OSVERSIONINFOA bad{};
    // A structure whose size field is left at zero is refused, and the reason is reported through
    // GetLastError.
    EXPECT_FALSE(GetVersionExA(&bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Adds a temporary directory per test for recorder scripts and the record files they write.
class Spawn : public PrefixTest {
  protected:
    // A recorder without execute bits, as a download would leave it.
    std::string makeRecorder(const std::string& name) {
        std::string path = m_dir / name;
        // The record file sits next to the script as name.record, which is where recorder::read
        // looks for it later.
        testsupport::writeFile(path, recorder::script(m_dir / (name + ".record")));
        chmod(path.c_str(), 0644);
        return path;
    }
    TempDir m_dir;
};

TEST_F(Spawn, CreateProcessStartsTheProgramDirectlyWithACleanState) {
    std::string program = makeRecorder("installer.exe");
    std::string marker = m_dir / "injected";

    // What a child must not receive: a blocked and an ignored signal, an
    // open descriptor.
    sigset_t block, saved;
    // The block applies to the calling thread's mask. The previous mask is kept in saved so it can
    // be restored after the call.
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &previous);
    int fd = open("/dev/null", O_RDONLY);
    // A descriptor made by dup2 does not carry close-on-exec, so the child inherits descriptor 100
    // unless the spawn closes it.
    ASSERT_EQ(dup2(fd, 100), 100);

    // The quoted program path, a quoted argument with spaces, `a\\"b c"` (which must become `a\b
    // c`) and shell syntax that would create the marker if a shell ever ran the line.
    std::string line = "\"" + program + "\" /S \"/D=C:\\Program Files\\K\" a\\\\\"b c\" ; touch " +
                       marker + " $(touch " + marker + ")";
    // CreateProcessA takes a writable char buffer, so the line is copied with its terminator.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // With an application name given, the first word of the line is the program's own name and is
    // left out of the recorded arguments.
    BOOL ok =
        CreateProcessA(program.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                       CREATE_NEW_PROCESS_GROUP, nullptr, m_dir.path().c_str(), &startup, &info);

    // The signal state and descriptors are restored before any ASSERT, which returns early and
    // would otherwise leave them in the test process.
    close(100);
    close(fd);
    sigaction(SIGUSR2, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_GT(info.dwProcessId, 0u);
    auto record = recorder::read(program + ".record");
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.args, (Args{"/S", "/D=C:\\Program Files\\K", "a\\b c", ";", "touch", marker,
                                 "$(touch", marker + ")"}));
    // The zero masks show the child starts with nothing blocked or ignored. Descriptor 100 must be
    // closed, and the working directory must be the one passed in.
    EXPECT_EQ(record.other, (Args{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000",
                                  "fd100:closed", "cwd:" + m_dir.path()}));
    // The marker never appeared, so no shell interpreted `;` or `$(...)`.
    EXPECT_FALSE(testsupport::fileExists(marker));
    struct stat st;
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(Spawn, CreateProcessFailuresReportTheReason) {
    std::string notScript = m_dir / "plain.exe";
    // The file is executable but holds neither a script line nor a binary, which gives
    // ERROR_BAD_EXE_FORMAT.
    testsupport::writeFile(notScript, "no program here\n");
    chmod(notScript.c_str(), 0755);
    struct Case {
        std::string program;
        DWORD error;
    };
    std::vector<Case> cases = {
        {m_dir / "absent.exe", static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
        {m_dir.path(), static_cast<DWORD>(ERROR_ACCESS_DENIED)},
        {notScript, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT)},
    };
    // A file of someone else without execute bits is refused, not made runnable.
    std::string foreign = m_dir / "foreign.exe";
    testsupport::writeFile(foreign, "#!/bin/sh\n");
    chmod(foreign.c_str(), 0644);
    struct passwd* nobody = getpwnam("nobody");
    // The foreign case needs root, an existing "nobody" account and a working chown. Otherwise it
    // is left out.
    if (geteuid() == 0 && nobody && chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid) == 0) {
        cases.push_back({foreign, static_cast<DWORD>(ERROR_ACCESS_DENIED)});
    }
    for (const Case& c : cases) {
        std::string line = "\"" + c.program + "\" /S";
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // Clearing the error first keeps a stale value from matching the expected one.
        SetLastError(0);
        EXPECT_FALSE(CreateProcessA(c.program.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0,
                                    nullptr, nullptr, &startup, &info))
            << c.program;
        EXPECT_EQ(GetLastError(), c.error) << c.program;
    }
    struct stat st;
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    // The foreign file must still have no execute bit for anyone. When the case was left out, the
    // file simply stays 0644.
    EXPECT_FALSE(st.st_mode & 0111);
}

TEST_F(Spawn, CreateProcessWithoutApplicationNameTakesTheFirstWord) {
    std::string program = makeRecorder("setup.exe");
    std::string line = "\"" + program + "\" one \"two three\"";
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // With a null application name, the program comes from the first word with its quotes removed,
    // and that word is not among the arguments.
    ASSERT_TRUE(CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    auto record = recorder::read(program + ".record");
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.args, (Args{"one", "two three"}));
}

TEST_F(Spawn, ShellExecuteGivesTheParametersAsArguments) {
    std::string program = makeRecorder("installer.exe");
    // The caller passes the whole command line, the program's path first.
    std::string parameters = program + " /S /D=somewhere";
    // The parameters are not read as a command line, since the recorded arguments include the
    // program path itself.
    HINSTANCE result = ShellExecuteA(nullptr, "runas", program.c_str(), parameters.c_str(), nullptr,
                                     SW_SHOWNORMAL);
    // ShellExecuteA's result counts as success only above 32. Values up to 32 are error codes.
    ASSERT_GT(reinterpret_cast<intptr_t>(result), 32);
    auto record = recorder::read(program + ".record");
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.args, (Args{program, "/S", "/D=somewhere"}));
}

TEST_F(Spawn, ShellExecuteFailuresAreSmallNumbers) {
    std::string program = makeRecorder("installer.exe");
    struct Case {
        const char* verb;
        std::string file;
        intptr_t expected;
    };
    // Missing files give SE_ERR_FNF for both verbs, a directory gives SE_ERR_ACCESSDENIED, and a
    // verb other than runas or open gives SE_ERR_NOASSOC.
    const Case cases[] = {
        {"runas", m_dir / "absent.exe", SE_ERR_FNF},
        {"open", m_dir / "absent.exe", SE_ERR_FNF},
        {"runas", m_dir.path(), SE_ERR_ACCESSDENIED},
        {"print", program, SE_ERR_NOASSOC},
    };
    for (const Case& c : cases) {
        HINSTANCE result =
            ShellExecuteA(nullptr, c.verb, c.file.c_str(), "/S", nullptr, SW_SHOWNORMAL);
        EXPECT_EQ(reinterpret_cast<intptr_t>(result), c.expected) << c.verb << " " << c.file;
    }
    // No failing case may have run the recorder.
    EXPECT_FALSE(testsupport::fileExists(program + ".record"));
}

// ShellExecuteA's "runas" for a user other than root: the program starts
// directly when the user may write the installation's folder that the
// application handed over, and through pkexec otherwise.
namespace {

// The exit status of a child that drops root (for the user "nobody") when it
// has it, hands `installationDir` to the platform and returns what
// ShellExecuteA("runas") gave.
int runasInChild(const std::string& installationDir, const std::string& program,
                 const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            const uid_t nobody = 65534;
            // Supplementary groups and the group must be dropped before setuid, because afterwards
            // the process can no longer change them. Exit 99 marks a failed drop.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(99);
        }
        // The fake pkexec's directory comes first on PATH, so it is the one found.
        setenv("PATH", path.c_str(), 1);
        platform::setInstallationDir(installationDir);
        HINSTANCE result =
            ShellExecuteA(nullptr, "runas", program.c_str(), "/S", nullptr, SW_SHOWNORMAL);
        // The ShellExecuteA result travels back to the parent as the exit status.
        _exit(static_cast<int>(reinterpret_cast<intptr_t>(result)));
    }
    int status = 0;
    // Returns -1 if fork or waitpid fails or the child did not exit normally.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Elevation, FollowsWriteAccessToTheInstallationFolder) {
    testsupport::TempDir dir;
    // Everything here must be usable by the user the child becomes.
    chmod(dir.path().c_str(), 0755);
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly.
    chmod(shared.c_str(), 0777);
    // A stand-in for pkexec that notes the request and declines it.
    const std::string fakes = dir / "bin";
    ASSERT_EQ(mkdir(fakes.c_str(), 0755), 0);
    // The request note goes in the shared folder because the fake pkexec runs as the dropped user.
    const std::string asked = shared + "/pkexec-asked";
    // The fake writes its arguments and exits with 126. The test expects ShellExecuteA to turn
    // that into SE_ERR_ACCESSDENIED.
    testsupport::writeFile(fakes + "/pkexec",
                           "#!/bin/sh\necho \"$@\" > '" + asked + "'\nexit 126\n");
    chmod((fakes + "/pkexec").c_str(), 0755);
    const std::string path = fakes + ":/usr/bin:/bin";

    struct Case {
        const char* name;
        std::string installationDir;
        bool elevated;
    } cases[] = {
        {"writable folder", shared, false},
        {"folder of another user", "/", true},
        {"unknown folder", "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own program and record, so one case's record cannot satisfy another.
        const std::string program = dir / ("setup" + std::to_string(++n) + ".exe");
        const std::string record = shared + "/setup" + std::to_string(n) + ".record";
        testsupport::writeFile(program, recorder::script(record));
        chmod(program.c_str(), 0755);
        // The previous case's note is removed so its presence shows this case's request.
        std::remove(asked.c_str());

        const int result = runasInChild(c.installationDir, program, path);
        if (c.elevated) {
            EXPECT_EQ(result, SE_ERR_ACCESSDENIED);
            EXPECT_TRUE(testsupport::fileExists(asked));
            // pkexec must receive exactly the program path and the parameters.
            EXPECT_EQ(testsupport::readFile(asked), program + " /S\n");
            EXPECT_FALSE(testsupport::fileExists(record));
        } else {
            EXPECT_GT(result, 32);
            auto started = recorder::read(record);
            ASSERT_TRUE(started.present);
            EXPECT_EQ(started.args, (std::vector<std::string>{"/S"}));
            EXPECT_FALSE(testsupport::fileExists(asked));
        }
    }
}
