#!/usr/bin/env bash
# Installs what is missing, builds the libFuzzer targets with clang in build-fuzz/
# and runs each one for SECONDS on a copy of its committed corpus, all at once; the
# receive target runs as several processes on one corpus (QRX_FUZZ_WORKERS, default
# half the CPUs, 1 to 8). Prints the executions, executions a second and coverage of
# each; exits non-zero on any finding and prints the input (hex) and the report of it.
# Usage: fuzz.sh [SECONDS]   (default 60; QRX_FUZZ_BUILD_DIR overrides build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]   (a whole number of seconds, at least 1)" >&2
  exit 2
fi
dir="${QRX_FUZZ_BUILD_DIR:-build-fuzz}"
workers="${QRX_FUZZ_WORKERS:-$(($(nproc) / 2))}"
if ! [[ "$workers" =~ ^[0-9]+$ ]]; then
  echo "fuzz.sh: QRX_FUZZ_WORKERS must be a whole number, not '$workers'" >&2
  exit 2
fi
[ "$workers" -lt 1 ] && workers=1
[ "$workers" -gt 8 ] && workers=8

scripts/install-deps.sh fuzz
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQRX_BUILD_FUZZ=ON -DQRX_BUILD_TESTS=OFF -DQRX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_all

targets=(fuzz_process fuzz_control fuzz_init_setting fuzz_history fuzz_register_map fuzz_sparkplug)
work="$dir/fuzz-run"
rm -rf "$work"
mkdir -p "$work"

# The history target's databases live in memory when it can, so its commits stay cheap.
scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root="$work"
QRX_FUZZ_TMPDIR=$(mktemp -d "$scratch_root/qrx-fuzz.XXXXXX")
export QRX_FUZZ_TMPDIR
trap 'rm -rf "$QRX_FUZZ_TMPDIR"' EXIT

# The driver's format checks on its own trace cost time and guard nothing here.
export ASAN_OPTIONS=detect_leaks=1:check_printf=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
ran=()
for t in "${targets[@]}"; do
  bin="$dir/bin/$t"
  if [ ! -x "$bin" ]; then
    echo "$t: not built (its code is not in this tree); skipped" >&2
    continue
  fi
  mkdir -p "$work/$t/corpus"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  if [ "$t" = fuzz_history ]; then
    # A database made by the store as it is now, beside the committed ones.
    mkdir -p "$work/$t/fresh"
    "$dir/bin/fuzz_make_history_seeds" "$work/$t/fresh"
    for f in "$work/$t/fresh"/*; do cp "$f" "$work/$t/corpus/fresh_$(basename "$f")"; done
  fi
  # The processes of one target share its corpus folder and read each other's finds.
  n=1
  [ "$t" = fuzz_process ] && n=$workers
  for ((w = 1; w <= n; w++)); do
    "$bin" -max_total_time="$seconds" -dict="fuzz/$t.dict" -print_final_stats=1 \
      -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$work/$t/finding-" \
      "$work/$t/corpus" </dev/null >"$work/$t/log.$w" 2>&1 &
    pids+=($!)
    ran+=("$t")
  done
done

status=0
failed=()
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  [ "$rc" -ne 0 ] && failed+=("${ran[$i]}:$rc")
done

for t in $(printf '%s\n' "${ran[@]}" | uniq); do
  logs=("$work/$t"/log.*)
  execs=$(cat "${logs[@]}" | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{s += $1} END {print s + 0}')
  cov=$(grep -ho 'cov: [0-9]* ft: [0-9]*' "${logs[@]}" | sort -t ' ' -k 2 -n | tail -1 || true)
  printf '%-18s executions: %-10s (%s a second, %d process%s)  %s\n' "$t" "$execs" \
    "$((execs / seconds))" "${#logs[@]}" "$([ ${#logs[@]} -gt 1 ] && echo es)" "${cov:-}"
  rcs=""
  for f in "${failed[@]}"; do [ "${f%%:*}" = "$t" ] && rcs="$rcs ${f#*:}"; done
  findings=$(find "$work/$t" -maxdepth 1 -name 'finding-*' -type f)
  if [ -n "$rcs" ] || [ -n "$findings" ]; then
    status=1
    echo "$t: FINDING (exit status${rcs:- 0}); report:" >&2
    for log in "${logs[@]}"; do
      grep -v -E '^(#[0-9]+|INFO:|MERGE|\s*$)' "$log" | tail -60 >&2 || true
    done
    for f in $findings; do
      echo "$t: input $f (hex):" >&2
      od -An -tx1 -v "$f" | tr -d ' \n' | fold -w 64 | head -40 >&2
      echo >&2
    done
  fi
done
exit "$status"
