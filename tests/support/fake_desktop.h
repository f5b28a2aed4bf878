// A private session bus with a minimal tray host (org.kde.StatusNotifierWatcher)
// and a minimal notification server (org.freedesktop.Notifications) that
// records what it is given. Both serve on a thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GTestDBus GTestDBus;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace traytest {

struct Notification {
    unsigned id = 0;
    unsigned replacesId = 0;
    std::string appName;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    bool suppressSound = false;
    int timeout = 0;
};

class FakeDesktop {
  public:
    // Starts the bus and sets DBUS_SESSION_BUS_ADDRESS for this process (and
    // its children). Nothing owns the well-known names yet.
    FakeDesktop();
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    std::string address() const { return m_address; }

    // One bus for the whole process (a test bus can be brought up only once).
    static FakeDesktop& instance();

    // Takes or gives up org.kde.StatusNotifierWatcher.
    void startWatcher();
    void stopWatcher();
    // Takes org.freedesktop.Notifications.
    void startNotificationServer();

    // Bus names of the items that registered, in order (repeats included).
    std::vector<std::string> registrations();
    std::vector<Notification> notifications();
    std::vector<unsigned> closed();

    // Emits ActionInvoked(id, action) as the server would on a click.
    void invokeAction(unsigned id, const std::string& action);

    // Calls a method of the item at `busName` (its object is
    // /StatusNotifierItem) with two ints; false on a D-Bus error.
    bool callItem(const std::string& busName, const std::string& method, int x, int y);
    // Reads a property of the item; the value printed by GVariant.
    std::string itemProperty(const std::string& busName, const std::string& name);

    // Waits until `predicate` holds, checking after each change (bounded).
    template <typename Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }

    // Unlocked views for predicates of waitUntil.
    const std::vector<std::string>& registrationsLocked() const { return m_registrations; }
    const std::vector<Notification>& notificationsLocked() const { return m_notifications; }
    const std::vector<unsigned>& closedLocked() const { return m_closed; }

  private:
    friend struct FakeDesktopCallbacks;
    void runOnServer(void (*fn)(FakeDesktop*));
    void changed();

    GTestDBus* m_bus = nullptr;
    std::string m_address;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    GDBusConnection* m_connection = nullptr;  // owns the names; serves on m_thread
    unsigned m_watcherOwner = 0;
    unsigned m_watcherRegistration = 0;
    unsigned m_notificationsOwner = 0;
    unsigned m_notificationsRegistration = 0;
    unsigned m_nextId = 1;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_registrations;
    std::vector<Notification> m_notifications;
    std::vector<unsigned> m_closed;
};

}  // namespace traytest
