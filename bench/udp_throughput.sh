#!/bin/sh
# UDP throughput on loopback, in one run: the same flood of datagrams (qm-sim flood) into
#   (a) udp-sink, a minimal recvmmsg receiver that only counts (the machine's limit),
#   (b) ostrel --headless with recording enabled (a temporary settings file and directory),
#   (c) socat -u UDP-RECV:port STDOUT into a file (a generic relay; bytes / datagram size).
# Prints datagrams per second of each, their ratio, datagrams lost and the recorded lines
# against the frames sent; then the highest loss-free rate of the sink and of the console
# found on a ladder of rate-limited floods.
# Usage: sh bench/udp_throughput.sh [BUILD_DIR]
# Environment: UDP_BENCH_COUNT (datagrams per full run, default 500000),
#              UDP_BENCH_LADDER_COUNT (per ladder step, default 200000),
#              UDP_BENCH_THREADS (sender threads, default 4),
#              UDP_BENCH_TRIES (runs per ladder step until one is loss-free, default 3),
#              UDP_BENCH_SINK_THREADS (udp-sink receiver threads, default 1: on loopback
#              every receiver blocked in the socket costs the senders a wake-up per datagram,
#              and one receiver gives the sink its highest loss-free rate).
set -u
BUILD=${1:-build}
SIM="$BUILD/tools/qm-sim/qm-sim"
SINK="$BUILD/bench/udp-sink"
CONSOLE="$BUILD/src/ostrel"
COUNT=${UDP_BENCH_COUNT:-500000}
LADDER_COUNT=${UDP_BENCH_LADDER_COUNT:-200000}
THREADS=${UDP_BENCH_THREADS:-4}
TRIES=${UDP_BENCH_TRIES:-3}
FRAME_BYTES=32  # one float POS frame per datagram
SINK_THREADS=${UDP_BENCH_SINK_THREADS:-1}
# Steps of the loss-free search, as fractions of the unlimited flood's send rate.
STEPS="1.0 0.95 0.9 0.85 0.8 0.75 0.7 0.6 0.5 0.4 0.3 0.2 0.1 0.05"

for f in "$SIM" "$SINK" "$CONSOLE"; do
  if [ ! -x "$f" ]; then
    echo "udp_throughput: $f is missing (build first)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-udp-bench-XXXXXX") || exit 1
RECEIVER_PID=""
cleanup() {
  if [ -n "$RECEIVER_PID" ] && kill -0 "$RECEIVER_PID" 2>/dev/null; then
    kill -TERM "$RECEIVER_PID" 2>/dev/null
    wait "$RECEIVER_PID" 2>/dev/null
  fi
  RECEIVER_PID=""
  rm -rf "$WORK"
}
trap 'cleanup; exit 1' INT TERM HUP
trap 'cleanup' EXIT

field() {  # field NAME FILE: the value of NAME=... in the last line that has it
  sed -n "s/.*[[:space:]]\{0,1\}$1=\([0-9.]*\).*/\1/p" "$2" | tail -n 1
}

wait_for() {  # wait_for FILE TEXT: up to 10 s until FILE contains TEXT
  i=0
  while [ $i -lt 200 ]; do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# flood COUNT RATE PORT OUT: sends and leaves "datagrams=.. seconds=.." in OUT.
flood() {
  if [ "$2" = 0 ]; then
    "$SIM" flood --udp "127.0.0.1:$3" --count "$1" --threads "$THREADS" > "$4"
  else
    "$SIM" flood --udp "127.0.0.1:$3" --count "$1" --threads "$THREADS" --rate "$2" > "$4"
  fi
}

# Each run_* prints "SENT SECONDS RECEIVED [LINES]".
# Inside the command substitution of each run: end its receiver on an interruption.
end_receiver() {
  if [ -n "$RECEIVER_PID" ]; then kill -TERM "$RECEIVER_PID" 2>/dev/null; fi
  exit 1
}

run_sink() {  # COUNT RATE
  trap end_receiver INT TERM HUP
  port=$("$SINK" --free-port)
  "$SINK" --port "$port" --threads "$SINK_THREADS" --idle-ms 1500 > "$WORK/sink.out" 2> "$WORK/sink.err" &
  RECEIVER_PID=$!
  wait_for "$WORK/sink.err" "ready" || { echo "udp-sink did not start" >&2; return 1; }
  flood "$1" "$2" "$port" "$WORK/flood.out"
  wait "$RECEIVER_PID"
  RECEIVER_PID=""
  echo "$(field datagrams "$WORK/flood.out") $(field seconds "$WORK/flood.out") $(field datagrams "$WORK/sink.out")"
}

run_console() {  # COUNT RATE
  trap end_receiver INT TERM HUP
  port=$("$SINK" --free-port)
  rm -rf "$WORK/console"
  mkdir -p "$WORK/console"
  printf '[transfer]\nuse=1\nrxport=%s\n[tagname]\n2B01=T1\n2B02=T2\n2B03=T3\n2B04=T4\n[savefile]\nenable=1\nmaxsize=1024\n' \
    "$port" > "$WORK/console/bench.ini"
  "$CONSOLE" --headless --settings "$WORK/console/bench.ini" > "$WORK/console.out" 2> "$WORK/console.err" &
  RECEIVER_PID=$!
  wait_for "$WORK/console.out" "UDP" || { echo "ostrel did not start" >&2; cat "$WORK/console.err" >&2; return 1; }
  flood "$1" "$2" "$port" "$WORK/flood.out"
  sleep 1  # let the receiver drain its socket
  kill -TERM "$RECEIVER_PID"
  wait "$RECEIVER_PID"
  RECEIVER_PID=""
  echo "$(field datagrams "$WORK/flood.out") $(field seconds "$WORK/flood.out") $(field datagrams "$WORK/console.err") $(field lines "$WORK/console.err")"
}

run_socat() {  # COUNT RATE
  trap end_receiver INT TERM HUP
  if ! command -v socat > /dev/null 2>&1; then
    echo "0 0 0"
    return 0
  fi
  port=$("$SINK" --free-port)
  socat -u "UDP-RECV:$port" STDOUT > "$WORK/socat.data" 2> "$WORK/socat.err" &
  RECEIVER_PID=$!
  sleep 0.5  # socat prints nothing when it is ready
  flood "$1" "$2" "$port" "$WORK/flood.out"
  sleep 1
  kill -TERM "$RECEIVER_PID" 2>/dev/null
  wait "$RECEIVER_PID" 2>/dev/null
  RECEIVER_PID=""
  wc -c < "$WORK/socat.data" > "$WORK/socat.bytes"
  rm -f "$WORK/socat.data"
  bytes=$(tr -d ' ' < "$WORK/socat.bytes")
  echo "$(field datagrams "$WORK/flood.out") $(field seconds "$WORK/flood.out") $((bytes / FRAME_BYTES))"
}

report() {  # NAME SENT SECONDS RECEIVED
  awk -v n="$1" -v s="$2" -v t="$3" -v r="$4" 'BEGIN {
    rate = (t > 0) ? r / t : 0;
    printf "  %-28s sent %9d  received %9d  lost %8d  %10.0f datagrams/s\n", n, s, r, s - r, rate }'
}

rate_of() { awk -v t="$2" -v r="$1" 'BEGIN { printf "%.0f", (t > 0) ? r / t : 0 }'; }

echo "UDP throughput on loopback: $COUNT datagrams of one ${FRAME_BYTES}-byte frame, $THREADS sender threads"
echo "(a) udp-sink, (b) ostrel --headless recording, (c) socat; flood as fast as possible:"
set -- $(run_sink "$COUNT" 0); S_SENT=$1; S_SEC=$2; S_RX=$3
report "udp-sink" "$S_SENT" "$S_SEC" "$S_RX"
set -- $(run_console "$COUNT" 0); C_SENT=$1; C_SEC=$2; C_RX=$3; C_LINES=${4:-0}
report "ostrel --headless" "$C_SENT" "$C_SEC" "$C_RX"
echo "  ostrel recorded $C_LINES lines of $C_SENT frames sent ($C_RX received)"
set -- $(run_socat "$COUNT" 0); X_SENT=$1; X_SEC=$2; X_RX=$3
report "socat" "$X_SENT" "$X_SEC" "$X_RX"
S_RATE=$(rate_of "$S_RX" "$S_SEC")
C_RATE=$(rate_of "$C_RX" "$C_SEC")
X_RATE=$(rate_of "$X_RX" "$X_SEC")
awk -v s="$S_RATE" -v c="$C_RATE" -v x="$X_RATE" 'BEGIN {
  printf "  ratio console/sink %.2f, console/socat %.1f\n", (s > 0) ? c / s : 0, (x > 0) ? c / x : 0 }'

# Highest loss-free rate: rate-limited floods at falling fractions of the unlimited send rate;
# first for the sink, then for the console from the sink's loss-free step down. A step counts
# as loss-free when one of its TRIES runs loses nothing (the same rule for both, so that a
# burst of other work on a shared machine does not decide the figure).
BASE=$(rate_of "$S_SENT" "$S_SEC")
echo "Highest loss-free rate ($LADDER_COUNT datagrams per step, up to $TRIES tries, steps of the unlimited send rate $BASE/s):"

# try_step sink|console RATE: "SENT SECONDS RECEIVED LINES FREE" of the first loss-free try
# (FREE=1) or of the last one (FREE=0).
try_step() {
  t=0
  while [ $t -lt "$TRIES" ]; do
    t=$((t + 1))
    if [ "$1" = sink ]; then
      set -- sink "$2" $(run_sink "$LADDER_COUNT" "$2")
      lines=$5
    else
      set -- console "$2" $(run_console "$LADDER_COUNT" "$2")
      lines=${6:-0}
    fi
    if [ "$3" = "$5" ] && [ "$lines" = "$3" ]; then
      echo "$3 $4 $5 $lines 1"
      return 0
    fi
  done
  echo "$3 $4 $5 $lines 0"
}

SINK_FREE=0
SINK_FREE_RATE=0
for f in $STEPS; do
  r=$(awk -v b="$BASE" -v f="$f" 'BEGIN { printf "%.0f", b * f }')
  set -- $(try_step sink "$r")
  if [ "$5" = 1 ]; then SINK_FREE=$r; SINK_FREE_RATE=$(rate_of "$1" "$2"); break; fi
  echo "  udp-sink offered $r/s (sent at $(rate_of "$1" "$2")/s): lost $(($1 - $3))"
done
echo "  udp-sink loss-free at $SINK_FREE_RATE datagrams/s"
CONSOLE_FREE_RATE=0
if [ "$SINK_FREE" -gt 0 ]; then
  for f in $STEPS; do
    r=$(awk -v b="$BASE" -v f="$f" 'BEGIN { printf "%.0f", b * f }')
    if [ "$r" -gt "$SINK_FREE" ]; then continue; fi
    set -- $(try_step console "$r")
    if [ "$5" = 1 ]; then CONSOLE_FREE_RATE=$(rate_of "$1" "$2"); break; fi
    echo "  ostrel offered $r/s (sent at $(rate_of "$1" "$2")/s): lost $(($1 - $3)), recorded $4 of $1"
  done
fi
echo "  ostrel loss-free (every datagram received and every line recorded) at $CONSOLE_FREE_RATE datagrams/s"
awk -v s="$SINK_FREE_RATE" -v c="$CONSOLE_FREE_RATE" 'BEGIN {
  printf "  ratio of loss-free rates console/sink %.2f\n", (s > 0) ? c / s : 0 }'

# The console and socat with the full count, offered the rate the sink took without loss.
if [ "$SINK_FREE_RATE" -gt 0 ]; then
  set -- $(run_console "$COUNT" "$SINK_FREE_RATE")
  report "ostrel at the sink's rate" "$1" "$2" "$3"
  echo "  ostrel recorded ${4:-0} lines of $1 frames sent"
  set -- $(run_socat "$COUNT" "$SINK_FREE_RATE")
  report "socat at the sink's rate" "$1" "$2" "$3"
fi
