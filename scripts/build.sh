#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(bash scripts/cpus.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build build -j "$jobs"
