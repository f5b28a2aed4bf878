#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"

namespace {
thread_local DWORD t_lastError = 0;

// A directory that belongs to this user and that nobody else can write.
bool isPrivateDirectory(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}
}  // namespace

void ExitProcess(UINT code) { _exit(static_cast<int>(code)); }

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
    std::string dir;
    const char* tmpdir = std::getenv("TMPDIR");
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
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}
