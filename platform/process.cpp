/*
 * Emulates the Win32 calls that concern the running process on top of POSIX: the last error lives
 * in a per-thread variable, and process tokens are heap addresses recorded in a set behind a
 * mutex, so OpenProcessToken, CloseHandle and platform::isOpenProcessToken share that state.
 * GetTempPathA, SetCurrentDirectoryA and _getcwd turn Windows-style paths and buffers into native
 * ones. GetThreadLocale reads the process's message locale and maps its language code to an LCID.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/paths.h"

namespace {

// Per thread, as on Windows: an error set in one thread is never seen by GetLastError in another.
thread_local DWORD t_lastError = 0;

// The pseudo handle is compared by value only in OpenProcessToken; CloseHandle finds it absent
// from the token set and fails.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Token handles are distinct heap addresses; the set says which are open.
std::mutex& tokenMutex() {
    // Allocated and never destroyed, so token calls made while static objects are being torn down
    // still find a live mutex and set.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::set<HANDLE>& tokens() {
    static std::set<HANDLE>* set = new std::set<HANDLE>;
    return *set;
}

// A temporary directory may be readable by others, never writable.
bool isPrivateDirectory(const std::string& dir) {
    return platform::isPrivateDirectory(dir, platform::OTHERS_WRITE);
}

}  // namespace

void ExitProcess(UINT code) { _exit(static_cast<int>(code)); }

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The char itself is never read; the allocation only provides an address that no other open
    // token can share.
    HANDLE handle = new char;
    std::lock_guard<std::mutex> lock(tokenMutex());
    tokens().insert(handle);
    *token = handle;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(tokenMutex());
    // Only handles still in the set are deleted: a second close of the same token, or a close of
    // the process pseudo handle, fails here without a delete.
    if (tokens().erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<char*>(handle);
    return TRUE;
}

namespace platform {

bool isOpenProcessToken(HANDLE token) {
    std::lock_guard<std::mutex> lock(tokenMutex());
    return tokens().count(token) != 0;
}

}  // namespace platform

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
    std::string dir;
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR is taken only when it is absolute and passes the privacy check; a relative or empty
    // value falls back to the prefix directory.
    if (tmpdir && *tmpdir == '/' && isPrivateDirectory(tmpdir)) {
        dir = tmpdir;
    } else {
        // A shared /tmp must never hold our files: use a private one of the
        // prefix, when the prefix itself is ours alone.
        if (!platform::prefixProblem().empty()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        dir = platform::localAppDataDir() + "/Temp";
        platform::makeDirs(dir);
        if (!isPrivateDirectory(dir)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += '/';
    // With "/var/tmp/" (9 characters) a buffer of 9 gets nothing and 10 is returned; a buffer of
    // 10 receives the text and its zero, and 9 is returned.
    if (dir.size() + 1 > bufferLength) return static_cast<DWORD>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string native = platform::toNativePath(path);
    std::string p(path);
    // The root of an emulated drive always exists.
    if (p.size() >= 2 && p[1] == ':' && p.find_first_not_of("\\/", 2) == std::string::npos) {
        platform::makeDirs(native);
    }
    if (chdir(native.c_str()) != 0) {
        // Every failure other than ENOENT, e.g. ENOTDIR or EACCES, is reported as access denied.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

char* _getcwd(char* buffer, int maxLength) {
    if (buffer) {
        if (maxLength <= 0) {
            errno = EINVAL;
            return nullptr;
        }
        return getcwd(buffer, static_cast<size_t>(maxLength));
    }
    // getcwd with a null buffer and size 0 allocates exactly the bytes needed.
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return nullptr;
    size_t need = std::strlen(cwd) + 1;
    // For "/home" (6 bytes) and maxLength 256 the block grows to 256 bytes; if realloc fails the
    // exact-size block is still returned.
    if (maxLength > 0 && need < static_cast<size_t>(maxLength)) {
        char* bigger = static_cast<char*>(std::realloc(cwd, static_cast<size_t>(maxLength)));
        if (bigger) cwd = bigger;
    }
    return cwd;
}

LCID GetThreadLocale() {
    const char* name = std::setlocale(LC_MESSAGES, nullptr);
    std::string locale = name ? name : "";
    // "C" and "POSIX" are what setlocale reports when the program never chose a locale, so the
    // environment is consulted in LC_ALL, LC_MESSAGES, LANG order, skipping empty values.
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        const char* env = std::getenv("LC_ALL");
        if (!env || !*env) env = std::getenv("LC_MESSAGES");
        if (!env || !*env) env = std::getenv("LANG");
        locale = env ? env : "";
    }
    // "de_DE.UTF-8" and "de@euro" both give "de"; an empty locale gives an empty code and falls
    // through to the default.
    std::string lang = locale.substr(0, locale.find_first_of("_.@"));
    if (lang == "de") return 0x0407;
    if (lang == "ja") return 0x0411;
    if (lang == "fr") return 0x040c;
    if (lang == "es") return 0x0c0a;
    if (lang == "it") return 0x0410;
    return 0x0409;
}
