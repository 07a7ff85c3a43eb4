#!/usr/bin/env bash
# Measures what CI costs on a two-core machine, restricted to cores 0 and 1 (taskset).
#
# Default: with the WebRTC stack already cached (scripts/setup), it clones the checkout afresh and
# times
#   1. a cold build with an empty compiler cache,
#   2. a build of a second fresh clone with the cache that build 1 filled (what CI meets on a
#      machine that built the same sources before),
#   3. the whole test run of that build.
#
# --fresh: CI from nothing. `bash .ci/run` in a fresh clone with an empty stack cache and an empty
# compiler cache of its own (TOVRELA_STACK_CACHE, TOVRELA_CCACHE_DIR in the work folder, so nothing
# of this machine is lost), every phase pinned to the cores. Prints the phases that scripts/setup
# and scripts/test report: packages (a machine that has them all installs nothing), the stack's
# build dependencies, the stack, the project's build and the test run.
#
#   bench/build_time.sh [--cores 0,1] [--skip-cold | --fresh] [--keep]
#
# --skip-cold reuses the compiler cache as it is (step 2 and 3 only); --keep leaves the work folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1
skip_cold=0
fresh=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --skip-cold) skip_cold=1; shift ;;
    --fresh) fresh=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build_time.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
jobs=$(echo "$cores" | tr ',' '\n' | wc -l)

# The commit is fixed now: both clones build the same sources even if the checkout moves on meanwhile.
commit=$(git -C "$top" rev-parse HEAD)
work=$(mktemp -d /tmp/tovrela-build-time.XXXXXX)
# Tests run programs of the build as another user: the folder must be open to them.
chmod 755 "$work"
trap '[ "$keep" -eq 1 ] || rm -rf "$work"' EXIT

if [ "$fresh" -eq 1 ]; then
  git clone -q "$top" "$work/src"
  (cd "$work/src" && git checkout -q "$commit")
  echo "build_time: fresh CI run, cores $cores ($jobs jobs), commit $(git -C "$top" rev-parse --short "$commit")"
  echo "build_time: load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  start=$SECONDS
  status=0
  taskset -c "$cores" env TOVRELA_STACK_CACHE="$work/stack" TOVRELA_CCACHE_DIR="$work/ccache" \
    bash "$work/src/.ci/run" >"$work/ci.log" 2>&1 || status=$?
  total=$((SECONDS - start))
  grep -E '^(setup|test): (time|content): ' "$work/ci.log" | sed 's/^/  /'
  grep -E '^[0-9]+% tests passed' "$work/ci.log" | sed 's/^/  /' || true
  echo "  total: $total s ($((total / 60)) min), exit $status"
  echo "build_time: load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$status" -ne 0 ]; then
    keep=1
    echo "build_time.sh: .ci/run failed; its log is $work/ci.log" >&2
    exit 1
  fi
  exit 0
fi

. "$top/scripts/stack.sh"
stack_prefix="$(stack_dir_for "$(stack_source_version)")/install"
[ -f "$stack_prefix/../complete" ] || { echo "build_time.sh: the WebRTC stack is not built; run scripts/setup" >&2; exit 1; }
cache=$work/ccache
[ "$skip_cold" -eq 1 ] && cache=${TOVRELA_CCACHE_DIR:-/var/cache/tovrela/ccache}
mkdir -p "$cache"

pinned() { taskset -c "$cores" "$@"; }

# Seconds of wall time of one command, its output in a log.
timed() {
  local log=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.0f", $2 - $1}'
}

build_clone() {
  local name=$1
  git clone -q "$top" "$work/$name"
  (cd "$work/$name" && git checkout -q "$commit")
  pinned cmake -S "$work/$name" -B "$work/$name/build" -G Ninja -DCMAKE_PREFIX_PATH="$stack_prefix" \
    -DTOVRELA_CCACHE_DIR="$cache" >/dev/null
  timed "$work/$name.log" pinned cmake --build "$work/$name/build" -j "$jobs"
}

echo "build_time: cores $cores ($jobs jobs), commit $(git -C "$top" rev-parse --short "$commit")"
if [ "$skip_cold" -eq 0 ]; then
  cold=$(build_clone cold)
  echo "cold build (empty compiler cache): ${cold} s"
  # Per-step times of the cold build, for finding what dominates it.
  cp "$work/cold/build/.ninja_log" "$work/cold.ninja_log"
  rm -rf "$work/cold"
fi
warm=$(build_clone warm)
echo "warm build (fresh clone, filled cache): ${warm} s"
# As many test programs at a time as scripts/test runs on a machine of this many cores.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
tests=$(timed "$work/tests.log" pinned ctest --test-dir "$work/warm/build" -j "$test_jobs" --output-on-failure) \
  || { keep=1; echo "build_time.sh: the tests failed; their log is $work/tests.log" >&2; exit 1; }
echo "test run: ${tests} s"
grep -E '^[0-9]+% tests passed' "$work/tests.log" || true
