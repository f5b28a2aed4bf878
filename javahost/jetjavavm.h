// The in-process Java host: loads the application library, creates the VM
// inside it and calls into Java.
#pragma once

#include <jni.h>

#include <atomic>
#include <boost/noncopyable.hpp>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "platform/library.h"

namespace kestrelon {

// Every failure of the Java host. Catchers print m_message.
class JVMError : public std::exception {
  public:
    explicit JVMError(const std::string& message) : m_message(message) {}
    explicit JVMError(const std::ostringstream& stream) : m_message(stream.str()) {}
    JVMError(const JVMError& other) = default;
    ~JVMError() override = default;

    std::string m_message;
};

class JetJavaVM : private boost::noncopyable {
  public:
    // Loads the library, creates the VM and finds the main class; throws
    // JVMError on any failure.
    JetJavaVM(std::string dllName, std::string className, std::vector<std::string> options);
    virtual ~JetJavaVM();

    jclass getClass(std::string name);
    // The environment of the thread that created the VM.
    JNIEnv* getEnv() { return m_env; }

    jobject invokeStaticObjectMethod(std::string className, std::string methodName,
                                     std::string signature);
    std::string invokeStringMethod(jobject object, std::string className, std::string methodName,
                                   std::string signature);
    void invokeStaticVoidMethod(std::string className, std::string methodName,
                                std::string signature);
    void invokeStaticVoidMethod(std::string className, std::string methodName,
                                std::string signature, jvalue* args);
    // Runs the main class's main; returns when it ends.
    void invokeMainMethod(std::vector<std::string> args);
    // Asks the Java application to stop if main is running. Never throws.
    void exit();
    void checkException(std::ostringstream& stream);

    // The environment of the calling thread, or null when the thread is not
    // attached to the VM. The invocation operations use it, so they work on
    // any attached thread, not only on the creating one.
    JNIEnv* currentEnv() const;
    // Attaches the calling thread (as a daemon) when it is not attached yet
    // and returns its environment; null on failure.
    JNIEnv* attachCurrentThread(const char* threadName);
    // Describes the calling thread's pending Java exception (its toString())
    // and clears it; empty when none is pending.
    std::string takePendingException();

    bool mainRunning() const { return m_mainRunning.load(); }

  private:
    void init(std::vector<std::string> options);
    JNIEnv* threadEnv() const;

    JNIEnv* m_env;
    jclass m_mainClass;
    // Written by the thread running main, read by the exit thread.
    std::atomic<bool> m_mainRunning;
    std::string m_dllName;
    std::string m_className;
    HMODULE m_module;
    // Taken once from the creating thread's environment, for the threads
    // that attach later.
    JavaVM* m_javaVM;
};

}  // namespace kestrelon
