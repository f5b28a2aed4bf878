/*
 * Thin wrappers that look up the JNI invocation entry points in a loaded library and forward calls
 * to them or to the JavaVM's own function table. JNIEnv** is cast to the void** that the JNI
 * signatures take.
 */
#include "platform/jvm.h"

namespace platform {

GetDefaultJavaVMInitArgsProc findGetDefaultJavaVMInitArgs(HMODULE module) {
    return reinterpret_cast<GetDefaultJavaVMInitArgsProc>(
        GetProcAddress(module, "JNI_GetDefaultJavaVMInitArgs"));
}

CreateJavaVMProc findCreateJavaVM(HMODULE module) {
    return reinterpret_cast<CreateJavaVMProc>(GetProcAddress(module, "JNI_CreateJavaVM"));
}

jint getDefaultJavaVMInitArgs(GetDefaultJavaVMInitArgsProc proc, JavaVMInitArgs* args) {
    return proc(args);
}

jint createJavaVM(CreateJavaVMProc proc, JavaVM** vm, JNIEnv** env, JavaVMInitArgs* args) {
    return proc(vm, reinterpret_cast<void**>(env), args);
}

jint getJavaVMEnv(JavaVM* vm, JNIEnv** env, jint version) {
    return vm->GetEnv(reinterpret_cast<void**>(env), version);
}

jint attachCurrentThreadAsDaemon(JavaVM* vm, JNIEnv** env, jint version, const char* name) {
    // Zero-initialised, so any field not set below is null or zero.
    JavaVMAttachArgs attach{};
    attach.version = version;
    // The cast is needed only because the field is declared as a non-const char*.
    attach.name = const_cast<char*>(name);
    attach.group = nullptr;
    return vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(env), &attach);
}

jint destroyJavaVM(JavaVM* vm) { return vm->DestroyJavaVM(); }

}  // namespace platform
