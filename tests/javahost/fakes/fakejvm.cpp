// A stand-in application library: answers the two invocation entry points
// with results the test chooses and records what the host passed. It never
// creates a VM. Built in three forms: with both entry points, without
// JNI_GetDefaultJavaVMInitArgs and without JNI_CreateJavaVM.
#include <jni.h>

#include <string>
#include <vector>

namespace {

struct Recorded {
    int getDefaultResult = 0;
    int createResult = -1;
    int getDefaultCalls = 0;
    int createCalls = 0;
    jint version = 0;
    jboolean ignoreUnrecognized = JNI_TRUE;
    bool envSlotGiven = false;
    std::vector<std::string> options;
};

Recorded g_recorded;

}  // namespace

extern "C" {

#ifndef FAKE_WITHOUT_GET_DEFAULT
JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void* args) {
    ++g_recorded.getDefaultCalls;
    g_recorded.version = static_cast<JavaVMInitArgs*>(args)->version;
    return g_recorded.getDefaultResult;
}
#endif

#ifndef FAKE_WITHOUT_CREATE
JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM**, void** env, void* args) {
    ++g_recorded.createCalls;
    const auto* init = static_cast<const JavaVMInitArgs*>(args);
    g_recorded.envSlotGiven = env != nullptr;
    g_recorded.ignoreUnrecognized = init->ignoreUnrecognized;
    g_recorded.options.clear();
    for (jint i = 0; i < init->nOptions; ++i) {
        g_recorded.options.push_back(init->options[i].optionString);
    }
    return g_recorded.createResult;
}
#endif

// For the test, looked up by name.
JNIEXPORT void fake_setResults(int getDefaultResult, int createResult) {
    g_recorded = Recorded();
    g_recorded.getDefaultResult = getDefaultResult;
    g_recorded.createResult = createResult;
}

JNIEXPORT int fake_getDefaultCalls() { return g_recorded.getDefaultCalls; }
JNIEXPORT int fake_createCalls() { return g_recorded.createCalls; }
JNIEXPORT int fake_version() { return g_recorded.version; }
JNIEXPORT int fake_ignoreUnrecognized() { return g_recorded.ignoreUnrecognized; }
JNIEXPORT int fake_envSlotGiven() { return g_recorded.envSlotGiven; }
JNIEXPORT int fake_optionCount() { return static_cast<int>(g_recorded.options.size()); }
JNIEXPORT const char* fake_option(int i) { return g_recorded.options.at(i).c_str(); }

}  // extern "C"
