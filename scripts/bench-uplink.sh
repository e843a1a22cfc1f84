#!/usr/bin/env bash
# The MQTT uplink's share of the host's CPU: the same host polling the same kind of lines
# (paced pseudo-terminals, each with its own simulator serving bus addresses 5, 6, ...)
# with the uplink off (A: history only) and on (B: the same, and a site "mqtt" member
# naming a mosquitto started for the run on a free port of 127.0.0.1, default profile,
# QoS 1), alternating A B A B ..., RUNS runs of each, at 1 device, 16 (4 lines of 4) and
# 128 (32 lines of 4). Each run's window opens once every device has completed a round
# and closes once every device has completed ROUNDS more and SECONDS have passed; over it:
#   us/dr      CPU time (all threads) per device-round, the median of the runs
#   B/A        the ratio of B's median to A's
#   outbox: wk/s rd/s wr/s us/s   B's outbox thread alone (its name "qrx-outbox"):
#              voluntary context switches (wake-ups), read and write system calls
#              (/proc/PID/task/TID/io: SQLite's page reads and its writes, syncs among them
#              not apart) and CPU time, per second of the window
#   sent       records the broker passed to a subscriber over B's runs, against the
#              history rows B's hosts had committed at the window's close (both counted
#              from each run's start; the subscriber is given 10 s to catch up)
# With the machine's cores, steal and busy time over each point; steal of 1% or more, or
# more than half the machine busy, marks the point unreliable.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-uplink.sh [--runs R] [--rounds N] [--seconds S] [--points "L:K ..."] [--ref REF]
#   --runs R        runs of each of A and B at every point (default 3)
#   --rounds N      rounds every device completes in a window, at least (default 3)
#   --seconds S     a window's length, at least (default 10: the outbox writes its cursor
#                   once a second)
#   --points LIST   lines:devices-per-line of each point (default "1:1 4:4 32:4")
#   --ref REF       the host and module of commit REF (built in build-bench/ref-SHA/), not
#                   this tree's: the figures from before a change, with the same simulators
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
rounds=3
seconds=10
point_list="1:1 4:4 32:4"
ref=""
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:?--runs needs a value}"; shift 2 ;;
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --seconds) seconds="${2:?--seconds needs a value}"; shift 2 ;;
    --points) point_list="${2:?--points needs a value}"; shift 2 ;;
    --ref) ref="${2:?--ref needs a commit}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench-uplink.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$runs" "$rounds" "$seconds"; do
  case "$value" in '' | *[!0-9]*) echo "bench-uplink.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
[ "$runs" -ge 1 ] && [ "$rounds" -ge 1 ] ||
  { echo "bench-uplink.sh: --runs and --rounds at least 1" >&2; exit 2; }
points=()
for p in $point_list; do
  case "$p" in
    [0-9]*:[0-9]*) ;;
    *) echo "bench-uplink.sh: a point is LINES:DEVICES-PER-LINE, not '$p'" >&2; exit 2 ;;
  esac
  l=${p%%:*} k=${p#*:}
  case "$l$k" in *[!0-9]*) echo "bench-uplink.sh: a point is LINES:DEVICES-PER-LINE, not '$p'" >&2; exit 2 ;; esac
  [ "$l" -ge 1 ] && [ "$l" -le 1000 ] && [ "$k" -ge 1 ] && [ "$k" -le 32 ] ||
    { echo "bench-uplink.sh: lines 1 to 1000, devices per line 1 to 32" >&2; exit 2; }
  points+=("$l $k")
done
command -v /usr/sbin/mosquitto >/dev/null && command -v mosquitto_sub >/dev/null ||
  { echo "bench-uplink.sh: needs mosquitto and mosquitto-clients (scripts/install-deps.sh test)" >&2; exit 2; }

. scripts/bench-lib.sh
bench_machine
bench_build
host_bin=$bin
if [ -n "$ref" ]; then
  bench_build_ref "$ref"
  host_bin=$ref_bin
  echo "commit:   $ref_name"
fi
host_args=(--trace off --log-level debug)
echo "host:     $host_bin/qrxhost ${host_args[*]} --history H --records R"
echo "sims:     $bin/tq8031-sim --pty --pace"
echo "window:   every device $rounds rounds and at least $seconds s"
echo

bench_workdir

now() { date +%s.%N; }

start_lines() {
  local dir=$1 count=$2 per=$3 l a port args=(--pty --pace)
  for ((a = 5; a < 5 + per; a++)); do args+=(--address "$a"); done
  ports=()
  for ((l = 1; l <= count; l++)); do
    "$bin/tq8031-sim" "${args[@]}" >"$dir/sim$l.out" 2>"$dir/sim$l.err" &
    pids+=($!)
  done
  for ((l = 1; l <= count; l++)); do
    port=$(bench_sim_pty "$dir" "$l") || exit 1
    ports+=("$port")
  done
}

# A broker on a free port of 127.0.0.1 and a subscriber writing the records it passes to
# dir/received.txt; sets `mqtt_member` for the site file.
start_broker() {
  local dir=$1 p port=""
  for p in $(shuf -i 20000-60000 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { port=$p; break; }
  done
  [ -n "$port" ] || { echo "bench-uplink.sh: no free port for the broker" >&2; exit 1; }
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
    "$port" "$(id -un)" >"$dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'qrx/bench/+/record' >"$dir/received.txt" &
  pids+=($!)
  mqtt_member=", \"mqtt\": {\"url\": \"mqtt://127.0.0.1:$port\", \"client_id\": \"bench\","
  mqtt_member+=" \"topic_prefix\": \"qrx/bench\"}"
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

fewest_rounds() {
  awk -v n="$2" '/^qrxhost: \[[^]]*\] round [0-9]+ completed in / { c[$2]++ }
    END { m = -1; k = 0
          for (d in c) { k++; if (m < 0 || c[d] < m) m = c[d] }
          print (k < n ? 0 : m) }' "$1"
}

# The outbox thread of host `pid`: its task id, or 0.
outbox_tid() {
  local t
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = qrx-outbox ] && { basename "$t"; return; }
  done
  echo 0
}

# "wall_s cpu_ns switches rounds outbox_switches outbox_syscr outbox_syscw outbox_cpu_ns".
host_snapshot() {
  local pid=$1 err=$2 tid=$3 cpu switches completed outbox="0 0 0 0"
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}')
  switches=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}')
  completed=$(grep -c ' completed in ' "$err" || true)
  if [ "$tid" != 0 ]; then
    local t=/proc/$pid/task/$tid
    outbox="$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status") \
$(awk '/^syscr/ {r = $2} /^syscw/ {w = $2} END {print r + 0, w + 0}' "$t/io") \
$(awk '{print $1}' "$t/schedstat")"
  fi
  echo "$(now) $cpu $switches $completed $outbox"
}

# One host run, the uplink on when `with` is B; prints
# "device_rounds cpu_ns seconds outbox_switches outbox_syscr outbox_syscw outbox_cpu_ns
#  received committed".
run_host() {
  local dir=$1 lines_=$2 per=$3 with=$4 devices=$(($2 * $3)) l a id=0 pid open close target
  local tid=0 mqtt_member=""
  start_lines "$dir" "$lines_" "$per"
  if [ "$with" = B ]; then start_broker "$dir"; fi
  {
    echo '{"devices": ['
    for ((l = 0; l < lines_; l++)); do
      for ((a = 5; a < 5 + per; a++)); do
        id=$((id + 1))
        [ "$id" -gt 1 ] && echo ','
        printf '  {"name": "l%02d-a%d", "port": "%s", "data_id": %d, "config": {"address": %d}}' \
          "$l" "$a" "${ports[l]}" "$id" "$a"
      done
    done
    echo
    echo "]$mqtt_member}"
  } >"$dir/site.json"
  : >"$dir/host.err"
  "$host_bin/qrxhost" --site "$dir/site.json" --timeout 2 "${host_args[@]}" \
    --records "$dir/records.jsonl" --history "$dir/history.db" >/dev/null 2>"$dir/host.err" &
  pid=$!
  pids+=("$pid")
  local limit=$((60 + seconds + 5 * per * (rounds + 1))) started=$SECONDS
  until [ "$(fewest_rounds "$dir/host.err" "$devices")" -ge 1 ]; do
    kill -0 "$pid" 2>/dev/null || { echo "bench-uplink.sh: the host ended early:" >&2; tail -n 20 "$dir/host.err" >&2; exit 1; }
    [ $((SECONDS - started)) -le "$limit" ] || { echo "bench-uplink.sh: the host's window did not open" >&2; exit 1; }
    sleep 0.2
  done
  if [ "$with" = B ]; then
    tid=$(outbox_tid "$pid")
    [ "$tid" != 0 ] || echo "bench-uplink.sh: no thread named qrx-outbox in the host; its figures are 0" >&2
  fi
  open=$(host_snapshot "$pid" "$dir/host.err" "$tid")
  local opened=$SECONDS
  target=$(($(fewest_rounds "$dir/host.err" "$devices") + rounds))
  until [ "$(fewest_rounds "$dir/host.err" "$devices")" -ge "$target" ] &&
    [ $((SECONDS - opened)) -ge "$seconds" ]; do
    [ $((SECONDS - started)) -le "$limit" ] || { echo "bench-uplink.sh: the host's window did not close" >&2; exit 1; }
    sleep 0.2
  done
  close=$(host_snapshot "$pid" "$dir/host.err" "$tid")
  local received=0 committed
  committed=$(($(wc -l <"$dir/records.jsonl") - $(grep -c '"stored":false' "$dir/records.jsonl" || true)))
  if [ "$with" = B ]; then  # what was committed last reaches the subscriber, within 10 s
    for _ in $(seq 100); do
      received=$(wc -l <"$dir/received.txt")
      [ "$received" -ge "$committed" ] && break
      sleep 0.1
    done
  fi
  stop_all
  awk -v a="$open" -v b="$close" -v r="$received" -v c="$committed" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    print y[4] - x[4], y[2] - x[2], y[1] - x[1], y[5] - x[5], y[6] - x[6], y[7] - x[7],
      y[8] - x[8], r, c }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== CPU per device-round (dr), uplink off (A) and on (B); the median of $runs runs each"
printf "%5s %5s  %9s %9s %6s  %7s %7s %7s %7s  %s\n" devs lines "A us/dr" "B us/dr" "B/A" \
  "wk/s" "rd/s" "wr/s" "us/s" "sent/committed (B); per-run us/dr A | B"
for p in "${points[@]}"; do
  # shellcheck disable=SC2086  # the point's two numbers
  set -- $p
  lines_=$1 per=$2 devices=$(($1 * $2))
  pdir="$work/p$lines_-$per"
  a_us=() b_us=() b_wk=() b_rd=() b_wr=() b_cpu=() sent=0 committed=0
  machine_a=$(bench_cpu_ticks) load_a=$(bench_load1)
  for ((r = 1; r <= runs; r++)); do
    for with in A B; do
      dir="$pdir/$with$r"
      mkdir -p "$dir"
      run_host "$dir" "$lines_" "$per" "$with" >"$dir/result"
      read -r dr cpu secs owk ord owr ocpu rec com <"$dir/result"
      [ "$dr" -gt 0 ] || { echo "bench-uplink.sh: no device-round in the window" >&2; exit 1; }
      us=$(awk -v c="$cpu" -v d="$dr" 'BEGIN { printf "%.1f", c / d / 1000 }')
      if [ "$with" = A ]; then
        a_us+=("$us")
      else
        b_us+=("$us")
        b_wk+=("$(awk -v v="$owk" -v s="$secs" 'BEGIN { printf "%.1f", v / s }')")
        b_rd+=("$(awk -v v="$ord" -v s="$secs" 'BEGIN { printf "%.1f", v / s }')")
        b_wr+=("$(awk -v v="$owr" -v s="$secs" 'BEGIN { printf "%.1f", v / s }')")
        b_cpu+=("$(awk -v v="$ocpu" -v s="$secs" 'BEGIN { printf "%.0f", v / s / 1000 }')")
        sent=$((sent + rec)) committed=$((committed + com))
      fi
    done
  done
  machine_b=$(bench_cpu_ticks) load_b=$(bench_load1)
  au=$(printf '%s\n' "${a_us[@]}" | median) bu=$(printf '%s\n' "${b_us[@]}" | median)
  wk=$(printf '%s\n' "${b_wk[@]}" | median) rd=$(printf '%s\n' "${b_rd[@]}" | median)
  wr=$(printf '%s\n' "${b_wr[@]}" | median) oc=$(printf '%s\n' "${b_cpu[@]}" | median)
  awk -v d="$devices" -v l="$lines_" -v au="$au" -v bu="$bu" -v wk="$wk" -v rd="$rd" \
    -v wr="$wr" -v oc="$oc" -v s="$sent" -v c="$committed" -v as="${a_us[*]}" \
    -v bs="${b_us[*]}" 'BEGIN {
    printf "%5d %5d  %9.1f %9.1f %6s  %7.1f %7.1f %7.1f %7.0f  %d/%d; %s | %s\n", d, l, au, bu,
      (au > 0 ? sprintf("%.2f", bu / au) : "n/a"), wk, rd, wr, oc, s, c, as, bs }'
  steal_busy=$(bench_steal_busy "$machine_a" "$machine_b")
  steal=${steal_busy% *}
  why=$(bench_unreliable "$steal" "${steal_busy#* }")
  echo "             (cores $(nproc), steal ${steal}%, machine busy ${steal_busy#* }%, load $load_a to $load_b${why:+;  UNRELIABLE: $why})"
done
echo
echo "us/dr: the host's CPU time per device-round; B/A: with the uplink against without;"
echo "wk/s rd/s wr/s us/s: B's outbox thread, wake-ups, read and write system calls and CPU"
echo "time per second; sent/committed: records the subscriber got against the records lines"
echo "stored, over B's runs (the subscriber joins before the host starts)."
