#!/bin/sh
# The demo: the traffic simulator feeds the console over loopback with the bundled settings
# (demo/ostrel.ini). With a display and a window build the console opens its window;
# otherwise the headless console prints events and frames. Recordings go to demo/shared/.
# Usage: sh scripts/run-demo.sh [BUILD_DIR]   (default: build)
set -u
cd "$(dirname "$0")/.." || exit 1
BUILD=${1:-build}
SIM="$BUILD/tools/qm-sim/qm-sim"
CONSOLE="$BUILD/src/ostrel"
SETTINGS=demo/ostrel.ini

for f in "$SIM" "$CONSOLE"; do
  if [ ! -x "$f" ]; then
    echo "run-demo: $f is missing; build first (make build)" >&2
    exit 1
  fi
done
mkdir -p demo/shared

# The port the console listens on and the simulator sends to.
PORT=$(sed -n 's/^[[:space:]]*rxport[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$SETTINGS" | head -n 1)
PORT=${PORT:-47777}

SIM_PID=""
CONSOLE_PID=""
cleanup() {
  if [ -n "$CONSOLE_PID" ] && kill -0 "$CONSOLE_PID" 2>/dev/null; then
    kill -TERM "$CONSOLE_PID" 2>/dev/null
    wait "$CONSOLE_PID" 2>/dev/null
  fi
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
  fi
  SIM_PID=""
  CONSOLE_PID=""
}
recordings() {
  ls -1 demo/shared 2>/dev/null | tail -n 3 | sed 's/^/run-demo: recording demo\/shared\//' >&2
}
# Ctrl+C or a stop signal ends both programs (the console cuts its recording to length).
trap 'cleanup; recordings; exit 0' INT TERM HUP
trap 'cleanup' EXIT

# A build with the window says so in its version line.
HAS_WINDOW=0
if "$CONSOLE" --version 2>/dev/null | grep -q "window"; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    HAS_WINDOW=1
  fi
fi

if [ "$HAS_WINDOW" = 1 ]; then
  echo "run-demo: opening the console window; the simulator sends to 127.0.0.1:$PORT" >&2
  "$CONSOLE" --settings "$SETTINGS" --open &
  CONSOLE_PID=$!
else
  echo "run-demo: no display (DISPLAY and WAYLAND_DISPLAY are unset): running the headless console" >&2
  echo "run-demo: events and frames follow; recordings go to demo/shared/; Ctrl+C ends the demo" >&2
  "$CONSOLE" --headless --settings "$SETTINGS" --frames &
  CONSOLE_PID=$!
fi

# The console listens before the first frame is sent.
sleep 0.5
"$SIM" scenario --settings "$SETTINGS" --udp "127.0.0.1:$PORT" &
SIM_PID=$!

wait "$CONSOLE_PID" 2>/dev/null
STATUS=$?
CONSOLE_PID=""
cleanup
recordings
exit $STATUS
