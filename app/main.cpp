// Process entry: hands the command line to the toolkit, which creates the
// application object and runs its main loop.
#include <wx/wx.h>

#include <iostream>

#include "app/app.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    // One launcher per prefix: a second start (autostart and a click on the
    // menu entry) leaves before it touches the log, the transfer queue or
    // the tray of the one that runs.
    if (!platform::acquireInstanceLock()) {
        std::cerr << "quillory: already running for " << platform::prefixDir() << std::endl;
        return 0;
    }

    // Before any other thread exists, so that every thread starts with an
    // empty signal mask; quit requests are noted from here on and taken by
    // the application once it runs (see OnInit).
    platform::installQuitSignalHandlers();

    kestrelon::KestrelonAppImpl::setOriginalArguments(argc, argv);
    wxEntry(argc, argv);
    // The main loop ended: end the process the same way as the exit handler
    // does, without static destruction while other threads still run.
    ExitProcess(0);
}
