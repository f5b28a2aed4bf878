// What the whole-process tray tests set up around the real launcher: its
// environment, its installation on a prefix and an update that stays pending.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/launcher_fixture.h"
#include "tests/support/testsupport.h"

namespace traytest {

using Environment = std::map<std::string, std::string>;

// A launcher on `prefix` with its log in `tmp`, English, on the session bus at
// `busAddress`, whose requests to open addresses are recorded in
// `tmp`/opened.
Environment launcherEnvironment(const std::string& prefix, const std::string& tmp,
                                const std::string& busAddress);

// Adds (or replaces) a REG_SZ value with quillory-reg.
::testing::AssertionResult addRegistryString(const Environment& env, const std::string& key,
                                             const std::string& name, const std::string& data);

// The bundled application as the installation of `prefix`, and the product
// icon and catalogues in its C:\.
::testing::AssertionResult installBundledApplication(const Environment& env,
                                                     const std::string& prefix);

// An update that is fetched and checked but whose installer cannot be
// started, so that it stays pending: a server on 127.0.0.1 with its manifest
// and installer, the registry values of the installation and the
// downloaderUrl setting in `prefix`.
class PendingUpdate {
  public:
    PendingUpdate(const Environment& env, const std::string& prefix, const std::string& tmp);
    bool ready() const { return m_ready; }

    // How many times the log says the installer could not be started.
    static int failedStarts(const std::vector<std::string>& log);

  private:
    testsupport::TempDir m_site;
    std::unique_ptr<testsupport::Child> m_server;
    bool m_ready = false;
};

}  // namespace traytest
