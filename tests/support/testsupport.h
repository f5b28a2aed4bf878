// Helpers for tests: private temporary directories, files, child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh private directory (mode 0700), removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);
// `unit` written `count` times in a row.
std::string repeat(const std::string& unit, int count);

// Index of the first line equal to `line` at or after `from`; -1 when absent.
int findLine(const std::vector<std::string>& lines, const std::string& line, int from = 0);
int countLines(const std::vector<std::string>& lines, const std::string& line);

struct ProcessResult {
    bool exited = false;  // ended by itself with an exit code
    int exitCode = -1;
    bool signalled = false;  // killed by a signal
    int signal = 0;
    bool timedOut = false;  // had to be killed after the time limit
    std::string output;     // standard output and standard error together
};

// A child process with its own environment additions.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    void sendSignal(int sig);
    // Waits for the end, killing the child after `limit`.
    ProcessResult wait(std::chrono::milliseconds limit);

  private:
    pid_t m_pid = -1;
    int m_outFd = -1;
    std::string m_output;
    bool m_done = false;
    ProcessResult m_result;
};

ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs a command line through the shell and returns its standard output.
std::string shell(const std::string& command);

// Polls `predicate` until it holds or `limit` passes.
template <typename Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit);

}  // namespace testsupport

#include "tests/support/testsupport_inl.h"
