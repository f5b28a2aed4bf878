// The installation prefix and the mapping of Windows-style paths onto it.
//
// One directory holds everything of an installation: the emulated drive C:
// ("drive_c"), the registry hive and other per-installation state. It is named
// by QUILLORY_PREFIX, or defaults to a per-user directory under the XDG data
// directory. Two prefixes never share state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

// The prefix directory (absolute, no trailing slash). Created with mode 0700 on
// first use when missing.
std::string prefixDir();

// prefixDir() + "/drive_c".
std::string driveCDir();

// The registry hive file of the prefix.
std::string hivePath();

// The user's login name, as used in drive_c/users/<user>.
std::string userName();

// drive_c/users/<user>/AppData/Local inside the prefix (not created).
std::string localAppDataDir();

// Maps a Windows-style or native path to a native one: a drive letter "X:"
// becomes <prefix>/drive_x (C: is drive_c), and backslashes become slashes.
// Native paths keep their form; relative paths stay relative.
std::string toNativePath(const std::string& path);

// Creates a directory and its parents (mode 0700 for new ones). True when the
// directory exists afterwards.
bool makeDirs(const std::string& dir);

// Why the prefix cannot be trusted, or empty when it can: it must be a
// directory of this user that no one else can write, and so must its hive
// when present. Another user who could write there could name a library in the
// hive and have it loaded into the launcher.
std::string prefixProblem();

// Mode bits that must be clear for something to count as private to this
// user. Where only writing matters (the prefix, the hive, a temporary
// directory), others may still read; a directory that holds sockets must not
// even be reachable by others.
constexpr mode_t OTHERS_WRITE = 022;
constexpr mode_t OTHERS_ANY_ACCESS = 077;

// Why `what` (whose status is `st`) cannot be trusted: another user owns it,
// or it has one of the `forbidden` mode bits. Empty when neither holds.
std::string ownershipProblem(const std::string& what, const struct stat& st,
                             mode_t forbidden = OTHERS_WRITE);

// A directory (not a symbolic link) of this user without any of the
// `forbidden` mode bits.
bool isPrivateDirectory(const std::string& dir, mode_t forbidden);

// The process's umask, read without changing it.
mode_t currentUmask();

// Writes `data` to `path` atomically: a temporary file in the same directory,
// flushed to disk, then renamed over the target. An existing target keeps its
// permission bits; a new one gets `newFileMode` less the umask. False (and
// errno set) when anything fails; the target is then untouched. Temporary
// files of the same target left behind by writers that have died are removed.
bool writeFileAtomically(const std::string& path, const std::string& data,
                         mode_t newFileMode = 0666);

}  // namespace platform
