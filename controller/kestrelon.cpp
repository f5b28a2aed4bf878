/*
 * The controller. init loads the configuration file under m_configMutex and starts two threads,
 * one for the downloader and one for the JVM launcher. OnExit runs on the detached thread that the
 * application's exit handler starts: it shuts the Java side down and then signals shutdown to
 * release the handler's wait. showBalloonTips stores the choice and notifies the menu-state
 * listener.
 */
#include "controller/kestrelon.h"

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include "app/app.h"
#include "app/constants.h"
#include "app/log.h"

namespace kestrelon {

Kestrelon::Kestrelon()
    : m_jvm(nullptr),
      m_downloader(nullptr),
      m_config(""),
      m_showBalloonTips(false),
      m_updateAvailable(false) {
    // m_config starts with an empty name, so its parse and save return false until init hands it
    // this file name.
    m_configFile = "quillory.cfg";
}

Kestrelon::~Kestrelon() = default;

void Kestrelon::init() {
    klog() << "Kestrelon::init() -- entering";
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_config.setFileName(m_configFile);
        m_config.parse();
        // operator[] inserts a missing key with an empty value, which also counts as "not false".
        // save later skips that empty entry.
        m_showBalloonTips = !(m_config[SHOW_BALLOON] == "false");
    }

    klog() << "Kestrelon::init() -- starting downloader";
    boost::function<void()> downloaderBody = boost::bind(&Kestrelon::downloaderThreadFunc, this);
    m_downloaderThread.reset(new boost::thread(downloaderBody));

    klog() << "Kestrelon::init() -- starting JVM launcher";
    boost::function<void()> launcherBody = boost::bind(&Kestrelon::jvmLauncherFunc, this);
    m_launcherThread.reset(new boost::thread(launcherBody));

    klog() << "Kestrelon::init() -- exiting";
}

bool Kestrelon::OnExit(wxCommandEvent& event) {
    klog() << "Kestrelon::OnExit() -- entering";
    try {
        KestrelonAppImpl& app = wxGetApp();
        klog() << "Kestrelon::OnExit() --  calling exit thread";
        // If this throws, the catch skips signalShutdown, and the exit handler waits until its
        // EXIT_WAIT_SECONDS deadline.
        exitJavaSide();
        klog() << "Kestrelon::OnExit() --  signaling shutdown";
        app.signalShutdown();
    } catch (const std::exception& e) {
        klog() << "Kestrelon::OnExit() -- Caught exception exiting jvm" << e.what();
    }
    klog() << "Kestrelon::OnExit() -- exiting";
    return true;
}

void Kestrelon::showBalloonTips(bool show) {
    klog() << "Kestrelon::showBalloonTips(" << show << ") -- entering";
    m_showBalloonTips = show;
    std::string stored;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        // setValue rewrites the file at once, so the choice persists before the menu hears of it.
        m_config.setValue(SHOW_BALLOON, show ? "true" : "false");
        stored = m_config[SHOW_BALLOON];
    }
    klog() << "Kestrelon::showBalloonTips() -- m_showBalloonTips = " << m_showBalloonTips.load();
    klog() << "Kestrelon::showBalloonTips() -- m_config[SHOW_BALLOON] = " << stored;
    menuStateChanged();
    klog() << "Kestrelon::showBalloonTips() -- exiting";
}

void Kestrelon::setMenuStateListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(m_menuStateMutex);
    m_menuStateListener = std::move(listener);
}

void Kestrelon::menuStateChanged() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(m_menuStateMutex);
        listener = m_menuStateListener;
    }
    // The listener is called after the lock is released, so it may call setMenuStateListener
    // without deadlocking.
    if (listener) listener();
}

bool Kestrelon::getShowBalloonTips() { return m_showBalloonTips; }

}  // namespace kestrelon
