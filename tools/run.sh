#!/usr/bin/env bash
# Installs what is missing, builds velmor and runs the worker on a local
# configuration: install root ./run inside the checkout, loopback ports 8931
# (API) and 8932 (dashboard), the CPU device and Debian's Blender.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF
cmake --build build --parallel "$(nproc)"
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
  "limits": {}
}
JSON
fi
./build/velmor --version
exec ./build/velmor worker --config "$root/config.json"
