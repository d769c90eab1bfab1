#!/usr/bin/env bash
# Builds and runs the project's test relay (tests/fixtures/test_relay_server.cpp)
# on 127.0.0.1, to try remote access on one machine: README.md, "Remote access on
# one machine", walks through it. Usage: bash tools/test_relay.sh [port] (8940 by
# default). It builds in the release tree of tools/run.sh, with the test
# programs' targets switched on there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=ON -DVELMOR_SANITIZE=OFF -DVELMOR_WERROR=OFF
cmake --build build-release --target test_relay_server --parallel "$(nproc)"
exec build-release/fixtures/test_relay_server "$@"
