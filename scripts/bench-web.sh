#!/usr/bin/env bash
# The web console's cost to the poll loop: the same host (LINES simulators on paced
# pseudo-terminals, two devices each, polled back to back) for SECONDS without --http, then
# with --http and CLIENTS event-stream readers plus one /api/devices request a second.
# Prints for each run the host's CPU time as % of one core, its voluntary context switches
# per second and the rounds completed, with the machine's steal and busy time.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-web.sh [--lines L] [--seconds S] [--clients N]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-lib.sh

lines=4 seconds=10 clients=20
while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    *) echo "usage: $0 [--lines L] [--seconds S] [--clients N]" >&2; exit 2 ;;
  esac
done

bench_build
bench_workdir
bench_machine

# A site file of `lines` fresh simulators, two bus addresses each.
start_site() {
  local site=$1 i pty
  echo '{"interval": 0, "timeout": 0.5, "devices": [' >"$site"
  for ((i = 0; i < lines; i++)); do
    "$bin/tq8031-sim" --pty --pace --address 5 --address 6 >"$work/sim$i.out" 2>/dev/null &
    pids+=($!)
  done
  for ((i = 0; i < lines; i++)); do
    for _ in $(seq 50); do [ -s "$work/sim$i.out" ] && break; sleep 0.1; done
    pty=$(head -n 1 "$work/sim$i.out")
    [ "$i" -gt 0 ] && echo ',' >>"$site"
    printf '{"name": "l%da", "port": "%s", "data_id": %d, "config": {"address": 5}},\n' \
      "$i" "$pty" $((2 * i + 1)) >>"$site"
    printf '{"name": "l%db", "port": "%s", "data_id": %d, "config": {"address": 6}}' \
      "$i" "$pty" $((2 * i + 2)) >>"$site"
  done
  echo ']}' >>"$site"
}

# One run: "cpu% wakeups/s rounds".
run() {
  local name=$1; shift
  local site="$work/$name.json" host t0 t1 c0 c1 m0 m1 rounds
  start_site "$site"
  "$bin/qrxhost" --site "$site" --trace off "$@" >"$work/$name.out" \
    2>"$work/$name.err" &
  host=$!
  pids+=($host)
  sleep 2  # every device past its first round
  if [ $# -gt 0 ]; then
    for ((i = 0; i < clients; i++)); do
      curl -s -N --max-time $((seconds + 5)) "http://127.0.0.1:$port/api/events" >/dev/null &
      pids+=($!)
    done
    ( for ((i = 0; i < seconds; i++)); do
        curl -s --max-time 2 "http://127.0.0.1:$port/api/devices" >/dev/null; sleep 1
      done ) &
    pids+=($!)
  fi
  m0=$(bench_cpu_ticks)
  t0=$(awk '{print $14 + $15}' /proc/$host/stat)
  c0=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$host/status)
  sleep "$seconds"
  t1=$(awk '{print $14 + $15}' /proc/$host/stat)
  c1=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$host/status)
  m1=$(bench_cpu_ticks)
  kill -INT "$host"; wait "$host" 2>/dev/null || true
  rounds=$( (grep -o "[0-9]* rounds completed" "$work/$name.err" || true) | awk "{s += \$1} END {print s + 0}")
  read -r steal busy <<<"$(bench_steal_busy "$m0" "$m1")"
  awk -v n="$name" -v t=$((t1 - t0)) -v c=$((c1 - c0)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
    -v r="$rounds" -v st="$steal" -v b="$busy" -v why="$(bench_unreliable "$steal" "$busy")" \
    'BEGIN { printf "%-22s cpu %5.1f%%  wake-ups %7.0f/s  rounds (whole run) %6d  steal %s%%  busy %s%%%s\n",
             n, 100 * t / hz / s, c / s, r, st, b, (why == "" ? "" : "  UNRELIABLE: " why) }'
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "== $lines lines, 2 devices each, ${seconds} s, $clients event streams"
run "without --http"
run "with --http" --http "127.0.0.1:$port"
