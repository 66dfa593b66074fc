#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a bounded time each.
# usage: fuzz.sh BUILD_DIR SECONDS
set -e
dir="$1"
secs="${2:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
found=0
for f in "$dir"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  found=1
  name="$(basename "$f")"
  corpus="$dir/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/$name"
  echo "fuzz: $name for ${secs}s"
  if [ -d "$seeds" ]; then
    "$f" -max_total_time="$secs" -print_final_stats=0 -rss_limit_mb=4096 "$corpus" "$seeds" 2>"$dir/$name.log" || {
      tail -n 60 "$dir/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  else
    "$f" -max_total_time="$secs" -print_final_stats=0 -rss_limit_mb=4096 "$corpus" 2>"$dir/$name.log" || {
      tail -n 60 "$dir/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  fi
  tail -n 1 "$dir/$name.log"
done
[ "$found" = 1 ] || { echo "fuzz: no fuzz targets built"; exit 1; }
echo "fuzz: all targets clean"
