// Balloon requests of the Java side, on their way to the tray icon.
#pragma once

#include <string>

namespace kestrelon {

class TaskBarIcon;

struct BalloonRequest {
    std::string title;
    std::string text;
    // Opened on a click, unless `update` asks for the pending update instead.
    std::string url;
    int timeoutMs = 0;
    int iconKind = 1;
    bool update = false;
};

// Shows a request on an attached tray icon. The tray installs it when it
// starts; it is called on the thread that asks for the balloon (a Java
// thread), so it must hand the work to the GUI thread itself.
using BalloonPresenter = void (*)(TaskBarIcon& icon, const BalloonRequest& request);
void setBalloonPresenter(BalloonPresenter presenter);

// Hands the request to the application's tray icon. False when no icon is
// attached (or nothing can present on it): the request is dropped.
bool presentBalloon(const BalloonRequest& request);

// The rate balloon's title and text, translated into the interface language.
std::string rateBalloonTitle();
std::string rateBalloonText(double rateKbps);

}  // namespace kestrelon
