#!/usr/bin/env bash
# The web console's history query on a big history: DEVICES devices with DAYS days of
# records at the site's default interval of 10 s (generated once by bench/tools/
# make_history.cpp and kept in build-bench/ for the next run), served by a qrxhost that
# polls four of those devices (two paced simulator lines, two addresses each, with a
# register map of three entries) with --http. A client on loopback asks for one polled
# device's last hour, day and week (limit 5000: the day and the week are thinned) and
# prints, for each, the median and p95 of REQUESTS answers' times, the records answered
# and the answer's bytes; the first query (which opens the worker's connection and runs
# SQLite's quick check of the file) is shown on its own. Then the store's part alone
# (bench/tools/thinned_read.cpp): the thinned read against a walk that reads every row of
# the span whole. The goal: the last hour under 50 ms.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-web-history.sh [--devices N] [--days D] [--requests R]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-lib.sh

devices=128 days=7 requests=20
while [ $# -gt 0 ]; do
  case "$1" in
    --devices) devices=$2; shift 2 ;;
    --days) days=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--devices N] [--days D] [--requests R]" >&2; exit 2 ;;
  esac
done
for v in "$devices" "$days" "$requests"; do
  case "$v" in '' | *[!0-9]*) echo "bench-web-history.sh: whole numbers only" >&2; exit 2 ;; esac
done
[ "$devices" -ge 4 ] || { echo "bench-web-history.sh: --devices 4 or more" >&2; exit 2; }

bench_build
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-bench/CMakeCache.txt)
for tool in make_history thinned_read; do
  "${compiler:-c++}" -O2 -std=c++17 -Wall -Wextra -I host/store -o "build-bench/$tool" \
    "bench/tools/$tool.cpp" build-bench/host/store/libqrx_history.a -lsqlite3
done
bench_workdir
bench_machine

# About 290 bytes a row with its indexes; twice that free, for the write-ahead log and
# the copy the host's rows add.
history=build-bench/web-history-${devices}x${days}d.db
rows=$((devices * days * 8640))
need_kb=$((rows * 290 * 2 / 1024))
free_kb=$(df -Pk build-bench | awk 'NR == 2 {print $4}')
if [ ! -s "$history" ]; then
  if [ "$free_kb" -lt "$need_kb" ]; then
    echo "bench-web-history.sh: $((need_kb / 1024)) MiB needed in build-bench/, $((free_kb / 1024)) MiB free" >&2
    exit 1
  fi
  echo "== writing $rows rows ($devices devices, $days days at 10 s) to $history"
  rm -f "$history" "$history-wal" "$history-shm"
  build-bench/make_history "$history.part" "$devices" "$days" 10
  mv "$history.part" "$history"
  rm -f "$history.part-wal" "$history.part-shm"
fi
echo "history:  $history, $(du -m "$history" | cut -f 1) MiB"

cat >"$work/map.json" <<'MAP'
{"registers": [
  {"name": "supply", "area": 5, "address": 1, "type": "u16", "order": "big", "scale": 0.1},
  {"name": "outdoor", "area": 5, "address": 3, "type": "i16", "order": "big", "scale": 0.1},
  {"name": "level", "area": 12, "address": 9, "type": "u8", "scale": 0.5, "offset": -10}]}
MAP
ptys=()
for i in 0 1; do
  "$bin/tq8031-sim" --pty --pace --address 5 --address 6 >"$work/sim$i.out" 2>/dev/null &
  pids+=($!)
done
for i in 0 1; do
  for _ in $(seq 100); do [ -s "$work/sim$i.out" ] && break; sleep 0.05; done
  ptys+=("$(head -n 1 "$work/sim$i.out")")
done
{
  echo '{"devices": ['
  for d in 0 1 2 3; do
    sep=","
    [ "$d" -eq 3 ] && sep=""
    printf '  {"name": "d%03d", "port": "%s", "data_id": %d, "config": {"address": %d}, "map": "%s"}%s\n' \
      "$d" "${ptys[$((d / 2))]}" $((d + 1)) $((5 + d % 2)) "$work/map.json" "$sep"
  done
  echo ']}'
} >"$work/site.json"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin/qrxhost" --site "$work/site.json" --history "$history" --http "127.0.0.1:$port" \
  --trace off >"$work/host.out" 2>"$work/host.err" &
host=$!
pids+=($host)
# Opening a big history for writing runs SQLite's quick check over the whole file first.
for _ in $(seq 600); do
  curl -s --max-time 1 "http://127.0.0.1:$port/api/devices" >/dev/null && break
  kill -0 "$host" 2>/dev/null || { cat "$work/host.err" >&2; exit 1; }
  sleep 0.5
done

url="http://127.0.0.1:$port/api/devices/d000/records"
# One answer: "seconds records bytes".
ask() {
  curl -s --max-time 120 -o "$work/answer.json" -w '%{time_total} %{size_download}\n' "$1" |
    { read -r t size
      n=$(grep -o '"time":' "$work/answer.json" | wc -l)
      echo "$t $n $size"; }
}
m0=$(bench_cpu_ticks)
read -r t n size <<<"$(ask "$url?since=-1h")"
echo "== one device's records, limit 5000, $requests answers each"
printf '%-26s %8.1f ms  %5d records  %8d bytes\n' "first query (opens)" "$(awk -v t="$t" 'BEGIN {print t * 1000}')" "$n" "$size"
for span in 1h 1d 7d; do
  : >"$work/times"
  for _ in $(seq "$requests"); do ask "$url?since=-$span&limit=5000" >>"$work/times"; done
  sort -n "$work/times" | awk -v span="$span" -v r="$requests" '
    { t[NR] = $1 * 1000; n = $2; size = $3 }
    END {
      median = (r % 2) ? t[(r + 1) / 2] : (t[r / 2] + t[r / 2 + 1]) / 2
      p95 = t[int(r * 0.95 + 0.999999)]
      printf "last %-21s median %6.1f ms  p95 %6.1f ms  %5d records  %8d bytes\n", span, median, p95, n, size }'
done
m1=$(bench_cpu_ticks)
read -r steal busy <<<"$(bench_steal_busy "$m0" "$m1")"
why=$(bench_unreliable "$steal" "$busy")
echo "steal $steal%  busy $busy%${why:+  UNRELIABLE: $why}"
grep -q '"thinned":true' "$work/answer.json" && echo "(the week's answer is thinned evenly)"
kill -INT "$host"; wait "$host" 2>/dev/null || true
# The store's part alone: the thinned read against reading every row of the span.
echo "== the store alone, median of 5"
build-bench/thinned_read "$history" d000 5
