// Delivery tests: releases made with tools/quillory-release from the build
// tree (and from trees that differ from it only in the Java code or only in
// the launcher), installed into a fresh prefix, updated over HTTPS from nginx
// with a certificate authority of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace delivery {

using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// nginx as an unprivileged child: its own configuration, pid and logs in a
// private directory, HTTPS on 127.0.0.1 at a free port with a server
// certificate from a test certificate authority.
class HttpsServer {
  public:
    // Serves `root`; the certificates are made in `dir`.
    HttpsServer(const std::string& dir, const std::string& root);
    ~HttpsServer();
    bool running() const { return m_child != nullptr; }
    int port() const { return m_port; }
    std::string caFile() const { return m_dir + "/ca.crt"; }
    std::string accessLog() const;

  private:
    std::string m_dir;
    int m_port = 0;
    std::unique_ptr<testsupport::Child> m_child;
};

// The releases every test uses, made once per test program:
//   1.0.0  the build tree as it is                          out/1.0.0/
//   2.0.0  only the Java code differs; supersedes 1.0.0      site2/kestrelon/{1.0.0,2.0.0}/
//   1.0.1  only the launcher binary differs; supersedes 1.0.0 site3/kestrelon/{1.0.0,1.0.1}/
struct Releases {
    std::string out;    // release 1.0.0 under out/1.0.0
    std::string site2;  // nginx root for release 2.0.0
    std::string site3;  // nginx root for release 1.0.1
    std::string installer(const std::string& root, const std::string& version) const {
        return root + "/" + version + "/QuilloryFluxInstall.exe";
    }
};

class Delivery : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    Env env() const;
    // Runs a release's installer with `args`; extra environment in `more`.
    testsupport::ProcessResult install(const std::string& installer, const Lines& args,
                                       const Env& more = {});
    // The install directory that the default "/D" maps to.
    std::string installDir() const;
    std::string regQuery(const std::string& key, const std::string& name) const;
    void regAdd(const std::string& key, const std::string& name, const std::string& data);
    std::string desktopEntry() const;
    // Starts the installed launcher through its menu entry (GLib's launcher of
    // desktop entries) and returns its process id; the caller reaps it.
    pid_t launchFromDesktopEntry();
    // Waits until main reports a start (ready file) with `version`.
    bool waitForVersion(const std::string& version, std::chrono::seconds limit);
    // Asks the running launcher to quit and waits until the prefix is free.
    void quitLauncher();
    bool launcherRunning() const;
    std::string launcherLog() const;
    std::string installerLog() const;
    static int waitExit(pid_t pid, std::chrono::seconds limit, bool* exited);

    static Releases* s_releases;
    std::unique_ptr<testsupport::TempDir> m_work;
    std::string m_prefix, m_data, m_config, m_tmp, m_ready;
    std::unique_ptr<HttpsServer> m_server;
    std::vector<pid_t> m_launched;
    Env m_extraEnv;  // further environment of everything the test starts
};

// Makes a release of the build tree into `out`; false (with a failure) when
// the release tool fails.
bool makeRelease(const std::string& build, const std::string& version, const std::string& out,
                 const Lines& more = {});

std::string md5File(const std::string& path);

}  // namespace delivery
