#!/usr/bin/env bash
# Installs what is missing, builds the driver benchmarks in Release (build-bench/)
# and runs them, after a description of the machine they ran on.
# Usage: bench.sh [driver_bench options]   (default: 10 repetitions, aggregates only)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh all
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_BENCH=ON -DQRX_BUILD_TESTS=OFF \
  -DQRX_WERROR=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target driver_bench

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-bench/CMakeCache.txt)
echo "== machine"
echo "cpus:     $(nproc)"
echo "cpu:      $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "compiler: $("${compiler:-c++}" --version | head -n 1)"
echo "kernel:   $(uname -sr)"
echo "load:     $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo

# Repetitions, interleaved in random order, so that the median and the spread
# show through the noise of a shared machine.
args=(--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true)
[ $# -gt 0 ] && args=("$@")
echo "== driver_bench ${args[*]}"
# The console report goes to stdout; the run's context goes to stderr, shown here too.
build-bench/bin/driver_bench "${args[@]}" 2>&1
