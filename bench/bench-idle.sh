#!/usr/bin/env bash
# Idle benchmark: the CPU time the launcher with the bundled application uses
# once started, over a period (300 s unless given), beside `java -cp` running
# the same application, both idle side by side in one session; then each one's
# threads and resident memory. The launcher's share of a core comes last.
#
#   bench/bench-idle.sh [SECONDS]      (default 300; needs a built tree in build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-300}"
settle=10
. "$root/bench/common.sh"
pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
bench_setup "$0" "$@"

wait_ready() {
  for _ in $(seq 1 600); do
    [ -s "$1" ] && return
    sleep 0.05
  done
  echo "main was not entered within 30 s" >&2
  exit 1
}

# User and system CPU time of every thread of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

KESTRELON_READY_FILE="$work/ready-launcher" "$build/quillory" >/dev/null 2>&1 &
launcher=$!
pids+=("$launcher")
KESTRELON_READY_FILE="$work/ready-java" "$java" -cp "$build/hostedapp/kestrelon.jar" \
  com.fernhollowlab.kestrelon.Kestrelon >/dev/null 2>&1 &
plain=$!
pids+=("$plain")
wait_ready "$work/ready-launcher"
wait_ready "$work/ready-java"
sleep "$settle"

l0="$(ticks "$launcher")"
p0="$(ticks "$plain")"
sleep "$seconds"
l1="$(ticks "$launcher")"
p1="$(ticks "$plain")"
hz="$(getconf CLK_TCK)"

report() {  # NAME PID TICKS
  awk -v name="$1" -v t="$3" -v hz="$hz" -v s="$seconds" -v th="$(status "$2" Threads)" \
    -v rss="$(status "$2" VmRSS)" 'BEGIN {
      printf "%-9s %4d ms CPU in %d s, %d threads, %.1f MB resident\n",
        name, t * 1000 / hz, s, th, rss / 1024 }'
}
echo "idle after start-up + ${settle} s, measured over ${seconds} s:"
report java "$plain" $((p1 - p0))
report launcher "$launcher" $((l1 - l0))
awk -v t=$((l1 - l0)) -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "launcher idle CPU: %.3f %% of a core\n", t * 100 / hz / s }'
