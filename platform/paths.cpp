/*
 * Derives the prefix directory and its fixed files from the environment, maps Windows-style paths
 * into it, checks that the prefix and its hive belong to this user, and writes files through a
 * temporary file and a rename. prefixDir is worked out again on every call and creates the
 * directory whenever it is missing, so driveCDir, hivePath and localAppDataDir share that side
 * effect. writeFileAtomically names its temporaries after the writing process, so that
 * removeStaleTemporaries can later delete those whose writer has died.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace platform {

namespace {

// HOME wins when it is set and non-empty, then the password database; "/" is used when neither
// gives a directory.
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
    // When the working directory cannot be learned, the relative path comes back unchanged, so the
    // result is not always absolute.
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
        // XDG_DATA_HOME counts only when it is absolute; a relative value falls back to
        // ~/.local/share.
        std::string base = (data && *data == '/') ? data : homeDir() + "/.local/share";
        dir = base + "/quillory";
    }
    dir = withoutTrailingSlashes(dir);
    // The result of makeDirs is ignored: the name is returned even when the directory could not be
    // made.
    makeDirs(dir);
    return dir;
}

std::string driveCDir() { return prefixDir() + "/drive_c"; }

std::string hivePath() { return prefixDir() + "/registry.hive"; }

std::string userName() {
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    // Without a usable passwd entry the numeric uid is used, e.g. "user1000".
    return "user" + std::to_string(getuid());
}

std::string localAppDataDir() { return driveCDir() + "/users/" + userName() + "/AppData/Local"; }

std::string toNativePath(const std::string& path) {
    std::string rest = path;
    std::string result;
    // Only a letter followed by a colon counts as a drive, and the letter is lower-cased, so
    // "D:\x" becomes <prefix>/drive_d/x.
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        result = prefixDir() + "/drive_" +
                 static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
        rest = rest.substr(2);
        // A drive-relative path such as "C:foo" gets a slash inserted, giving drive_c/foo; "C:"
        // alone maps to the drive directory itself.
        if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') result += "/";
    }
    for (char c : rest) result += (c == '\\') ? '/' : c;
    return result;
}

bool makeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st;
    // An existing path succeeds only when it is a directory; stat follows symbolic links, so a
    // link to a directory also counts.
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string::size_type slash = dir.find_last_of('/');
    // Parents are made first, recursively; the test slash > 0 stops at the root, so "/" is never
    // passed to mkdir.
    if (slash != std::string::npos && slash > 0) {
        if (!makeDirs(dir.substr(0, slash))) return false;
    }
    if (mkdir(dir.c_str(), 0700) == 0) return true;
    // Another process may create the directory between the stat and the mkdir; that still counts
    // as success when the result is a directory.
    return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ownershipProblem(const std::string& what, const struct stat& st, mode_t forbidden) {
    if (st.st_uid != geteuid()) {
        return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    // The writable case is tested first so that it gets the more specific message; any other
    // forbidden bit gets the general one.
    if (st.st_mode & forbidden & OTHERS_WRITE) return what + " is writable by other users";
    if (st.st_mode & forbidden) return what + " is open to other users";
    return "";
}

bool isPrivateDirectory(const std::string& dir, mode_t forbidden) {
    struct stat st;
    // lstat does not follow links, so a symbolic link, even one to a private directory, is
    // refused.
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && ownershipProblem(dir, st, forbidden).empty();
}

std::string prefixProblem() {
    std::string dir = prefixDir();
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return "the installation prefix " + dir + " cannot be read";
    if (!S_ISDIR(st.st_mode)) return "the installation prefix " + dir + " is not a directory";
    std::string problem = ownershipProblem("the installation prefix " + dir, st);
    if (!problem.empty()) return problem;
    std::string hive = hivePath();
    // The hive is optional: when stat fails there is no hive and no problem. stat follows links,
    // so the owner and mode of the link's target are judged.
    if (stat(hive.c_str(), &st) == 0) return ownershipProblem("the registry " + hive, st);
    return "";
}

mode_t currentUmask() {
    // Setting the umask to learn it would leave a window in which files that
    // other threads create get no mask at all.
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (n > 0) {
            buffer[n] = '\0';
            // Matching the newline before "Umask:" anchors the match to the start of a line; +7
            // skips "\nUmask:", and strtoul skips the blank before the octal digits.
            if (const char* line = std::strstr(buffer, "\nUmask:")) {
                char* end = nullptr;
                unsigned long mask = std::strtoul(line + 7, &end, 8);
                // When no digits were parsed, or the value goes beyond the permission bits, the
                // fallback below is used.
                if (end != line + 7 && mask <= 0777) return static_cast<mode_t>(mask);
            }
        }
    }
    return 077;  // unknown: the most private choice
}

namespace {

const char kTempTag[] = ".tmp-";

// Removes the temporary files of `base` in `dir` whose writer has died: their
// name carries the writer's process id. Files of live writers (this process's
// other threads included) stay. Once per target and process is enough.
void removeStaleTemporaries(const std::string& dir, const std::string& base) {
    static std::mutex mutex;
    // Allocated and never freed, so the set is never destroyed during process exit.
    static std::set<std::string>* done = new std::set<std::string>;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first call for a dir/base pair scans; the mutex covers only the set, so scans
        // of different targets may run at the same time.
        if (!done->insert(dir + "/" + base).second) return;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = "." + base + kTempTag;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        size_t dash = name.find('-', prefix.size());
        // The name must be the prefix, digits, a dash and exactly six more characters, the shape
        // of mkstemp's XXXXXX; e.g. ".registry.hive.tmp-4211-a1B2c3".
        if (dash == std::string::npos || dash == prefix.size() || name.size() != dash + 7) continue;
        std::string digits = name.substr(prefix.size(), dash - prefix.size());
        // At most nine digits keeps the number within the range of stol and pid_t.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
            continue;
        }
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid <= 0 || pid == getpid()) continue;
        // Only ESRCH proves the process is gone; EPERM means it exists under another user.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        struct stat st;
        // Only regular files of this user are removed, and lstat keeps a symbolic link from being
        // followed.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            unlink(path.c_str());
        }
    }
    closedir(d);
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& data, mode_t newFileMode) {
    std::string dir = ".";
    std::string::size_type slash = path.find_last_of('/');
    // A path without a slash is written in the working directory; "/x" uses "/" as its directory.
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The writer's process id in the name tells later writers whether a
    // temporary file left behind still has an owner.
    std::string name = "." + base + kTempTag + std::to_string(getpid()) + "-XXXXXX";
    // Leaves out the directory part for the working directory, and avoids a double slash when the
    // directory is the root.
    std::string temp = dir == "." ? name : (dir == "/" ? "" : dir) + "/" + name;
    // Runs before the new temporary exists; this process's own files are skipped by pid in any
    // case.
    removeStaleTemporaries(dir, base);

    int fd = mkstemp(&temp[0]);  // mode 0600 until the data is in place
    if (fd < 0) return false;

    mode_t mode;
    struct stat st;
    // An existing target's mode keeps its setuid, setgid and sticky bits; a new file gets only
    // permission bits less the umask, e.g. 0666 with umask 022 gives 0644.
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode = newFileMode & 0777 & ~currentUmask();
    }

    const char* p = data.data();
    size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            // An interrupted write is retried; a short write only moves the pointer on and loops.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The mode is applied only once all the data is written, and fsync comes before the rename, so
    // the renamed file already holds its data on disk.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // The errno of the first failure is kept, so that the close and unlink below do not replace
    // the reason the caller sees.
    int savedErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    // Within one file system, rename replaces the target in a single step: readers see either the
    // old file or the new one.
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        // On any failure the temporary is removed, and the target has not been touched.
        unlink(temp.c_str());
        errno = savedErrno;
    }
    return ok;
}

}  // namespace platform
