// The JNI invocation interface: the entry points a Java VM library exports
// to create a VM, and the VM's own functions that attach threads to it and
// destroy it. Calls on a thread's JNIEnv are the host's own business.
#pragma once

#include <jni.h>

#include "platform/library.h"

namespace platform {

typedef jint(JNICALL* GetDefaultJavaVMInitArgsProc)(void* args);
typedef jint(JNICALL* CreateJavaVMProc)(JavaVM** vm, void** env, void* args);

// The library's JNI_GetDefaultJavaVMInitArgs, or null when it exports none.
GetDefaultJavaVMInitArgsProc findGetDefaultJavaVMInitArgs(HMODULE module);
// The library's JNI_CreateJavaVM, or null when it exports none.
CreateJavaVMProc findCreateJavaVM(HMODULE module);

// Fills `args` (its version set by the caller) with the VM's defaults.
jint getDefaultJavaVMInitArgs(GetDefaultJavaVMInitArgsProc proc, JavaVMInitArgs* args);
// Creates the VM; `env` is the calling thread's environment.
jint createJavaVM(CreateJavaVMProc proc, JavaVM** vm, JNIEnv** env, JavaVMInitArgs* args);

// The calling thread's environment of `vm` at `version`; JNI_EDETACHED when
// the thread is not attached.
jint getJavaVMEnv(JavaVM* vm, JNIEnv** env, jint version);
// Attaches the calling thread as a daemon, named `name`, at `version`.
jint attachCurrentThreadAsDaemon(JavaVM* vm, JNIEnv** env, jint version, const char* name);
// Waits for the VM's non-daemon threads and unloads it.
jint destroyJavaVM(JavaVM* vm);

}  // namespace platform
