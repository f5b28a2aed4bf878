// The controller: configuration, Java host, download adapter, pending update
// and the worker threads.
#pragma once

#include <loki/Singleton.h>
#include <wx/event.h>

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"

namespace update {
class Downloader;
}

namespace kestrelon {

class JetJavaVM;

class Kestrelon : private boost::noncopyable {
  public:
    // Lifecycle and the balloon setting: defined in controller/kestrelon.cpp.
    virtual ~Kestrelon();

    void init();
    bool OnExit(wxCommandEvent& event);
    void showBalloonTips(bool show);
    bool getShowBalloonTips();

    // Update thread and pending update. The thread is defined in
    // updater/updateloop.cpp, the pending update in updater/doupdate.cpp.
    void downloaderThreadFunc();
    void doUpdate(const std::string& path);
    bool hasUpdate();
    void runPendingUpdate();
    // Called, on the thread that made the change, whenever what the tray's
    // menu shows (a pending update, the balloon switch) may have changed.
    void setMenuStateListener(std::function<void()> listener);

    // Java-facing operations: defined in javahost/launcher.cpp.
    void jvmLauncherFunc();
    void jvmMainLauncherFunc(std::vector<std::string> args);
    void launchBrowserWindow(const std::string& url);
    std::string version();

    // The configuration store is shared by the GUI and update threads; every
    // access goes through this lock.
    std::mutex& configMutex() { return m_configMutex; }
    Config& config() { return m_config; }

    JetJavaVM* jvm() const { return m_jvm.load(std::memory_order_acquire); }
    update::Downloader* downloader() const { return m_downloader.load(std::memory_order_acquire); }

  private:
    friend struct Loki::CreateUsingNew<Kestrelon>;
    Kestrelon();  // controller/kestrelon.cpp

    // Asks the Java side to stop when a host exists (exit thread only).
    // Defined in javahost/launcher.cpp.
    void exitJavaSide();
    void menuStateChanged();

    std::string m_configFile;
    boost::shared_ptr<boost::thread> m_launcherThread;
    // Published once, after the object is fully built; read from other threads.
    std::atomic<JetJavaVM*> m_jvm;
    std::atomic<update::Downloader*> m_downloader;
    std::string m_version;
    Config m_config;
    std::atomic<bool> m_showBalloonTips;
    boost::shared_ptr<boost::thread> m_downloaderThread;
    // The pending update: written by the update thread, read by the tray on
    // the GUI thread; all four under m_updateMutex.
    bool m_updateAvailable;
    std::string m_updateMd5;
    std::string m_updateSha256;
    std::string m_updateInstaller;
    std::mutex m_updateMutex;
    std::function<void()> m_menuStateListener;
    std::mutex m_menuStateMutex;

    std::mutex m_configMutex;
};

typedef Loki::SingletonHolder<Kestrelon, Loki::CreateUsingNew, Loki::PhoenixSingleton,
                              Loki::SingleThreaded>
    KestrelonSingleton;

}  // namespace kestrelon
