#!/bin/sh
# Runs every built benchmark of BUILD_DIR/bench (the *_bench programs), then the UDP
# throughput comparison. Usage: sh bench/run.sh [BUILD_DIR]   (default: build)
set -u
cd "$(dirname "$0")/.." || exit 1
BUILD=${1:-build}
STATUS=0
found=0
for b in "$BUILD"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || STATUS=1
done
if [ "$found" = 0 ]; then
  echo "bench: no *_bench programs in $BUILD/bench (build with OSTREL_WITH_BENCH=ON)" >&2
fi
echo "== UDP throughput"
sh bench/udp_throughput.sh "$BUILD" || STATUS=1
exit $STATUS
