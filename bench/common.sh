# Sourced by the benchmarks that run the build tree's launcher: after
# `bench_setup "$0" "$@"` (which restarts the script under a virtual X server
# and a private session bus when no display is set) there are $build, $java
# (the build's JDK), a private $work directory removed at exit (add more to
# `bench_cleanup`), and a prefix in it where the build's application is
# installed.
bench_cleanup() { :; }

bench_setup() {
  local script="$1"
  shift
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a dbus-run-session -- "$script" "$@"
  fi
  build="${QUILLORY_BUILD:-$root/build}"
  local jdk
  jdk="$(sed -n 's/^QUILLORY_JAVA_HOME:PATH=//p' "$build/CMakeCache.txt")"
  java="${jdk:-/usr/lib/jvm/default-java}/bin/java"
  work="$(mktemp -d)"
  chmod 700 "$work"
  trap 'bench_cleanup; rm -rf "$work"' EXIT
  mkdir -p "$work/prefix" "$work/tmp"
  export QUILLORY_PREFIX="$work/prefix"
  export TMPDIR="$work/tmp"
  local reg="$build/tools/quillory-reg"
  "$reg" add 'HKLM\SOFTWARE\Kestrelon\Quillory' /v current /t REG_SZ /d 1.0.0 /f >/dev/null
  "$reg" add 'HKLM\SOFTWARE\Kestrelon\Quillory' /v dll /t REG_SZ \
    /d "$build/hostedapp/kestrelon.so" /f >/dev/null
}
