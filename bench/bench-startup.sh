#!/usr/bin/env bash
# Start-up benchmark: the time from starting the launcher to the Java main of
# the bundled application being entered (less the launcher's one-second wait
# before main), beside the time `java -cp` takes to enter the same main, run
# alternately in one session on this machine.
#
#   bench/bench-startup.sh [ROUNDS]      (default 10; needs a built tree in build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-10}"
. "$root/bench/common.sh"
bench_setup "$0" "$@"

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# Waits for main's ready file; prints microseconds from $1 to main's entry.
entered_after() {
  local start="$1" ready="$2"
  for _ in $(seq 1 600); do
    [ -s "$ready" ] && { echo $(( $(head -n 1 "$ready") - start )); return; }
    sleep 0.05
  done
  echo "main was not entered within 30 s" >&2
  exit 1
}

launcher=()
plain=()
for i in $(seq 1 "$rounds"); do
  ready="$work/ready-launcher-$i"
  start="$(now_us)"
  KESTRELON_READY_FILE="$ready" "$build/quillory" --end-main >/dev/null 2>&1 &
  pid=$!
  elapsed="$(entered_after "$start" "$ready")"
  kill -TERM "$pid"
  wait "$pid" || true
  launcher+=($(( elapsed - 1000000 )))

  ready="$work/ready-java-$i"
  start="$(now_us)"
  KESTRELON_READY_FILE="$ready" "$java" -cp "$build/hostedapp/kestrelon.jar" \
    com.fernhollowlab.kestrelon.Kestrelon --end-main >/dev/null 2>&1
  plain+=("$(entered_after "$start" "$ready")")
done

median_ms() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f", m / 1000 }'
}
range_ms() {
  printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END {
    printf "%.1f-%.1f", lo / 1000, hi / 1000 }'
}

echo "rounds: $rounds   JVM: $java"
echo "launcher start to Java main, less the 1 s wait: median $(median_ms "${launcher[@]}") ms (range $(range_ms "${launcher[@]}") ms)"
echo "java -cp start to Java main:                    median $(median_ms "${plain[@]}") ms (range $(range_ms "${plain[@]}") ms)"
awk -v l="$(median_ms "${launcher[@]}")" -v p="$(median_ms "${plain[@]}")" \
  'BEGIN { printf "ratio launcher/java -cp (medians): %.2f\n", l / p }'
