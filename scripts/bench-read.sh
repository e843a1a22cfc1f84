#!/usr/bin/env bash
# qrxhost's read timing against a host that watches every byte: the default
# (--read learned) and --read watch run one at a time on fresh paced lines, alternating
# which goes first, RUNS runs each, for every kind of line at every point, through
# bench-scale.sh (its window: once every device has completed a round, until each has
# completed ROUNDS more). Per kind and point, the median over the runs of:
#   ratio       round time against wire time, the median of the devices
#   dev p50/p99 the turnaround as the devices see it (from an answer's last byte on the
#               line to the next request's first byte), in us, beside the character time
#   us/dr       CPU time (all threads) per device-round
#   wk/dr       wake-ups (voluntary context switches) per device-round
# and learned - watch of the ratio, with each run's ratio to show the spread. A run taken
# with steal of 1% or more, or more than half the machine busy, is marked with '!'.
# Builds Release in build-bench/ (QRX_JOBS caps the jobs).
# Usage: bench-read.sh [--quick] [--runs R] [--rounds N] [--points "L:K ..."]
#                      [--kinds "KIND ..."]
#   --quick        kinds perfect, jitter3 and burst4 at 1 and 16 (4 x 4) devices, 3 runs
#                  of 2 rounds: a few minutes
#   --runs R       runs of each mode at every point (default 3)
#   --rounds N     rounds every device completes in a window (default 3)
#   --points LIST  lines:devices-per-line of each point (default "1:1 4:4 32:4")
#   --kinds LIST   of perfect (no --sim-args), jitter3 (--answer-delay-ms 0-3), jitter10
#                  (--answer-delay-ms 0-10), burst4 (--burst-ms 4), burst16 (--burst-ms 16);
#                  default all five
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
rounds=3
point_list="1:1 4:4 32:4"
kinds="perfect jitter3 jitter10 burst4 burst16"
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) rounds=2 point_list="1:1 4:4" kinds="perfect jitter3 burst4"; shift ;;
    --runs) runs="${2:?--runs needs a value}"; shift 2 ;;
    --rounds) rounds="${2:?--rounds needs a value}"; shift 2 ;;
    --points) point_list="${2:?--points needs a value}"; shift 2 ;;
    --kinds) kinds="${2:?--kinds needs a value}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench-read.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$runs" "$rounds"; do
  case "$value" in '' | *[!0-9]*) echo "bench-read.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
[ "$runs" -ge 1 ] && [ "$rounds" -ge 1 ] || { echo "bench-read.sh: --runs and --rounds at least 1" >&2; exit 2; }

# The simulators' arguments of a kind of line.
sim_args_of() {
  case "$1" in
    perfect) echo "" ;;
    jitter3) echo "--answer-delay-ms 0-3" ;;
    jitter10) echo "--answer-delay-ms 0-10" ;;
    burst4) echo "--burst-ms 4" ;;
    burst16) echo "--burst-ms 16" ;;
    *) return 1 ;;
  esac
}
for k in $kinds; do
  sim_args_of "$k" >/dev/null || { echo "bench-read.sh: no kind of line '$k' (see --help)" >&2; exit 2; }
done
for p in $point_list; do
  case "$p" in
    [0-9]*:[0-9]*) ;;
    *) echo "bench-read.sh: a point is LINES:DEVICES-PER-LINE, not '$p'" >&2; exit 2 ;;
  esac
done

. scripts/bench-lib.sh
bench_machine
bench_build
echo "modes:    qrxhost --read learned (the default) and --read watch"
echo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: "ratio dev50 dev99 us/dr wk/dr unreliable character-us" from bench-scale.sh's row.
run_one() {
  local lines=$1 per=$2 sim=$3 mode=$4 out=$work/run.txt
  if ! scripts/bench-scale.sh --lines "$lines" --per-line "$per" --rounds "$rounds" --no-count \
    --sim-args "$sim" --host-args "--read $mode" >"$out" 2>"$work/run.err"; then
    echo "bench-read.sh: bench-scale.sh failed:" >&2
    tail -n 20 "$work/run.err" >&2
    exit 1
  fi
  awk '$1 == "this" {
         split($14, r, "/"); split($18, d, "/")
         printf "%s %s %s %s %.2f", r[2], d[1], d[2], $5, ($13 > 0 ? $6 / $13 : 0) }
       /UNRELIABLE/ { bad = 1 }
       /^sims:.*character time/ { c = $NF == "us" ? $(NF - 1) : c }
       END { print (bad ? " !" : " -"), c }' "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

printf "%-9s %4s %-8s %7s %6s %6s %8s %6s  %s\n" kind devs mode ratio "dev50" "dev99" "us/dr" \
  "wk/dr" "per-run ratio (! unreliable)"
for kind in $kinds; do
  sim=$(sim_args_of "$kind")
  for p in $point_list; do
    lines=${p%%:*} per=${p#*:}
    : >"$work/learned" && : >"$work/watch"
    for ((r = 0; r < runs; r++)); do
      if ((r % 2 == 0)); then order="learned watch"; else order="watch learned"; fi
      for mode in $order; do run_one "$lines" "$per" "$sim" "$mode" >>"$work/$mode"; done
    done
    for mode in learned watch; do
      f=$work/$mode
      printf "%-9s %4d %-8s %7.4f %6.0f %6.0f %8.0f %6.2f  %s\n" "$kind" $((lines * per)) "$mode" \
        "$(awk '{print $1}' "$f" | median)" "$(awk '{print $2}' "$f" | median)" \
        "$(awk '{print $3}' "$f" | median)" "$(awk '{print $4}' "$f" | median)" \
        "$(awk '{print $5}' "$f" | median)" "$(awk '{ printf "%s%s ", $1, ($6 == "!" ? "!" : "") }' "$f")"
    done
    awk -v a="$(awk '{print $1}' "$work/learned" | median)" \
      -v b="$(awk '{print $1}' "$work/watch" | median)" -v c="$(awk '{c = $7} END {print c}' "$work/watch")" \
      'BEGIN { printf "%-9s %4s learned - watch: ratio %+.4f; character time %s us, +200 us: %.0f\n", "", "", a - b, c, c + 200 }'
  done
done
echo
echo "ratio: round time against wire time, the median device's, median of the runs;"
echo "dev50/dev99: device-side turnaround in us (simulators' timing logs over the window);"
echo "us/dr: CPU per device-round; wk/dr: voluntary context switches per device-round."
