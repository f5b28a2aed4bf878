// The one VM of a test process, created by the controller's launcher thread
// on the bundled application, and a tray icon stand-in that records balloons.
#pragma once

#include <string>
#include <vector>

#include "javahost/balloon.h"
#include "tests/support/testsupport.h"

namespace vmtest {

// Balloons that reached the tray icon stand-in, in order.
std::vector<kestrelon::BalloonRequest> balloons();
// Attaches (true) or detaches the tray icon stand-in.
void attachTrayIcon(bool attached);

// Log lines written since the process started.
std::vector<std::string> logLines();

// Starts the launcher thread once and waits until the Java main has set
// itself up. Returns false when it did not come up in time.
bool startVm();

// Addresses the desktop opener stand-in was asked to open.
std::vector<std::string> openedAddresses();

}  // namespace vmtest
