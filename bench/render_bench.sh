#!/usr/bin/env bash
# Wall time of a tiny 10-frame scene rendered through the worker's job path
# (the scheduler's validation and render passes with the Blender runner)
# against Blender rendering the same frames directly, and their ratio. Builds
# an optimised tree without sanitizers first.
# Usage: bench/render_bench.sh [blender, default /usr/bin/blender]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMOR_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_SANITIZE=OFF -DVELMOR_TESTS=ON >/dev/null
cmake --build "$build" --parallel 6 --target render_bench >/dev/null
"$build/fixtures/render_bench" "$PWD" "${1:-/usr/bin/blender}"
