// ShellExecuteA's "runas" for a user other than root: the program starts
// directly when the user may write the installation's folder that the
// application handed over, and through pkexec otherwise.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process_spawn.h"
#include "tests/support/testsupport.h"
#include "tests/updater/recorder.h"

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
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(99);
        }
        setenv("PATH", path.c_str(), 1);
        platform::setInstallationDir(installationDir);
        HINSTANCE result =
            ShellExecuteA(nullptr, "runas", program.c_str(), "/S", nullptr, SW_SHOWNORMAL);
        _exit(static_cast<int>(reinterpret_cast<intptr_t>(result)));
    }
    int status = 0;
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
    chmod(shared.c_str(), 0777);
    // A stand-in for pkexec that notes the request and declines it.
    const std::string fakes = dir / "bin";
    ASSERT_EQ(mkdir(fakes.c_str(), 0755), 0);
    const std::string asked = shared + "/pkexec-asked";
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
        const std::string program = dir / ("setup" + std::to_string(++n) + ".exe");
        const std::string record = shared + "/setup" + std::to_string(n) + ".record";
        testsupport::writeFile(program, recorder::script(record));
        chmod(program.c_str(), 0755);
        std::remove(asked.c_str());

        const int result = runasInChild(c.installationDir, program, path);
        if (c.elevated) {
            EXPECT_EQ(result, SE_ERR_ACCESSDENIED);
            EXPECT_TRUE(testsupport::fileExists(asked));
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
