#!/usr/bin/env bash
# Installs what is missing, builds, and polls the simulated field device on a
# pseudo-terminal for three rounds, printing the records it publishes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target qrxhost mirvane_tq8031 tq8031-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

build/bin/tq8031-sim --pty --address 5 --seed 1 >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || { echo "the simulator did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
echo "simulated device on $port" >&2

echo '{"address": 5}' >"$work/device.json"
build/bin/qrxhost --port "$port" --config "$work/device.json" --data-id 300 --rounds 3 \
  --history "$work/history.db" --records "$work/records.jsonl" >"$work/trace.log"
echo "records published:" >&2
cat "$work/records.jsonl"
