// Applying a downloaded update: the installer's second digest check, its
// command line, its start, and the end of the launcher.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/constants.h"
#include "app/log.h"
#include "app/registry.h"
#include "controller/kestrelon.h"
#include "platform/process.h"
#include "platform/process_spawn.h"
#include "updater/installer_command.h"
#include "updater/md5.h"
#include "updater/update_environment.h"

namespace kestrelon {

namespace {

// The options of the present installation that the installer takes over:
// what follows "Uninstall.exe" in the uninstall command from its first white
// space on, without the first "/S" and the character after it. Empty when
// there is nothing to carry over.
std::string carriedOverOptions(const std::string& uninstallCommand) {
    size_t at = uninstallCommand.find(UNINSTALLER_FILE);
    if (at == std::string::npos) return "";
    std::string rest = uninstallCommand.substr(at + UNINSTALLER_FILE.size());
    size_t blank = 0;
    while (blank < rest.size() && !std::isspace(static_cast<unsigned char>(rest[blank]))) {
        ++blank;
    }
    if (blank == rest.size()) return "";
    rest.erase(0, blank);
    size_t silent = rest.find(SILENT_SWITCH);
    if (silent != std::string::npos) rest.erase(silent, SILENT_SWITCH.size() + 1);
    return rest;
}

}  // namespace

std::string quoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::string installerCommandLine(const std::string& path) {
    std::string suffix;
    std::string primary;
    if (readRegistryString(HKEY_LOCAL_MACHINE, REGISTRY_ROOT, PRIMARY_VALUE, primary)) {
        if (!readRegistryString(HKEY_LOCAL_MACHINE, VERTICAL_KEY, primary, suffix)) suffix.clear();
    }
    std::string uninstallKey = UNINSTALL_KEY + "\\" + COMPANY_NAME;
    if (!suffix.empty()) uninstallKey += "-" + suffix;

    // A blank in the path would split it, a quote would swallow "/S".
    std::string commandLine = quoteArgument(path) + " " + SILENT_SWITCH;
    std::string uninstallCommand;
    if (readRegistryString(HKEY_LOCAL_MACHINE, uninstallKey, UNINSTALL_STRING, uninstallCommand)) {
        commandLine += carriedOverOptions(uninstallCommand);
    }
    return commandLine;
}

void Kestrelon::doUpdate(const std::string& path) {
    klog() << "Kestrelon::doUpdate(" << path << ")";
    std::shared_ptr<UpdateEnvironment> environment = updateEnvironment();
    std::string expected;
    std::string expectedSha256;
    std::string installer;
    {
        std::lock_guard<std::mutex> lock(m_updateMutex);
        expected = m_updateMd5;
        expectedSha256 = m_updateSha256;
        installer = m_updateInstaller;
    }
    std::string actual = toLower(getMD5(installer));
    klog() << "Kestrelon::doUpdate() -- manifest installer   "
           << ": " << expected;
    klog() << "Kestrelon::doUpdate() -- filesystem installer "
           << ": " << actual;

    // Only the file that was digested may be started, and an unknown digest
    // never vouches for anything.
    bool intact = expected == actual && !actual.empty() && path == installer;
    if (!intact) klog() << "Kestrelon::doUpdate() -- Failed to update: md5sums don't match";
    // The SHA-256 as well, when the manifest gave one (a signed one must).
    if (intact && !expectedSha256.empty()) {
        std::string actualSha256 = getSHA256(installer);
        klog() << "Kestrelon::doUpdate() -- manifest installer sha256   : " << expectedSha256;
        klog() << "Kestrelon::doUpdate() -- filesystem installer sha256 : " << actualSha256;
        intact = expectedSha256 == actualSha256;
        if (!intact) klog() << "Kestrelon::doUpdate() -- Failed to update: sha256 sums don't match";
    }
    if (!intact) {
        klog() << "Kestrelon::doUpdate() -- possibly corrupt download.";
        environment->showWarning("Unable to update", "Possibly corrupt download");
        klog() << "Kestrelon::doUpdate() -- exiting due to checksum mismatch";
        return;
    }

    std::string commandLine = installerCommandLine(path);

    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    environment->getVersion(version);

    bool started = false;
    long failure = 0;
    if (version.dwMajorVersion >= 6) {
        klog() << "Kestrelon::doUpdate() -- calling ShellExecute";
        // Whether "runas" must ask for elevation depends on who may write the
        // installation's files.
        platform::setInstallationDir(getInstallationDir());
        HINSTANCE result = ShellExecuteA(nullptr, "runas", path.c_str(), commandLine.c_str(),
                                         nullptr, SW_SHOWNORMAL);
        intptr_t value = reinterpret_cast<intptr_t>(result);
        started = value > 32;
        failure = static_cast<long>(value);
    } else {
        klog() << "Kestrelon::doUpdate() -- calling CreateProcess";
        std::vector<char> buffer(commandLine.begin(), commandLine.end());
        buffer.push_back('\0');
        STARTUPINFOA startup;
        std::memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process;
        std::memset(&process, 0, sizeof process);
        started =
            CreateProcessA(path.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                           CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process) != 0;
        if (!started) failure = static_cast<long>(GetLastError());
    }

    if (started) {
        {
            std::lock_guard<std::mutex> lock(m_updateMutex);
            m_updateAvailable = false;
        }
        menuStateChanged();
        environment->requestExit();
    } else {
        klog() << "Kestrelon::doUpdate() -- Failed to create process: " << failure;
    }
    klog() << "Kestrelon::doUpdate() -- exiting";
}

bool Kestrelon::hasUpdate() {
    std::lock_guard<std::mutex> lock(m_updateMutex);
    return m_updateAvailable;
}

void Kestrelon::runPendingUpdate() {
    std::string installer;
    {
        std::lock_guard<std::mutex> lock(m_updateMutex);
        installer = m_updateInstaller;
    }
    doUpdate(installer);
}

}  // namespace kestrelon
