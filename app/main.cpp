// Process entry: hands the command line to the toolkit, which creates the
// application object and runs its main loop.
#include <signal.h>

#include <wx/wx.h>

#include "app/app.h"
#include "platform/process.h"

int main(int argc, char** argv) {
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
