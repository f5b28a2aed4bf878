#!/usr/bin/env bash
# The product reaches the operating system and third-party libraries only
# through platform/ (and the hosted application's own library, hostedapp/):
# no other source may include their headers or call them. Tests and fuzzing
# harnesses may. Prints every offending line; fails when there is one.
#
# Counted: POSIX and Linux headers and calls, the environment, dynamic
# loading, the JNI invocation interface (creating, attaching to and
# destroying a VM), GLib/GIO/GTK/GDK, X11, libcurl, libnotify, dbusmenu,
# OpenSSL and libsodium. Not counted: the C++ standard library, wxWidgets,
# Boost, Loki and calls on a thread's JNIEnv.
#
#   tools/check-door.sh [REVISION]   the work tree, or the tree of REVISION
set -euo pipefail
cd "$(dirname "$0")/.."

# Without a revision, files not yet added count too.
revision=("$@")
options=(-nE)
[ "$#" -eq 0 ] && options+=(--untracked)
where=(-- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!platform' ':!hostedapp' ':!tests' ':!fuzz')

# Headers of the system and of those libraries; the environment and the
# shell, also std::-qualified; the VM library's exports called with
# arguments (a log text naming one is not a call) or looked up by name; the
# JavaVM's own functions.
headers='unistd|fcntl|signal|csignal|dlfcn|link|pthread|sched|spawn|poll|dirent|errno|pwd|grp|langinfo|termios|syslog|ifaddrs|netdb|netinet|arpa|sys/|linux/|asm/|glib|gio|gobject|gtk|gdk|X11|curl|libnotify|libdbusmenu|dbus|openssl|sodium'
anywhere="#[[:space:]]*include[[:space:]]*<($headers)[/._>[:alnum:]]"
anywhere+="|\\b((secure_)?getenv|(un)?setenv|putenv|clearenv|system|popen)[[:space:]]*\\("
anywhere+="|\\bJNI_(CreateJavaVM|GetDefaultJavaVMInitArgs|GetCreatedJavaVMs)[[:space:]]*\\([[:space:]]*[^)[:space:]]"
anywhere+="|\"JNI_(CreateJavaVM|GetDefaultJavaVMInitArgs|GetCreatedJavaVMs)\""
anywhere+="|(->|\\.)(GetEnv|AttachCurrentThread|AttachCurrentThreadAsDaemon|DetachCurrentThread|DestroyJavaVM)[[:space:]]*\\("
# C functions of the system and the libraries, by prefix or name. Classes of
# ours may have methods of the same names (read, close, notify_all): only
# calls that are neither member calls nor qualified by a class count.
calls='(g|gtk|gdk|curl|notify|dbusmenu|EVP|OPENSSL|SSL|sodium|crypto)_[[:alnum:]_]+|dl(open|sym|close|error|info|addr1?)|pthread_[[:alnum:]_]+|sig(action|procmask|wait|waitinfo|timedwait|emptyset|fillset|addset|delset|nal|suspend|queue)|kill|raise|_exit|fork|vfork|execv[pe]?|execl[pe]?|posix_spawnp?|waitpid|wait4|open|openat|creat|read|write|pread|pwrite|close|stat|lstat|fstat|access|chmod|fchmod|umask|chdir|getcwd|mkdir|rmdir|unlink|rename|symlink|readlink|realpath|flock|fcntl|ioctl|fsync|mmap|munmap|pipe|pipe2|dup|dup2|socket|connect|accept|getpid|getppid|getuid|geteuid|getpwuid|isatty|sysconf|usleep|nanosleep|sleep'
unqualified="(^|[^.>:[:alnum:]_]|(^|[^[:alnum:]_:>])::)($calls)[[:space:]]*\\("

# git grep: 0 found, 1 nothing found, anything else failed.
status=0
git grep "${options[@]}" "$anywhere" "${revision[@]}" "${where[@]}" || status=$?
status2=0
git grep "${options[@]}" "$unqualified" "${revision[@]}" "${where[@]}" || status2=$?
if [ "$status" -eq 0 ] || [ "$status2" -eq 0 ]; then
  echo "check-door: the lines above reach the system or a third-party library outside platform/" >&2
  exit 1
fi
if [ "$status" -ne 1 ] || [ "$status2" -ne 1 ]; then
  echo "check-door: git grep failed" >&2
  exit 2
fi
echo "check-door: no system or third-party call outside platform/ and hostedapp/"
