/*
 * Runs a private D-Bus and two fake desktop services on it. The constructor brings up a test bus,
 * then a dedicated thread with its own main context connects to it and runs a loop. All object
 * registration and name ownership goes through runOnServer, which runs a function on that thread
 * and blocks the caller until it has finished. The callbacks in FakeDesktopCallbacks record
 * registrations, notifications and closed ids under m_mutex and call changed() to wake waitUntil.
 * Calls made to items are asynchronous and are finished by pumping the caller's default main
 * context.
 */
#include "tests/support/fake_desktop.h"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace traytest {

namespace {

// Introspection data for the watcher. RegisterStatusNotifierHost is declared but only answered
// with an empty reply.
const char* const WATCHER_XML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    " <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    " <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    " <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    " <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    " <property name='ProtocolVersion' type='i' access='read'/>"
    " <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// Notify takes app name, replaces id, icon, summary, body, actions, hints and timeout, and returns
// the id. This order matches the format string in notificationsCall.
const char* const NOTIFICATIONS_XML =
    "<node><interface name='org.freedesktop.Notifications'>"
    " <method name='Notify'>"
    "  <arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "  <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "  <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "  <arg type='u' direction='out'/>"
    " </method>"
    " <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    " <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    " <method name='GetServerInformation'>"
    "  <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "  <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    " </method>"
    " <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    " <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

// Returns true only when the bus answers with reply code 1. No reply within 5000 ms, or any other
// code, counts as failure.
bool requestName(GDBusConnection* c, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
}

void releaseName(GDBusConnection* c, const char* name) {
    // The reply is ignored, so releasing a name that is not owned does no harm here.
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

// Pumps the default main context (which may serve an item of this very
// process) until `done` or the limit.
void pumpUntil(const bool& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Each pass dispatches at most one ready source without blocking, then sleeps 1 ms. done is
    // read by reference, so a callback run inside the iteration can end the loop.
    while (!done && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

}  // namespace

// Static functions with the GDBus vtable signatures. self is the FakeDesktop passed as user data
// when the object is registered, and friendship lets them reach its private state.
struct FakeDesktopCallbacks {
    static void watcherCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                            gpointer self) {
        auto* d = static_cast<FakeDesktop*>(self);
        // Only item registrations are recorded. Every method, recorded or not, gets an empty reply
        // below.
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // "&s" borrows the string from params. It is copied into a std::string by push_back
            // before the callback returns.
            g_variant_get(params, "(&s)", &service);
            {
                std::lock_guard<std::mutex> lock(d->m_mutex);
                d->m_registrations.push_back(service);
            }
            // changed() takes the mutex itself, so it is called after the block has released it.
            d->changed();
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    static GVariant* watcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError**, gpointer self) {
        auto* d = static_cast<FakeDesktop*>(self);
        if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            // The lock guards the list against the test thread. It is released when the function
            // returns, after the builder has ended.
            std::lock_guard<std::mutex> lock(d->m_mutex);
            for (const auto& r : d->m_registrations) g_variant_builder_add(&b, "s", r.c_str());
            return g_variant_builder_end(&b);
        }
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        // ProtocolVersion, and any other property name, reads as int32 0.
        return g_variant_new_int32(0);
    }

    static void notificationsCall(GDBusConnection* c, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                                  gpointer self) {
        auto* d = static_cast<FakeDesktop*>(self);
        if (g_strcmp0(method, "Notify") == 0) {
            Notification n;
            const gchar *app, *icon, *summary, *body;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            // "&s" borrows strings from params, "as" yields an iterator that must be freed, and
            // "@a{sv}" yields a new reference to hints that must be unreffed.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &n.replacesId, &icon, &summary,
                          &body, &actions, &hints, &timeout);
            n.appName = app;
            n.icon = icon;
            n.summary = summary;
            n.body = body;
            n.timeout = timeout;
            const gchar* a;
            while (g_variant_iter_loop(actions, "&s", &a)) n.actions.push_back(a);
            g_variant_iter_free(actions);
            gboolean suppress = FALSE;
            // suppress stays FALSE when the hint is missing or not a boolean.
            g_variant_lookup(hints, "suppress-sound", "b", &suppress);
            n.suppressSound = suppress;
            g_variant_unref(hints);
            {
                std::lock_guard<std::mutex> lock(d->m_mutex);
                // A non-zero replacesId is reused as the id, and zero takes the counter, which
                // starts at 1. For example, a first Notify gets 1, and a later one replacing 1
                // gets 1 again and is stored as a second entry.
                n.id = n.replacesId ? n.replacesId : d->m_nextId++;
                d->m_notifications.push_back(n);
            }
            // The id is replied before waiters are woken, so a test seeing the new entry may still
            // race the client receiving its reply.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
            d->changed();
        } else if (g_strcmp0(method, "CloseNotification") == 0) {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            {
                std::lock_guard<std::mutex> lock(d->m_mutex);
                // Any id is recorded, known or not. The broadcast NotificationClosed signal then
                // carries that id with reason 3.
                d->m_closed.push_back(id);
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
            g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", id, 3u), nullptr);
            d->changed();
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else {
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(ssss)", "fake", "test", "1.0", "1.2"));
        }
    }
};

FakeDesktop::FakeDesktop() {
    // Bringing the bus up also clears DISPLAY; the tests need the display.
    const char* display = getenv("DISPLAY");
    std::string savedDisplay = display ? display : "";
    // Bringing the bus up sets DBUS_SESSION_BUS_ADDRESS for this process, which children then
    // inherit.
    m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(m_bus);
    // DISPLAY is put back only when it had a non-empty value before.
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
    m_address = g_test_dbus_get_bus_address(m_bus);

    // A context of its own keeps the server's dispatching on m_thread, apart from the default
    // context that the tests pump.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    std::promise<bool> ready;
    auto started = ready.get_future();
    // ready is captured by reference. It outlives its use because the constructor blocks in
    // started.get() until set_value has run.
    m_thread = std::thread([this, &ready] {
        // Pushing the context as thread default makes the connection created next dispatch its
        // incoming calls into m_context.
        g_main_context_push_thread_default(m_context);
        // Connects as an authenticated client of a message bus, so the connection registers with
        // the bus and gets a unique name.
        m_connection = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Success is reported before the loop starts, so the constructor returns while the server
        // thread goes on serving.
        ready.set_value(m_connection != nullptr);
        g_main_loop_run(m_loop);
        // After the loop quits, the connection is closed and released on the same thread that
        // served it.
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        g_main_context_pop_thread_default(m_context);
    });
    if (!started.get()) throw std::runtime_error("cannot connect to the private bus");
}

FakeDesktop::~FakeDesktop() {
    // The loop must quit before the join, because the thread only returns once g_main_loop_run
    // does.
    g_main_loop_quit(m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    // Not g_test_dbus_down: the launcher code keeps its bus connection for
    // the life of the process.
    g_test_dbus_stop(m_bus);
    g_object_unref(m_bus);
}

FakeDesktop& FakeDesktop::instance() {
    // A function-local static is initialised once, and the object is never deleted, so its
    // destructor never runs and the bus stays up until exit.
    static FakeDesktop* desktop = new FakeDesktop;  // lives as long as the process
    return *desktop;
}

void FakeDesktop::runOnServer(void (*fn)(FakeDesktop*)) {
    // job lives on the caller's stack. That is sufficient because the caller does not return until
    // the callback has set done.
    struct Job {
        FakeDesktop* self;
        void (*fn)(FakeDesktop*);
        std::promise<void> done;
    } job{this, fn, {}};
    auto finished = job.done.get_future();
    // When the calling thread can acquire m_context, g_main_context_invoke runs the function at
    // once. Otherwise it is queued to m_thread's loop.
    g_main_context_invoke(
        m_context,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->fn(j->self);
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    finished.wait();
}

void FakeDesktop::changed() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_changed.notify_all();
}

void FakeDesktop::startWatcher() {
    runOnServer([](FakeDesktop* d) {
        // Calling start again leaves the registration as it is and does not ask for the name
        // again.
        if (d->m_watcherRegistration) return;  // already serving
        static const GDBusInterfaceVTable vtable = {
            FakeDesktopCallbacks::watcherCall, FakeDesktopCallbacks::watcherProperty, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        d->m_watcherRegistration =
            g_dbus_connection_register_object(d->m_connection, "/StatusNotifierWatcher",
                                              info->interfaces[0], &vtable, d, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Failing to own the name only warns, and the tests go on.
        if (!requestName(d->m_connection, "org.kde.StatusNotifierWatcher"))
            g_warning("cannot own the watcher name");
    });
}

void FakeDesktop::stopWatcher() {
    runOnServer([](FakeDesktop* d) {
        // Works even when not started: the release failure is ignored and a zero registration is
        // skipped. Resetting it to zero lets startWatcher register again.
        releaseName(d->m_connection, "org.kde.StatusNotifierWatcher");
        if (d->m_watcherRegistration)
            g_dbus_connection_unregister_object(d->m_connection, d->m_watcherRegistration);
        d->m_watcherRegistration = 0;
    });
}

void FakeDesktop::startNotificationServer() {
    runOnServer([](FakeDesktop* d) {
        if (d->m_notificationsRegistration) return;  // already serving
        // The notification interface has no properties, so its getter is null. Nothing unregisters
        // it.
        static const GDBusInterfaceVTable vtable = {
            FakeDesktopCallbacks::notificationsCall, nullptr, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, nullptr);
        d->m_notificationsRegistration =
            g_dbus_connection_register_object(d->m_connection, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, d, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        if (!requestName(d->m_connection, "org.freedesktop.Notifications"))
            g_warning("cannot own the notifications name");
    });
}

std::vector<std::string> FakeDesktop::registrations() {
    // Returns a copy taken under the lock, so callers may use it freely, unlike the Locked views,
    // which are only for waitUntil predicates.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations;
}

std::vector<Notification> FakeDesktop::notifications() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notifications;
}

std::vector<unsigned> FakeDesktop::closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void FakeDesktop::invokeAction(unsigned id, const std::string& action) {
    GError* error = nullptr;
    // Emitted from the calling thread on the server's connection, with no destination, so every
    // listener on the bus receives it.
    if (!g_dbus_connection_emit_signal(m_connection, nullptr, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "ActionInvoked",
                                       g_variant_new("(us)", id, action.c_str()), &error)) {
        g_warning("ActionInvoked: %s", error->message);
        g_error_free(error);
    }
    // Flushing puts the signal on the wire before the call returns, so a test can start waiting
    // for its effect at once.
    g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
}

namespace {
// Filled in by callFinished. It lives on the stack of callItem or itemProperty, which pump until
// done is set.
struct CallState {
    bool done = false;
    GVariant* reply = nullptr;
};

void callFinished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<CallState*>(data);
    // Errors are dropped, and a failed call leaves reply null.
    state->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    state->done = true;
}
}  // namespace

bool FakeDesktop::callItem(const std::string& busName, const std::string& method, int x, int y) {
    CallState state;
    // The reply type is not checked, so any successful reply counts as true.
    g_dbus_connection_call(m_connection, busName.c_str(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", method.c_str(),
                           g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                           nullptr, callFinished, &state);
    // The call's own 10 s timeout fires inside the 12 s pumping window.
    pumpUntil(state.done, std::chrono::seconds(12));
    if (!state.reply) return false;
    g_variant_unref(state.reply);
    return true;
}

std::string FakeDesktop::itemProperty(const std::string& busName, const std::string& name) {
    CallState state;
    // The reply must be a single variant. The inner value is printed by g_variant_print without
    // type annotations, so a string property reads with its quotes, and "<error>" marks a failed
    // call.
    g_dbus_connection_call(
        m_connection, busName.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, callFinished, &state);
    pumpUntil(state.done, std::chrono::seconds(12));
    if (!state.reply) return "<error>";
    GVariant* value = nullptr;
    g_variant_get(state.reply, "(v)", &value);
    gchar* text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(value);
    g_variant_unref(state.reply);
    return result;
}

}  // namespace traytest
