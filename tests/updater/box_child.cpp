// A launcher whose update loop verifies an installer it cannot start (an
// older system, a file that is no program), so the update stays pending;
// then the installer changes on disk and the pending update is run again
// from a worker thread. The "Unable to update" box must appear on the GUI
// thread and hold the worker until it is closed. Started by the updater
// process tests under a display; argument: a private work directory.
#include <wx/wx.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "controller/kestrelon.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/recorder.h"
#include "tests/support/signing.h"
#include "tests/updater/fake_updater.h"
#include "updater/md5.h"

namespace {

std::string g_work;

// The doubles, with the real message box.
class BoxEnvironment : public fake::Environment {
  public:
    using fake::Environment::Environment;
    void showWarning(const std::string& caption, const std::string& text) override {
        kestrelon::UpdateEnvironment::showWarning(caption, text);
    }
};

void scenario() {
    auto& controller = kestrelon::KestrelonSingleton::Instance();
    const std::string base = "https://updates.kestrelon.example/kestrelon/1.0/";
    const std::string notAProgram = "not a program\n";
    testsupport::writeFile(g_work + "/digest", notAProgram);
    auto downloader = new fake::Downloader(g_work);
    downloader->files[base + "QuilloryFluxInstall.txt"] =
        signing::sign("kestrelon.dll=0123456789abcdef0123456789abcdef\nQuilloryFluxInstall.exe=" +
                      getMD5(g_work + "/digest") + "\nQuilloryFluxInstall.exe.sha256=" +
                      getSHA256(g_work + "/digest") + "\nversion=2.0\n");
    downloader->files[base + "QuilloryFluxInstall.exe"] = notAProgram;
    auto environment = std::make_shared<BoxEnvironment>(downloader);
    environment->major = 5;
    environment->onSleep = [](long length) {
        if (length > 10) throw fake::StopLoop{};
    };
    kestrelon::setUpdateEnvironment(environment);
    try {
        controller.downloaderThreadFunc();
    } catch (const fake::StopLoop&) {
    }
    std::printf("pending-before=%d\n", controller.hasUpdate() ? 1 : 0);
    std::fflush(stdout);

    testsupport::writeFile(g_work + "/QuilloryFluxInstall.exe", recorder::script(g_work + "/args"));
    controller.runPendingUpdate();
    std::printf("pending-after=%d exits=%d\n", controller.hasUpdate() ? 1 : 0,
                environment->exitRequests);
    std::fflush(stdout);
    ExitProcess(0);
}

class BoxApp : public kestrelon::KestrelonAppImpl {
  public:
    bool OnInit() override {
        setupLog();
        klog() << "BoxApp::OnInit()";
        // Unlike the launcher, this one has no hidden frame of a tray icon:
        // closing the box must not end the main loop under the scenario.
        SetExitOnFrameDelete(false);
        std::thread(scenario).detach();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_work = argv[1];
    const std::string library = platform::driveCDir() + "/app";
    platform::makeDirs(library);
    testsupport::writeFile(library + "/kestrelon.dll", "library 1.0");
    kestrelon::KestrelonAppImpl::setOriginalArguments(argc, argv);
    wxApp::SetInstance(new BoxApp);
    wxEntry(argc, argv);
    return 3;  // the scenario ends the process
}
