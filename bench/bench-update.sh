#!/usr/bin/env bash
# Update benchmark: the time from the launcher finding an update (its log line
# "have update, applying: ...") to the Java main of the new version being
# entered in the launcher the installer restarted, and the installer's size.
# Release 1 is the build tree, release 2 the same tree with only the Java code
# changed (the delivery tests' variant), served over HTTP on 127.0.0.1.
#
#   bench/bench-update.sh [ROUNDS]     (default 5; needs build/ with the tests built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLORY_BUILD:-$root/build}"
rounds="${1:-5}"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a dbus-run-session -- "$0" "$@"
fi

app2="$build/tests/delivery/release2/hostedapp"
[ -f "$app2/kestrelon.so" ] || { echo "build the tests first (missing $app2)" >&2; exit 1; }
work="$(mktemp -d)"
chmod 700 "$work"
server=''
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

stage="$work/stage"
mkdir "$stage"
for entry in quillory tools ui; do ln -s "$build/$entry" "$stage/$entry"; done
ln -s "$app2" "$stage/hostedapp"
"$root/tools/quillory-release" --build "$build" --version 1.0.0 --out "$work/out" >/dev/null
"$root/tools/quillory-release" --build "$stage" --version 2.0.0 --out "$work/site/kestrelon" \
  --supersedes 1.0.0 >/dev/null
installer="$work/site/kestrelon/2.0.0/QuilloryFluxInstall.exe"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$port" >/dev/null 2>&1 &
server=$!

now_us() { echo $(( $(date +%s%N) / 1000 )); }
wait_until() {  # CONDITION... ; polls every 10 ms for at most 5 minutes
  for _ in $(seq 1 30000); do "$@" && return 0; sleep 0.01; done
  echo "timed out: $*" >&2; exit 1
}
applying() { grep -q 'have update, applying: ' "$TMPDIR/quillory.log" 2>/dev/null; }
on_version() { [ "$(sed -n 2p "$KESTRELON_READY_FILE" 2>/dev/null)" = "$1" ]; }
lock_free() { flock -n "$QUILLORY_PREFIX/quillory.lock" true; }

results=()
for i in $(seq 1 "$rounds"); do
  round="$work/round-$i"
  mkdir -p "$round/tmp" "$round/data" "$round/config"
  chmod 700 "$round/tmp"
  export QUILLORY_PREFIX="$round/prefix" TMPDIR="$round/tmp" XDG_DATA_HOME="$round/data" \
    XDG_CONFIG_HOME="$round/config" KESTRELON_READY_FILE="$round/ready"
  "$work/out/1.0.0/QuilloryFluxInstall.exe" /S
  echo "downloaderUrl=http://127.0.0.1:$port/kestrelon/" >"$QUILLORY_PREFIX/drive_c/quillory.cfg"
  dir="$QUILLORY_PREFIX/drive_c/Program Files/Quillory"
  "$dir/current/quillory" >/dev/null 2>&1 &
  old=$!
  wait_until applying
  found="$(now_us)"
  wait_until on_version 2.0.0
  entered="$(head -n 1 "$KESTRELON_READY_FILE")"
  results+=($(( entered - found )))
  "$dir/current/quillory-quit" >/dev/null
  wait_until lock_free
  wait "$old" 2>/dev/null || true
done

printf '%s\n' "${results[@]}" | sort -n | awk -v size="$(stat -c %s "$installer")" '
  { v[NR] = $1 }
  END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "installer size: %d bytes (%.1f MiB)\n", size, size / 1048576
    printf "  (the time below includes the launcher'"'"'s own one-second wait before main)\n"
    printf "update found -> new launcher in Java main: median %.0f ms (min %.0f, max %.0f, %d rounds)\n",
      m / 1000, v[1] / 1000, v[NR] / 1000, NR
  }'
