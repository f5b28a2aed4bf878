#include "app/app.h"

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <thread>

#include "app/constants.h"
#include "app/gui_handover.h"
#include "app/log.h"
#include "controller/kestrelon.h"
#include "javahost/balloon.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "tray/taskbaricon.h"

wxIMPLEMENT_APP_NO_MAIN(kestrelon::KestrelonAppImpl);

namespace kestrelon {

namespace {

std::vector<std::string>& originalArgs() {
    static std::vector<std::string>* args = new std::vector<std::string>;
    return *args;
}

// How long a thread other than the GUI thread waits for the GUI thread to take
// over a step of the shutdown. The GUI thread may itself be blocked (a second
// exit request, a modal box), so the wait must end.
constexpr int GUI_HANDOVER_MS = 3000;

// The system's UTC clock, in whole microseconds.
bool systemUtcClock(boost::system_time& now) {
    std::timespec t{};
    if (std::timespec_get(&t, TIME_UTC) != TIME_UTC) return false;
    now = boost::posix_time::from_time_t(t.tv_sec) +
          boost::posix_time::microseconds(t.tv_nsec / 1000);
    return true;
}

// A quit request of the desktop (logout, kill) goes the same orderly way as
// every other exit request.
void quitRequested() {
    wxCommandEvent event;
    wxGetApp().OnExit(event);
}

}  // namespace

KestrelonAppImpl::KestrelonAppImpl()
    : m_taskBarIcon(nullptr), m_shutdownSignalled(false), m_shutdownClock(systemUtcClock) {}

void KestrelonAppImpl::setShutdownClock(UtcClock clock) {
    boost::mutex::scoped_lock lock(m_shutdownMutex);
    m_shutdownClock = std::move(clock);
}

void KestrelonAppImpl::setOriginalArguments(int argc, char** argv) {
    originalArgs().assign(argv, argv + argc);
}

const std::vector<std::string>& KestrelonAppImpl::originalArguments() { return originalArgs(); }

bool KestrelonAppImpl::OnInit() {
    std::set_terminate(my_terminate);
    setupLog();
    klog() << "KestrelonAppImpl::OnInit()";

    int language = wxLANGUAGE_DEFAULT;
    for (int i = 0; i < argc; ++i) {
        wxString arg = argv[i];
        if (arg == "--langjp") {
            language = wxLANGUAGE_JAPANESE;
            klog() << "Setting lang to jp";
        } else if (arg == "--langde") {
            language = wxLANGUAGE_GERMAN;
            klog() << "Setting lang to de";
        }
    }

    {
        // A language or catalogue that cannot be loaded is reported only by the
        // locale line; the toolkit must not show a box for it.
        wxLogNull noPopups;
        // This toolkit always converts catalogue encodings; its old flag for that
        // is gone, so only the default catalogue is asked for.
        m_locale.Init(language, wxLOCALE_LOAD_DEFAULT);
        wxLocale::AddCatalogLookupPathPrefix(".");
        wxLocale::AddCatalogLookupPathPrefix("..");
        m_locale.AddCatalog("taskbar");
        m_locale.AddCatalog("kestrelon");
        // The toolkit sets up its translation look-up state on first use. The
        // rate balloon's texts are translated on the Java side's threads, so
        // use them once here, before any other thread exists.
        (void)rateBalloonTitle();
        (void)rateBalloonText(0);
    }

    const char Q = '"';
    klog() << "Locale info: system language=" << Q
           << wxLocale::GetLanguageName(wxLocale::GetSystemLanguage()).utf8_str() << Q
           << ";short name=" << Q << m_locale.GetName().utf8_str() << Q << ";canonical name=" << Q
           << m_locale.GetCanonicalName().utf8_str() << Q << ";locale=" << Q
           << m_locale.GetLocale().utf8_str() << Q << ";IsOk=" << Q << (m_locale.IsOk() ? 1 : 0)
           << Q;

    KestrelonSingleton::Instance().init();
    setTaskBarIcon(createTaskBarIcon(ICON_FILE, wxString::FromUTF8(PRODUCT_TITLE.c_str())));

    platform::startQuitSignalThread(quitRequested);
    return true;
}

bool KestrelonAppImpl::OnExit(wxCommandEvent& event) {
    klog() << "KestrelonAppImpl::OnExit called";
    m_exitMutex.lock();
    klog() << "KestrelonAppImpl::OnExit have mutex";
    try {
        Kestrelon& controller = KestrelonSingleton::Instance();
        if (TaskBarIcon* icon = m_taskBarIcon.load())
            runOnGuiThread([icon] { icon->RemoveIcon(); }, GUI_HANDOVER_MS);
        {
            boost::mutex::scoped_lock lock(m_shutdownMutex);
            m_shutdownSignalled = false;
            boost::function<bool()> body = boost::bind(&Kestrelon::OnExit, &controller, event);
            boost::shared_ptr<boost::thread> exitThread(new boost::thread(body));
            exitThread->detach();

            boost::system_time now;
            if (m_shutdownClock(now)) {
                const boost::system_time deadline =
                    now + boost::posix_time::seconds(EXIT_WAIT_SECONDS);
                while (!m_shutdownSignalled) {
                    if (!m_shutdownCondition.timed_wait(lock, deadline)) break;
                }
            }
        }

        destroyTopWindow();

        klog() << "KestrelonAppImpl::OnExit calling ExitProcess";
        ExitProcess(0);
    } catch (const std::exception& e) {
        klog() << "Caught an exception: " << e.what();
    }
    klog() << "KestrelonAppImpl::OnExit returning";
    m_exitMutex.unlock();
    return true;
}

void KestrelonAppImpl::destroyTopWindow() {
    auto destroy = [this] {
        wxWindow* top = GetTopWindow();
        klog() << "KestrelonAppImpl::OnExit destroying top level window";
        if (top && !top->Destroy()) {
            klog() << "KestrelonAppImpl::OnExit calling ExitMainLoop";
            ExitMainLoop();
        }
    };
    // The window belongs to the GUI thread. Once it has done this step from
    // another thread it stays where it is, so that it never tears the toolkit
    // down while this thread ends the process.
    auto park = [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    if (!kestrelon::runOnGuiThread(*this, destroy, GUI_HANDOVER_MS, park)) {
        klog() << "KestrelonAppImpl::OnExit destroying top level window";
    }
}

TaskBarIcon* KestrelonAppImpl::getTaskBarIcon() { return m_taskBarIcon.load(); }

void KestrelonAppImpl::setTaskBarIcon(TaskBarIcon* icon) { m_taskBarIcon.store(icon); }

void KestrelonAppImpl::signalShutdown() {
    {
        boost::mutex::scoped_lock lock(m_shutdownMutex);
        m_shutdownSignalled = true;
    }
    m_shutdownCondition.notify_all();
}

bool KestrelonAppImpl::runOnGuiThread(const std::function<void()>& work, int timeoutMs) {
    return kestrelon::runOnGuiThread(*this, work, timeoutMs);
}

}  // namespace kestrelon

void my_terminate() {
    std::cerr << "my_terminate called" << std::endl;
    klog() << "my_terminate called";
    ExitProcess(TERMINATE_EXIT_CODE);
}
