#!/usr/bin/env bash
# The web console's cost to the poll loop: the same host (LINES paced pseudo-terminal lines,
# each with its own simulator serving PER bus addresses, polled back to back, with history
# and records files as bench-scale.sh runs it) alternately without the web server (A) and
# with it (B), RUNS times each: A B A B ... In B the host serves --http on a free loopback
# port to STREAMS event-stream readers and one overview page reloaded every second
# (bench/tools/web_clients.mjs: headless chromium, or plain HTTP requests of what the page
# loads with --page http, or none with --page none), started with `nice` beside the host.
# Each run's window opens once every device has completed a round (and, in B, once every
# client is reading) and lasts SECONDS. Printed per run, then the medians per configuration:
#   ratio     round time against wire time over each device's rounds in the window: the
#             median over the devices
#   us/dr     the host's CPU time (all its threads) per device-round
#   vcs/dr    its voluntary context switches (wake-ups) per device-round; ivcs/dr involuntary
#   dr        device-rounds completed in the window
#   events    events the STREAMS readers read in the window; page-ev the events the page's
#             own streams received; reloads the page's reloads completed in the window
#   req/rl    the requests per reload that went to the host (not answered from the
#             browser's cache; its event stream one of them), and B/rl the bytes they took
#             on the wire, heads and bodies, the event stream's left out
#   first-B   the overview's first load in chromium: the bytes of every request until the
#             network is idle, its event stream left out (B runs with the browser page)
#   turn      the host's turnaround from an answer read to its next frame written, median
#             and 99th percentile over the whole run, from its closing summary
# With the machine's steal and busy time over each window (figures taken with steal of 1%
# or more, or more than half the machine busy, are marked unreliable), and whether B's
# median ratio stays within 0.003 of A's and its CPU per device-round within 10%.
# With --callgrind the hosts run under callgrind instead, their instructions counted over
# the window alone (zeroed as it opens, dumped as it closes: the start left out), as the
# same figures on any machine however loaded: per run the instructions, device-rounds and
# instructions per device-round, and in B the share of them inside the web server's turns
# of libmicrohttpd (every request it answered, every stream it fed); then B's instructions
# per device-round against A's and the share of B's instructions the console added. A host
# under callgrind is some 50 times slower: run it at fewer devices, e.g.
# `--callgrind --lines 8 --seconds 40 --runs 1`.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-web.sh [--lines L] [--per-line K] [--seconds S] [--runs N] [--streams N]
#                     [--page browser|http|none] [--callgrind]
#   defaults: 32 lines of 4 devices (128), 30 s windows, 3 runs each, 20 streams, browser
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-lib.sh

lines=32 per_line=4 seconds=30 runs=3 streams=20 page=browser callgrind=
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines="${2:?--lines needs a value}"; shift 2 ;;
    --per-line) per_line="${2:?--per-line needs a value}"; shift 2 ;;
    --seconds) seconds="${2:?--seconds needs a value}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a value}"; shift 2 ;;
    --streams | --clients) streams="${2:?--streams needs a value}"; shift 2 ;;
    --page) page="${2:?--page needs browser or http}"; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench-web.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$lines" "$per_line" "$seconds" "$runs" "$streams"; do
  case "$value" in '' | *[!0-9]*) echo "bench-web.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
[ "$lines" -ge 1 ] && [ "$lines" -le 1000 ] && [ "$per_line" -ge 1 ] && [ "$per_line" -le 32 ] &&
  [ "$seconds" -ge 1 ] && [ "$runs" -ge 1 ] ||
  { echo "bench-web.sh: --lines 1 to 1000, --per-line 1 to 32, --seconds and --runs at least 1" >&2
    exit 2; }
case "$page" in browser | http | none) ;; *) echo "bench-web.sh: --page browser, http or none" >&2; exit 2 ;; esac
command -v node >/dev/null || { echo "bench-web.sh: node is needed for the clients" >&2; exit 1; }
if [ -n "$callgrind" ] && ! command -v callgrind_control >/dev/null; then
  echo "bench-web.sh: valgrind is needed for --callgrind (scripts/install-deps.sh valgrind)" >&2
  exit 1
fi
modules=$PWD/host/web/node_modules
if [ "$page" = browser ] && { [ ! -x /usr/bin/chromium ] || [ ! -d "$modules/playwright-core" ]; }; then
  echo "bench-web.sh: /usr/bin/chromium or $modules/playwright-core is missing" \
    "(scripts/install-deps.sh test), or use --page http" >&2
  exit 1
fi

bench_machine
web_targets=(qrx_web_files)
[ -d "$modules/uplot" ] && web_targets+=(qrx_web_uplot)
bench_build "${web_targets[@]}"
bench_workdir
pty_free=$(($(cat /proc/sys/kernel/pty/max) - $(cat /proc/sys/kernel/pty/nr)))
if [ "$pty_free" -lt "$lines" ]; then
  echo "bench-web.sh: $lines pseudo-terminals needed, $pty_free left" >&2
  exit 1
fi

now() { date +%s.%N; }

# "wall cpu_ns voluntary involuntary device_rounds" of host `pid` (all its threads) now.
snapshot() {
  local pid=$1 err=$2 cpu switches completed
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}')
  switches=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2}
         END {print v + 0, n + 0}')
  completed=$(grep -c ' completed in ' "$err" || true)
  echo "$(now) $cpu $switches $completed"
}

# The fewest rounds any of `devices` devices has completed (0 while some has none).
fewest_rounds() {
  awk -v n="$2" '/^qrxhost: \[[^]]*\] round [0-9]+ completed in / { c[$2]++ }
    END { m = -1; k = 0
          for (d in c) { k++; if (m < 0 || c[d] < m) m = c[d] }
          print (k < n ? 0 : m) }' "$1"
}

# Starts `lines` paced simulators serving `per_line` addresses each in folder `dir` and
# writes the site file dir/site.json for them.
start_lines() {
  local dir=$1 l a id=0 port sim_args=(--pty --pace)
  for ((a = 5; a < 5 + per_line; a++)); do sim_args+=(--address "$a"); done
  for ((l = 1; l <= lines; l++)); do
    "$bin/tq8031-sim" "${sim_args[@]}" >"$dir/sim$l.out" 2>"$dir/sim$l.err" &
    pids+=("$!")
  done
  {
    echo '{"devices": ['
    for ((l = 1; l <= lines; l++)); do
      port=$(bench_sim_pty "$dir" "$l") || exit 1
      for ((a = 5; a < 5 + per_line; a++)); do
        id=$((id + 1))
        [ "$id" -gt 1 ] && echo ','
        printf '  {"name": "l%02d-a%d", "port": "%s", "data_id": %d, "config": {"address": %d}}' \
          "$l" "$a" "$port" "$id" "$a"
      done
    done
    echo
    echo ']}'
  } >"$dir/site.json"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The clients' last "counts" line: "events page_events reloads open failures requests bytes".
last_counts() {
  awk '$1 == "counts" { c = $2 " " $3 " " $4 " " $5 " " $6 " " $7 " " $8 } END { print c }' "$1"
}

# Sends the clients SIGUSR1 and waits for the count line it prints.
client_counts() {
  local pid=$1 out=$2 before
  before=$(grep -c '^counts ' "$out" || true)
  kill -USR1 "$pid"
  for _ in $(seq 100); do
    [ "$(grep -c '^counts ' "$out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  last_counts "$out"
}

# One run in folder `dir`: A (no server) or B (server and clients). Writes dir/open and
# dir/close (snapshots), dir/machine (the window's steal and busy), dir/clients (B: the
# clients' counts at the open and the close, one line each).
run_one() {
  local config=$1 dir=$2 host clients="" port host_args=() started warm_limit m0 m1 launcher=()
  mkdir -p "$dir"
  start_lines "$dir"
  if [ "$config" = B ]; then
    port=$(free_port)
    host_args=(--http "127.0.0.1:$port" --http-root build-bench/web)
  fi
  : >"$dir/host.err"
  [ -n "$callgrind" ] && launcher=(valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out")
  "${launcher[@]}" "$bin/qrxhost" --site "$dir/site.json" --timeout 2 --trace off --log-level debug \
    --records "$dir/records.jsonl" --history "$dir/history.db" "${host_args[@]}" \
    >/dev/null 2>"$dir/host.err" &
  host=$!
  pids+=("$host")
  if [ "$config" = B ]; then
    nice -n 10 node bench/tools/web_clients.mjs --origin "http://127.0.0.1:$port" \
      --streams "$streams" --page "$page" --modules "$modules" >"$dir/clients.out" \
      2>"$dir/clients.err" &
    clients=$!
    pids+=("$clients")
  fi
  started=$(date +%s) warm_limit=$((40 + 5 * per_line))
  [ -n "$callgrind" ] && warm_limit=$((4 * warm_limit))
  until [ "$(fewest_rounds "$dir/host.err" $((lines * per_line)))" -ge 1 ] &&
    { [ -z "$clients" ] || grep -q '^ready$' "$dir/clients.out"; }; do
    if ! kill -0 "$host" 2>/dev/null; then
      echo "bench-web.sh: the host ended early:" >&2
      tail -n 20 "$dir/host.err" >&2
      exit 1
    fi
    if [ -n "$clients" ] && ! kill -0 "$clients" 2>/dev/null; then
      echo "bench-web.sh: the clients ended early: $(cat "$dir/clients.err")" >&2
      exit 1
    fi
    if [ $(($(date +%s) - started)) -gt "$warm_limit" ]; then
      echo "bench-web.sh: not every device completed a round (or the clients were not" \
        "reading) in $warm_limit s; the host's last messages:" >&2
      grep -v ' completed in ' "$dir/host.err" | tail -n 15 >&2
      exit 1
    fi
    sleep 0.2
  done
  m0=$(bench_cpu_ticks)
  [ -n "$callgrind" ] && callgrind_control -z "$host" >/dev/null 2>&1
  snapshot "$host" "$dir/host.err" >"$dir/open"
  [ -n "$clients" ] && client_counts "$clients" "$dir/clients.out" >"$dir/clients"
  sleep "$seconds"
  [ -n "$callgrind" ] && callgrind_control -d "$host" >/dev/null 2>&1
  snapshot "$host" "$dir/host.err" >"$dir/close"
  [ -n "$clients" ] && client_counts "$clients" "$dir/clients.out" >>"$dir/clients"
  m1=$(bench_cpu_ticks)
  bench_steal_busy "$m0" "$m1" >"$dir/machine"
  if [ -n "$clients" ]; then
    kill -TERM "$clients" 2>/dev/null || true
    wait "$clients" 2>/dev/null || true
  fi
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# A run's figures as one line of fields: "ratio us/dr vcs/dr ivcs/dr dr events page-ev
# reloads first-B turn50 turn99 steal busy req/rl B/rl" (n/a where a run has none).
run_figures() {
  local dir=$1 events=n/a page_events=n/a reloads=n/a first=n/a per_reload="n/a n/a"
  if [ -s "$dir/clients" ]; then
    read -r events page_events reloads per_reload <<<"$(awk 'NR == 1 { split($0, a, " ") }
      NR == 2 { r = $3 - a[3]
                print $1 - a[1], $2 - a[2], r,
                  (r > 0 && $6 != "" ? ($6 - a[6]) / r " " ($7 - a[7]) / r : "n/a n/a") }' \
      "$dir/clients")"
    first=$(awk '$1 == "first-load" { print $2 }' "$dir/clients.out")
    first=${first:-n/a}
  fi
  awk -v a="$(cat "$dir/open")" -v b="$(cat "$dir/close")" -v m="$(cat "$dir/machine")" \
    -v ev="$events" -v pe="$page_events" -v rl="$reloads" -v first="$first" -v pr="$per_reload" '
    BEGIN { split(a, x, " "); split(b, y, " "); split(m, mm, " ") }
    # The snapshots count these lines; the ones between them are the window'"'"'s rounds.
    / completed in / {
      k++
      if (k > x[5] && k <= y[5] && match($0, / round [0-9]+ completed in [0-9.]+ s \([0-9]+ bytes, [0-9.]+ s on the wire\)/)) {
        round_s[$2] += $7; wire_s[$2] += $11
      }
    }
    /^qrxhost: turnaround per frame:/ { t50 = $6; t99 = $10 }
    END {
      dr = y[5] - x[5]; cpu = (y[2] - x[2]) / 1e9
      n = 0
      for (d in round_s) if (wire_s[d] > 0) ratio[++n] = round_s[d] / wire_s[d]
      for (i = 2; i <= n; i++) { v = ratio[i]; j = i - 1
        while (j >= 1 && ratio[j] > v) { ratio[j + 1] = ratio[j]; j-- } ratio[j + 1] = v }
      med = n == 0 ? 0 : (n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2)
      if (dr <= 0) { print "n/a n/a n/a n/a 0", ev, pe, rl, first, "n/a n/a", mm[1], mm[2], pr; exit }
      printf "%.4f %.1f %.2f %.2f %d %s %s %s %s %s %s %s %s %s\n", med, 1e6 * cpu / dr,
        (y[3] - x[3]) / dr, (y[4] - x[4]) / dr, dr, ev, pe, rl, first,
        t50 == "" ? "n/a" : t50, t99 == "" ? "n/a" : t99, mm[1], mm[2], pr
    }' "$dir/host.err"
}

row_format="%-4s %-3s %7s %7s %7s %7s %6s %7s %7s %7s %8s %5s/%-5s %6s %5s %6s %7s%s\n"
header() {
  # shellcheck disable=SC2059  # the one format of every row
  printf "$row_format" run cfg ratio "us/dr" "vcs/dr" "ivcs/dr" dr events page-ev reloads \
    first-B "turn" "us" "steal%" "busy%" "req/rl" "B/rl" ""
}
print_row() {
  local run=$1 config=$2 f
  read -r -a f <<<"$(awk '{
    split("%.4f %.1f %.2f %.2f %d %d %d %d %d %.0f %.0f %.2f %.1f %.1f %.0f", form, " ")
    for (i = 1; i <= NF; i++) printf "%s%s", (i > 1 ? " " : ""), ($i == "n/a" ? $i : sprintf(form[i], $i))
    print "" }' <<<"$3")"
  local why
  why=$(bench_unreliable "${f[11]}" "${f[12]}")
  # shellcheck disable=SC2059
  printf "$row_format" "$run" "$config" "${f[@]}" "${why:+  UNRELIABLE: $why}"
}

# The median of the numbers on stdin, one a line.
median() {
  sort -g | awk '{ v[++n] = $1 } END {
    if (n == 0) { print "n/a"; exit }
    print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'
}

# The median of field `k` (1-based) over the runs of `config`.
field_median() {
  local config=$1 k=$2 i
  for ((i = 1; i <= runs; i++)); do
    awk -v k="$k" '{ print $k }' "$work/$config$i/figures"
  done | { grep -v '^n/a$' || true; } | median
}

# Under --callgrind, a run's "instructions device-rounds web-instructions" over its window.
callgrind_figures() {
  local dir=$1 dump
  dump=$(ls "$dir"/callgrind.out.* 2>/dev/null | head -n 1)
  [ -n "$dump" ] || { echo "n/a n/a n/a"; return; }
  callgrind_annotate --inclusive=yes "$dump" 2>/dev/null | awk -v a="$(cat "$dir/open")" \
    -v b="$(cat "$dir/close")" 'BEGIN { split(a, x, " "); split(b, y, " "); web = 0 }
      /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
      /WebServer::Impl::Run\(\)/ && web == 0 { gsub(",", "", $1); web = $1 }
      END { print total, y[5] - x[5], web }'
}

callgrind_report() {
  local i config f
  printf "%-4s %-3s %14s %6s %10s %7s\n" run cfg instructions dr "Ir/dr" "web%"
  for ((i = 1; i <= runs; i++)); do
    for config in A B; do
      read -r -a f <<<"$(callgrind_figures "$work/$config$i")"
      echo "${f[*]}" >"$work/$config$i/callgrind"
      awk -v r="$i" -v c="$config" -v t="${f[0]}" -v d="${f[1]}" -v w="${f[2]}" 'BEGIN {
        if (t == "n/a" || d <= 0) { printf "%-4s %-3s %14s\n", r, c, "n/a"; exit }
        printf "%-4s %-3s %14d %6d %10.0f %7s\n", r, c, t, d, t / d,
          (c == "B" ? sprintf("%.1f", 100 * w / t) : "") }'
    done
  done
  awk -v runs="$runs" -v work="$work" 'BEGIN {
    for (i = 1; i <= runs; i++) {
      getline la < (work "/A" i "/callgrind"); getline lb < (work "/B" i "/callgrind")
      split(la, a, " "); split(lb, b, " ")
      if (a[2] > 0 && b[2] > 0) { ta += a[1]; da += a[2]; tb += b[1]; db += b[2] }
    }
    if (da == 0 || db == 0) { print "no window counted"; exit }
    pa = ta / da; pb = tb / db
    printf "B against A: instructions per device-round x%.3f (goal: at most x1.10, %s); the console added %.1f%% of B'"'"'s instructions\n",
      pb / pa, (pb / pa <= 1.10 ? "met" : "MISSED"), 100 * (tb - pa * db) / tb }'
}

echo "== $lines lines of $per_line devices ($((lines * per_line))), ${seconds} s windows, $runs runs" \
  "each, alternating A B: A without the web server, B with --http, $streams event streams" \
  "and a $page page reloaded every second (clients at nice 10)"
[ -n "$callgrind" ] && echo "(under callgrind: instructions over each window)"
header
for ((i = 1; i <= runs; i++)); do
  for config in A B; do
    run_one "$config" "$work/$config$i"
    run_figures "$work/$config$i" >"$work/$config$i/figures"
    print_row "$i" "$config" "$(cat "$work/$config$i/figures")"
  done
done
if [ -n "$callgrind" ]; then
  echo "--- instructions (callgrind, over each window)"
  callgrind_report
  exit 0
fi
echo "--- medians"
for config in A B; do
  m=()
  for k in $(seq 15); do m+=("$(field_median "$config" "$k")"); done
  print_row med "$config" "${m[*]}"
done
awk -v ra="$(field_median A 1)" -v rb="$(field_median B 1)" -v ca="$(field_median A 2)" \
  -v cb="$(field_median B 2)" 'BEGIN {
    d = rb - ra; c = ca > 0 ? cb / ca : 0
    printf "B against A: ratio %+.4f (goal: within 0.003, %s), CPU per device-round x%.3f (goal: at most x1.10, %s)\n",
      d, (d <= 0.003 && d >= -0.003 ? "met" : "MISSED"), c, (c > 0 && c <= 1.10 ? "met" : "MISSED") }'
echo
echo "dr: device-round; vcs, ivcs: voluntary (wake-ups) and involuntary context switches;"
echo "events: read by the $streams stream readers in the window; page-ev: received by the page's"
echo "own streams; first-B: the overview's first load in bytes (chromium, event stream left out);"
echo "req/rl, B/rl: a reload's requests to the host and their bytes (event stream's left out);"
echo "turn: the host's turnaround per frame over the whole run, median/p99 in us."
