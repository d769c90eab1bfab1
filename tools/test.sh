#!/usr/bin/env bash
# Installs what is missing, builds velmor and its tests with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=${VELMOR_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_SANITIZE=ON -DVELMOR_WERROR=ON -DVELMOR_TESTS=ON
cmake --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bash fuzz/run.sh  # each parser fuzzed for FUZZ_SECONDS (30 s); a crash or report fails the run
# The dashboard in Debian's Chromium against the worker just built.
VELMOR_BINARY="$PWD/$build/velmor" node --test --test-concurrency=1 tests/browser/
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
