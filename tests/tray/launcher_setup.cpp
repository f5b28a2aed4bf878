/*
 * Builds the launcher's environment, registry values written through the registry tool, and an
 * update that stays pending. The update writes a signed manifest and an unstartable installer into
 * a private site, serves it over HTTP and points the prefix's configuration at it; ready() reports
 * whether every step got through.
 */
#include "tests/tray/launcher_setup.h"

#include <cstdlib>

#include "tests/support/signing.h"

namespace traytest {

Environment launcherEnvironment(const std::string& prefix, const std::string& tmp,
                                const std::string& busAddress) {
    Environment env = testsupport::launcherEnvironment(prefix, tmp);
    env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    // FAKE_BIN_DIR goes first, so its programs are found before the system's of the same name.
    env["PATH"] = std::string(FAKE_BIN_DIR ":") + getenv("PATH");
    env["XDG_OPEN_RECORD"] = tmp + "/opened";
    return env;
}

::testing::AssertionResult addRegistryString(const Environment& env, const std::string& key,
                                             const std::string& name, const std::string& data) {
    return testsupport::addRegistryValue(QUILLORY_REG_BINARY, env, key, name, "REG_SZ", data);
}

::testing::AssertionResult installBundledApplication(const Environment& env,
                                                     const std::string& prefix) {
    const std::string root = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
    auto r = addRegistryString(env, root, "current", "1.0.0");
    // Each step runs only if the one before succeeded, and the first failure is returned with its
    // message.
    if (r) r = addRegistryString(env, root, "dll", KESTRELON_LIBRARY);
    if (!r) return r;
    // The trailing /. copies the directory's contents, not the directory itself, into drive_c.
    testsupport::shell("mkdir -p '" + prefix + "/drive_c' && cp -r '" QUILLORY_UI_DIR "/.' '" +
                       prefix + "/drive_c/'");
    return ::testing::AssertionSuccess();
}

PendingUpdate::PendingUpdate(const Environment& env, const std::string& prefix,
                             const std::string& tmp) {
    const std::string root = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
    if (!addRegistryString(env, root, "current", "1.0") ||
        !addRegistryString(env, root, "Primary", "Flux") ||
        !addRegistryString(env, root + "\\Vertical", "Flux", "FX"))
        return;
    // Text without an interpreter line: a download that cannot be started.
    const std::string installer = "not a program\n";
    testsupport::shell("mkdir -p '" + m_site.path() + "/kestrelon/1.0'");
    testsupport::writeFile(m_site / "digest-input", installer);
    // The tools print the hex digest followed by a file marker, so the first 32 or 64 characters
    // are the MD5 and SHA-256 digests.
    const std::string digest =
        testsupport::shell("md5sum < '" + (m_site / "digest-input") + "'").substr(0, 32);
    const std::string sha256 =
        testsupport::shell("sha256sum < '" + (m_site / "digest-input") + "'").substr(0, 64);
    // Signed with the build's key, as a release is.
    testsupport::writeFile(
        m_site / "kestrelon/1.0/QuilloryFluxInstall.txt",
        signing::sign("kestrelon.dll=0123456789abcdef0123456789abcdef\n"
                      "QuilloryFluxInstall.exe=" +
                      digest + "\nQuilloryFluxInstall.exe.sha256=" + sha256 + "\nversion=2.0\n"));
    // The same text the digests came from, so checking succeeds and only starting it fails.
    testsupport::writeFile(m_site / "kestrelon/1.0/QuilloryFluxInstall.exe", installer);
    const std::string portFile = tmp + "/port";
    m_server = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/python3", QUILLORY_HTTP_SERVER, m_site.path(), portFile},
        Environment{});
    // No port file within 20 seconds returns early, leaving m_ready false.
    if (!testsupport::waitFor([&] { return testsupport::fileExists(portFile); },
                              std::chrono::seconds(20)))
        return;
    testsupport::writeFile(
        prefix + "/drive_c/quillory.cfg",
        "downloaderUrl=http://127.0.0.1:" + testsupport::readFile(portFile) + "/kestrelon\n");
    m_ready = true;
}

int PendingUpdate::failedStarts(const std::vector<std::string>& log) {
    const std::string failed = "Kestrelon::doUpdate() -- Failed to create process: ";
    int n = 0;
    // rfind at position 0 matches only lines that begin with the message.
    for (const auto& line : log) n += line.rfind(failed, 0) == 0;
    return n;
}

}  // namespace traytest
