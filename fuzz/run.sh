#!/usr/bin/env bash
# Builds the fuzzing harnesses with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a bounded time
# from its seed corpus. An input that crashes or hangs a harness is left in
# build-fuzz/findings/<harness>/: fix the fault, then keep the input in
# fuzz/regressions/<harness>/, which the ordinary test run replays.
#
#   fuzz/run.sh [SECONDS_PER_HARNESS]   (default 30)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${1:-${QUILLORY_FUZZ_SECONDS:-30}}"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE= "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

# Harnesses that go through files write them to memory when they can.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

status=0
for name in hive config record manifest; do
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "== fuzzing $name for ${seconds}s"
  # The seeds and every kept regression start the run; new inputs go to the
  # working corpus in the build directory, never into the tree.
  inputs=("$corpus" "$root/fuzz/corpus/$name")
  [ -d "$root/fuzz/regressions/$name" ] && inputs+=("$root/fuzz/regressions/$name")
  if ! "$build/${name}_fuzzer" "${inputs[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$findings/" -print_final_stats=1 >"$build/$name.log" 2>&1; then
    echo "!! $name: a crash or hang; input and log in $findings and $build/$name.log"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^Done" "$build/$name.log" || true
  fi
done
exit $status
