// What the self-updater needs from outside: the UTC clock and its sleeps, the
// download service, the system version, the message box, the exit handler
// and the launcher's own file. One replaceable object, so that whole update
// cycles can be driven without real waits, transfers or a running toolkit.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <string>

#include "platform/process_spawn.h"

namespace update {
class Downloader;
}

namespace kestrelon {

class UpdateEnvironment {
  public:
    virtual ~UpdateEnvironment() = default;

    // The current time on the UTC wall clock.
    virtual boost::posix_time::ptime universalTime();
    // Returns at `deadline` (UTC); at once when it has passed.
    virtual void sleepUntil(const boost::posix_time::ptime& deadline);
    // A new download service adapter; the caller keeps it for good.
    virtual update::Downloader* createDownloader();
    // GetVersionExA.
    virtual BOOL getVersion(OSVERSIONINFOA& info);
    // A modal box with an OK button and the exclamation icon, owned by the
    // application's top window; returns when the user has closed it.
    virtual void showWarning(const std::string& caption, const std::string& text);
    // The application's exit handler, called on the current thread.
    virtual void requestExit();
    // The update public keys the launcher was built with (comma-separated
    // base64).
    virtual std::string builtInUpdateKeys();
    // The launcher file whose digest decides about an update: the running
    // launcher's own executable.
    virtual std::string launcherPath();
};

// The environment in force (the real one unless a test installed another).
std::shared_ptr<UpdateEnvironment> updateEnvironment();
// Installs `environment` and returns the previous one; null restores the
// real one.
std::shared_ptr<UpdateEnvironment> setUpdateEnvironment(
    std::shared_ptr<UpdateEnvironment> environment);

}  // namespace kestrelon
