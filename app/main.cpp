// Process entry: hands the command line to the toolkit, which creates the
// application object and runs its main loop.
#include <signal.h>

#include <wx/wx.h>

#include <iostream>

#include "app/app.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    // One launcher per prefix: a second start (autostart and a click on the
    // menu entry) leaves before it touches the log, the transfer queue or
    // the tray of the one that runs.
    if (!platform::acquireInstanceLock()) {
        std::cerr << "quillory: already running for " << platform::prefixDir() << std::endl;
        return 0;
    }

    // Quit requests are taken by one thread of the application (see OnInit);
    // every thread started from here on inherits the blocked set.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

    kestrelon::KestrelonAppImpl::setOriginalArguments(argc, argv);
    wxEntry(argc, argv);
    // The main loop ended: end the process the same way as the exit handler
    // does, without static destruction while other threads still run.
    ExitProcess(0);
}
