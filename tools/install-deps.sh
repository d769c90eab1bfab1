#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking velmor needs.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libboost-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  libre2-dev libcbor-dev libsystemd-dev
  libicu-dev  # full Unicode case mapping (the owner name's first letter)
  # the setup window: Dear ImGui on GLFW and OpenGL (Mesa), GTK's file chooser, PNG icon
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libstb-dev libgtk-3-dev
  # tests
  libgtest-dev libgmock-dev blender python3 procps iproute2 curl unzip
  sudo  # the owner's `velmor ctl` reaches the installed service through it (and the real install test)
  e2fsprogs  # chattr: a test makes a job folder that cannot be removed
  locales  # locale sources: a test builds a non-English locale with localedef
  xvfb xauth libx11-dev libxtst-dev  # window tests: a virtual display, its pixels, synthetic input
  clang libclang-rt-14-dev  # fuzz/run.sh: libFuzzer with the sanitizers
  # the dashboard's browser front end and its browser tests
  emscripten nodejs chromium
  # the desktop app (window, embedded browser, tray) and its tests under a virtual display
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  x11-apps dbus dbus-x11 libglib2.0-bin  # xwd, dbus-run-session, gdbus
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# A Node.js from outside Debian brings its own npm, which Debian's npm would conflict with.
if ! command -v npm >/dev/null; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi

# The front end's npm packages (fonts, QR encoder, browser test driver), exactly as locked.
cd "$(dirname "$0")/.."
if ! cmp -s package-lock.json node_modules/.installed-lock.json 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.installed-lock.json
fi
