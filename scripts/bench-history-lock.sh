#!/usr/bin/env bash
# Four paced lines with one device each, polled by one qrxhost with history, twice: as is,
# and with another program holding the history database's write lock for most of the run.
# The host commits off its event loop, so the lock should cost history latency only: the
# per-device round/wire ratio of the two runs should agree, and every record be stored.
# Builds Release in build-bench/ (installing what is missing) and prints the figures.
# Usage: bench-history-lock.sh [--rounds N] [--hold SECONDS] [--against REF]
#   --rounds N      rounds per device (default 10)
#   --hold SECONDS  how long the lock is held, from the second round on (default 4, less
#                   than the host's 5 s busy limit, so that no commit fails)
#   --against REF   also run the locked case with the qrxhost of commit REF
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=10
hold=4
against=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --hold) hold="${2:?--hold needs a value}"; shift 2 ;;
    --against) against="${2:?--against needs a commit}"; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-history-lock.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
case "$rounds" in '' | *[!0-9]*) echo "bench-history-lock.sh: --rounds takes a whole number" >&2; exit 2 ;; esac
case "$hold" in '' | *[!0-9.]*) echo "bench-history-lock.sh: --hold takes seconds" >&2; exit 2 ;; esac
lines=4

. scripts/bench-lib.sh
bench_build
[ -n "$against" ] && bench_build_ref "$against"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-bench/CMakeCache.txt)
"${compiler:-c++}" -O2 -std=c++17 -Wall -Wextra -o build-bench/hold_lock bench/tools/hold_lock.cpp \
  -lsqlite3
bench_workdir

ports=()
for i in $(seq "$lines"); do
  "$bin/tq8031-sim" --pty --pace >"$work/sim$i.out" 2>"$work/sim$i.err" &
  pids+=($!)
done
for i in $(seq "$lines"); do
  port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/sim$i.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "bench-history-lock.sh: simulator $i did not start" >&2; exit 1; }
  ports+=("$port")
done
{
  echo '{"devices": ['
  for i in $(seq "$lines"); do
    sep=","
    [ "$i" -eq "$lines" ] && sep=""
    echo "  {\"name\": \"d$i\", \"port\": \"${ports[$((i - 1))]}\", \"data_id\": $((300 + i))}$sep"
  done
  echo ']}'
} >"$work/site.json"

# Runs the host of folder HOST_BIN; with "lock", holds the database's lock from the
# second round on.
run() {
  local name=$1 lock=$2 host_bin=${3:-$bin} args=()
  rm -f "$work/$name.db"* "$work/$name.jsonl"
  # A completed round's line, which the lock waits for, is a debug line where there are levels.
  if "$host_bin/qrxhost" --help 2>/dev/null | grep -q -- '--log-level'; then
    args=(--log-level debug)
  fi
  "$host_bin/qrxhost" --site "$work/site.json" --rounds "$rounds" --history "$work/$name.db" \
    --records "$work/$name.jsonl" "${args[@]}" >/dev/null 2>"$work/$name.err" &
  local host=$!
  if [ "$lock" = lock ]; then
    until [ "$(grep -c 'completed in' "$work/$name.err" 2>/dev/null || true)" -ge "$lines" ]; do
      kill -0 "$host" 2>/dev/null || break  # it ended early: its status says why
      sleep 0.05
    done
    build-bench/hold_lock "$work/$name.db" "$hold" >"$work/$name.lock" &
    pids+=($!)
  fi
  local status=0
  wait "$host" || status=$?
  echo "== $name: host exit status $status"
  grep -o '\[d[0-9]*\] [0-9]* rounds completed.*(ratio [0-9.]*)' "$work/$name.err" || true
  local stored
  stored=$(grep -c '"hex"' "$work/$name.jsonl" || true)
  echo "records written: $stored (of $((rounds * lines))); marked not stored: \
$(grep -c '"stored":false' "$work/$name.jsonl" || true)"
  awk -v name="$name" 'match($0, /\(ratio [0-9.]+/) {
      r = substr($0, RSTART + 7, RLENGTH - 7) + 0; s += r; n++; if (r > m) m = r }
    END { if (n) printf "%s: mean ratio %.4f, highest %.4f\n", name, s / n, m }' "$work/$name.err"
}

bench_machine
echo "== $lines paced lines, one device each, $rounds rounds; the lock held ${hold} s"
run free free
run locked lock
[ -n "$against" ] && run "locked-$ref_name" lock "$ref_bin"
exit 0
