#!/usr/bin/env bash
# Builds everything and runs every test: C++ (unit and gui) and the page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
bash scripts/build.sh -DQUORIX_BENCH=ON
cpus=$(bash scripts/cpus.sh)
ctest --test-dir build --output-on-failure -j "$cpus" --timeout 600
if [ -d tests/pages ] && [ -f package.json ]; then
  # One page-test file per spare CPU: each runs its own Chromium.
  PAGE_TEST_JOBS=$(( cpus > 2 ? cpus - 1 : 1 )) npm test
fi
