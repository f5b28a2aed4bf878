// A launcher whose application object sends two exit requests at the same
// moment once the main loop runs. Started by the launcher tests.
#include <wx/wx.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "platform/process.h"

namespace {

class RaceApp : public kestrelon::KestrelonAppImpl {
  public:
    bool OnInit() override {
        KestrelonAppImpl::OnInit();
        // Both requests are sent from here, and the main loop, which the exit
        // handler needs to end the process, starts only once both have
        // reached the handler: a launcher thread that fails at once (no
        // application installed) cannot end the process before them.
        static std::atomic<int> ready{0};
        auto request = [] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            wxCommandEvent event;
            wxGetApp().OnExit(event);
        };
        std::thread(request).detach();
        std::thread(request).detach();
        char dir[MAX_PATH + 1] = {};
        GetTempPathA(sizeof dir, dir);
        const std::string logPath = std::string(dir) + "quillory.log";
        const std::string called = "KestrelonAppImpl::OnExit called";
        for (int i = 0; i < 500; ++i) {  // at most 5 s
            std::ifstream log(logPath);
            std::string line;
            int seen = 0;
            while (std::getline(log, line)) seen += line == called;
            if (seen >= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
