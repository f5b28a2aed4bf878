/*
 * Hosts a Java VM inside a loaded library. The constructor loads the library, and init finds its
 * two JNI entry points, creates the VM with the given options and looks up the main class. Each
 * invocation method looks up its class and method through threadEnv, makes the call, and turns a
 * missing method or a Java exception into a JVMError. threadEnv uses the creating thread's m_env
 * until m_javaVM is known, and afterwards the calling thread's own environment. invokeMainMethod
 * blocks for the whole run of main with m_mainRunning set, and exit reads that flag from another
 * thread. takePendingException lets a catcher describe and clear what a failed call left pending.
 */
#include "javahost/jetjavavm.h"

#include <iostream>

#include "app/log.h"
#include "javahost/jstrings.h"
#include "platform/jvm.h"

namespace kestrelon {

namespace {

// Process-wide entry points of the application library; written only by
// init, which runs once per process on the launcher thread.
platform::GetDefaultJavaVMInitArgsProc g_getDefaultJavaVMInitArgs = nullptr;
platform::CreateJavaVMProc g_createJavaVM = nullptr;

const char* const kStringClass = "Ljava/lang/String;";

// The method of an invocation, or the operation's "not found" error.
jmethodID methodOrThrow(JNIEnv* env, jclass cls, bool isStatic, const std::string& className,
                        const std::string& methodName, const std::string& signature,
                        std::ostringstream& error) {
    // Static and instance methods need different JNI lookups. A failed lookup returns null and,
    // per JNI, leaves a NoSuchMethodError pending on this thread.
    jmethodID method = isStatic ? env->GetStaticMethodID(cls, methodName.c_str(), signature.c_str())
                                : env->GetMethodID(cls, methodName.c_str(), signature.c_str());
    if (method == nullptr) {
        error << "Error: " << className << "." << methodName << "() not found";
        // The message keeps the prefix the caller already wrote into error, e.g.
        // "JetJavaVM::invokeStaticVoidMethod: Error: C.m() not found".
        throw JVMError(error);
    }
    return method;
}

}  // namespace

// The library is loaded before init because init looks up its entry points in m_module. A null
// handle stops construction with JVMError before any VM exists.
JetJavaVM::JetJavaVM(std::string dllName, std::string className, std::vector<std::string> options)
    : m_env(nullptr),
      m_mainClass(nullptr),
      m_mainRunning(false),
      m_dllName(dllName),
      m_className(className),
      m_module(nullptr),
      m_javaVM(nullptr) {
    klog() << "JetJavaVM::JetJavaVM() - entering";
    klog() << "JetJavaVM::JetJavaVM() -- dllName: " << m_dllName;
    klog() << "JetJavaVM::JetJavaVM() -- className: " << m_className;
    m_mainRunning = false;
    m_module = LoadLibraryA(m_dllName.c_str());
    klog() << "JetJavaVM::JetJavaVM() - loaded";
    if (m_module == nullptr) {
        klog() << "JetJavaVM::JetJavaVM() - unable to load library";
        throw JVMError("Unable to load library");
    }
    klog() << "JetJavaVM::JetJavaVM() - about to init";
    init(options);
    klog() << "JetJavaVM::JetJavaVM() - exiting";
}

// The VM is destroyed only when m_env can still report its JavaVM. A host whose VM creation failed
// has a null m_env, so nothing is destroyed.
JetJavaVM::~JetJavaVM() {
    JavaVM* vm = nullptr;
    if (m_env != nullptr && m_env->GetJavaVM(&vm) == 0 && vm != nullptr) {
        platform::destroyJavaVM(vm);
    }
}

// The order matters. Both entry points must resolve before either is called, the default arguments
// are queried with version already set, and the VM must exist before getClass, which needs an
// environment.
void JetJavaVM::init(std::vector<std::string> options) {
    klog() << "JetJavaVM::init() - entering";
    klog() << "JetJavaVM::init() -- getting default jvm init args";
    g_getDefaultJavaVMInitArgs = platform::findGetDefaultJavaVMInitArgs(m_module);
    klog() << "JetJavaVM::init() -- creating java vm create func";
    g_createJavaVM = platform::findCreateJavaVM(m_module);
    klog() << "JetJavaVM::init() -- calling get default init args";
    if (g_getDefaultJavaVMInitArgs == nullptr) {
        const std::string text = "lib doesn't contain public JNI_GetDefaultJavaVMInitArgs";
        klog() << "JetJavaVM::init() -- " << text;
        std::cerr << text << std::endl;
        throw JVMError(text);
    }
    klog() << "JetJavaVM::init() -- creating java vm";
    if (g_createJavaVM == nullptr) {
        const std::string text = "lib doesn't contain public JNI_CreateJavaVM";
        klog() << "JetJavaVM::init() -- " << text;
        std::cerr << text << std::endl;
        throw JVMError(text);
    }

    JavaVMInitArgs args{};
    klog() << "JetJavaVM::init() -- calling JNI_GetDefaultJavaVMInitArgs()";
    // JNI_GetDefaultJavaVMInitArgs reads version to know which layout of the structure to fill, so
    // it has to be set before the call.
    args.version = JNI_VERSION_1_2;
    jint result = platform::getDefaultJavaVMInitArgs(g_getDefaultJavaVMInitArgs, &args);
    if (result != 0) {
        std::ostringstream text;
        text << "JNI_GetDefaultJavaVMInitArgs() failed with result " << result;
        klog() << "JetJavaVM::init() -- " << text.str();
        throw JVMError(text);
    }

    // The option strings live in `options` until the VM is created.
    std::vector<JavaVMOption> table(options.size(), JavaVMOption{nullptr, nullptr});
    args.nOptions = static_cast<jint>(options.size());
    // An empty option list passes a null array together with nOptions 0.
    args.options = table.empty() ? nullptr : table.data();
    for (std::size_t i = 0; i < options.size(); ++i) {
        klog() << "JetJavaVM::init() -- JVM option: " << options[i];
        // optionString is a non-const char* in the JNI struct. The pointers borrow the buffers in
        // options, so options must stay unchanged until createJavaVM returns.
        table[i].optionString = const_cast<char*>(options[i].c_str());
    }

    klog() << "JetJavaVM::init() -- initializing JET RT";
    JavaVM* vm = nullptr;
    // On success m_env is the environment of this thread, the creating thread, which later calls
    // invokeMainMethod.
    result = platform::createJavaVM(g_createJavaVM, &vm, &m_env, &args);
    if (result != 0) {
        // Discards whatever the failed call may have written to m_env.
        m_env = nullptr;
        std::ostringstream text;
        text << "JNI_CreateJavaVM() failed with result " << result;
        klog() << "JetJavaVM::init() -- " << text.str();
        throw JVMError(text);
    }
    // Without m_javaVM, currentEnv gives null on every thread and threadEnv falls back to m_env.
    // Only the creating thread can then make invocations, and attachCurrentThread returns null.
    if (m_env == nullptr || m_env->GetJavaVM(&m_javaVM) != 0) {
        m_javaVM = nullptr;
    }

    klog() << "JetJavaVM::init() -- getting main class";
    // This is a local reference of the creating thread. invokeMainMethod uses it on that same
    // thread.
    m_mainClass = getClass(m_className);
    klog() << "JetJavaVM::init() -- JET RT initialized";
    table.clear();
    klog() << "JetJavaVM::init() -- exiting.";
}

// GetEnv fails for a thread that is not attached, and that failure comes back as null here; this
// method never attaches the thread.
JNIEnv* JetJavaVM::currentEnv() const {
    if (m_javaVM == nullptr) {
        return nullptr;
    }
    JNIEnv* env = nullptr;
    if (platform::getJavaVMEnv(m_javaVM, &env, JNI_VERSION_1_2) != JNI_OK) {
        return nullptr;
    }
    return env;
}

// An already attached thread keeps its existing environment. Attaching as a daemon keeps the VM's
// shutdown from waiting for this thread.
JNIEnv* JetJavaVM::attachCurrentThread(const char* threadName) {
    JNIEnv* env = currentEnv();
    // Returns null without trying to attach when m_javaVM was never obtained.
    if (env != nullptr || m_javaVM == nullptr) {
        return env;
    }
    if (platform::attachCurrentThreadAsDaemon(m_javaVM, &env, JNI_VERSION_1_2, threadName) !=
        JNI_OK) {
        return nullptr;
    }
    return env;
}

std::string JetJavaVM::takePendingException() {
    JNIEnv* env = currentEnv();
    if (env == nullptr) {
        return std::string();
    }
    // ExceptionOccurred returns a new local reference, which is deleted before returning.
    jthrowable thrown = env->ExceptionOccurred();
    if (thrown == nullptr) {
        return std::string();
    }
    // The exception is cleared before toString is called, because JNI must not run ordinary calls
    // while an exception is pending.
    env->ExceptionClear();
    std::string description = "(no description)";
    jclass throwableClass = env->GetObjectClass(thrown);
    jmethodID toString = throwableClass
                             ? env->GetMethodID(throwableClass, "toString", "()Ljava/lang/String;")
                             : nullptr;
    if (toString != nullptr) {
        // toString can throw in turn. That second exception is cleared, and the description then
        // stays "(no description)".
        jstring text = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        } else if (text != nullptr) {
            description = fromJavaString(env, text);
        }
        if (text != nullptr) {
            env->DeleteLocalRef(text);
        }
    } else {
        // Clears anything that a failed class or method lookup left pending.
        env->ExceptionClear();
    }
    if (throwableClass != nullptr) {
        env->DeleteLocalRef(throwableClass);
    }
    env->DeleteLocalRef(thrown);
    return description;
}

JNIEnv* JetJavaVM::threadEnv() const {
    // Until the VM pointer is known only the creating thread's environment
    // exists; afterwards each thread uses its own.
    return m_javaVM != nullptr ? currentEnv() : m_env;
}

// name must be in FindClass's slash form. The result is a local reference in the calling thread's
// current frame. When the class is not found, FindClass leaves a Java error pending, and the
// JVMError thrown here does not clear it.
jclass JetJavaVM::getClass(std::string name) {
    klog() << "JetJavaVM::getClass() -- entering";
    JNIEnv* env = threadEnv();
    if (env == nullptr) {
        klog() << "JetJavaVM::getClass() -- failed to get JNI Environment";
        throw JVMError("Failed to get JNI Environment");
    }
    klog() << "JetJavaVM::getClass() -- finding class: " << name;
    jclass cls = env->FindClass(name.c_str());
    if (cls == nullptr) {
        klog() << "JetJavaVM::getClass() -- unable to find class " << name;
        throw JVMError("Unable to find class " + name);
    }
    klog() << "JetJavaVM::getClass() -- found class " << name;
    klog() << "JetJavaVM::getClass() -- exiting";
    return cls;
}

// Raises JVMError with the stream's text but leaves the Java exception pending, so a catcher can
// still describe it with takePendingException. Without an environment it reports nothing.
void JetJavaVM::checkException(std::ostringstream& stream) {
    JNIEnv* env = threadEnv();
    if (env == nullptr) {
        return;
    }
    jthrowable thrown = env->ExceptionOccurred();
    if (thrown != nullptr) {
        env->DeleteLocalRef(thrown);
        throw JVMError(stream);
    }
}

jobject JetJavaVM::invokeStaticObjectMethod(std::string className, std::string methodName,
                                            std::string signature) {
    std::ostringstream error;
    error << "JetJavaVM::invokeStaticObjectMethod: ";
    klog() << "JetJavaVM::invokeStaticObjectMethod(" << className << ", " << methodName << ", "
           << signature;
    jclass cls = getClass(className);
    JNIEnv* env = threadEnv();
    jmethodID method = methodOrThrow(env, cls, true, className, methodName, signature, error);
    // The result is a local reference, or null when the method returned null or threw.
    jobject result = env->CallStaticObjectMethod(cls, method);
    checkException(error);
    klog() << "JetJavaVM::invokeStaticObjectMethod() -- exiting with value: "
           << static_cast<const void*>(result);
    return result;
}

std::string JetJavaVM::invokeStringMethod(jobject object, std::string className,
                                          std::string methodName, std::string signature) {
    std::ostringstream error;
    error << "JetJavaVM::invokeStringMethod: ";
    klog() << "JetJavaVM::invokeStringMethod(j_obj, " << className << ", " << methodName << ", "
           << signature;
    jclass cls = getClass(className);
    jclass stringClass = getClass(kStringClass);
    JNIEnv* env = threadEnv();
    jmethodID method = methodOrThrow(env, cls, false, className, methodName, signature, error);
    if (object == nullptr) {
        // Calling through a null receiver would crash the VM.
        error << "Error: no object to call " << className << "." << methodName << "() on";
        throw JVMError(error);
    }
    jobject result = env->CallObjectMethod(object, method);
    // A null result (null returned, or the method ended with an exception)
    // is not a string either.
    if (result == nullptr || !env->IsInstanceOf(result, stringClass)) {
        error << "Error: Return value not a java/lang/String";
        throw JVMError(error);
    }
    std::string text = fromJavaString(env, static_cast<jstring>(result));
    checkException(error);
    klog() << "JetJavaVM::invokeStringMethod() -- exiting with value " << text;
    return text;
}

void JetJavaVM::invokeStaticVoidMethod(std::string className, std::string methodName,
                                       std::string signature) {
    std::ostringstream error;
    error << "JetJavaVM::invokeStaticVoidMethod: ";
    klog() << "JetJavaVM::invokeStaticVoidMethod(" << className << ", " << methodName << ", "
           << signature;
    jclass cls = getClass(className);
    JNIEnv* env = threadEnv();
    jmethodID method = methodOrThrow(env, cls, true, className, methodName, signature, error);
    // This overload passes no extra arguments, so the signature must take none.
    env->CallStaticVoidMethod(cls, method);
    checkException(error);
    klog() << "JetJavaVM::invokeStaticVoidMethod() -- exiting";
}

void JetJavaVM::invokeStaticVoidMethod(std::string className, std::string methodName,
                                       std::string signature, jvalue* args) {
    std::ostringstream error;
    error << "JetJavaVM::invokeStaticVoidMethod: ";
    klog() << "JetJavaVM::invokeStaticVoidMethod(" << className << ", " << methodName << ", "
           << signature << ", args)";
    jclass cls = getClass(className);
    JNIEnv* env = threadEnv();
    jmethodID method = methodOrThrow(env, cls, true, className, methodName, signature, error);
    // args must hold one jvalue per parameter of the signature, in order.
    env->CallStaticVoidMethodA(cls, method, args);
    klog() << "return from JetJavaVM::invokeStaticVoidMethod(" << className << ", " << methodName
           << ", " << signature << ", args)";
    // The check comes after the log line, so the return is logged even when the method threw.
    checkException(error);
    klog() << "JetJavaVM::invokeStaticVoidMethod() -- exiting";
}

// Blocks the calling thread until Java's main returns. args becomes a String[] with each entry
// converted through newJavaString.
void JetJavaVM::invokeMainMethod(std::vector<std::string> args) {
    std::ostringstream error;
    error << "JetJavaVM::invokeMainMethod: ";
    klog() << "JetJavaVM::invokeMainMethod(args) -- entering";
    JNIEnv* env = threadEnv();
    if (env == nullptr) {
        klog() << "JetJavaVM::invokeMainMethod() -- failed to get JNI Environment";
        throw JVMError("Failed to get JNI Environment");
    }
    jmethodID method = env->GetStaticMethodID(m_mainClass, "main", "([Ljava/lang/String;)V");
    if (method == nullptr) {
        error << "Error: " << m_className << ".main() not found";
        throw JVMError(error);
    }
    jclass stringClass = env->FindClass(kStringClass);
    if (stringClass == nullptr) {
        error << "Error: getting string array class";
        throw JVMError(error);
    }
    // The array starts out filled with nulls, and the loop fills each slot, e.g. {"-a", "b"} gives
    // a String[2].
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(args.size()), stringClass, nullptr);
    if (array == nullptr) {
        error << "Error: creating string array";
        throw JVMError(error);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        jstring arg = newJavaString(env, args[i]);
        if (arg == nullptr) {
            error << "Error: allocating string";
            throw JVMError(error);
        }
        env->SetObjectArrayElement(array, static_cast<jsize>(i), arg);
        // Each element's local reference is freed at once, because the array holds its own
        // reference. A long argument list therefore does not pile up local references.
        env->DeleteLocalRef(arg);
    }
    // The flag covers only the call itself, so exit on another thread asks Java to stop only while
    // main is inside it.
    m_mainRunning = true;
    env->CallStaticVoidMethod(m_mainClass, method, array);
    m_mainRunning = false;
    env->DeleteLocalRef(array);
    // The array is released before the check, so its reference is freed even when main threw.
    checkException(error);
    klog() << "JetJavaVM::invokeMainMethod() -- exiting";
}

// Does nothing unless main is running. A failure is logged together with any pending Java
// exception, and the exception is cleared on this thread.
void JetJavaVM::exit() {
    klog() << "JetJavaVM::exit() -- entering";
    if (m_mainRunning) {
        klog() << "JetJavaVM::exit() -- JavaVM is running, setting shutdown flag";
        try {
            // The exit thread is not attached yet; it gets its own environment.
            if (attachCurrentThread("quillory-exit") == nullptr) {
                throw JVMError("Failed to get JNI Environment");
            }
            invokeStaticVoidMethod("com/fernhollowlab/kestrelon/Kestrelon", "exit", "()V");
            klog() << "JetJavaVM::exit() -- returned from Kestrelon.exit()";
        } catch (const JVMError& e) {
            klog() << "JetJavaVM::exit() -- Caught error shutting down vm: " << e.m_message;
            // Clears the exception that the failed call left pending on this newly attached
            // thread.
            const std::string pending = takePendingException();
            if (!pending.empty()) {
                klog() << "JetJavaVM::exit() -- Java exception: " << pending;
            }
        }
    }
    klog() << "JetJavaVM::exit() -- exiting.";
}

}  // namespace kestrelon
