#!/usr/bin/env bash
# Builds everything and runs every test: C++ (unit and gui) and the page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
bash scripts/build.sh -DQUORIX_BENCH=ON
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
if [ -d tests/pages ] && [ -f package.json ]; then
  npm test
fi
