// Thread priority (platform/thread_priority.h): idle I/O priority for the
// background thread that asks and the threads it starts, the process's own
// priorities for the programs it starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_spawn.h"
#include "platform/thread_priority.h"
#include "tests/support/prefix_fixture.h"

using testsupport::TempDir;

namespace {

constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_IDLE = 3;

int ioPriorityOf(pid_t thread) {
    return static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, static_cast<int>(thread)));
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

class BackgroundThread : public PrefixTest {
  protected:
    TempDir m_dir;
};

TEST_F(BackgroundThread, IsIdleItselfAndStartsProgramsAtTheProcessPriorities) {
    // A program that writes its own scheduling policy and I/O priority.
    const std::string program = m_dir / "probe.exe";
    const std::string out = m_dir / "probe.out";
    testsupport::writeFile(program, "#!/bin/sh\n{ chrt -p $$; ionice -p $$; } > '" + out +
                                        ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    chmod(program.c_str(), 0700);
    const int mainIo = ioPriorityOf(getpid());
    const int mainPolicy = sched_getscheduler(0);

    int policy = -1, io = -1, afterInChild = -1;
    bool became = false, started = false;
    std::thread worker([&] {
        became = platform::becomeBackgroundThread();
        policy = sched_getscheduler(threadId());
        io = ioPriorityOf(threadId());
        // A thread it starts keeps the idle I/O priority.
        std::thread([&] { afterInChild = ioPriorityOf(threadId()); }).join();
        std::string line = "\"" + program + "\"";
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        started = CreateProcessA(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &info) != 0;
    });
    worker.join();

    ASSERT_TRUE(became);
    EXPECT_EQ(policy, mainPolicy);  // the CPU priority is left alone
    EXPECT_EQ(io >> 13, IOPRIO_CLASS_IDLE);
    EXPECT_EQ(afterInChild >> 13, IOPRIO_CLASS_IDLE);
    // The calling process's other threads are untouched.
    EXPECT_EQ(sched_getscheduler(0), mainPolicy);
    EXPECT_EQ(ioPriorityOf(threadId()), mainIo);

    ASSERT_TRUE(started) << GetLastError();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testsupport::fileExists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(testsupport::fileExists(out));
    const std::string report = testsupport::readFile(out);
    EXPECT_NE(report.find("SCHED_OTHER"), std::string::npos) << report;
    EXPECT_EQ(report.find("idle"), std::string::npos) << report;
}
