/*
 * Starts other programs for the Win32 calls CreateProcessA and ShellExecuteA. Each call resolves
 * the program (a PATH search for a bare name, path mapping otherwise), checks that it is a
 * runnable regular file, fills a SpawnRequest and passes it to spawnProgram, which forks and execs
 * without a shell. nextArgument tokenises command lines for both calls. Children are reaped by
 * detached threads. A "runas" request is routed through pkexec when needsElevation finds the
 * folder recorded by setInstallationDir missing or unwritable, so that folder should be set before
 * ShellExecuteA is called.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/diag.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread_priority.h"

extern char** environ;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument in the C runtime's way from `pos`; false at the end.
bool nextArgument(const std::string& text, size_t& pos, std::string& arg) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    // Only blanks remain, or nothing: no further argument, and `arg` keeps its previous text.
    if (pos >= text.size()) return false;
    arg.clear();
    bool quoted = false;
    while (pos < text.size()) {
        char c = text[pos];
        // The blank is left at `pos`; the next call skips it together with any that follow.
        if (!quoted && isBlank(c)) break;
        // The whole run of backslashes is counted first because its meaning depends on whether a
        // quote follows.
        if (c == '\\') {
            size_t count = 0;
            while (pos < text.size() && text[pos] == '\\') {
                ++count;
                ++pos;
            }
            if (pos < text.size() && text[pos] == '"') {
                // For a\\\"b the count is 3: one backslash and a literal quote are kept, giving
                // a\"b; with a count of 2 one backslash is kept and the quote then toggles
                // quoting.
                arg.append(count / 2, '\\');
                if (count % 2 == 1) {
                    arg += '"';
                    ++pos;
                }
                // An even count leaves the quote for the next round.
            } else {
                arg.append(count, '\\');
            }
            continue;
        }
        if (c == '"') {
            // Inside a quoted part a doubled quote gives one literal quote: "a""b" yields a"b.
            if (quoted && pos + 1 < text.size() && text[pos + 1] == '"') {
                arg += '"';
                pos += 2;
                continue;
            }
            quoted = !quoted;
            ++pos;
            continue;
        }
        arg += c;
        ++pos;
    }
    return true;
}

// The program must be a regular file the user may run. A regular file of the
// user's own without the execute bit gets it: a downloaded program has none
// here, yet it is runnable on Windows. 0 or the error number.
DWORD prepareProgram(const std::string& path) {
    struct stat st;
    // A stat failure keeps its cause through the errno mapping, e.g. a missing file is not
    // reported as access denied.
    if (stat(path.c_str(), &st) != 0) return platform::win32FromErrno(errno, ERROR_ACCESS_DENIED);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    // access checks the real user, so a file only the owner may run passes for its owner.
    if (access(path.c_str(), X_OK) == 0) return 0;
    // Only the owner may change the mode; another user's non-executable file is refused instead.
    if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    // The existing permission bits are kept and only the owner's execute bit is added: 0644
    // becomes 0744.
    if (chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
        return platform::win32FromErrno(errno, ERROR_ACCESS_DENIED);
    return 0;
}

// The full path of `name` on PATH, or empty.
std::string searchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string dirs(path);
    size_t start = 0;
    // The `<=` lets the last entry be handled; after it `start` becomes one past the end and the
    // loop stops.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Empty and relative entries are skipped: for "/usr/bin::bin" only /usr/bin is tried.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

void reapInBackground(pid_t pid) {
    // The detached thread blocks in waitpid so the child does not stay a zombie; nobody reads its
    // exit status.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// The environment block is borrowed from the caller and copied in spawnProgram before the fork.
// newSession is checked before newGroup, so when both are set only setsid runs.
struct SpawnRequest {
    std::string program;            // native path
    std::vector<std::string> argv;  // argv[0] included
    const char* environmentBlock = nullptr;
    std::string directory;  // native; empty keeps the caller's
    bool newSession = false;
    bool newGroup = false;
};

// Gives every descriptor from 3 on the close-on-exec flag (in a child between
// fork and exec: async-signal-safe calls only).
void closeOtherFilesOnExec() {
    // Marking instead of closing keeps report[1] open after a failed exec, so the child can still
    // write its errno; a successful exec closes every marked descriptor.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit;
    // Without close_range the loop is bounded by the soft file limit, capped at 65536 descriptors.
    int maxFd = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 65536) {
        maxFd = static_cast<int>(limit.rlim_cur);
    }
    for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Starts the program without a shell: fork, reset the child's signal state,
// exec. A failed exec reports its errno through a close-on-exec pipe. 0 and
// the child's id, or the error number.
DWORD spawnProgram(const SpawnRequest& request, pid_t& pid) {
    // Environment and argument arrays are built before the fork, since the child may only make
    // async-signal-safe calls.
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** environment = environ;
    if (request.environmentBlock) {
        // Each entry ends at its own zero; an empty string, i.e. the block's extra zero, ends the
        // walk.
        for (const char* p = request.environmentBlock; *p; p += std::strlen(p) + 1) {
            envStrings.emplace_back(p);
        }
        for (auto& s : envStrings) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        environment = envp.data();
    }
    std::vector<std::string> args = request.argv;
    // An empty argument list still gets an argv[0]: the program path.
    if (args.empty()) args.push_back(request.program);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const char* program = request.program.c_str();
    const char* directory = request.directory.empty() ? nullptr : request.directory.c_str();

    // A program started from a background thread gets the process's I/O
    // priority back.
    const int ioPriority = platform::mainThreadIoPriority();

    int report[2];
    // O_CLOEXEC makes a successful exec close the child's write end, so the parent's read sees end
    // of file rather than blocking.
    if (pipe2(report, O_CLOEXEC) != 0) return platform::win32FromErrno(errno, ERROR_ACCESS_DENIED);
    pid = fork();
    if (pid < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return platform::win32FromErrno(error, ERROR_ACCESS_DENIED);
    }
    if (pid == 0) {
        // Only ignored signals survive exec; handled ones reset by themselves.
        struct sigaction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP reject a new disposition; those calls simply fail.
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
        platform::applyIoPriority(ioPriority);
        // setsid also makes the child a process-group leader, which is why the group request needs
        // no separate call.
        if (request.newSession) {
            setsid();
        } else if (request.newGroup) {
            setpgid(0, 0);
        }
        int error = 0;
        // A failed chdir skips the exec and its errno is reported like a failed exec.
        if (directory && chdir(directory) != 0) {
            error = errno;
        } else {
            closeOtherFilesOnExec();
            // Straight to the kernel: a sanitizer's sigprocmask in a forked
            // child may keep its own blocked set, which exec would pass on.
            uint64_t none = 0;
            syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
            execve(program, argv.data(), environment);
            error = errno;
        }
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        // _exit skips atexit handlers and stdio flushing, so buffers copied from the parent are
        // not written twice.
        _exit(127);
    }
    // The parent's write end must be closed here, or the read below would never see end of file.
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // A full int means the exec failed: the child has already exited, so it is reaped here before
    // the error is returned.
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return platform::win32FromErrno(error, ERROR_ACCESS_DENIED);
    }
    return 0;
}

// The installation's folder as the application last passed it. Never
// destroyed: threads may still start programs while the process exits.
std::mutex& installationDirMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::string& installationDirText() {
    static std::string* dir = new std::string;
    return *dir;
}

// Returns a copy taken under the lock, so a concurrent setInstallationDir cannot change the text
// while it is read.
std::string installationDir() {
    std::lock_guard<std::mutex> lock(installationDirMutex());
    return installationDirText();
}

bool needsElevation() {
    if (geteuid() == 0) return false;
    std::string dir = installationDir();
    // access checks the real user's write permission; an unset folder always asks for elevation.
    return dir.empty() || access(dir.c_str(), W_OK) != 0;
}

std::string readComm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    // Empty when the process has gone or the file cannot be read, which the caller treats as not
    // yet decided.
    return name;
}

// Starts the program through pkexec and waits until the authorisation is
// settled: pkexec has become the program (success) or has ended with its
// "dismissed" or "not authorised" status (126, 127).
int startElevated(SpawnRequest request) {
    std::string pkexec = searchPath("pkexec");
    if (pkexec.empty()) {
        platform::diagnostic("ShellExecuteA -- pkexec not found, cannot elevate");
        return SE_ERR_ACCESSDENIED;
    }
    // For file "setup" with arguments -q, argv becomes pkexec, the native program path, -q: the
    // original argv[0] is dropped.
    std::vector<std::string> argv{pkexec, request.program};
    argv.insert(argv.end(), request.argv.begin() + 1, request.argv.end());
    request.argv = argv;
    request.program = pkexec;
    pid_t pid = -1;
    DWORD error = spawnProgram(request, pid);
    if (error != 0) return SE_ERR_ACCESSDENIED;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while pkexec still runs, so the loop polls every 50 ms.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Exit codes 126 and 127 are pkexec's refusal statuses; any other exit means the
            // program ran, and 42, being above 32, reports success.
            if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
                return SE_ERR_ACCESSDENIED;
            }
            return 42;
        }
        if (done < 0 && errno != EINTR) return 42;
        std::string comm = readComm(pid);
        // Once pkexec has become the program its comm no longer reads "pkexec"; the child is left
        // to a background reaper and success returned.
        if (!comm.empty() && comm != "pkexec") {
            reapInBackground(pid);
            return 42;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // The size field must hold exactly sizeof(OSVERSIONINFOA); any other value, as for a larger
    // record, is rejected.
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 19045;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = '\0';
    return TRUE;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, STARTUPINFOA*, PROCESS_INFORMATION* processInfo) {
    SpawnRequest request;
    // Without a command line argv stays empty, so the program must then come from applicationName.
    if (commandLine) request.argv = platform::splitCommandLine(commandLine);
    std::string program;
    // A non-empty applicationName wins over the command line's first word, which then stays only
    // as argv[0].
    if (applicationName && *applicationName) {
        program = applicationName;
    } else if (!request.argv.empty()) {
        program = request.argv[0];
    }
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A name without '/', '\\' or ':' is searched on PATH; anything with one of them is treated as
    // a path and mapped.
    if (program.find('/') == std::string::npos && program.find('\\') == std::string::npos &&
        program.find(':') == std::string::npos) {
        std::string found = searchPath(program);
        if (found.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        request.program = found;
    } else {
        request.program = platform::toNativePath(program);
    }
    DWORD error = prepareProgram(request.program);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    // The block is only borrowed; spawnProgram copies it before forking.
    request.environmentBlock = static_cast<const char*>(environment);
    if (currentDirectory) request.directory = platform::toNativePath(currentDirectory);
    // CREATE_NEW_PROCESS_GROUP is the only creation flag read.
    request.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    pid_t pid = -1;
    error = spawnProgram(request, pid);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    // The caller gets no handle to wait on, so reaping is left to a background thread.
    reapInBackground(pid);
    if (processInfo) {
        processInfo->hProcess = nullptr;
        processInfo->hThread = nullptr;
        // The process identifier stands in for the thread identifier as well.
        processInfo->dwProcessId = static_cast<DWORD>(pid);
        processInfo->dwThreadId = static_cast<DWORD>(pid);
    }
    return TRUE;
}

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int) {
    // The int is carried in the pointer-sized HINSTANCE; values above 32 mean success.
    auto result = [](int value) {
        return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(value));
    };
    std::string verb = operation ? operation : "";
    // An empty or null verb is treated as "open".
    if (!verb.empty() && verb != "open" && verb != "runas") return result(SE_ERR_NOASSOC);
    if (!file || !*file) return result(SE_ERR_FNF);

    SpawnRequest request;
    request.program = platform::toNativePath(file);
    // A relative path is made absolute against the current directory; if realpath fails, it is
    // left relative.
    if (request.program[0] != '/') {
        char* absolute = realpath(request.program.c_str(), nullptr);
        if (absolute) {
            request.program = absolute;
            std::free(absolute);
        }
    }
    DWORD error = prepareProgram(request.program);
    // ERROR_BAD_EXE_FORMAT is reported as 11; other errors are returned as their number.
    if (error != 0) return result(static_cast<int>(error == ERROR_BAD_EXE_FORMAT ? 11 : error));
    // argv[0] is the file as given by the caller, not its native path.
    request.argv.push_back(file);
    if (parameters) {
        for (auto& arg : platform::splitArguments(parameters)) request.argv.push_back(arg);
    }
    if (directory && *directory) request.directory = platform::toNativePath(directory);
    // The program outlives the launcher, which ends right after starting an
    // installer: it gets a session of its own.
    request.newSession = true;

    // Without a need for elevation "runas" falls through to the direct start below.
    if (verb == "runas" && needsElevation()) return result(startElevated(request));

    pid_t pid = -1;
    error = spawnProgram(request, pid);
    if (error != 0) return result(static_cast<int>(error == ERROR_BAD_EXE_FORMAT ? 11 : error));
    reapInBackground(pid);
    return result(42);
}

namespace platform {

void setInstallationDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(installationDirMutex());
    installationDirText() = dir;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> args;
    size_t pos = 0;
    std::string program;
    bool quoted = false;
    // For "C:\Program Files\app.exe" -x the quotes are dropped and the program word is C:\Program
    // Files\app.exe, followed by -x.
    while (pos < commandLine.size() && (quoted || !isBlank(commandLine[pos]))) {
        if (commandLine[pos] == '"') {
            quoted = !quoted;
        } else {
            program += commandLine[pos];
        }
        ++pos;
    }
    // The program word is pushed even when empty, so the result is never empty; CreateProcessA
    // then fails with ERROR_INVALID_PARAMETER unless applicationName is set.
    args.push_back(program);
    std::string arg;
    while (nextArgument(commandLine, pos, arg)) args.push_back(arg);
    return args;
}

std::vector<std::string> splitArguments(const std::string& arguments) {
    std::vector<std::string> args;
    size_t pos = 0;
    std::string arg;
    while (nextArgument(arguments, pos, arg)) args.push_back(arg);
    return args;
}

}  // namespace platform
