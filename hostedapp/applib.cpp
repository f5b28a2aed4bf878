// The application library: the JNI invocation entry points of the hosted
// application. It runs the application on the installed JDK's VM, with the
// application's jar (found beside this library) on the class path, and binds
// the application's native methods to the functions the launcher exports.
//
// Settings, all optional:
//   KESTRELON_JVM_LIBRARY  full path of the libjvm.so to use
//   JAVA_HOME              a JDK whose lib/server/libjvm.so is used
//   KESTRELON_CLASSPATH    entries appended to the class path
#include <dlfcn.h>
#include <jni.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#ifndef KESTRELON_DEFAULT_JVM_LIBRARY
#define KESTRELON_DEFAULT_JVM_LIBRARY "/usr/lib/jvm/default-java/lib/server/libjvm.so"
#endif
#ifndef KESTRELON_JAR_NAME
#define KESTRELON_JAR_NAME "kestrelon.jar"
#endif

namespace {

const char* const kJarName = KESTRELON_JAR_NAME;
const char* const kNativeClass = "com/fernhollowlab/kestrelon/Kestrelon";

typedef jint(JNICALL* GetDefaultArgsFunc)(void*);
typedef jint(JNICALL* CreateVmFunc)(JavaVM**, void**, void*);

struct RealJvm {
    GetDefaultArgsFunc getDefaultArgs = nullptr;
    CreateVmFunc createVm = nullptr;
    std::string error;
};

void report(const std::string& line) { std::cerr << "kestrelon: " << line << std::endl; }

std::string jvmLibraryPath() {
    const char* explicitPath = std::getenv("KESTRELON_JVM_LIBRARY");
    if (explicitPath != nullptr && *explicitPath != '\0') {
        return explicitPath;
    }
    const char* javaHome = std::getenv("JAVA_HOME");
    if (javaHome != nullptr && *javaHome != '\0') {
        return std::string(javaHome) + "/lib/server/libjvm.so";
    }
    return KESTRELON_DEFAULT_JVM_LIBRARY;
}

const RealJvm& realJvm() {
    static RealJvm jvm;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = jvmLibraryPath();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            jvm.error = "cannot load the JVM: " + std::string(reason ? reason : path.c_str());
            return;
        }
        jvm.getDefaultArgs =
            reinterpret_cast<GetDefaultArgsFunc>(dlsym(handle, "JNI_GetDefaultJavaVMInitArgs"));
        jvm.createVm = reinterpret_cast<CreateVmFunc>(dlsym(handle, "JNI_CreateJavaVM"));
        if (jvm.getDefaultArgs == nullptr || jvm.createVm == nullptr) {
            jvm.error = path + " lacks the JNI invocation entry points";
            jvm.getDefaultArgs = nullptr;
            jvm.createVm = nullptr;
        }
    });
    return jvm;
}

// The directory of this library, from the address of one of its functions.
std::string ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&realJvm), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    std::string path = info.dli_fname;
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string classPath() {
    std::string path = ownDirectory() + "/" + kJarName;
    const char* extra = std::getenv("KESTRELON_CLASSPATH");
    if (extra != nullptr && *extra != '\0') {
        path += ":";
        path += extra;
    }
    return path;
}

struct NativeBinding {
    const char* name;
    const char* signature;
};

// The launcher exports these under their plain names.
const NativeBinding kNatives[] = {
    {"testCallback", "(Ljava/lang/String;)V"},
    {"nativePopupBalloon", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V"},
    {"nativeDoExit", "()V"},
    {"nativePopupRateBalloon", "(DLjava/lang/String;I)V"},
};

// Binds each native method that the process provides. A missing function
// leaves its method unbound, so calling it raises UnsatisfiedLinkError in
// Java; a missing class (an installation without the application) binds
// nothing. Neither stops the VM.
void bindNatives(JNIEnv* env) {
    jclass cls = env->FindClass(kNativeClass);
    if (cls == nullptr) {
        env->ExceptionClear();
        report(std::string("class ") + kNativeClass + " not found; natives not bound");
        return;
    }
    for (const NativeBinding& binding : kNatives) {
        void* function = dlsym(RTLD_DEFAULT, binding.name);
        if (function == nullptr) {
            report(std::string("the process does not export ") + binding.name);
            continue;
        }
        JNINativeMethod method{const_cast<char*>(binding.name),
                               const_cast<char*>(binding.signature), function};
        if (env->RegisterNatives(cls, &method, 1) != JNI_OK) {
            env->ExceptionClear();
            report(std::string("cannot bind ") + binding.name);
        }
    }
    env->DeleteLocalRef(cls);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void* args) {
    const RealJvm& jvm = realJvm();
    if (jvm.getDefaultArgs == nullptr) {
        report(jvm.error);
        return JNI_ERR;
    }
    return jvm.getDefaultArgs(args);
}

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** vm, void** env, void* args) {
    const RealJvm& jvm = realJvm();
    if (jvm.createVm == nullptr) {
        report(jvm.error);
        return JNI_ERR;
    }
    if (vm == nullptr || env == nullptr || args == nullptr) {
        return JNI_EINVAL;
    }
    const JavaVMInitArgs* given = static_cast<const JavaVMInitArgs*>(args);
    if (given->nOptions < 0 || (given->nOptions > 0 && given->options == nullptr)) {
        return JNI_EINVAL;
    }

    // Ours first, so that the caller's options come after and prevail.
    const std::string classPathOption = "-Djava.class.path=" + classPath();
    std::vector<JavaVMOption> options;
    options.push_back(JavaVMOption{const_cast<char*>(classPathOption.c_str()), nullptr});
    // The launcher handles SIGTERM, SIGINT and SIGHUP itself.
    options.push_back(JavaVMOption{const_cast<char*>("-Xrs"), nullptr});
    for (jint i = 0; i < given->nOptions; ++i) {
        options.push_back(given->options[i]);
    }

    JavaVMInitArgs actual = *given;
    actual.nOptions = static_cast<jint>(options.size());
    actual.options = options.data();

    const jint result = jvm.createVm(vm, env, &actual);
    if (result == JNI_OK) {
        bindNatives(static_cast<JNIEnv*>(*env));
    }
    return result;
}

}  // extern "C"
