// A launcher whose application object sends two exit requests at the same
// moment once the main loop runs. Started by the launcher tests.
#include <wx/wx.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/log.h"

namespace {

class RaceApp : public kestrelon::KestrelonAppImpl {
  public:
    bool OnInit() override {
        KestrelonAppImpl::OnInit();
        CallAfter([] {
            static std::atomic<int> ready{0};
            auto request = [] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                wxCommandEvent event;
                wxGetApp().OnExit(event);
            };
            std::thread(request).detach();
            std::thread(request).detach();
        });
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    kestrelon::KestrelonAppImpl::setOriginalArguments(argc, argv);
    wxApp::SetInstance(new RaceApp);
    wxEntry(argc, argv);
    return 3;  // the exit handler ends the process before the loop could end
}
