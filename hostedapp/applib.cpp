// The application library: the JNI invocation entry points of the hosted
// application. It runs the application on the installed JDK's VM, with the
// application's jar (found beside this library) on the class path, and binds
// the application's native methods to the functions the launcher exports.
//
// The library is built for one jar: it carries the jar's SHA-256 digest and
// refuses to start the VM on any other, so that a release which changes only
// Java code changes this file (and its digest in the update manifest) too.
//
// Settings, all optional:
//   KESTRELON_JVM_LIBRARY  full path of the libjvm.so to use
//   JAVA_HOME              a JDK whose lib/server/libjvm.so is used
//   KESTRELON_CLASSPATH    entries appended to the class path
// A runtime image in jre/ beside the library comes before JAVA_HOME.
//
// A class-data archive of the application (kestrelon.jsa beside the library,
// made by the build for this jar and this VM) shortens the VM's start. The VM
// checks that it fits and goes without it, quietly, when it does not.
#include <dlfcn.h>
#include <jni.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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
const char* const kArchiveName = "kestrelon.jsa";
const char* const kNativeClass = "com/fernhollowlab/kestrelon/Kestrelon";

typedef jint(JNICALL* GetDefaultArgsFunc)(void*);
typedef jint(JNICALL* CreateVmFunc)(JavaVM**, void**, void*);

struct RealJvm {
    GetDefaultArgsFunc getDefaultArgs = nullptr;
    CreateVmFunc createVm = nullptr;
    int featureVersion = 0;  // 17 for Java 17.0.x; 0 when unknown
    std::string error;
};

void report(const std::string& line) { std::cerr << "kestrelon: " << line << std::endl; }

std::string ownDirectory();

std::string jvmLibraryPath() {
    const char* explicitPath = std::getenv("KESTRELON_JVM_LIBRARY");
    if (explicitPath != nullptr && *explicitPath != '\0') {
        return explicitPath;
    }
    // The runtime shipped with the installation.
    const std::string shipped = ownDirectory() + "/jre/lib/server/libjvm.so";
    if (access(shipped.c_str(), R_OK) == 0) {
        return shipped;
    }
    const char* javaHome = std::getenv("JAVA_HOME");
    if (javaHome != nullptr && *javaHome != '\0') {
        return std::string(javaHome) + "/lib/server/libjvm.so";
    }
    return KESTRELON_DEFAULT_JVM_LIBRARY;
}

// The Java feature version of the runtime whose lib/server/libjvm.so is at
// `libraryPath`, from its "release" file (JAVA_VERSION="17.0.15"); 0 when it
// cannot be told.
int featureVersionOf(const std::string& path) {
    // A link (default-java) may stand for the runtime's folder.
    char* real = realpath(path.c_str(), nullptr);
    const std::string libraryPath = real != nullptr ? real : path;
    std::free(real);
    const std::string suffix = "/lib/server/libjvm.so";
    if (libraryPath.size() <= suffix.size() ||
        libraryPath.compare(libraryPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    std::ifstream release(libraryPath.substr(0, libraryPath.size() - suffix.size()) + "/release");
    const std::string key = "JAVA_VERSION=\"";
    std::string line;
    while (std::getline(release, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        int version = 0;
        for (std::string::size_type i = key.size(); i < line.size() && version < 1000; ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            version = version * 10 + (line[i] - '0');
        }
        // Before Java 9 the version read "1.8.0_x".
        return version >= 1000 ? 0 : version;
    }
    return 0;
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
        jvm.featureVersion = featureVersionOf(path);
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

std::string jarPath() { return ownDirectory() + "/" + kJarName; }

#ifdef KESTRELON_JAR_SHA256
// The SHA-256 digest of a file in lower-case hex; empty when it cannot be read.
std::string sha256Hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return {};
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0 &&
            EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount())) != 1) {
            ok = false;
            break;
        }
    }
    ok = ok && in.eof();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = EVP_DigestFinal_ex(context, digest, &length) == 1 && ok;
    EVP_MD_CTX_free(context);
    if (!ok) return {};
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

#endif

// True when the jar beside the library is the one it was built with (always
// for a library built without a digest).
bool jarMatches() {
#ifdef KESTRELON_JAR_SHA256
    const std::string path = jarPath();
    const std::string actual = sha256Hex(path);
    if (actual != KESTRELON_JAR_SHA256) {
        report(path + " is not the jar this library was built with (SHA-256 " +
               (actual.empty() ? std::string("unreadable") : actual) + ", expected " +
               KESTRELON_JAR_SHA256 + "); not starting the VM");
        return false;
    }
#endif
    return true;
}

std::string classPath() {
    std::string path = jarPath();
    const char* extra = std::getenv("KESTRELON_CLASSPATH");
    if (extra != nullptr && *extra != '\0') {
        path += ":";
        path += extra;
    }
    return path;
}

// True when the caller's options or the VM's option variables select a
// garbage collector ("-XX:+Use...GC").
bool collectorChosen(const JavaVMInitArgs* given) {
    auto selects = [](const char* text) {
        if (text == nullptr) return false;
        const std::string options = text;
        for (std::string::size_type at = options.find("-XX:+Use"); at != std::string::npos;
             at = options.find("-XX:+Use", at + 1)) {
            const std::string::size_type end = options.find_first_of(" \t", at);
            const std::string option =
                options.substr(at, end == std::string::npos ? end : end - at);
            if (option.size() > 10 && option.compare(option.size() - 2, 2, "GC") == 0) return true;
        }
        return false;
    };
    for (jint i = 0; i < given->nOptions; ++i) {
        if (selects(given->options[i].optionString)) return true;
    }
    return selects(std::getenv("JAVA_TOOL_OPTIONS")) || selects(std::getenv("_JAVA_OPTIONS"));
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
    if (!jarMatches()) {
        return JNI_ERR;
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
    // No performance-data file: its sampler wakes the VM twenty times a
    // second for the life of the process, also when the application is idle.
    // (Monitoring tools attach without it.)
    options.push_back(JavaVMOption{const_cast<char*>("-XX:-UsePerfData"), nullptr});
    const std::string archive = ownDirectory() + "/" + kArchiveName;
    const std::string archiveOption = "-XX:SharedArchiveFile=" + archive;
    if (access(archive.c_str(), R_OK) == 0) {
        options.push_back(JavaVMOption{const_cast<char*>(archiveOption.c_str()), nullptr});
        options.push_back(JavaVMOption{const_cast<char*>("-Xshare:auto"), nullptr});
        // An archive that does not fit is no error: no warning for it.
        options.push_back(
            JavaVMOption{const_cast<char*>("-Xlog:cds=off,cds+dynamic=off"), nullptr});
    }
    // The serial collector unless a collector is chosen elsewhere (two would
    // stop the VM): no concurrent collector threads that wake while the
    // application is idle, and a quicker start.
    if (!collectorChosen(given)) {
        options.push_back(JavaVMOption{const_cast<char*>("-XX:+UseSerialGC"), nullptr});
    }
    // Two of the VM's own threads wake on a timer while the application is
    // idle: the VM thread every second to look for clean-up work that the
    // next safepoint does anyway, and the monitor deflation thread four times
    // a second. Together they were most of an idle launcher's CPU time. The
    // monitor look now comes every 10 s (besides the VM's own guaranteed one
    // each minute). These are diagnostic flags, so only for the runtimes they
    // were checked with; an unknown flag would stop the VM.
    if (jvm.featureVersion >= 17) {
        options.push_back(
            JavaVMOption{const_cast<char*>("-XX:+UnlockDiagnosticVMOptions"), nullptr});
        options.push_back(
            JavaVMOption{const_cast<char*>("-XX:GuaranteedSafepointInterval=0"), nullptr});
        options.push_back(
            JavaVMOption{const_cast<char*>("-XX:AsyncDeflationInterval=10000"), nullptr});
    }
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
