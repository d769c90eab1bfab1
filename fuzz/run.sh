#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, leak checks) in their own build tree (fuzz/CMakeLists.txt) and
# runs each for a bounded time: FUZZ_SECONDS each (default 30), with the
# options the CMake file gives it. Any crash, leak or sanitizer report fails
# the run; the input that caused it is kept under build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=${VELMOR_FUZZ_BUILD:-build-fuzz}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" "${launcher[@]}" >/dev/null
cmake --build "$build" >/dev/null

mkdir -p "$build/findings"
while read -r target options; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/${target}.log"
  # The fuzzer's own output goes to its log; on a finding the end of it is shown.
  # shellcheck disable=SC2086  # the options are words
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/${target}_fuzz" -max_total_time="$seconds" $options -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/${target}-" "$corpus" "fuzz/corpus/$target" </dev/null >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target FAILED (log: $log)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $target ran ${seconds}s, ${runs:-?} inputs, no finding"
done <"$build/fuzz_targets.txt"
