#include "platform/shell_folders.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"

namespace {

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Token handles are distinct heap addresses; the set says which are open.
std::mutex& tokenMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::set<HANDLE>& tokens() {
    static std::set<HANDLE>* set = new std::set<HANDLE>;
    return *set;
}

}  // namespace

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
    HANDLE handle = new char;
    std::lock_guard<std::mutex> lock(tokenMutex());
    tokens().insert(handle);
    *token = handle;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(tokenMutex());
    if (tokens().erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<char*>(handle);
    return TRUE;
}

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE token, DWORD flags, LPSTR path) {
    if (!path) return E_INVALIDARG;
    path[0] = '\0';
    if ((folder & ~CSIDL_FLAG_CREATE) != CSIDL_LOCAL_APPDATA) return E_INVALIDARG;
    if (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
    if (token) {
        std::lock_guard<std::mutex> lock(tokenMutex());
        if (!tokens().count(token)) return E_ACCESSDENIED;
    }
    std::string dir = platform::localAppDataDir();
    // The folder always exists on Windows; here it is made on first use.
    if (!platform::makeDirs(dir)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    if (dir.size() >= MAX_PATH) return HRESULT_FROM_WIN32(206);  // ERROR_FILENAME_EXCED_RANGE
    std::memcpy(path, dir.c_str(), dir.size() + 1);
    return S_OK;
}

char* _getcwd(char* buffer, int maxLength) {
    if (buffer) {
        if (maxLength <= 0) {
            errno = EINVAL;
            return nullptr;
        }
        return getcwd(buffer, static_cast<size_t>(maxLength));
    }
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return nullptr;
    size_t need = std::strlen(cwd) + 1;
    if (maxLength > 0 && need < static_cast<size_t>(maxLength)) {
        char* bigger = static_cast<char*>(std::realloc(cwd, static_cast<size_t>(maxLength)));
        if (bigger) cwd = bigger;
    }
    return cwd;
}

LCID GetThreadLocale() {
    const char* name = std::setlocale(LC_MESSAGES, nullptr);
    std::string locale = name ? name : "";
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        const char* env = std::getenv("LC_ALL");
        if (!env || !*env) env = std::getenv("LC_MESSAGES");
        if (!env || !*env) env = std::getenv("LANG");
        locale = env ? env : "";
    }
    std::string lang = locale.substr(0, locale.find_first_of("_.@"));
    if (lang == "de") return 0x0407;
    if (lang == "ja") return 0x0411;
    if (lang == "fr") return 0x040c;
    if (lang == "es") return 0x0c0a;
    if (lang == "it") return 0x0410;
    return 0x0409;
}
