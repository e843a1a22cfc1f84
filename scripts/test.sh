#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# Usage: test.sh [--sanitize]   (--sanitize: an AddressSanitizer+UBSan build in build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-test
flags=(-DQRX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DQRX_SANITIZE=ON)
fi

scripts/install-deps.sh test
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
