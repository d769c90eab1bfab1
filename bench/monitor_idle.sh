#!/usr/bin/env bash
# Idle cost of the machine monitor: CPU time and resident memory of an idle
# worker (sampler running, nothing else to do) over a window, read from
# /proc/<pid>/stat and /proc/<pid>/status. Builds an optimised tree without
# sanitizers first, since those inflate both figures.
# Usage: bench/monitor_idle.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${VELMOR_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_SANITIZE=OFF -DVELMOR_TESTS=ON >/dev/null
cmake --build "$build" --parallel 6 --target velmor monitor_idle >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmor-bench-XXXXXX")
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cat >"$work/config.json" <<JSON
{"root": "$work", "bind_host": "127.0.0.1", "bind_port": $(free_port), "dashboard_port": $(free_port),
 "blender_exe": "/usr/bin/blender", "limits": {}}
JSON

"$build/velmor" worker --config "$work/config.json" >"$work/worker.out" 2>&1 &
pid=$!
sleep 3
if kill -0 "$pid" 2>/dev/null; then
  subject="velmor worker"
else
  # The worker cannot run yet in this tree: measure the monitor on its own.
  "$build/fixtures/monitor_idle" &
  pid=$!
  sleep 3
  subject="monitor thread alone (the worker did not start: $(tail -n 1 "$work/worker.out"))"
fi

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
start_ticks=$(ticks)
start_time=$(date +%s.%N)
sleep "$seconds"
end_ticks=$(ticks)
end_time=$(date +%s.%N)
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")

echo "measured: $subject, ${seconds} s"
awk -v t="$((end_ticks - start_ticks))" -v hz="$hz" -v s="$start_time" -v e="$end_time" \
  'BEGIN { printf "idle CPU: %.3f%% of one core   (reference: under 1%%)\n", 100 * t / hz / (e - s) }'
awk -v r="$rss_kib" -v p="$peak_kib" \
  'BEGIN { printf "resident: %.1f MB, peak %.1f MB   (aim: under 20 MB)\n", r / 1024, p / 1024 }'
