#!/usr/bin/env bash
# Installs what is missing, builds velmor and runs the worker on a local
# configuration: install root ./run inside the checkout, loopback ports 8931
# (API) and 8932 (dashboard), the CPU device and Debian's Blender. The
# configuration goes where the executable looks for it without --config
# (build-release/app/config.json), so `build-release/velmor ctl ...` finds the
# same worker; an existing one is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF -DVELMOR_SANITIZE=OFF -DVELMOR_WERROR=OFF
cmake --build build-release --parallel "$(nproc)"
root="$PWD/run"
config="$PWD/build-release/app/config.json"
mkdir -p "$root" "$(dirname "$config")"
if [[ ! -f "$config" && -f "$root/config.json" ]]; then
  # Earlier runs kept the configuration inside ./run, where ctl does not look.
  mv "$root/config.json" "$config"
  echo "moved $root/config.json to $config"
fi
if [[ ! -f "$config" ]]; then
  cat > "$config.tmp" <<JSON
{
  "root": "$root",
  "bind_host": "127.0.0.1",
  "bind_port": 8931,
  "dashboard_port": 8932,
  "blender_exe": "$(command -v blender || echo /usr/bin/blender)",
  "devices": ["CPU"],
  "require_local_approval": true,
  "limits": {
    "approval_ttl_hours": 48,
    "chunk_bytes": 8388608,
    "frame_max": 100000,
    "frame_min": 0,
    "frame_timeout_min": 20,
    "job_wall_hours": 6,
    "max_frames_per_job": 250,
    "max_output_bytes": 8589934592,
    "max_pending_jobs": 5,
    "max_upload_bytes": 2147483648,
    "min_free_disk_bytes": 10737418240,
    "res_max_x": 3840,
    "res_max_y": 2160,
    "res_min": 16,
    "retention_days": 7,
    "samples_max": 2048,
    "samples_min": 1,
    "upload_ttl_hours": 24,
    "validate_timeout_min": 5
  }
}
JSON
  mv "$config.tmp" "$config"
fi
./build-release/velmor --version

# The addresses, log and root of the configuration in use (it may be an older one).
mapfile -t found < <(python3 - "$config" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
host = config.get("bind_host", "127.0.0.1")
url_host = "[" + host + "]" if ":" in host else host
api_port = config.get("bind_port", 8931)
print(f"http://{url_host}:{api_port}/v1/")
print(f"http://127.0.0.1:{config.get('dashboard_port', 8932)}/")
print(host)
print(api_port)
print(config["root"])
PY
)
api_url=${found[0]} dashboard_url=${found[1]} api_host=${found[2]} api_port=${found[3]} data_root=${found[4]}

# The server log's new lines are shown here as the worker writes them (its
# start, each job's changes, the stop), until the worker has ended.
log="$data_root/data/logs/server.log"
log_start=$(( $(stat -c %s "$log" 2>/dev/null || echo 0) + 1 ))
./build-release/velmor worker &
worker=$!
tail -c "+$log_start" -F --pid="$worker" "$log" 2>/dev/null &
trap 'kill -TERM "$worker" 2>/dev/null || true' INT TERM
# Announce once this worker listens on the API port (not another program that
# holds the port), or stop if the worker ended.
until ss -Hltnp "sport = :$api_port" 2>/dev/null | grep -q "pid=$worker,"; do
  if ! kill -0 "$worker" 2>/dev/null; then
    wait "$worker" || exit $?
    exit 0
  fi
  sleep 0.2
done
cat <<TEXT

velmor is running (Ctrl-C stops it)
  job API:        $api_url   (admits signed access assertions only: see README.md)
  dashboard:      $dashboard_url
  server log:     $log
  configuration:  $config
  list jobs:      build-release/velmor ctl list
  approve a job:  build-release/velmor ctl approve <job_id>
TEXT
status=0
wait "$worker" || status=$?
# A stop signal interrupts the first wait; wait again for the worker's own end.
if kill -0 "$worker" 2>/dev/null; then
  wait "$worker" || status=$?
fi
wait  # the log's last lines
exit "$status"
