// The real launcher against a real update server on 127.0.0.1: a private
// prefix with an installation in its registry, the server's site, and the
// launcher's log.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/assertions.h"
#include "tests/support/launcher_fixture.h"
#include "tests/support/recorder.h"
#include "tests/support/signing.h"
#include "tests/support/testsupport.h"

using namespace std::chrono_literals;
using testsupport::findLine;
using testsupport::readFile;
using testsupport::splitLines;
using Lines = std::vector<std::string>;

namespace {

// Registry key under which SetUp stores the installed version, the library, the primary product
// and its vertical. setRegistry writes each value through the registry tool into this test's own
// prefix.
const std::string KEY = "HKLM\\SOFTWARE\\Kestrelon\\Quillory";
// Text that opens the downloader thread's lines in the launcher's log.
const std::string L = "Kestrelon::downloaderThreadFunc() -- ";

::testing::AssertionResult inOrder(const Lines& lines, const Lines& wanted) {
    return testsupport::linesInOrder(lines, wanted);
}

// Returns the rest of the first line that starts with `head`, so head "version=" and the line
// "version=2.0" give "2.0". When no line matches it returns empty, which looks the same as a
// matching line with an empty value.
std::string valueAfter(const Lines& lines, const std::string& head) {
    for (const auto& line : lines) {
        if (line.rfind(head, 0) == 0) return line.substr(head.size());
    }
    return "";
}

}  // namespace

class UpdateProcess : public ::testing::Test {
  protected:
    // Installs version 1.0 with primary product Flux on vertical FX, adds that vertical's
    // uninstall entry, and creates the kestrelon/1.0 folder of the site, which serve fills later.
    void SetUp() override {
        setRegistry(KEY, "current", "1.0");
        setRegistry(KEY, "dll", KESTRELON_LIBRARY);
        setRegistry(KEY, "Primary", "Flux");
        setRegistry(KEY + "\\Vertical", "Flux", "FX");
        setRegistry("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrelon-FX",
                    "UninstallString",
                    "\"C:\\Program Files\\Kestrelon\\Uninstall.exe\" /S /D=somewhere");
        ASSERT_TRUE(platform::makeDirs(m_site / "kestrelon/1.0"));
    }

    // SIGKILL, then a bounded wait, so no server started by serve outlives the test, even one that
    // hangs.
    void TearDown() override {
        if (m_server) {
            m_server->sendSignal(SIGKILL);
            m_server->wait(10s);
        }
    }

    // Built from this test's prefix and temporary folder, so every registry write by setRegistry
    // lands in the private installation.
    std::map<std::string, std::string> env() const {
        return testsupport::launcherEnvironment(m_prefix.path(), m_tmp.path());
    }

    void setRegistry(const std::string& key, const std::string& name, const std::string& data,
                     const std::string& type = "REG_SZ") {
        ASSERT_TRUE(
            testsupport::addRegistryValue(QUILLORY_REG_BINARY, env(), key, name, type, data));
    }

    // Serves the manifest and the installer under <base>/1.0/ and points
    // quillory.cfg at <base>, or at `url` when one is given.
    void serve(const std::string& manifest, const std::string& installer,
               const std::string& url = "") {
        testsupport::writeFile(m_site / "kestrelon/1.0/QuilloryFluxInstall.txt", manifest);
        testsupport::writeFile(m_site / "kestrelon/1.0/QuilloryFluxInstall.exe", installer);
        std::string portFile = m_tmp / "port";
        // The server writes its port into portFile once it listens. serve waits up to 20s for that
        // file before it reads the port into the configuration.
        m_server = std::make_unique<testsupport::Child>(
            Lines{"/usr/bin/python3", QUILLORY_HTTP_SERVER, m_site.path(), portFile},
            std::map<std::string, std::string>{});
        ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(portFile); }, 20s));
        m_port = readFile(portFile);
        // quillory.cfg goes in the prefix's drive_c. The `url` argument replaces the local
        // server's address, so a test can aim the launcher elsewhere.
        std::string drive = m_prefix / "drive_c";
        ASSERT_TRUE(platform::makeDirs(drive));
        testsupport::writeFile(
            drive + "/quillory.cfg",
            "downloaderUrl=" + (url.empty() ? "http://127.0.0.1:" + m_port + "/kestrelon" : url) +
                "\n");
    }

    std::string md5(const std::string& content) { return digest("md5sum", content); }
    std::string sha256(const std::string& content) { return digest("sha256sum", content); }
    // Pipes the content through the checksum tool and keeps the text before the first space: the
    // hex digest, without the "  -" that the tool prints for standard input.
    std::string digest(const std::string& tool, const std::string& content) {
        testsupport::writeFile(m_tmp / "digest-input", content);
        auto r =
            testsupport::run({"/bin/sh", "-c", tool + " < '" + (m_tmp / "digest-input") + "'"}, {});
        return r.output.substr(0, r.output.find(' '));
    }

    // As a release serves it: with the version it installs, signed with the
    // build's key.
    std::string released(const std::string& digests) {
        // The digests come first and then version=2.0, newer than the 1.0 that SetUp registers,
        // and the whole text is signed.
        return signing::sign(digests + "version=2.0\n");
    }

    // Reads quillory.log again on each call, so it sees everything the launcher has written so
    // far. logHas counts any line for which findLine returns a non-negative index.
    Lines log() const { return splitLines(readFile(m_tmp / "quillory.log")); }
    bool logHas(const std::string& line) const { return findLine(log(), line) >= 0; }

    testsupport::TempDir m_prefix;
    testsupport::TempDir m_tmp;
    testsupport::TempDir m_site;
    testsupport::TempDir m_records;
    std::unique_ptr<testsupport::Child> m_server;
    std::string m_port;
};
