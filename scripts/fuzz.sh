#!/usr/bin/env bash
# Builds every libFuzzer target with clang into build-fuzz/ and runs each for
# SECONDS (default 30), starting from its committed seeds. Fails on the first
# target that crashes, trips a sanitizer, breaks an invariant or times out;
# the input that did it is left in build-fuzz/artifacts/.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

cc="${FUZZ_CC:-clang}"
cxx="${FUZZ_CXX:-clang++}"
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 2; }

CC="$cc" CXX="$cxx" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_FUZZ=ON >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$(bash scripts/cpus.sh)"

mkdir -p build-fuzz/corpus build-fuzz/artifacts
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
failed=()
while IFS='|' read -r name exe seeds dict; do
  [ -n "$name" ] || continue
  # New inputs go to a scratch folder; the committed seeds are only read.
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "== $name: ${seconds}s"
  if ! "$exe" "${args[@]}" "$work" ${seeds:+"$seeds"} </dev/null >"build-fuzz/$name.log" 2>&1; then
    tail -n 60 "build-fuzz/$name.log"
    failed+=("$name")
    continue
  fi
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)" "build-fuzz/$name.log" |
    tr -s ' \n' ' ' || true
  echo
done <build-fuzz/fuzz_targets.txt

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in build-fuzz/artifacts/, logs in build-fuzz/<name>.log)" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
