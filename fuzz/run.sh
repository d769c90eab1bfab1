#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, leak checks) in their own build tree and runs each for a bounded
# time: FUZZ_SECONDS each (default 30). Any crash, leak or sanitizer report
# fails the run; the input that caused it is kept under build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=${VELMOR_FUZZ_BUILD:-build-fuzz}
cxx=${FUZZ_CXX:-clang++}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -Isrc)
# The few sources the parsers need: nothing that starts threads or reads the configuration.
sources=(src/access/webauthn_data.cpp src/access/crypto.cpp src/base/util.cpp src/base/http.cpp src/os/random.cpp
         src/os/file.cpp src/os/disk.cpp src/relay/protocol.cpp src/relay/assembly.cpp)
targets=(auth_data client_data relay_frames)
# Largest input per target: relay_frames must hold a header nested past the depth limit.
declare -A max_len=([relay_frames]=65600)

mkdir -p "$build/obj" "$build/findings"
newest_header=$(find src -name '*.h' -printf '%T@\n' | sort -n | tail -1)
objects=()
pids=()
for source in "${sources[@]}"; do
  object="$build/obj/$(echo "$source" | tr / _).o"
  objects+=("$object")
  if [[ ! -f "$object" || "$source" -nt "$object" ]] ||
     awk -v h="$newest_header" -v o="$(stat -c %Y "$object")" 'BEGIN { exit !(h > o) }'; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object" & pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

for target in "${targets[@]}"; do
  binary="$build/${target}_fuzz"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "fuzz/${target}_fuzz.cpp" "${objects[@]}" -lcbor -lcrypto -licuuc -o "$binary"
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/${target}.log"
  # The fuzzer's own output goes to its log; on a finding the end of it is shown.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" -max_total_time="$seconds" -max_len="${max_len[$target]:-8192}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/${target}-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target FAILED (log: $log)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $target ran ${seconds}s, ${runs:-?} inputs, no finding"
done
