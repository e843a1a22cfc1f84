#!/usr/bin/env bash
# qrxhost polling many devices: paced pseudo-terminal lines, each with its own simulator
# serving several bus addresses (5, 6, ...), from a generated site file. The figures come
# from a steady-state window that opens once every device has completed a round (before
# that, devices still in their first round read their answers byte by byte) and closes
# once every device has completed ROUNDS more:
#   CPU        the host's CPU time (all its threads) as % of one core, and per device-round
#   wake-ups   its voluntary context switches per second, and its CPU time per wake-up
#   reads, writes, epoll_ctl, syscalls   system calls per device-round, counted by perf
#              in a second run on fresh lines, over a window of half as many rounds
#              (counting slows the calls and the rounds), or reads and writes from
#              /proc/PID/io when perf cannot count
#   syncs/s    fdatasync and fsync calls per second (one per history commit, a few more
#              at checkpoints), against the records made per second
#   ratio      each device's round time against its time on the wire, over its rounds in
#              the window: min, median, max
#   turnaround the host's time from an answer read to its next frame written, up to the
#              window's close: median, p99
#   device-side turnaround  the same as the devices see it, from each simulator's timing
#              log (--log-timing) over the window: from an answer's last byte on the line to
#              the first byte of the next request, median and p99; beside the line's
#              character time. An answer the host reads late costs it nothing in its own
#              turnaround but shows here
# With the steal time, busy time and load of the machine during the window; figures taken
# with steal of 1% or more, or more than half the machine's CPU time busy, are marked
# unreliable.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-scale.sh [--lines L] [--per-line K] [--rounds N] [--curve] [--against REF]
#                       [--mqtt] [--sim-args "ARGS"]
#   --lines L      lines, each with its own simulator (default 32)
#   --per-line K   devices on each line, 1 to 32 (default 4)
#   --rounds N     rounds every device completes in the window (default 5; 3 with --curve,
#                  and 1 for the curve's single lines of 16 and 32 devices)
#   --curve        the table over 1, 4, 16, 32, 64, 128, 256 devices (4 a line, 1 for one
#                  device) and single lines of 16 and 32 devices
#   --against REF  also builds commit REF (e.g. main, or a commit id) in build-bench/ and
#                  runs its host at the same time as this tree's, each on its own lines,
#                  then prints the ratio of their CPU per device-round
#   --mqtt         with the MQTT uplink on: each host sends to a mosquitto of its own on a
#                  free loopback port, and a subscriber counts the records that arrive
#   --sim-args A   more arguments for every simulator, e.g. "--answer-delay-ms 0-3" (a
#                  device's answer time varying by milliseconds) or "--burst-ms 4" (a USB
#                  adapter's latency timer); see tq8031-sim --help
#   --host-args A  more arguments for every host, e.g. "--read watch"
#   --no-count     no second run counting system calls (their columns from /proc/PID/io)
set -euo pipefail
cd "$(dirname "$0")/.."

lines=32
per_line=4
rounds=""
curve=false
against=""
mqtt=false
sim_extra=""
host_extra=""
count_calls=true
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --lines) lines="${2:?--lines needs a value}"; shift 2 ;;
    --per-line) per_line="${2:?--per-line needs a value}"; shift 2 ;;
    --curve) curve=true; shift ;;
    --against) against="${2:?--against needs a commit}"; shift 2 ;;
    --mqtt) mqtt=true; shift ;;
    --sim-args) sim_extra="${2?--sim-args needs a value}"; shift 2 ;;
    --host-args) host_extra="${2?--host-args needs a value}"; shift 2 ;;
    --no-count) count_calls=false; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench-scale.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$rounds" "$lines" "$per_line"; do
  case "$value" in *[!0-9]*) echo "bench-scale.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
if [ -n "$rounds" ] && [ "$rounds" -lt 1 ]; then
  echo "bench-scale.sh: --rounds at least 1" >&2
  exit 2
fi
[ "$lines" -ge 1 ] && [ "$lines" -le 1000 ] && [ "$per_line" -ge 1 ] && [ "$per_line" -le 32 ] ||
  { echo "bench-scale.sh: --lines 1 to 1000, --per-line 1 to 32" >&2; exit 2; }

# Points as "lines devices-per-line rounds".
points=()
if $curve; then
  r=${rounds:-3}
  points=("1 1 $r" "1 4 $r" "4 4 $r" "8 4 $r" "16 4 $r" "32 4 $r" "64 4 $r"
    "1 16 ${rounds:-1}" "1 32 ${rounds:-1}")
else
  points=("$lines $per_line ${rounds:-5}")
fi

# shellcheck disable=SC2206  # the simulator's arguments, split as a shell would
sim_args_extra=($sim_extra)
# The simulators' character time, from the line settings among their arguments: start,
# data, parity and stop bits at the baud rate (9600 7E1 by default).
char_us=$(awk -v args="$sim_extra" 'BEGIN {
  baud = 9600; data = 7; parity = 1; n = split(args, a, /[ =]+/)
  for (i = 1; i < n; i++) {
    if (a[i] == "--baud") baud = a[i + 1]
    if (a[i] == "--data-bits") data = a[i + 1]
    if (a[i] == "--parity") parity = (a[i + 1] == "none" ? 0 : 1)
  }
  printf "%.1f", (2 + data + parity) * 1e6 / baud }')

. scripts/bench-lib.sh
bench_machine
bench_build
labels=(this)
bins=("$bin")
if [ -n "$against" ]; then
  bench_build_ref "$against"
  labels=("$ref_name" this)
  bins=("$ref_bin" "$bin")
fi
! $count_calls || scripts/install-deps.sh scale || echo "bench-scale.sh: could not install perf; counting without it" >&2

most_lines=0
for p in "${points[@]}"; do
  set -- $p
  [ "$1" -gt "$most_lines" ] && most_lines=$1
done
pty_max=$(cat /proc/sys/kernel/pty/max)
pty_used=$(cat /proc/sys/kernel/pty/nr)
pty_needed=$((most_lines * ${#bins[@]}))
echo "ptys:     $pty_used in use of at most $pty_max; $pty_needed needed"
if [ $((pty_max - pty_used)) -lt "$pty_needed" ]; then
  echo "bench-scale.sh: not enough pseudo-terminals left; raise /proc/sys/kernel/pty/max" >&2
  exit 1
fi

perf_events=raw_syscalls:sys_enter,syscalls:sys_enter_read,syscalls:sys_enter_write
perf_events+=,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync
if ! $count_calls; then
  have_perf=false
  echo "counting: reads and writes from /proc/PID/io (--no-count), no epoll_ctl or sync counts"
elif perf stat -x, -e "$perf_events" -- true >/dev/null 2>&1; then
  have_perf=true
  echo "counting: system calls with perf stat (tracepoints), in a second run after the timed one"
else
  have_perf=false
  echo "counting: perf cannot count system calls here; reads and writes from /proc/PID/io," \
    "no epoll_ctl or sync counts"
fi
for i in "${!bins[@]}"; do
  host_args[i]=""
  # A host that can drop the module's trace does so: the bench measures the host, and
  # stdout goes nowhere anyway.
  if "${bins[i]}/qrxhost" --help 2>/dev/null | grep -q -- '--trace'; then host_args[i]="--trace off"; fi
  # The status line of every completed round, which the figures below count, is a debug line.
  if "${bins[i]}/qrxhost" --help 2>/dev/null | grep -q -- '--log-level'; then
    host_args[i]="${host_args[i]} --log-level debug"
  fi
  host_args[i]="${host_args[i]}${host_extra:+ $host_extra}"
  echo "host ${labels[i]}: ${bins[i]}/qrxhost ${host_args[i]}"
done
echo "sims:     $bin/tq8031-sim --pty --pace${sim_extra:+ $sim_extra}; character time $char_us us"
echo

bench_workdir

now() { date +%s.%N; }
# CLOCK_MONOTONIC in ns, the clock of the simulators' timing logs (perl comes with git).
mono_ns() { perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf "%.0f\n", 1e9 * clock_gettime(CLOCK_MONOTONIC)'; }

# "wall cpu_ns voluntary_switches syscr syscw rounds_completed monotonic_ns" of host `pid` now.
snapshot() {
  local pid=$1 err=$2 cpu switches io completed
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}')
  switches=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}')
  io=$(awk '/^syscr/ {r = $2} /^syscw/ {w = $2} END {print r + 0, w + 0}' /proc/"$pid"/io)
  completed=$(grep -c ' completed in ' "$err" || true)
  echo "$(now) $cpu $switches $io $completed $(mono_ns)"
}

# The fewest rounds any of `devices` devices has completed (0 while some has none).
fewest_rounds() {
  awk -v n="$2" '/^qrxhost: \[[^]]*\] round [0-9]+ completed in / { c[$2]++ }
    END { m = -1; k = 0
          for (d in c) { k++; if (m < 0 || c[d] < m) m = c[d] }
          print (k < n ? 0 : m) }' "$1"
}

# With --mqtt: a broker for the host of folder `dir`, on a free port of 127.0.0.1, and a
# subscriber writing what arrives to dir/received.txt; sets `mqtt_member` for its site file.
start_broker() {
  local dir=$1 p port=""
  for p in $(shuf -i 20000-60000 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { port=$p; break; }
  done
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
  mqtt_member=", \"mqtt\": {\"url\": \"mqtt://127.0.0.1:$port\", \"client_id\": \"bench\"}"
}

# Starts `count` paced simulators serving `per` addresses each in folder `dir` and writes
# the site file dir/site.json for them.
start_lines() {
  local dir=$1 count=$2 per=$3 l a id=0 port sim_args=(--pty --pace "${sim_args_extra[@]}")
  mqtt_member=""
  if $mqtt; then start_broker "$dir"; fi
  for ((a = 5; a < 5 + per; a++)); do sim_args+=(--address "$a"); done
  for ((l = 1; l <= count; l++)); do
    "$bin/tq8031-sim" "${sim_args[@]}" --log-timing "$dir/sim$l.timing" >"$dir/sim$l.out" \
      2>"$dir/sim$l.err" &
    pids+=($!)
  done
  {
    echo '{"devices": ['
    for ((l = 1; l <= count; l++)); do
      port=$(bench_sim_pty "$dir" "$l") || exit 1
      for ((a = 5; a < 5 + per; a++)); do
        id=$((id + 1))
        [ "$id" -gt 1 ] && echo ','
        printf '  {"name": "l%02d-a%d", "port": "%s", "data_id": %d, "config": {"address": %d}}' \
          "$l" "$a" "$port" "$id" "$a"
      done
    done
    echo
    echo "]$mqtt_member}"
  } >"$dir/site.json"
}

# Count of perf event `name` in file `file`, or empty.
perf_count() {
  awk -F, -v e="$2" '$3 == e && $1 ~ /^[0-9]+$/ { print $1 }' "$1" 2>/dev/null || true
}

# The device-side turnaround over the window of folder $1, from its simulators' timing
# logs: "p50/p99" in us of the exchanges whose answer ended within the window, or "n/a".
device_turnaround() {
  local dir=$1 a b
  a=$(awk '{print $7}' "$dir/open") b=$(awk '{print $7}' "$dir/close")
  cat "$dir"/sim*.timing 2>/dev/null |
    awk -v a="$a" -v b="$b" '$1 >= a && $1 <= b && $2 >= $1 { print ($2 - $1) / 1000 }' |
    sort -g | awk '{ v[NR] = $1 }
      END { if (NR == 0) { print "n/a"; exit }
            p99 = int(0.99 * NR + 0.999999); if (p99 < 1) p99 = 1
            med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.0f/%.0f\n", med, v[p99] }'
}

# Figures of one host over its window: prints one row of the table.
# One host's row: CPU, wake-ups and records from the timed window, the round/wire ratio
# from the rounds completed in it, the turnaround from the timed run's summary (its
# first rounds and the window), system calls from the counting run.
host_row() {
  local dir=$1 devices=$2 lines_=$3
  local timed=$dir/timed count=$dir/count
  local a b
  a=$(cat "$timed/open") b=$(cat "$timed/close")
  local reads="" writes="" ctl="" calls="" syncs="" counted="" count_wall=""
  if $have_perf && [ -s "$count/perf.txt" ] && [ -s "$count/close" ]; then
    counted=$(awk 'NR == FNR {r = $6; t = $1; next} {print $6 - r, $1 - t}' "$count/open" \
      "$count/close")
    count_wall=${counted#* }
    counted=${counted% *}
    reads=$(perf_count "$count/perf.txt" syscalls:sys_enter_read)
    writes=$(perf_count "$count/perf.txt" syscalls:sys_enter_write)
    ctl=$(perf_count "$count/perf.txt" syscalls:sys_enter_epoll_ctl)
    calls=$(perf_count "$count/perf.txt" raw_syscalls:sys_enter)
    local fds fs
    fds=$(perf_count "$count/perf.txt" syscalls:sys_enter_fdatasync)
    fs=$(perf_count "$count/perf.txt" syscalls:sys_enter_fsync)
    [ -n "$fds" ] && [ -n "$fs" ] && syncs=$((fds + fs))
  fi
  local device_side
  device_side=$(device_turnaround "$timed")
  awk -v a="$a" -v b="$b" -v devices="$devices" -v lines="$lines_" -v label="$4" \
    -v device_side="$device_side" \
    -v reads="$reads" -v writes="$writes" -v ctl="$ctl" -v calls="$calls" -v syncs="$syncs" \
    -v counted="$counted" -v count_wall="$count_wall" '
    BEGIN { split(a, x, " "); split(b, y, " ") }
    # The snapshots count these lines; the ones between them are the window'"'"'s rounds.
    / completed in / {
      k++
      if (k > x[6] && k <= y[6] && match($0, / round [0-9]+ completed in [0-9.]+ s \([0-9]+ bytes, [0-9.]+ s on the wire\)/)) {
        round_s[$2] += $7; wire_s[$2] += $11
      }
    }
    /^qrxhost: \[[^]]*\] [0-9]+ rounds completed, [0-9]+ abandoned; / {
      if (match($0, /99th percentile [0-9]+ us$/)) {
        p = substr($0, RSTART + 16); sub(/ us$/, "", p)
        if (p + 0 > worst) worst = p + 0
      }
    }
    /^qrxhost: turnaround per frame:/ { t50 = $6; t99 = $10 }
    END {
      wall = y[1] - x[1]; cpu = (y[2] - x[2]) / 1e9; dr = y[6] - x[6]
      if (dr <= 0 || wall <= 0) { printf "%-8s no device-round in the window\n", label; exit }
      n = 0
      for (d in round_s) if (wire_s[d] > 0) { r = round_s[d] / wire_s[d]; ratio[++n] = r; if (r > 1.05) above++ }
      for (i = 2; i <= n; i++) { v = ratio[i]; j = i - 1
        while (j >= 1 && ratio[j] > v) { ratio[j + 1] = ratio[j]; j-- } ratio[j + 1] = v }
      med = n == 0 ? 0 : (n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2)
      cdr = dr; cwall = wall
      if (reads == "" || counted + 0 <= 0) { reads = y[4] - x[4]; writes = y[5] - x[5]; ctl = calls = syncs = "" }
      else { cdr = counted; cwall = count_wall }
      wakes = y[3] - x[3]
      printf "%-8s %4d %5d %7.2f %8.0f %9.0f %7s %6.1f %6.1f %6s %6s %7s %7.1f  %.3f/%.3f/%.3f %3d  %4s/%-4s %5s  %9s\n",
        label, devices, lines, 100 * cpu / wall, 1e6 * cpu / dr, wakes / wall,
        (wakes > 0 ? sprintf("%.0f", 1e6 * cpu / wakes) : "n/a"),
        reads / cdr, writes / cdr,
        ctl == "" ? "n/a" : sprintf("%.1f", ctl / cdr),
        calls == "" ? "n/a" : sprintf("%.0f", calls / cdr),
        syncs == "" ? "n/a" : sprintf("%.1f", syncs / cwall),
        dr / wall, n ? ratio[1] : 0, med, n ? ratio[n] : 0, above + 0, t50, t99,
        worst == "" ? "n/a" : worst, device_side
    }' "$timed/host.err"
}

header() {
  printf "%-8s %4s %5s %7s %8s %9s %7s %6s %6s %6s %6s %7s %7s  %-17s %3s  %s  %s\n" \
    host devs lines "CPU%" "us/dr" "wakeup/s" "us/wake" "rd/dr" "wr/dr" "ctl/dr" "sys/dr" "sync/s" \
    "rec/s" "ratio min/med/max" ">1.05" "turnaround us: p50/p99, worst device's p99" \
    "device-side us: p50/p99"
}

# CPU per device-round of a row (field 5).
row_us() { awk '{print $5}' <<<"$1"; }

# Starts every host on lines of its own, in $pdir/HOST/$1; sets host_pid.
start_hosts() {
  local phase=$1 lines_=$2 per=$3 i dir
  for i in "${!bins[@]}"; do
    dir="$pdir/$i/$phase"
    mkdir -p "$dir"
    start_lines "$dir" "$lines_" "$per"
    : >"$dir/host.err"  # there before the sampling below reads it
    "${bins[i]}/qrxhost" --site "$dir/site.json" --timeout 2 ${host_args[i]} \
      --records "$dir/records.jsonl" --history "$dir/history.db" >/dev/null 2>"$dir/host.err" &
    host_pid[i]=$!
    pids+=($!)
  done
}

# Stops the hosts (each writes its summary) and then their simulators.
stop_hosts() {
  local i pid
  for i in "${!bins[@]}"; do kill -TERM "${host_pid[i]}" 2>/dev/null || true; done
  for i in "${!bins[@]}"; do wait "${host_pid[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# Waits for each host's window in $pdir/HOST/$1: it opens once every device has completed
# a round (`open`) and closes once each has completed $2 more (`close`). With $3 true,
# perf counts the host's system calls over the window. The machine's CPU ticks and load
# are taken when the first window opens and when the last one closes.
watch_windows() {
  local phase=$1 n=$2 count=$3 devices=$4 per=$5 i dir state=() target=() perf_pid=()
  local started
  started=$(now)
  local warm_limit=$((30 + 5 * per)) window_limit=$((30 + 5 * per * n))
  for i in "${!bins[@]}"; do state[i]=warm; done
  while :; do
    local busy=false
    for i in "${!bins[@]}"; do
      dir="$pdir/$i/$phase"
      if ! kill -0 "${host_pid[i]}" 2>/dev/null; then
        echo "bench-scale.sh: host ${labels[i]} ended early:" >&2
        tail -n 20 "$dir/host.err" >&2
        exit 1
      fi
      case "${state[i]}" in
        warm)
          busy=true
          if [ "$(fewest_rounds "$dir/host.err" "$devices")" -ge 1 ]; then
            snapshot "${host_pid[i]}" "$dir/host.err" >"$dir/open"
            target[i]=$(($(fewest_rounds "$dir/host.err" "$devices") + n))
            [ -z "$machine_a" ] && machine_a=$(bench_cpu_ticks) load_a=$(bench_load1)
            if $count; then
              perf stat -x, -o "$dir/perf.txt" -e "$perf_events" -p "${host_pid[i]}" &
              perf_pid[i]=$!
            fi
            date +%s >"$dir/opened_at"
            state[i]=window
          elif [ "$(awk -v s="$started" -v t="$(now)" 'BEGIN {print int(t - s)}')" -gt "$warm_limit" ]; then
            echo "bench-scale.sh: host ${labels[i]}: not every device completed a round in" \
              "$warm_limit s; its last messages:" >&2
            grep -v ' completed in ' "$dir/host.err" | tail -n 15 >&2
            exit 1
          fi
          ;;
        window)
          busy=true
          if [ "$(fewest_rounds "$dir/host.err" "$devices")" -ge "${target[i]}" ]; then
            snapshot "${host_pid[i]}" "$dir/host.err" >"$dir/close"
            if $count; then
              kill -INT "${perf_pid[i]}" 2>/dev/null || true
              wait "${perf_pid[i]}" 2>/dev/null || true
            fi
            state[i]=done
          elif [ $(($(date +%s) - $(cat "$dir/opened_at"))) -gt "$window_limit" ]; then
            echo "bench-scale.sh: host ${labels[i]}: the $phase window did not close in" \
              "$window_limit s" >&2
            exit 1
          fi
          ;;
      esac
    done
    $busy || break
    sleep 0.2
  done
  machine_b=$(bench_cpu_ticks) load_b=$(bench_load1)
}

# One point of the table. The timed run measures; a second run, on fresh lines, counts
# the system calls, because perf's counting slows every call and with it the rounds.
run_point() {
  local lines_=$1 per=$2 n=$3 devices=$(($1 * $2)) i
  local pdir="$work/p$lines_-$per"
  local host_pid=() machine_a="" machine_b="" load_a="" load_b=""
  start_hosts timed "$lines_" "$per"
  watch_windows timed "$n" false "$devices" "$per"
  stop_hosts
  local window_a=$machine_a window_b=$machine_b window_load_a=$load_a window_load_b=$load_b
  if $have_perf; then
    start_hosts count "$lines_" "$per"
    machine_a=""
    watch_windows count "$(((n + 1) / 2))" true "$devices" "$per"
    stop_hosts
  fi

  local rows=()
  for i in "${!bins[@]}"; do
    rows[i]=$(host_row "$pdir/$i" "$devices" "$lines_" "${labels[i]}")
    echo "${rows[i]}"
    if $mqtt; then
      echo "         (MQTT: a subscriber received $(wc -l <"$pdir/$i/timed/received.txt")" \
        "records; the host stored $(grep -c '"hex"' "$pdir/$i/timed/records.jsonl" || true))"
    fi
  done
  local steal_busy steal why
  steal_busy=$(bench_steal_busy "$window_a" "$window_b")
  steal=${steal_busy% *}
  why=$(bench_unreliable "$steal" "${steal_busy#* }")
  local note="steal ${steal}%, machine busy ${steal_busy#* }%, load $window_load_a to $window_load_b"
  if [ ${#bins[@]} -eq 2 ]; then
    local ratio
    ratio=$(awk -v r="$(row_us "${rows[0]}")" -v t="$(row_us "${rows[1]}")" \
      'BEGIN { printf (r > 0 ? "%.2f" : "n/a"), (r > 0 ? t / r : 0) }')
    note="CPU per device-round, this/${labels[0]}: $ratio;  $note"
  fi
  echo "         ($note${why:+;  UNRELIABLE: $why})"
}

echo "== qrxhost --site; the window: once every device has completed a round, until each has"
echo "   completed ${rounds:-$($curve && echo "3 (1 on the single lines of 16 and 32)" || echo 5)} more"
header
for p in "${points[@]}"; do
  # shellcheck disable=SC2086  # the point's three numbers
  run_point $p
done
echo
echo "dr: device-round; us/wake: CPU time per wake-up (voluntary context switch);"
echo "rd, wr, ctl, sys: read, write, epoll_ctl and all system calls;"
echo "sync/s: fdatasync + fsync calls a second; rec/s: records (device-rounds) a second;"
echo "ratio: round time against wire time over each device's rounds in the window, and"
echo ">1.05 the devices above 1.05; turnaround: from an answer read to the next frame"
echo "written, over all devices up to the window's close, and the highest of the devices'"
echo "own 99th percentiles. System calls are counted in a second run, on fresh lines."
echo "device-side: from an answer's last byte on the line to the next request's first byte,"
echo "from the simulators' timing logs over the window (character time: $char_us us)."
