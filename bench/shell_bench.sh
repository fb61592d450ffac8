#!/usr/bin/env bash
# Start-up time, memory and idle CPU of the program next to a bare Qt
# WebEngine program with the same windows. Prints figures; not run by ctest.
#   bash bench/shell_bench.sh        (IDLE_SECONDS=60, REPEAT=1 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DQUORIX_BENCH=ON >/dev/null
# Chromium will not run sandboxed as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec node bench/shell_bench.mjs build/quorix build/bench/bare_webengine build/pages
