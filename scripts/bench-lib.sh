# Shared by the bench-*.sh scripts (sourced, from the repository's top):
# a Release build of the programs, a build of another commit beside it, the machine's
# description and load, and a work folder whose background processes are ended on exit.

# Parallel build jobs: QRX_JOBS, else every CPU.
bench_jobs() { echo "${QRX_JOBS:-$(nproc)}"; }

# Builds qrxhost, the module and the simulator in build-bench/, and any further targets
# named (such as the web console's files); sets `bin`.
bench_build() {
  scripts/install-deps.sh build
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF -DQRX_WERROR=ON \
    >/dev/null
  cmake --build build-bench -j "$(bench_jobs)" --target qrxhost tq8031-sim mirvane_tq8031 "$@" \
    >/dev/null
  bin=build-bench/bin
}

# Builds qrxhost and the module of commit REF (anything `git rev-parse` takes) from a
# clean export of that commit in build-bench/ref-SHA/, kept for the next run; sets
# `ref_bin` and `ref_name` (the short commit name).
bench_build_ref() {
  local ref=$1 sha dir
  if ! sha=$(git rev-parse --verify --quiet "$ref^{commit}"); then
    echo "bench: '$ref' names no commit of this repository" >&2
    exit 2
  fi
  ref_name=$(git rev-parse --short "$sha")
  dir=build-bench/ref-$sha
  if [ ! -x "$dir/build/bin/qrxhost" ] || [ ! -e "$dir/build/bin/mirvane_tq8031.so" ]; then
    echo "building $ref_name in $dir/ ..." >&2
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git archive "$sha" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF \
      -DQRX_WERROR=ON >/dev/null
    cmake --build "$dir/build" -j "$(bench_jobs)" --target qrxhost mirvane_tq8031 >/dev/null
  fi
  ref_bin=$dir/build/bin
}

bench_machine() {
  echo "== machine"
  echo "cpus:     $(nproc)"
  echo "cpu:      $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel:   $(uname -sr)"
  echo "load:     $(cut -d ' ' -f 1-3 /proc/loadavg)"
}

# The machine's CPU time so far, all CPUs, in clock ticks: "total idle steal", where
# idle counts I/O wait too and steal is the time the hypervisor gave to others.
bench_cpu_ticks() {
  awk '/^cpu / { total = 0; for (i = 2; i <= 9; i++) total += $i
                 print total, $5 + $6, $9; exit }' /proc/stat
}

# Between two bench_cpu_ticks samples: "steal% busy%" of all the machine's CPU time.
bench_steal_busy() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    total = y[1] - x[1]
    if (total <= 0) { print "0.00 0.0"; exit }
    printf "%.2f %.1f\n", 100 * (y[3] - x[3]) / total, 100 * (total - (y[2] - x[2])) / total }'
}

# Why figures taken with this steal and busy time (both % of all the machine's CPU time
# over the window) are not to be trusted; empty when they can be. Steal of 1% means the
# hypervisor took CPUs away during the run; more than half the CPU time busy means the
# host often waits behind other programs for a CPU, which lengthens its wake-ups and
# rounds. (The load average is printed too, but it trails by minutes: after a heavy
# point it still counts that point's processes.)
bench_unreliable() {
  local steal=$1 busy=$2
  awk -v s="$steal" -v b="$busy" 'BEGIN {
    why = ""
    if (s >= 1) why = sprintf("steal %.2f%% (at least 1%%)", s)
    if (b > 50) why = why (why == "" ? "" : ", ") sprintf("machine busy %.1f%% (above half)", b)
    print why }'
}

bench_load1() { cut -d ' ' -f 1 /proc/loadavg; }

# Makes `work`; every pid added to `pids` is ended, and `work` removed, on exit.
bench_workdir() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${QRX_BENCH_KEEP:-}" ]; then
    echo "kept the run's files in $work" >&2
  else
    rm -rf "$work"
  fi
}

# The pseudo-terminal simulator L of DIR serves: the first line of DIR/simL.out, waited
# for up to 5 s. Use as port=$(bench_sim_pty DIR L): without one it names the simulator's
# errors and fails, which ends the script.
bench_sim_pty() {
  local dir=$1 l=$2 port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$dir/sim$l.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "$(basename "$0"): simulator $l did not start: $(cat "$dir/sim$l.err")" >&2
    return 1
  fi
  echo "$port"
}
