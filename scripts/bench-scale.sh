#!/usr/bin/env bash
# One qrxhost polling 128 devices: 32 paced pseudo-terminal lines with 4 simulated devices
# each (bus addresses 5 to 8), from a generated site file. Prints each device's round time
# against its wire time (the ratio's min, median and max over devices, and every device
# above 1.05) and the host's CPU use, from its own summary and from /proc.
# Builds Release in build-bench/ (installing what is missing).
# Usage: bench-scale.sh [--rounds N] [--lines L]
#   --rounds N  rounds per device (default 5)
#   --lines L   lines, each with its own simulator (default 32)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
lines=32
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --lines) lines="${2:?--lines needs a value}"; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-scale.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
for value in "$rounds" "$lines"; do
  case "$value" in '' | *[!0-9]*) echo "bench-scale.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
[ "$rounds" -ge 1 ] && [ "$lines" -ge 1 ] && [ "$lines" -le 1000 ] ||
  { echo "bench-scale.sh: --rounds at least 1, --lines 1 to 1000" >&2; exit 2; }
addresses=(5 6 7 8)
devices=$((lines * ${#addresses[@]}))

echo "== machine"
echo "cpus:     $(nproc)"
echo "cpu:      $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "kernel:   $(uname -sr)"
echo "load:     $(cut -d ' ' -f 1-3 /proc/loadavg)"
pty_max=$(cat /proc/sys/kernel/pty/max)
pty_used=$(cat /proc/sys/kernel/pty/nr)
pty_reserve=$(cat /proc/sys/kernel/pty/reserve 2>/dev/null || echo 0)
echo "ptys:     $pty_used in use of at most $pty_max ($pty_reserve of them reserved for the" \
  "first devpts mount); $lines needed"
if [ $((pty_max - pty_used)) -lt "$lines" ]; then
  echo "bench-scale.sh: not enough pseudo-terminals left; raise /proc/sys/kernel/pty/max" >&2
  exit 1
fi
echo

. scripts/bench-lib.sh
bench_build

bench_workdir

sim_args=(--pty --pace)
for a in "${addresses[@]}"; do sim_args+=(--address "$a"); done
for ((l = 1; l <= lines; l++)); do
  "$bin/tq8031-sim" "${sim_args[@]}" >"$work/sim$l.out" 2>"$work/sim$l.err" &
  pids+=($!)
done
sim_pids=("${pids[@]}")

# The site file: devices "lLL-aA" with data identifiers 1 to 128.
{
  echo '{"devices": ['
  id=0
  for ((l = 1; l <= lines; l++)); do
    port=""
    for _ in $(seq 100); do
      port=$(head -n 1 "$work/sim$l.out" 2>/dev/null || true)
      [ -n "$port" ] && break
      sleep 0.05
    done
    if [ -z "$port" ]; then
      echo "bench-scale.sh: simulator $l did not start: $(cat "$work/sim$l.err")" >&2
      exit 1
    fi
    for a in "${addresses[@]}"; do
      id=$((id + 1))
      [ "$id" -gt 1 ] && echo ','
      printf '  {"name": "l%02d-a%d", "port": "%s", "data_id": %d, "config": {"address": %d}}' \
        "$l" "$a" "$port" "$id" "$a"
    done
  done
  echo
  echo ']}'
} >"$work/site.json"

echo "== qrxhost --site: $devices devices on $lines paced lines, $rounds rounds each"
clock_ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }
# utime + stime of a process in clock ticks; empty once it has ended.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}' || true; }

start=$(now)
"$bin/qrxhost" --site "$work/site.json" --rounds "$rounds" --timeout 2 \
  --records "$work/records.jsonl" --history "$work/history.db" >/dev/null 2>"$work/host.err" &
host=$!
pids+=("$host")
# Samples the host's CPU time from /proc while it runs: the first sample once every
# device is polling (the first round reported), the last one just before it ends.
first_ticks="" first_at="" last_ticks="" last_at=""
while kill -0 "$host" 2>/dev/null; do
  ticks=$(cpu_ticks "$host")
  at=$(now)
  if [ -n "$ticks" ]; then
    if [ -z "$first_ticks" ] && grep -q ' round 1 completed' "$work/host.err"; then
      first_ticks=$ticks first_at=$at
    fi
    last_ticks=$ticks last_at=$at
    ps_time=$(ps -o time= -p "$host" 2>/dev/null || true)
  fi
  sleep 0.5
done
status=0
wait "$host" || status=$?
end=$(now)
if [ "$status" -ne 0 ]; then
  echo "bench-scale.sh: qrxhost failed with status $status:" >&2
  tail -n 20 "$work/host.err" >&2
  exit 1
fi

# "[l01-a5] 5 rounds completed, 0 abandoned; a round took 4.1 s against 0.992 s on the wire (ratio 1.010)"
# A device without a completed round has no figures after "abandoned".
awk '/^qrxhost: \[[^]]*\] [0-9]+ rounds completed, [0-9]+ abandoned; .*ratio/ {
       name = $2; gsub(/[][]/, "", name)
       ratio = $NF; gsub(/[()]/, "", ratio)
       print name, $3, $6, $11, $14, ratio
     }' "$work/host.err" | sort -k 6 -n >"$work/per_device.txt"
awk -v devices="$devices" -v rounds="$rounds" '
  { name[NR] = $1; completed += $2; abandoned += $3; ratio[NR] = $6
    if ($2 < rounds) short = short " " $1 "(" $2 ")"
    if ($6 > 1.05) above = above sprintf("\n    %s: %.3f s against %.3f s on the wire, ratio %.3f", $1, $4, $5, $6) }
  END {
    n = NR
    if (n == 0) { print "no device reported its rounds"; exit 1 }
    printf "devices reporting:      %d of %d (%d rounds completed, %d abandoned)\n", n, devices, completed, abandoned
    if (short != "") printf "devices short of rounds:%s\n", short
    median = n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2
    printf "ratio round/wire:       min %.3f (%s), median %.3f, max %.3f (%s)\n", ratio[1], name[1], median, ratio[n], name[n]
    printf "devices above 1.05:     %s\n", above == "" ? "none" : substr(above, 2) ""
  }' "$work/per_device.txt"
sed -n 's/^qrxhost: \(turnaround per frame: .*\)/\1/p' "$work/host.err" | sed 's/^/host /'

host_line=$(sed -n 's/^qrxhost: host CPU: //p' "$work/host.err")
percent=$(echo "$host_line" | sed -n 's/.*(\([0-9.]*\)% of one core).*/\1/p')
awk -v p="$percent" -v line="$host_line" 'BEGIN {
  printf "host CPU (its summary): %s   goal: under 2%% of one core   %s\n", line, p + 0 < 2 ? "[met]" : "[MISSED]" }'
if [ -n "$first_ticks" ] && [ -n "$last_at" ] && [ "$last_ticks" != "$first_ticks" ]; then
  awk -v t1="$first_ticks" -v t2="$last_ticks" -v a1="$first_at" -v a2="$last_at" -v hz="$clock_ticks" 'BEGIN {
    cpu = (t2 - t1) / hz; wall = a2 - a1
    printf "host CPU (/proc/PID/stat, steady polling): %.2f s in %.1f s (%.2f%% of one core)\n", cpu, wall, 100 * cpu / wall }'
fi
[ -n "${ps_time:-}" ] && echo "host CPU (ps -o time, last sample): $ps_time in $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f s", b - a}')"
sim_ticks=0
for pid in "${sim_pids[@]}"; do
  t=$(cpu_ticks "$pid")
  sim_ticks=$((sim_ticks + ${t:-0}))
done
awk -v t="$sim_ticks" -v hz="$clock_ticks" -v a="$start" -v b="$end" -v n="$lines" 'BEGIN {
  printf "simulators CPU:         %.2f s for %d processes (%.2f%% of one core each)\n", t / hz, n, 100 * t / hz / n / (b - a) }'
