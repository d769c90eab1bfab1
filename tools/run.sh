#!/usr/bin/env bash
# Installs what is missing, builds velmor and runs the worker on a local
# configuration: install root ./run inside the checkout, loopback ports 8931
# (API) and 8932 (dashboard), the CPU device and Debian's Blender.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF -DVELMOR_SANITIZE=OFF -DVELMOR_WERROR=OFF
cmake --build build-release --parallel "$(nproc)"
root="$PWD/run"
mkdir -p "$root"
if [[ ! -f "$root/config.json" ]]; then
  cat > "$root/config.json" <<JSON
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
fi
./build-release/velmor --version
exec ./build-release/velmor worker --config "$root/config.json"
