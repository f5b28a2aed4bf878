// Calls into Java from threads that must not attach to the VM themselves.
//
// The GUI thread is the process's first thread, which the JVM supports
// poorly as an attached thread. Its calls into Java run on one dedicated
// worker thread, attached to the VM once, while the caller waits.
#pragma once

#include <jni.h>

#include <chrono>
#include <functional>
#include <string>

namespace kestrelon {

class JetJavaVM;

// How long a caller waits for the worker before it gives up on a call.
constexpr int JAVA_CALL_TIMEOUT_MS = 10000;

// Runs `work` on the worker thread with the worker's environment (null when
// the worker could not attach) and waits for it, at most `timeoutMs`. An
// exception thrown by `work` is rethrown here; a JVMError's pending Java
// exception is first described in the log (under `caller`) and cleared on
// the worker, so later calls keep working. Each call gets its own
// local-reference frame. A call that does not finish in time throws
// JVMError; `work` may then still run later, so it must own what it uses.
void runJavaCall(JetJavaVM& jvm, const std::string& caller,
                 const std::function<void(JNIEnv*)>& work, int timeoutMs = JAVA_CALL_TIMEOUT_MS);

// The clock that a caller's deadline starts from. Replaceable, so that a test
// can see the cap at work without waiting for it; null restores the steady
// clock.
using JavaCallClock = std::chrono::steady_clock::time_point (*)();
void setJavaCallClock(JavaCallClock clock);

}  // namespace kestrelon
