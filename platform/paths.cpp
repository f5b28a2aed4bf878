#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

std::string prefixDir() {
    std::string dir;
    const char* env = std::getenv("QUILLORY_PREFIX");
    if (env && *env) {
        dir = absolute(env);
    } else {
        const char* data = std::getenv("XDG_DATA_HOME");
        std::string base = (data && *data == '/') ? data : homeDir() + "/.local/share";
        dir = base + "/quillory";
    }
    dir = withoutTrailingSlashes(dir);
    makeDirs(dir);
    return dir;
}

std::string driveCDir() { return prefixDir() + "/drive_c"; }

std::string hivePath() { return prefixDir() + "/registry.hive"; }

std::string userName() {
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    return "user" + std::to_string(getuid());
}

std::string localAppDataDir() {
    return driveCDir() + "/users/" + userName() + "/AppData/Local";
}

std::string toNativePath(const std::string& path) {
    std::string rest = path;
    std::string result;
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        result = prefixDir() + "/drive_" +
                 static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
        rest = rest.substr(2);
        if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') result += "/";
    }
    for (char c : rest) result += (c == '\\') ? '/' : c;
    return result;
}

bool makeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string::size_type slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!makeDirs(dir.substr(0, slash))) return false;
    }
    if (mkdir(dir.c_str(), 0700) == 0) return true;
    return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeFileAtomically(const std::string& path, const std::string& data) {
    std::string dir = ".";
    std::string::size_type slash = path.find_last_of('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
    if (dir == ".") temp = "." + base + ".XXXXXX";

    int fd = mkstemp(&temp[0]);
    if (fd < 0) return false;

    mode_t mode;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    const char* p = data.data();
    size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int savedErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = savedErrno;
    }
    return ok;
}

}  // namespace platform
