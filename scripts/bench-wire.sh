#!/usr/bin/env bash
# One device on a paced pseudo-terminal: qrxhost's round time against the time its bytes
# take on the device's 9600 baud 7E1 line (10 bits per character), and its turnaround per
# frame. Then where the time above the wire goes: the pseudo-terminal's own round trip,
# the simulator's, and the host's turnaround.
# Builds Release in build-bench/ (installing what is missing) and prints the figures
# with their goals.
# Usage: bench-wire.sh [--rounds N] [--pin CPU]
#   --rounds N  rounds to time (default 10)
#   --pin CPU   run the simulator and the host on that one CPU (taskset)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=10
pin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --pin) pin="${2:?--pin needs a CPU number}"; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-wire.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
case "$rounds" in '' | *[!0-9]*) echo "bench-wire.sh: --rounds takes a whole number" >&2; exit 2 ;; esac
[ "$rounds" -ge 1 ] || { echo "bench-wire.sh: --rounds must be at least 1" >&2; exit 2; }
run=()
if [ -n "$pin" ]; then
  case "$pin" in *[!0-9]*) echo "bench-wire.sh: --pin takes a CPU number" >&2; exit 2 ;; esac
  run=(taskset -c "$pin")
fi

# Line of the default device configuration: 9600 baud, 7 data bits, even parity, 1 stop.
baud=9600
bits_per_char=10

. scripts/bench-lib.sh
bench_build
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-bench/CMakeCache.txt)
"${compiler:-c++}" -O2 -std=c++17 -Wall -Wextra -o build-bench/pty_rtt bench/tools/pty_rtt.cpp

bench_workdir

# Starts a simulator with the given options; sets `port` to its pseudo-terminal.
start_simulator() {
  local name=$1
  shift
  "${run[@]}" "$bin/tq8031-sim" --pty "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "bench-wire.sh: the simulator did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

bench_machine
[ -n "$pin" ] && echo "pinned:   simulator and host on CPU $pin"
echo

echo "== qrxhost against tq8031-sim --pty --pace: $rounds rounds, one device, $baud baud 7E1"
start_simulator paced --pace
echo '{"address": 5}' >"$work/device.json"
machine_a=$(bench_cpu_ticks) load_a=$(bench_load1)
# The status line of every completed round, which the figures come from, is a debug line.
"${run[@]}" "$bin/qrxhost" --port "$port" --config "$work/device.json" --data-id 1 \
  --rounds "$rounds" --timeout 2 --records "$work/records.jsonl" --history "$work/history.db" \
  --log-level debug >/dev/null 2>"$work/host.err" &
host=$!
pids+=("$host")
status=0
wait "$host" || status=$?
if [ "$status" -ne 0 ]; then
  echo "bench-wire.sh: qrxhost failed with status $status:" >&2
  cat "$work/host.err" >&2
  exit 1
fi
machine_b=$(bench_cpu_ticks) load_b=$(bench_load1)

# "round 3 completed in 1.002 s (937 bytes, 0.976 s on the wire)"
# "turnaround per frame: median 40 us, 99th percentile 120 us, over 90 frames"
# "host CPU: 0.012 s in 3.100 s (0.39% of one core)"
awk -v baud="$baud" -v bits="$bits_per_char" '
  / round [0-9]+ completed in / {
    for (i = 1; i <= NF; i++) {
      if ($i == "in") took = $(i + 1)
      if ($i ~ /^\(/) { bytes = substr($i, 2) }
    }
    rounds++; sum_took += took; sum_bytes += bytes
  }
  / abandoned after / { abandoned++ }
  /turnaround per frame:/ {
    median = $6; p99 = $10; frames = $13
  }
  /host CPU:/ { cpu = $0; sub(/.*host CPU: /, "", cpu) }
  END {
    if (rounds == 0) { print "no round completed"; exit 1 }
    mean = sum_took / rounds
    wire = sum_bytes / rounds * bits / baud
    ratio = mean / wire
    printf "rounds completed:       %d (%d abandoned)\n", rounds, abandoned
    printf "mean round time:        %.4f s\n", mean
    printf "wire time:              %.4f s   (%.0f bytes a round at %d bits per character, %d baud)\n", wire, sum_bytes / rounds, bits, baud
    printf "ratio:                  %.4f     goal: at most 1.02   %s\n", ratio, ratio <= 1.02 ? "[met]" : "[MISSED]"
    printf "turnaround, median:     %d us\n", median
    printf "turnaround, 99th pct:   %d us       goal: under 1000 us  %s   (over %d frames)\n", p99, p99 < 1000 ? "[met]" : "[MISSED]", frames
    printf "host CPU:               %s\n", cpu
    # A frame of the host and its answer make an exchange; the first poll of a round
    # follows no answer, so it has no turnaround.
    exchanges = frames / rounds + 1
    printf "above the wire:         %.0f us per exchange (%.1f ms a round, %d exchanges)\n", (mean - wire) * 1e6 / exchanges, (mean - wire) * 1e3, exchanges
  }' "$work/host.err" | tee "$work/figures.txt"
steal_busy=$(bench_steal_busy "$machine_a" "$machine_b")
why=$(bench_unreliable "${steal_busy% *}" "${steal_busy#* }")
echo "machine:                steal ${steal_busy% *}%, busy ${steal_busy#* }%, load $load_a to $load_b${why:+;  UNRELIABLE: $why}"
echo

echo "== where the time above the wire goes (each figure per exchange)"
echo "pseudo-terminal round trip, trivial echo peer:"
echo "    $("${run[@]}" build-bench/pty_rtt echo 300)"
start_simulator unpaced
echo "round trip through tq8031-sim, unpaced (pseudo-terminal + the simulator's turnaround):"
echo "    $("${run[@]}" build-bench/pty_rtt poll "$port" 300 0)"
start_simulator paced2 --pace
echo "round trip through tq8031-sim --pace, above its 5 character times:"
echo "    $("${run[@]}" build-bench/pty_rtt poll "$port" 300 5)"
echo "host turnaround (from above):"
echo "    median $(awk '/turnaround, median/ {print $3}' "$work/figures.txt") us"
echo "(the round's time above the wire is about the paced round trip plus the host's turnaround,"
echo " once per exchange)"
