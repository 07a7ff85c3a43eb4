#!/usr/bin/env bash
# Builds every benchmark and runs them one after another (they measure real time, so never two at a
# time). The test run does not build them; this script and scripts/stress do, so they keep building
# and running. Exits non-zero when one fails to build or ends with an error.
#
#   bench/run.sh [--build-only] [name pattern] [-- benchmark arguments...]
#
# The pattern (an extended regular expression) picks programs by name; the arguments after -- go to
# each program (--benchmark_filter=..., --benchmark_min_time=...).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build_only=0
pattern=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=1; shift ;;
    --) shift; args=("$@"); break ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) pattern=$1; shift ;;
  esac
done

bash scripts/setup
. scripts/stack.sh
stack_prefix="$(stack_dir_for "$(stack_source_version)")/install"
build=${TOVRELA_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$stack_prefix" -DTOVRELA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target benchmarks
[ "$build_only" -eq 0 ] || exit 0

failed=()
while read -r program; do
  [ -n "$program" ] || continue
  name=$(basename "$program")
  if [ -n "$pattern" ] && ! [[ "$name" =~ $pattern ]]; then continue; fi
  echo "=== $name"
  # The list is this loop's input; a program (or a child such as ffmpeg) must not read it.
  "$program" ${args[@]+"${args[@]}"} </dev/null || failed+=("$name")
done <"$build/benchmarks.txt"

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
