#include "platform/registry.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diag.h"
#include "platform/hive.h"
#include "platform/paths.h"

struct RegistryKey {
    platform::hive::Root root;
    std::string path;
    // The snapshot the key was opened in, and the key's entry in it (null for
    // a key that exists only through keys below it).
    std::shared_ptr<const platform::hive::Hive> hive;
    const platform::hive::Key* key;
};

namespace {

using platform::hive::Hive;
using platform::hive::Root;

// The hive as last read, re-read whenever the file changes, so that a value
// written by an installer while the launcher runs is seen at the next open.
struct HiveCache {
    std::mutex mutex;
    bool valid = false;
    std::string file;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    std::string problem;  // why the prefix was not trusted; empty when it was
    std::shared_ptr<const Hive> hive;
};

HiveCache& cache() {
    static HiveCache* c = new HiveCache;  // never destroyed: readers may outlive statics
    return *c;
}

std::shared_ptr<const Hive> currentHive() {
    HiveCache& c = cache();
    std::string file = platform::hivePath();
    struct stat st;
    bool exists = stat(file.c_str(), &st) == 0;
    std::string problem = platform::prefixProblem();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.valid && c.file == file && c.problem == problem &&
        (exists
             ? (c.size >= 0 && st.st_dev == c.dev && st.st_ino == c.ino && st.st_size == c.size &&
                st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec &&
                st.st_ctim.tv_sec == c.ctime.tv_sec && st.st_ctim.tv_nsec == c.ctime.tv_nsec)
             : c.size < 0)) {
        return c.hive;
    }
    auto hive = std::make_shared<Hive>();
    std::string error;
    if (!problem.empty()) {
        // Reported once per version of the file, as a damaged hive is.
        platform::diagnostic("Registry -- " + problem + "; refusing to read " + file +
                             ", reading it as empty");
    } else if (!platform::hive::loadFile(file, *hive, error)) {
        // Reported once per version of the file; a damaged hive reads as empty.
        platform::diagnostic("Registry -- hive " + file + " is damaged (" + error +
                             "); reading it as empty");
        *hive = Hive();
    }
    c.valid = true;
    c.file = file;
    c.size = exists ? st.st_size : -1;
    if (exists) {
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        c.mtime = st.st_mtim;
        c.ctime = st.st_ctim;
    }
    c.problem = problem;
    c.hive = hive;
    return c.hive;
}

bool predefinedRoot(HKEY key, Root& root) {
    if (key == HKEY_LOCAL_MACHINE) {
        root = Root::LocalMachine;
        return true;
    }
    if (key == HKEY_CURRENT_USER) {
        root = Root::CurrentUser;
        return true;
    }
    return false;
}

}  // namespace

LONG RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (result == nullptr || parent == nullptr) return ERROR_INVALID_PARAMETER;
    Root root;
    std::string path;
    if (!predefinedRoot(parent, root)) {
        root = parent->root;
        path = parent->path;
    }
    std::string sub = subKey ? subKey : "";
    if (!sub.empty() && sub[0] == '\\') return ERROR_BAD_FORMAT;
    sub = platform::hive::normalisePath(sub);
    if (!sub.empty()) path = path.empty() ? sub : path + "\\" + sub;

    std::shared_ptr<const Hive> hive = currentHive();
    if (!path.empty() && !hive->keyExists(root, path)) return ERROR_FILE_NOT_FOUND;

    *result = new RegistryKey{root, path, hive, hive->findKey(root, path)};
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
    Root root;
    if (key == nullptr || predefinedRoot(key, root)) return ERROR_INVALID_HANDLE;
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    const platform::hive::Value* value =
        key->key ? key->key->findValue(valueName ? valueName : "") : nullptr;
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    DWORD size = static_cast<DWORD>(value->data.size());
    if (type) *type = value->type;
    if (data != nullptr) {
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, value->data.data(), size);
    }
    if (dataSize) *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    Root root;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (predefinedRoot(key, root)) return ERROR_SUCCESS;
    delete key;
    return ERROR_SUCCESS;
}
