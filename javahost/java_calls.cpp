#include "javahost/java_calls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "javahost/jetjavavm.h"
#include "platform/signals.h"

namespace kestrelon {

namespace {

struct Task {
    std::function<void(JNIEnv*)> work;
    std::string caller;
    std::promise<void> done;
};

class JavaCallWorker {
  public:
    explicit JavaCallWorker(JetJavaVM& jvm) : m_jvm(jvm) {
        // Detached: the worker lives as long as the process.
        std::thread([this] { loop(); }).detach();
    }

    void submit(const std::shared_ptr<Task>& task) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(task);
        }
        m_wake.notify_one();
    }

    JetJavaVM& jvm() const { return m_jvm; }

    // Runs a task on the calling thread, which must be the worker.
    void runHere(Task& task) { run(m_jvm.currentEnv(), task); }

    static thread_local bool t_onWorker;

  private:
    void loop() {
        // The programs that Java starts for the GUI (the browser) start with
        // this thread's signal mask, and the first caller may be a thread that
        // blocks signals.
        platform::clearSignalMask();
        t_onWorker = true;
        JNIEnv* env = m_jvm.attachCurrentThread("quillory-ui-calls");
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty(); });
                task = m_queue.front();
                m_queue.pop_front();
            }
            run(env, *task);
        }
    }

    void run(JNIEnv* env, Task& task) {
        // Again before each call: Java code may start programs, which begin
        // with this thread's mask.
        platform::clearSignalMask();
        const bool framed = env != nullptr && env->PushLocalFrame(16) == 0;
        try {
            task.work(env);
            task.done.set_value();
        } catch (const JVMError&) {
            const std::string pending = m_jvm.takePendingException();
            if (!pending.empty()) {
                klog() << task.caller << " -- Java exception: " << pending;
            }
            task.done.set_exception(std::current_exception());
        } catch (...) {
            m_jvm.takePendingException();
            task.done.set_exception(std::current_exception());
        }
        if (framed) {
            env->PopLocalFrame(nullptr);
        }
    }

    JetJavaVM& m_jvm;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Task>> m_queue;
};

thread_local bool JavaCallWorker::t_onWorker = false;

std::atomic<JavaCallClock> g_clock{nullptr};

std::chrono::steady_clock::time_point callClockNow() {
    JavaCallClock clock = g_clock.load();
    return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

std::mutex g_workerMutex;
// Never deleted: its thread runs until the process ends.
JavaCallWorker* g_worker = nullptr;

JavaCallWorker& workerFor(JetJavaVM& jvm) {
    std::lock_guard<std::mutex> lock(g_workerMutex);
    if (g_worker == nullptr) {
        g_worker = new JavaCallWorker(jvm);
    } else if (&g_worker->jvm() != &jvm) {
        // One VM per process: a second host never exists in practice.
        throw JVMError("Failed to get jni env");
    }
    return *g_worker;
}

}  // namespace

void runJavaCall(JetJavaVM& jvm, const std::string& caller,
                 const std::function<void(JNIEnv*)>& work, int timeoutMs) {
    auto task = std::make_shared<Task>();
    task->work = work;
    task->caller = caller;
    std::future<void> result = task->done.get_future();
    JavaCallWorker& worker = workerFor(jvm);
    if (JavaCallWorker::t_onWorker) {
        // A call made from Java code that the worker is running: queueing it
        // would wait for itself.
        worker.runHere(*task);
        result.get();
        return;
    }
    worker.submit(task);
    const auto deadline = callClockNow() + std::chrono::milliseconds(timeoutMs);
    if (result.wait_until(deadline) != std::future_status::ready) {
        throw JVMError("Timed out waiting for the Java side");
    }
    result.get();
}

void setJavaCallClock(JavaCallClock clock) { g_clock.store(clock); }

}  // namespace kestrelon
