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
cmake -S "$root" -B "$build" -G Ninja -DQUILLORY_SANITIZE="$sanitize"
cmake --build "$build" -j"$(nproc)"

cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
