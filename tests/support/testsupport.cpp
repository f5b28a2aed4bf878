/*
 * POSIX helpers for the tests: temporary directories removed through the shell, whole-file reads
 * and writes, line splitting and search, and Child. Child forks a program, gathers its stdout and
 * stderr through one pipe, and reaps it within a deadline. run wraps one Child from start to
 * result, and shell reads a command's stdout through popen.
 */
#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TEST_TMPDIR");
    // TEST_TMPDIR is used when it is set and non-empty, otherwise /tmp, and mkdtemp replaces the
    // XXXXXX in place.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillory-test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + m_path + "'";
    if (std::system(command.c_str()) != 0) {
        // Leaving a temporary directory behind is harmless.
    }
}

// A missing or unreadable file yields an empty string instead of an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // The stream's state is checked after the write, so both a failed open and a failed write
    // throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string repeat(const std::string& unit, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += unit;
    return s;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

int findLine(const std::vector<std::string>& lines, const std::string& line, int from) {
    // A start at or past the end finds nothing and returns -1. Lines must match exactly.
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        if (lines[i] == line) return i;
    }
    return -1;
}

int countLines(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program. The copies made by dup2 on 1 and 2
    // do not carry the flag, so only those survive exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        sigset_t none;
        sigemptyset(&none);
        // Clears any signal mask inherited from the test, so the program starts with no signals
        // blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const auto& e : env) {
            // A key written as "-NAME" with an empty value unsets NAME. For example, {"-DISPLAY",
            // ""} removes DISPLAY, and every other pair is set, overwriting.
            if (e.second.empty() && e.first.front() == '-') {
                unsetenv(e.first.c_str() + 1);
            } else {
                setenv(e.first.c_str(), e.second.c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path. Exit 127 marks a failed exec.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write end, so reads reach end of file once the child and its
    // descendants have closed theirs.
    close(pipeFds[1]);
    m_outFd = pipeFds[0];
}

Child::~Child() {
    // An unfinished child is killed and reaped, so no zombie is left behind.
    if (!m_done && m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0) close(m_outFd);
}

void Child::sendSignal(int sig) {
    if (!m_done) kill(m_pid, sig);
}

ProcessResult Child::wait(std::chrono::milliseconds limit) {
    if (m_done) return m_result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool outputOpen = true;
    for (;;) {
        // Reaping is polled without blocking, and output is read in 20 ms poll slices meanwhile,
        // so a full pipe never stalls the child.
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // On the deadline the child is killed and reaped, and status then reports SIGKILL.
            m_result.timedOut = true;
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        if (outputOpen) {
            struct pollfd p = {m_outFd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(m_outFd, buf, sizeof buf);
                if (n > 0) {
                    m_output.append(buf, static_cast<size_t>(n));
                } else if (n == 0) {
                    outputOpen = false;
                }
            }
        } else {
            usleep(20000);
        }
    }
    // Whatever is left in the pipe; children of the child may hold it open.
    int flags = fcntl(m_outFd, F_GETFL);
    // Non-blocking, so the final drain stops at an empty pipe even when a grandchild still holds
    // the write end.
    fcntl(m_outFd, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(m_outFd, buf, sizeof buf)) > 0) m_output.append(buf, static_cast<size_t>(n));

    // The result is cached, so a later wait returns it at once.
    m_done = true;
    m_result.output = m_output;
    // When neither branch applies, exited and signalled both stay false.
    if (WIFEXITED(status)) {
        m_result.exited = true;
        m_result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_result.signalled = true;
        m_result.signal = WTERMSIG(status);
    }
    return m_result;
}

ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
    Child child(argv, env);
    return child.wait(limit);
}

std::string shell(const std::string& command) {
    std::string out;
    // The command runs through /bin/sh. Only its stdout is captured, and the exit status is
    // discarded. If popen fails, the result is empty.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace testsupport
