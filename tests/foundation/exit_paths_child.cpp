// A launcher with the real start-up and exit handler, driven into one exit
// path that a running launcher only rarely takes. EXIT_PATH chooses it:
//   wake       the exit handler's clock says its deadline is a day away, so
//              only the exit thread's wake-up can end the wait;
//   withheld   the same clock, and the wake-up never comes;
//   timeout    the wake-up never comes; once the exit thread is done, the
//              clock says the deadline is now;
//   noclock    the wake-up never comes and the clock cannot be read;
//   clockfail  the first reading of the clock fails with an exception;
//   wakefail   the wake-up fails with an exception; the deadline as timeout;
//   terminate  an exception escapes a thread once start-up is done; the exit
//              request of the launcher thread waits as in withheld.
// Started by the launcher tests; the exit requests come from the launcher
// thread (no application is installed) and from quit signals.
#include <wx/wx.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace {

// Waits (at most 30 s) until the log holds `line`: the exit thread writes its
// last line after any failure of its own.
void waitForLogLine(const std::string& line) {
    char dir[MAX_PATH + 1] = {};
    GetTempPathA(sizeof dir, dir);
    const std::string logPath = std::string(dir) + "quillory.log";
    for (int i = 0; i < 3000; ++i) {
        std::ifstream log(logPath);
        std::string text;
        while (std::getline(log, text))
            if (text == line) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The exit handler's deadline is now, once the exit thread is done.
bool deadlineNowAfterExitThread(boost::system_time& now) {
    waitForLogLine("Kestrelon::OnExit() -- exiting");
    now = boost::get_system_time() - boost::posix_time::seconds(kestrelon::EXIT_WAIT_SECONDS);
    return true;
}

std::string path() {
    const char* p = std::getenv("EXIT_PATH");
    return p ? p : "";
}

class PathApp : public kestrelon::KestrelonAppImpl {
  public:
    bool OnInit() override {
        const std::string p = path();
        if (p == "wake" || p == "withheld" || p == "terminate") {
            setShutdownClock([](boost::system_time& now) {
                now = boost::get_system_time() + boost::posix_time::hours(24);
                return true;
            });
        } else if (p == "timeout" || p == "wakefail") {
            setShutdownClock(deadlineNowAfterExitThread);
        } else if (p == "noclock") {
            setShutdownClock([](boost::system_time&) { return false; });
        } else if (p == "clockfail") {
            auto failed = std::make_shared<bool>(false);
            setShutdownClock([failed](boost::system_time& now) {
                if (!*failed) {
                    *failed = true;
                    throw std::runtime_error("clock unavailable");
                }
                now = boost::get_system_time();
                return true;
            });
        }
        KestrelonAppImpl::OnInit();
        if (p == "terminate") {
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        }
        return true;
    }

    void signalShutdown() override {
        const std::string p = path();
        if (p == "withheld" || p == "timeout" || p == "noclock" || p == "terminate") {
            klog() << "exit paths: wake-up withheld";
            return;
        }
        if (p == "wakefail") throw std::runtime_error("wake-up failed");
        KestrelonAppImpl::signalShutdown();
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::installQuitSignalHandlers();
    kestrelon::KestrelonAppImpl::setOriginalArguments(argc, argv);
    wxApp::SetInstance(new PathApp);
    wxEntry(argc, argv);
    return 3;  // the exit handler ends the process before the loop could end
}
