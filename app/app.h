// The toolkit's application object and its exit handler.
#pragma once

#include <wx/wx.h>

#include <atomic>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_time.hpp>
#include <functional>
#include <string>
#include <vector>

namespace kestrelon {

class TaskBarIcon;

class KestrelonApp : public wxApp {
  public:
    bool OnInit() override = 0;
    using wxApp::OnExit;
    virtual bool OnExit(wxCommandEvent& event) = 0;
    virtual TaskBarIcon* getTaskBarIcon() = 0;
    virtual void signalShutdown() = 0;
};

class KestrelonAppImpl : public KestrelonApp {
  public:
    KestrelonAppImpl();

    bool OnInit() override;
    using KestrelonApp::OnExit;
    bool OnExit(wxCommandEvent& event) override;
    TaskBarIcon* getTaskBarIcon() override;
    void signalShutdown() override;

    // Attaches (or, with null, detaches) the tray icon; the icon is not owned.
    void setTaskBarIcon(TaskBarIcon* icon);

    // Runs `work` on the GUI thread: directly when called there, otherwise
    // queued to the main loop with a wait of at most `timeoutMs`. False when
    // the GUI thread did not run it in time.
    bool runOnGuiThread(const std::function<void()>& work, int timeoutMs);

    // The UTC clock that the exit handler's wait starts from: false when the
    // time cannot be read, and the handler then does not wait. Replaceable
    // (before the first exit request), so that a test can tell the wake-up
    // by the exit thread from the end of the wait.
    using UtcClock = std::function<bool(boost::system_time& now)>;
    void setShutdownClock(UtcClock clock);

    // The command line as the process received it, before the toolkit took
    // any of its own options out of it.
    static void setOriginalArguments(int argc, char** argv);
    static const std::vector<std::string>& originalArguments();

  private:
    // Step of the exit handler that belongs to the GUI thread.
    void destroyTopWindow();

    // Read by Java threads and the exit handler: published atomically.
    std::atomic<TaskBarIcon*> m_taskBarIcon;
    boost::mutex m_exitMutex;
    boost::mutex m_shutdownMutex;
    boost::condition m_shutdownCondition;
    wxLocale m_locale;
    // Set by signalShutdown under m_shutdownMutex, so a wake-up given before
    // the exit handler starts waiting is not lost.
    bool m_shutdownSignalled;
    // Read by the exit handler under m_shutdownMutex.
    UtcClock m_shutdownClock;
};

// How long the exit handler waits for the exit thread at most.
constexpr int EXIT_WAIT_SECONDS = 10;

}  // namespace kestrelon

wxDECLARE_APP(kestrelon::KestrelonAppImpl);

// The exit code of a process that the terminate handler ended: an internal
// error (EX_SOFTWARE), never success.
constexpr int TERMINATE_EXIT_CODE = 70;

// Runs the terminate handler's work: a line to standard error and the log,
// then the end of the process with TERMINATE_EXIT_CODE.
[[noreturn]] void my_terminate();
