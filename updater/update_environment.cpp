/*
 * Supplies the real implementations of the updater's outside services, along with one process-wide
 * instance of them that can be replaced. The default methods call the UTC clock, std::this_thread
 * sleeps, the BITS downloader, GetVersionExA, wxWidgets and the platform's executable path.
 * updateEnvironment and setUpdateEnvironment share one shared_ptr guarded by one mutex, so a test
 * can swap the object while a running thread keeps the reference it already took.
 */
#include "updater/update_environment.h"

#include <wx/msgdlg.h>
#include <wx/wx.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "platform/instance.h"
#include "update/bits_downloader.h"

#ifndef QUILLORY_UPDATE_PUBLIC_KEYS
#define QUILLORY_UPDATE_PUBLIC_KEYS ""
#endif

namespace kestrelon {

namespace {

// Allocated once and never destroyed, so the lock stays usable by any code that still runs during
// static destruction at exit.
std::mutex& environmentMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Starts out holding a default UpdateEnvironment, so updateEnvironment never hands out a null
// pointer; like the mutex, it is never destroyed.
std::shared_ptr<UpdateEnvironment>& installedEnvironment() {
    static auto* environment =
        new std::shared_ptr<UpdateEnvironment>(std::make_shared<UpdateEnvironment>());
    return *environment;
}

}  // namespace

boost::posix_time::ptime UpdateEnvironment::universalTime() {
    return boost::posix_time::microsec_clock::universal_time();
}

void UpdateEnvironment::sleepUntil(const boost::posix_time::ptime& deadline) {
    // Returns at once for a deadline that has passed. One wait on the system
    // clock: boost's sleep until a system time wakes every 100 ms to look at
    // the clock, and this thread waits for days.
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // A positive-infinity deadline means never: the thread sleeps in day-long steps and does not
    // return. Negative infinity and not-a-date-time fall to the next check and return at once.
    if (deadline.is_pos_infinity())
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    if (deadline.is_special()) return;
    // Counts microseconds since 1970-01-01, the epoch std::chrono::system_clock counts from, to
    // turn the ptime into a system_clock time point.
    const auto target = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds((deadline - epoch).total_microseconds())));
    std::this_thread::sleep_until(target);
}

update::Downloader* UpdateEnvironment::createDownloader() { return new update::BitsDownloader(); }

BOOL UpdateEnvironment::getVersion(OSVERSIONINFOA& info) { return GetVersionExA(&info); }

void UpdateEnvironment::showWarning(const std::string& caption, const std::string& text) {
    // Without a running wx application there is nothing to own the box, so the warning is dropped.
    if (!wxTheApp) return;
    KestrelonAppImpl& app = wxGetApp();
    // Caption and text are copied into the lambda, so the box does not depend on the caller's
    // strings staying alive.
    auto show = [&app, caption, text] {
        wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption),
                     wxOK | wxICON_EXCLAMATION, app.GetTopWindow());
    };
    // The box belongs to the GUI thread; a caller elsewhere waits until the
    // user has closed it.
    app.runOnGuiThread(show, std::numeric_limits<int>::max());
}

void UpdateEnvironment::requestExit() {
    // A default-constructed event carries no data; OnExit is called directly on this thread, not
    // posted.
    wxCommandEvent event;
    wxGetApp().OnExit(event);
}

std::string UpdateEnvironment::builtInUpdateKeys() { return QUILLORY_UPDATE_PUBLIC_KEYS; }

std::string UpdateEnvironment::launcherPath() { return platform::executablePath(); }

// Returns a copy of the pointer taken under the lock, so the caller keeps that object alive even
// if another is installed afterwards.
std::shared_ptr<UpdateEnvironment> updateEnvironment() {
    std::lock_guard<std::mutex> lock(environmentMutex());
    return installedEnvironment();
}

std::shared_ptr<UpdateEnvironment> setUpdateEnvironment(
    std::shared_ptr<UpdateEnvironment> environment) {
    std::lock_guard<std::mutex> lock(environmentMutex());
    std::shared_ptr<UpdateEnvironment> previous = installedEnvironment();
    // A null argument installs a fresh default object; the installed pointer is never null.
    installedEnvironment() =
        environment ? std::move(environment) : std::make_shared<UpdateEnvironment>();
    return previous;
}

}  // namespace kestrelon
