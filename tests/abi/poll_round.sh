#!/bin/sh
# Two poll rounds with the installed programs: tq8031-sim on a pseudo-terminal and qrxhost
# polling it, each started through the emulator command given (none in a native build),
# so the real programs run a whole exchange on the target's machine code.
# Usage: poll_round.sh PREFIX [EMULATOR ARGS...]
set -eu
prefix=$1
shift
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

"$@" "$prefix/bin/tq8031-sim" --pty --address 5 --seed 1 </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
# The simulator prints its pseudo-terminal's path first; wait for it (bounded, for safety).
tries=0
while [ ! -s "$work/sim.out" ] && [ "$tries" -lt 300 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
port=$(head -n 1 "$work/sim.out")
if [ -z "$port" ]; then
  echo "the simulator did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi

echo '{"address": 5}' >"$work/device.json"
if ! "$@" "$prefix/bin/qrxhost" --port "$port" --config "$work/device.json" --data-id 300 \
  --rounds 2 --timeout 5 --records "$work/records.jsonl" </dev/null >"$work/trace" \
  2>"$work/host.err"; then
  echo "qrxhost failed:" >&2
  cat "$work/host.err" >&2
  exit 1
fi
# Two records, each the 187-byte record in hex, beginning with data identifier 300
# (0x12c, stored little-endian).
records=$(grep -c '"hex":"2c010000[0-9a-f]\{366\}"' "$work/records.jsonl" || true)
if [ "$records" -ne 2 ]; then
  echo "expected 2 records of data identifier 300, got $records:" >&2
  cat "$work/records.jsonl" "$work/host.err" >&2
  exit 1
fi
echo "2 rounds polled: $(tail -n 1 "$work/host.err")"
