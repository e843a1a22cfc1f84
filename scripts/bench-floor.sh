#!/usr/bin/env bash
# qrxhost against the floor: bench/floor/floor_poller, the least poller of the same
# exchanges (poll, handshake, read request and data reply, fifteen a round, the devices
# of a line in turn), which reads a line only when its answer can be complete and keeps
# nothing else. Both poll the same kind of lines (paced pseudo-terminals, each with its
# own simulator serving bus addresses 5, 6, ...), one program at a time, alternating,
# RUNS runs each, at 1 device, 16 (4 lines of 4) and 128 (32 lines of 4). Each run's
# window opens once every device has completed a round and closes once every device has
# completed ROUNDS more; over it:
#   CPU us/dr   CPU time (all threads) per device-round
#   wake/dr     voluntary context switches per device-round
# the median of the runs for each program, and host/floor for both. For the floor also
# its own count of epoll returns per device-round and what woke it (readable: a line had
# bytes; timer: an answer could be complete); for the host its own count of the loop's
# wake-ups per device-round after every device's first round (from its closing summary at
# debug level) and what woke them (deadline: a line's time came, as the floor's timer;
# readable: a line had bytes; notice: a writer thread's eventfd or another descriptor;
# timer: one of the event loop's timers). With the machine's cores, steal and busy
# time over each point; steal of 1% or more, or more than half the machine busy, marks
# the point unreliable.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-floor.sh [--runs R] [--rounds N] [--points "L:K ..."] [--sim-args "ARGS"]
#   --runs R        runs of each program at every point (default 3, at least 3 to compare)
#   --rounds N      rounds every device completes in a window (default 3)
#   --points LIST   lines:devices-per-line of each point (default "1:1 4:4 32:4")
#   --sim-args A    passed to every simulator, e.g. "--answer-delay-ms 0-3" or "--burst-ms 4"
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
rounds=3
point_list="1:1 4:4 32:4"
sim_extra=""
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:?--runs needs a value}"; shift 2 ;;
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --points) point_list="${2:?--points needs a value}"; shift 2 ;;
    --sim-args) sim_extra="${2?--sim-args needs a value}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench-floor.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$runs" "$rounds"; do
  case "$value" in '' | *[!0-9]*) echo "bench-floor.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
[ "$runs" -ge 1 ] && [ "$rounds" -ge 1 ] || { echo "bench-floor.sh: --runs and --rounds at least 1" >&2; exit 2; }
points=()
for p in $point_list; do
  case "$p" in
    [0-9]*:[0-9]*) ;;
    *) echo "bench-floor.sh: a point is LINES:DEVICES-PER-LINE, not '$p'" >&2; exit 2 ;;
  esac
  l=${p%%:*} k=${p#*:}
  case "$l$k" in *[!0-9]*) echo "bench-floor.sh: a point is LINES:DEVICES-PER-LINE, not '$p'" >&2; exit 2 ;; esac
  [ "$l" -ge 1 ] && [ "$l" -le 1000 ] && [ "$k" -ge 1 ] && [ "$k" -le 32 ] ||
    { echo "bench-floor.sh: lines 1 to 1000, devices per line 1 to 32" >&2; exit 2; }
  points+=("$l $k")
done
# shellcheck disable=SC2206  # the simulator's arguments, split as a shell would
sim_args_extra=($sim_extra)

. scripts/bench-lib.sh
bench_machine
bench_build
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-bench/CMakeCache.txt)
"${compiler:-c++}" -O2 -std=c++17 -Wall -Wextra -o build-bench/floor_poller \
  bench/floor/floor_poller.cpp
floor=build-bench/floor_poller
host_args=(--trace off --log-level debug)
echo "host:     $bin/qrxhost ${host_args[*]}"
echo "floor:    $floor (waits 500 us beyond the wire time for an answer's last byte)"
echo "sims:     $bin/tq8031-sim --pty --pace ${sim_extra}"
echo

bench_workdir

now() { date +%s.%N; }

# Starts `count` paced simulators serving `per` addresses each in folder `dir`; sets
# `ports` to their pseudo-terminals.
start_lines() {
  local dir=$1 count=$2 per=$3 l a port args=(--pty --pace "${sim_args_extra[@]}")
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

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# The fewest rounds any of `devices` devices has completed in host log $1 (0 while some
# has none).
fewest_rounds() {
  awk -v n="$2" '/^qrxhost: \[[^]]*\] round [0-9]+ completed in / { c[$2]++ }
    END { m = -1; k = 0
          for (d in c) { k++; if (m < 0 || c[d] < m) m = c[d] }
          print (k < n ? 0 : m) }' "$1"
}

# "wall_s cpu_ns voluntary_switches rounds_completed" of host `pid` now.
host_snapshot() {
  local pid=$1 err=$2 cpu switches completed
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}')
  switches=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}')
  completed=$(grep -c ' completed in ' "$err" || true)
  echo "$(now) $cpu $switches $completed"
}

# The host's own count of its wake-ups per device-round after every device's first round,
# from its closing summary in log $1: "passes deadline readable notice timer" (zeros when
# it has none).
host_wakes() {
  sed -n "s/.*after every device's first round, per device-round \([0-9.]*\) (\([0-9.]*\) deadline, \([0-9.]*\) readable, \([0-9.]*\) notice, \([0-9.]*\) timer).*/\1 \2 \3 \4 \5/p" "$1" |
    tail -n 1 | awk 'END { if (NR == 0) print "0 0 0 0 0"; else print }'
}

# One host run; prints "device_rounds cpu_ns switches passes deadline readable notice timer".
run_host() {
  local dir=$1 lines_=$2 per=$3 devices=$(($2 * $3)) l a id=0 pid open close target
  start_lines "$dir" "$lines_" "$per"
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
    echo ']}'
  } >"$dir/site.json"
  : >"$dir/host.err"
  "$bin/qrxhost" --site "$dir/site.json" --timeout 2 "${host_args[@]}" \
    --records "$dir/records.jsonl" --history "$dir/history.db" >/dev/null 2>"$dir/host.err" &
  pid=$!
  pids+=("$pid")
  local limit=$((60 + 5 * per * (rounds + 1))) started=$SECONDS
  until [ "$(fewest_rounds "$dir/host.err" "$devices")" -ge 1 ]; do
    kill -0 "$pid" 2>/dev/null || { echo "bench-floor.sh: the host ended early:" >&2; tail -n 20 "$dir/host.err" >&2; exit 1; }
    [ $((SECONDS - started)) -le "$limit" ] || { echo "bench-floor.sh: the host's window did not open" >&2; exit 1; }
    sleep 0.2
  done
  open=$(host_snapshot "$pid" "$dir/host.err")
  target=$(($(fewest_rounds "$dir/host.err" "$devices") + rounds))
  until [ "$(fewest_rounds "$dir/host.err" "$devices")" -ge "$target" ]; do
    [ $((SECONDS - started)) -le "$limit" ] || { echo "bench-floor.sh: the host's window did not close" >&2; exit 1; }
    sleep 0.2
  done
  close=$(host_snapshot "$pid" "$dir/host.err")
  stop_all  # the host's closing summary, with its wake-ups, comes as it stops
  awk -v a="$open" -v b="$close" -v w="$(host_wakes "$dir/host.err")" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    print y[4] - x[4], y[2] - x[2], y[3] - x[3], w }'
}

# One floor run; prints "device_rounds cpu_ns switches epoll_returns readable timer errors".
run_floor() {
  local dir=$1 lines_=$2 per=$3 l a list args=()
  start_lines "$dir" "$lines_" "$per"
  list=5
  for ((a = 6; a < 5 + per; a++)); do list+=",$a"; done
  for ((l = 0; l < lines_; l++)); do args+=(--line "${ports[l]}=$list"); done
  timeout $((60 + 5 * per * (rounds + 1))) "$floor" --rounds "$rounds" --timeout-ms 2000 \
    "${args[@]}" >"$dir/floor.out" 2>"$dir/floor.err" ||
    { echo "bench-floor.sh: the floor failed: $(cat "$dir/floor.err")" >&2; exit 1; }
  stop_all
  awk '/^floor: / { print $3, $5, $9, $11, $13, $15, $17 }' "$dir/floor.out"
}

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== CPU and wake-ups per device-round (dr), host against floor; the median of $runs runs each,"
echo "   a window of $rounds rounds of every device after each has completed one"
printf "%5s %5s  %9s %9s %6s  %8s %8s %6s  %s\n" devs lines "host us" "floor us" ratio \
  "host wk" "floor wk" ratio "floor epoll returns/dr: readable + timer; per-run us/dr host | floor"
printf "%12s%s\n" "" "host loop wake-ups/dr: deadline + readable + notice + timer"
for p in "${points[@]}"; do
  # shellcheck disable=SC2086  # the point's two numbers
  set -- $p
  lines_=$1 per=$2 devices=$(($1 * $2))
  pdir="$work/p$lines_-$per"
  host_us=() floor_us=() host_wk=() floor_wk=() floor_ep=() floor_rd=() floor_tm=() errors=0
  host_ps=() host_dl=() host_rd=() host_nt=() host_tm=()
  machine_a=$(bench_cpu_ticks) load_a=$(bench_load1)
  for ((r = 1; r <= runs; r++)); do
    # Alternating which goes first, so that neither always meets the machine as the other left it.
    if [ $((r % 2)) -eq 1 ]; then order="host floor"; else order="floor host"; fi
    for who in $order; do
      dir="$pdir/$who$r"
      mkdir -p "$dir"
      if [ "$who" = host ]; then
        run_host "$dir" "$lines_" "$per" >"$dir/result"
        read -r dr cpu sw ps dl rd nt tm <"$dir/result"
        [ "$dr" -gt 0 ] || { echo "bench-floor.sh: no host device-round in the window" >&2; exit 1; }
        host_ps+=("$ps") host_dl+=("$dl") host_rd+=("$rd") host_nt+=("$nt") host_tm+=("$tm")
        host_us+=("$(awk -v c="$cpu" -v d="$dr" 'BEGIN { printf "%.1f", c / d / 1000 }')")
        host_wk+=("$(awk -v s="$sw" -v d="$dr" 'BEGIN { printf "%.2f", s / d }')")
      else
        run_floor "$dir" "$lines_" "$per" >"$dir/result"
        read -r dr cpu sw ep rd tm er <"$dir/result"
        [ "${dr:-0}" -gt 0 ] || { echo "bench-floor.sh: no floor device-round in the window" >&2; exit 1; }
        floor_us+=("$(awk -v c="$cpu" -v d="$dr" 'BEGIN { printf "%.1f", c / d / 1000 }')")
        floor_wk+=("$(awk -v s="$sw" -v d="$dr" 'BEGIN { printf "%.2f", s / d }')")
        floor_ep+=("$(awk -v s="$ep" -v d="$dr" 'BEGIN { printf "%.2f", s / d }')")
        floor_rd+=("$(awk -v s="$rd" -v d="$dr" 'BEGIN { printf "%.2f", s / d }')")
        floor_tm+=("$(awk -v s="$tm" -v d="$dr" 'BEGIN { printf "%.2f", s / d }')")
        errors=$((errors + er))
      fi
    done
  done
  machine_b=$(bench_cpu_ticks) load_b=$(bench_load1)
  hu=$(printf '%s\n' "${host_us[@]}" | median) fu=$(printf '%s\n' "${floor_us[@]}" | median)
  hw=$(printf '%s\n' "${host_wk[@]}" | median) fw=$(printf '%s\n' "${floor_wk[@]}" | median)
  fe=$(printf '%s\n' "${floor_ep[@]}" | median)
  fr=$(printf '%s\n' "${floor_rd[@]}" | median) ft=$(printf '%s\n' "${floor_tm[@]}" | median)
  awk -v d="$devices" -v l="$lines_" -v hu="$hu" -v fu="$fu" -v hw="$hw" -v fw="$fw" \
    -v fe="$fe" -v fr="$fr" -v ft="$ft" -v hs="${host_us[*]}" -v fs="${floor_us[*]}" 'BEGIN {
    printf "%5d %5d  %9.1f %9.1f %6s  %8.2f %8.2f %6s  %.2f: %.2f + %.2f; %s | %s\n", d, l, hu, fu,
      (fu > 0 ? sprintf("%.1f", hu / fu) : "n/a"), hw, fw, (fw > 0 ? sprintf("%.1f", hw / fw) : "n/a"),
      fe, fr, ft, hs, fs }'
  hp=$(printf '%s\n' "${host_ps[@]}" | median) hd=$(printf '%s\n' "${host_dl[@]}" | median)
  hr=$(printf '%s\n' "${host_rd[@]}" | median) hn=$(printf '%s\n' "${host_nt[@]}" | median)
  ht=$(printf '%s\n' "${host_tm[@]}" | median)
  awk -v hp="$hp" -v hd="$hd" -v hr="$hr" -v hn="$hn" -v ht="$ht" -v fe="$fe" -v fr="$fr" \
    -v ft="$ft" 'BEGIN {
    printf "%12shost loop %.2f: %.2f deadline + %.2f readable + %.2f notice + %.2f timer;", "", hp,
      hd, hr, hn, ht
    printf "  floor %.2f: %.2f timer + %.2f readable\n", fe, ft, fr }'
  steal_busy=$(bench_steal_busy "$machine_a" "$machine_b")
  steal=${steal_busy% *}
  why=$(bench_unreliable "$steal" "${steal_busy#* }")
  note="cores $(nproc), steal ${steal}%, machine busy ${steal_busy#* }%, load $load_a to $load_b"
  [ "$errors" -gt 0 ] && note+=", floor exchanges given up: $errors"
  echo "             ($note${why:+;  UNRELIABLE: $why})"
done
echo
echo "us: CPU time per device-round; wk: voluntary context switches (wake-ups) per device-round;"
echo "ratio: host / floor. The floor's epoll returns are its own count; an answer it reads in"
echo "two goes (its bytes not all through at the first) counts two timer events. The host's"
echo "loop wake-ups are its own count (the medians), after every device's first round until it"
echo "stopped; a wake-up counts under each reason it had. wk counts every thread's switches."
