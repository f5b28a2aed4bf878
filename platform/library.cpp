/*
 * Implements the Win32 loading calls over dlopen and dlsym; an HMODULE is the dlopen handle
 * itself, cast back by handleOf. LoadLibraryA maps the path to a native one and binds every symbol
 * at load time. GetProcAddress keeps only symbols whose defining object is the module itself, and
 * FreeLibrary hands the handle to dlclose.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>

#include <string>

#include "platform/diag.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

void* handleOf(HMODULE module) { return reinterpret_cast<void*>(module); }

}  // namespace

HMODULE LoadLibraryA(LPCSTR path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        platform::diagnostic("LoadLibraryA: empty library path");
        return nullptr;
    }
    const std::string native = platform::toNativePath(path);
    void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror is read straight after the failure, before another loader call can replace the
        // message; when it gives none, the native path is reported instead.
        const char* reason = dlerror();
        SetLastError(ERROR_MOD_NOT_FOUND);
        platform::diagnostic(std::string("LoadLibraryA: ") + (reason ? reason : native.c_str()));
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* handle = handleOf(module);
    // Clears any earlier loader error left pending, so none is carried over from before this
    // look-up.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // dlsym also searches the module's dependencies; keep only what the
    // module defines itself.
    struct link_map* moduleMap = nullptr;
    struct link_map* symbolMap = nullptr;
    Dl_info info{};
    // The module's link map is compared with that of the object that holds the symbol; failing to
    // learn either one also counts as not found.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &moduleMap) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&symbolMap), RTLD_DL_LINKMAP) == 0 ||
        moduleMap == nullptr || symbolMap != moduleMap) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // dlclose gives zero on success; any other result becomes FALSE without setting the last
    // error.
    return dlclose(handleOf(module)) == 0 ? TRUE : FALSE;
}
