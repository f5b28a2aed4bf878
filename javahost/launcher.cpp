// The controller's Java-facing operations: the launcher thread and the calls
// that the tray user interface makes into Java.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "app/registry.h"
#include "controller/kestrelon.h"
#include "javahost/java_calls.h"
#include "javahost/jetjavavm.h"
#include "javahost/jstrings.h"
#include "platform/signals.h"

namespace kestrelon {

namespace {

// Class names in the slash form that FindClass expects.
const char* const MAIN_CLASS = "com/fernhollowlab/kestrelon/Kestrelon";
const char* const UI_CLASS = "com/fernhollowlab/kestrelon/KestrelonAppUi";

// version() is meant for the GUI thread; the lock keeps the cache sound
// should another thread ask as well.
std::mutex g_versionMutex;

// Sends a launcher failure to the application's own exit handler with an empty command event.
void requestExit() {
    wxCommandEvent event;
    wxGetApp().OnExit(event);
}

// Deletes a local reference when leaving the scope, also on an error.
struct LocalRef {
    JNIEnv* env;
    jobject ref;
    ~LocalRef() {
        if (env != nullptr && ref != nullptr) env->DeleteLocalRef(ref);
    }
};

}  // namespace

// Runs on the launcher thread. It creates the VM on this thread, publishes it through m_jvm, and
// then blocks inside Java's main. A JVMError or std::exception ends in requestExit, so the
// application does not keep running without Java.
void Kestrelon::jvmLauncherFunc() {
    // The VM's threads, and the programs they start, inherit this mask.
    platform::clearSignalMask();
    klog() << "Kestrelon::jwmLauncherFunc() -- entering";
    std::cerr << "Kestrelon::jvmLauncherFunc() -- Creating JVM " << std::endl;
    klog() << "Kestrelon::jvmLauncherFunc() -- Creating JVM ";
    try {
        std::string versionDir;
        std::string library;
        getCurrentPaths(versionDir, library);

        std::vector<std::string> options;
        std::string proxyHost;
        std::string proxyPort;
        // Proxy options are added only when a system proxy is found; otherwise the VM starts with
        // no options.
        if (getSystemProxy(proxyHost, proxyPort)) {
            klog() << "Kestrelon::jvmLauncherFunc() -- found system proxy " << proxyHost << ":"
                   << proxyPort;
            options.push_back("-Dhttp.proxyHost=" + proxyHost);
            options.push_back("-Dhttp.proxyPort=" + proxyPort);
        }

        klog() << "Kestrelon::jvmLauncherFunc() -- constructing jet jvm instance";
        // The host is constructed on this thread, so its m_env is this thread's environment, which
        // invokeMainMethod needs below.
        JetJavaVM* host = new JetJavaVM(library, MAIN_CLASS, options);
        // The release store publishes the fully constructed host to threads that later load m_jvm.
        m_jvm.store(host, std::memory_order_release);
        klog() << "Kestrelon::jvmLauncherFunc() -- Created JVM ";

        klog() << "Kestrelon::jvmLauncherFunc() -- retrieved widget handle";
        // The command line as given, before the toolkit took its options out.
        const std::vector<std::string>& commandLine = KestrelonAppImpl::originalArguments();
        std::vector<std::string> args;
        // Drops the program name, e.g. {"app", "--x"} gives {"--x"}. A command line with one entry
        // gives no arguments.
        if (commandLine.size() > 1) {
            args.assign(commandLine.begin() + 1, commandLine.end());
        }
        klog() << "Kestrelon::jvmLauncherFunc() -- retrieved command line";

        std::timespec now{};
        if (std::timespec_get(&now, TIME_UTC) == TIME_UTC) {
            // The deadline is one second after now, e.g. now = 100 s and 250000000 ns gives a wake
            // time of 101.25 s.
            const int64_t wakeSeconds = static_cast<int64_t>(now.tv_sec) + 1;
            klog() << "Kestrelon::jvmLauncherFunc() -- sleeping for " << wakeSeconds;
            const auto deadline = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(wakeSeconds) + std::chrono::nanoseconds(now.tv_nsec)));
            std::this_thread::sleep_until(deadline);
            klog() << "Kestrelon::jvmLauncherFunc() -- woke up.";
        } else {
            klog() << "Kestrelon::jvmLauncherFunc() -- error getting time";
        }

        klog() << "Kestrelon::jvmLauncherFunc() -- starting main launcher func";
        jvmMainLauncherFunc(args);
        klog() << "Kestrelon::jvmLauncherFunc() -- return from main launcher func";
    } catch (const JVMError& e) {
        std::cerr << "Caught JVMError: " << e.m_message << std::endl;
        klog() << "Kestrelon::jvmLauncherFunc() -- Caught JVMError: " << e.m_message;
        requestExit();
    } catch (const std::exception& e) {
        std::cerr << "Caught exception: " << e.what() << std::endl;
        klog() << "Kestrelon::jvmLauncherFunc() -- Caught exception: " << e.what();
        requestExit();
    }
    klog() << "Kestrelon::jvmLauncherFunc() -- exiting";
}

void Kestrelon::jvmMainLauncherFunc(std::vector<std::string> args) {
    klog() << "Kestrelon::jvmMainLauncherFunc() -- entering";
    // The host is null only if it was never stored.
    JetJavaVM* host = jvm();
    if (host == nullptr) {
        throw JVMError("Failed to get jni env");
    }
    host->invokeMainMethod(args);
    klog() << "Kestrelon::jvmMainLauncherFunc() -- exiting";
}

void Kestrelon::launchBrowserWindow(const std::string& url) {
    klog() << "Kestrelon::launchBrowserWindow(" << url << ")";
    try {
        JetJavaVM* host = jvm();
        if (host == nullptr) {
            throw JVMError("Failed to get jni env");
        }
        // Runs on the worker thread; owns its copy of the address, since a
        // call that times out may still run after this function returned.
        runJavaCall(*host, "Kestrelon::launchBrowserWindow()", [host, url](JNIEnv* env) {
            // env is null when the worker could not attach to the VM.
            if (env == nullptr) {
                throw JVMError("Failed to get jni env");
            }
            jstring text = newJavaString(env, url);
            if (text == nullptr) {
                throw JVMError("Failed to allocate jstring");
            }
            // The guard deletes the string's reference even when invokeStaticVoidMethod throws.
            LocalRef guard{env, text};
            jvalue args[1];
            args[0].l = text;
            // This runs on the worker, so the host's threadEnv resolves to the worker's
            // environment, the same env that made the string.
            host->invokeStaticVoidMethod(UI_CLASS, "openURL", "(Ljava/lang/String;)V", args);
        });
    } catch (const JVMError& e) {
        klog() << "Kestrelon::launchBrowserWindow() -- Caught error: " << e.m_message;
    } catch (const std::exception& e) {
        klog() << "Kestrelon::launchBrowserWindow() -- Caught error: " << e.what();
    }
    klog() << "Kestrelon::launchBrowserWindow() -- exiting";
}

// Caches the first non-empty answer. An empty result or a failure leaves m_version empty, so the
// next call asks Java again.
std::string Kestrelon::version() {
    std::lock_guard<std::mutex> lock(g_versionMutex);
    if (!m_version.empty()) {
        return m_version;
    }
    JetJavaVM* host = jvm();
    if (host != nullptr) {
        try {
            // Shared ownership lets the worker write the result even after this call has timed out
            // and returned.
            auto text = std::make_shared<std::string>();
            runJavaCall(*host, "Kestrelon::version()", [host, text](JNIEnv*) {
                // A null ui makes invokeStringMethod throw JVMError, so the version stays
                // uncached.
                jobject ui = host->invokeStaticObjectMethod(
                    UI_CLASS, "getInstance", "()Lcom/fernhollowlab/kestrelon/KestrelonAppUi;");
                *text =
                    host->invokeStringMethod(ui, UI_CLASS, "getVersion", "()Ljava/lang/String;");
            });
            // This is read only after runJavaCall returned normally, which means the worker
            // finished writing.
            m_version = *text;
        } catch (const JVMError& e) {
            klog() << "Kestrelon::version() -- Caught error getting version: " << e.m_message;
        } catch (const std::exception& e) {
            klog() << "Kestrelon::version() -- Caught error getting version: " << e.what();
        }
    }
    return m_version;
}

// exit itself checks whether main is running. A null host means the VM was never created, and then
// nothing is done.
void Kestrelon::exitJavaSide() {
    JetJavaVM* host = jvm();
    if (host != nullptr) {
        host->exit();
    }
}

}  // namespace kestrelon
