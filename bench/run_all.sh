#!/usr/bin/env bash
# Every benchmark, one after the other; prints figures only, asserts nothing.
#   bash bench/run_all.sh [--display N] [--port P]
# --display N: the virtual X servers take displays N and N+1 (default: free ones);
# --port P: DevTools endpoints on ports P and P+1 (default: free ones).
# ROUNDS, PRESSES, IDLE_SECONDS, WINDOW_SECONDS, REPEAT, REST_SECONDS and CHANGES pass through to the scripts that read them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/processes.sh
extra=()
display=""
while [ $# -gt 0 ]; do
  case "$1" in
    --display) display="$2"; extra+=("$1" "$2"); shift 2 ;;
    --port) extra+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bash bench/run_all.sh [--display N] [--port P]" >&2; exit 2 ;;
  esac
done
bash scripts/build.sh -DQUORIX_BENCH=ON >/dev/null
# Chromium will not run sandboxed as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

echo "== hotkey lookup and configuration"
build/bench/hotkeys_bench --benchmark_min_time=0.2s
build/bench/config_bench --benchmark_min_time=0.2s
build/bench/joystick_bench --benchmark_min_time=0.2s
echo "== X11 capture to the hotkey core"
if [ -n "$display" ]; then
  Xvfb ":$display" -noreset -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  xvfb_start=$(start_time "$xvfb")
  sleep 2
  DISPLAY=":$display" build/bench/ptt_latency 500
  # Not by its number alone: a server that found the display taken ended long ago.
  kill_if_same TERM "$xvfb" "$xvfb_start"
  wait "$xvfb" 2>/dev/null || true
else
  node tests/e2e/xvfb.mjs --screen 1280x800x24 -- build/bench/ptt_latency 500
fi
echo "== the comms page's work for a press and release, at 6, 60 and 300 nets"
node bench/rail_bench.js
echo "== push-to-talk through X11 in the whole program, beside a bare Qt WebEngine program"
node bench/ptt_bench.mjs build/quorix build/bench/bare_webengine build/bench/key_injector ${extra[@]+"${extra[@]}"}
echo "== the signed-in comms page at rest, beside a bare Qt WebEngine program"
node bench/rest_bench.mjs build/quorix build/bench/bare_webengine ${extra[@]+"${extra[@]}"}
echo "== the signed-in program at rest and while operators talk, beside a bare program showing a clock"
node bench/talk_bench.mjs build/quorix build/bench/bare_webengine ${extra[@]+"${extra[@]}"}
echo "== start-up, memory and idle CPU of the shell"
node bench/shell_bench.mjs build/quorix build/bench/bare_webengine build/pages
echo "== receiving on eight nets"
node bench/receive_bench.mjs
echo "== the output delay of the speaker route"
node bench/speaker_route_bench.mjs
echo "== the cam window showing one 1080p share, beside the same share in the main window only"
node bench/cam_bench.mjs
echo "== secure text for a group: histories of 200, 2000 and 10,000 messages, and 300 members added"
node bench/secure_bench.mjs build/quorix
echo "== one speaker change in the comms page and each side window, at 10 x 50, 100 x 500 and 500 x 2000"
node bench/state_feed_bench.mjs build/quorix ${extra[@]+"${extra[@]}"}
echo "== the comms page at 10 x 50, 100 x 500 and 500 x 2000 nets x operators, in Chromium and in the program"
node tools/build_pages.mjs build/pages >/dev/null
node bench/scale_bench.mjs --program build/quorix
echo "== an evening of live scale changes (Xft/DPI 96, 120, 144, 192 and back), bare and under openbox and xfwm4"
node bench/live_scale_bench.mjs --program build/quorix
