#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Tests that need a
# display or a session bus get a virtual X server and a private bus.
# QUILLORY_SANITIZE=address or =thread builds and tests a sanitizer build in
# its own directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sanitize="${QUILLORY_SANITIZE:-}"
build="$root/build${sanitize:+-$sanitize}"

bash "$root/tools/install-deps.sh"

# In CI, first the cheap source check that every source is formatted. (The
# build itself refuses system or third-party calls outside the platform layer.)
if [ "${CI:-}" = "true" ]; then
  bash "$root/tools/check-format.sh"
fi
cmake -S "$root" -B "$build" -G Ninja -DQUILLORY_SANITIZE="$sanitize"
cmake --build "$build" -j"$(nproc)"

# Fuzzing for a bounded time (about 30 s per harness), in CI or on request;
# before the tests, so that their summary closes the output.
if [ -z "$sanitize" ] && { [ "${CI:-}" = "true" ] || [ "${QUILLORY_FUZZ:-}" = "1" ]; }; then
  bash "$root/fuzz/run.sh"
fi

# The launcher's worker threads are never joined: the process ends through its
# exit handler while they run. Thread leaks are therefore expected; races are not
# (except inside the GLib family, see tools/tsan.supp).
export TSAN_OPTIONS="report_thread_leaks=0 suppressions=$root/tools/tsan.supp ${TSAN_OPTIONS:-}"
# The JVM uses SIGSEGV on purpose: leave that signal to it.
export ASAN_OPTIONS="handle_segv=0:allow_user_segv_handler=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
