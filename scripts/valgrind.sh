#!/usr/bin/env bash
# Runs the unit test programs under valgrind's memcheck; any error fails.
# The end-to-end tests spawn programs and are left to the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh valgrind
dir=build-test
cmake -S . -B "$dir" -DQRX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

status=0
for test in driver_tests module_tests framework_tests hostio_tests host_program_tests sim_tests \
  register_map_tests layout_frames_tests loop_tests mqtt_unit_tests; do
  echo "== valgrind $test" >&2
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      "$dir/bin/$test" --gtest_brief=1; then
    status=1
  fi
done
exit $status
