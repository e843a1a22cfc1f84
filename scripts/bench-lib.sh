# Shared by bench-wire.sh and bench-scale.sh (sourced, from the repository's top):
# a Release build of the programs, and a work folder whose background processes
# are ended on exit.

# Builds qrxhost, the module and the simulator in build-bench/; sets `bin`.
bench_build() {
  scripts/install-deps.sh build
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF -DQRX_WERROR=ON \
    >/dev/null
  cmake --build build-bench -j "$(nproc)" --target qrxhost tq8031-sim mirvane_tq8031 >/dev/null
  bin=build-bench/bin
}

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
  rm -rf "$work"
}
