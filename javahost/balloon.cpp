/*
 * Carries balloon requests from Java threads to the tray through a presenter function that the
 * tray installs, kept atomic because it is installed and read on different threads. A request is
 * dropped when there is no application, tray icon or presenter. Also builds the rate balloon's
 * translated title and text.
 */
#include "javahost/balloon.h"

#include <wx/intl.h>

#include <atomic>
#include <iomanip>
#include <locale>
#include <sstream>

#include "app/app.h"

namespace kestrelon {

namespace {

std::atomic<BalloonPresenter> g_presenter{nullptr};

// An untranslated text comes back unchanged.
std::string translated(const char* text) {
    return std::string(wxGetTranslation(wxString::FromUTF8(text)).utf8_str());
}

}  // namespace

void setBalloonPresenter(BalloonPresenter presenter) { g_presenter.store(presenter); }

bool presentBalloon(const BalloonRequest& request) {
    if (wxApp::GetInstance() == nullptr) {
        return false;
    }
    TaskBarIcon* icon = wxGetApp().getTaskBarIcon();
    BalloonPresenter presenter = g_presenter.load();
    if (icon == nullptr || presenter == nullptr) {
        return false;
    }
    presenter(*icon, request);
    return true;
}

std::string rateBalloonTitle() { return translated("Quillory Status"); }

std::string rateBalloonText(double rateKbps) {
    // Rounded to a whole number, no decimal point, whatever the C locale.
    std::ostringstream rate;
    rate.imbue(std::locale::classic());
    // For example, 123.6 becomes "124".
    rate << std::fixed << std::setprecision(0) << rateKbps;
    // Each fragment is translated on its own; untranslated, the result reads "Downloading at : 124
    // Kbps".
    return translated("Downloading at : ") + rate.str() + translated(" Kbps");
}

}  // namespace kestrelon
