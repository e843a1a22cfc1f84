#!/usr/bin/env bash
# What waiting for a broker that does not work costs the host. qrxhost polls a simulator
# on a pseudo-terminal once a second with --mqtt at one of four fake brokers on free
# 127.0.0.1 ports (tests/e2e/mqtt/fake_broker.*): "silent" accepts and never says a thing,
# "stalled" reads and never answers, "garbage" greets like a mail server,
# "quiet-after-login" accepts the login and never answers again; a fifth host runs
# without --mqtt for the polling's own cost. The five run side by side; each host's CPU
# over the window comes from /proc/PID/stat (goal: at most 1% of one core).
# Builds Release in build-bench/ (installing what is missing) and prints the figures.
# Usage: bench-broker-wait.sh [--seconds N] [--ref REF]
#   --seconds N  the window (default 60), after 5 s for the hosts to reach their brokers
#   --ref REF    then the same with the qrxhost of commit REF, for comparison
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
ref=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds needs a value}"; shift 2 ;;
    --ref) ref="${2:?--ref needs a commit}"; shift 2 ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-broker-wait.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
case "$seconds" in '' | *[!0-9]*) echo "bench-broker-wait.sh: --seconds takes a whole number" >&2; exit 2 ;; esac
[ "$seconds" -ge 1 ] || { echo "bench-broker-wait.sh: --seconds must be at least 1" >&2; exit 2; }

kinds=(silent stalled garbage quiet-after-login)
warmup=5
goal=1.00

. scripts/bench-lib.sh
bench_build
[ -n "$ref" ] && bench_build_ref "$ref"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-bench/CMakeCache.txt)
"${compiler:-c++}" -O2 -std=c++17 -Wall -Wextra -pthread -o build-bench/fake-broker \
  tests/e2e/mqtt/fake_broker.cpp tests/e2e/mqtt/fake_broker_main.cpp
bench_workdir
ticks_per_s=$(getconf CLK_TCK)

# Starts `command...` with its standard output to `file`; waits for its first line and
# sets `first_line` to it.
start_and_read() {
  local file=$1
  shift
  "$@" >"$file" 2>"$file.err" &
  pids+=($!)
  first_line=""
  for _ in $(seq 100); do
    first_line=$(head -n 1 "$file" 2>/dev/null || true)
    [ -n "$first_line" ] && return 0
    sleep 0.05
  done
  echo "bench-broker-wait.sh: $1 did not start: $(cat "$file.err")" >&2
  exit 1
}

# The CPU time a process has used so far, in clock ticks (utime + stime); the command
# name may hold spaces, so fields count from its ')'.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# Runs one host per broker kind and one without, with the qrxhost in folder `bin_dir`,
# their files named after `tag`, and prints a line for each under the heading `label`.
run_hosts() {
  local bin_dir=$1 tag=$2 label=$3 name url host_pids=() names=() cpu_a=()
  for name in "${kinds[@]}" none; do
    start_and_read "$work/$tag-$name.sim" "$bin/tq8031-sim" --pty --address 5
    local pty=$first_line mqtt=""
    if [ "$name" != none ]; then
      start_and_read "$work/$tag-$name.port" build-bench/fake-broker "$name"
      url="mqtt://127.0.0.1:$first_line"
      mqtt=", \"mqtt\": {\"url\": \"$url\", \"client_id\": \"bench-$name\", \"keepalive_s\": 30}"
    fi
    echo "{\"devices\": [{\"name\": \"boiler\", \"port\": \"$pty\", \"data_id\": 300," \
      "\"config\": {\"address\": 5}}]$mqtt}" >"$work/$tag-$name.json"
    "$bin_dir/qrxhost" --site "$work/$tag-$name.json" --interval 1 --timeout 1 \
      --history "$work/$tag-$name.db" >/dev/null 2>"$work/$tag-$name.err" &
    pids+=($!)
    host_pids+=($!)
    names+=("$name")
  done
  sleep "$warmup"
  local machine_a machine_b load_a load_b i
  machine_a=$(bench_cpu_ticks) load_a=$(bench_load1)
  for i in "${!host_pids[@]}"; do
    cpu_a[i]=$(cpu_ticks "${host_pids[i]}")
  done
  sleep "$seconds"
  machine_b=$(bench_cpu_ticks) load_b=$(bench_load1)
  echo "== $label: qrxhost against each broker for $seconds s (after $warmup s), rounds every second"
  printf '%-19s %8s %12s   %s\n' broker "CPU s" "% of a core" "what the host said of it"
  for i in "${!host_pids[@]}"; do
    local cpu said
    cpu=$(($(cpu_ticks "${host_pids[i]}") - cpu_a[i]))
    said=$(sed -n 's/^.*MQTT broker [^ ]*: \(.*\); polling and history carry on.*$/\1/p' \
      "$work/$tag-${names[i]}.err" | head -n 1)
    [ "${names[i]}" = none ] && said="(no --mqtt)"
    [ "${names[i]}" = quiet-after-login ] && [ -z "$said" ] && said="(connected)"
    awk -v name="${names[i]}" -v cpu="$cpu" -v hz="$ticks_per_s" -v s="$seconds" \
      -v goal="$goal" -v said="$said" 'BEGIN {
        pct = 100 * cpu / hz / s
        verdict = name == "none" ? "" : (pct <= goal ? "[met]" : "[MISSED]")
        printf "%-19s %8.2f %11.2f%%   %s %s\n", name, cpu / hz, pct, verdict, said }'
  done
  local steal_busy why
  steal_busy=$(bench_steal_busy "$machine_a" "$machine_b")
  why=$(bench_unreliable "${steal_busy% *}" "${steal_busy#* }")
  echo "goal: at most $goal% of one core against each broker"
  echo "machine: steal ${steal_busy% *}%, busy ${steal_busy#* }%, load $load_a to $load_b${why:+;  UNRELIABLE: $why}"
  echo
  for i in "${!host_pids[@]}"; do kill "${host_pids[i]}" 2>/dev/null || true; done
  for i in "${!host_pids[@]}"; do wait "${host_pids[i]}" 2>/dev/null || true; done
}

bench_machine
echo "commit:   $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- host || echo ' (with changes)')"
echo
run_hosts "$bin" this "this build"
[ -n "$ref" ] && run_hosts "$ref_bin" ref "commit $ref_name"
exit 0
