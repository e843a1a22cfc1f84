#!/usr/bin/env bash
# Installs the Debian 12 packages a job needs, only those missing.
# Usage: install-deps.sh [build|test|valgrind|fuzz|bench|scale|package|all]   (default: build)
set -euo pipefail

build=(g++ make cmake pkg-config libjsoncpp-dev libboost-date-time-dev libsqlite3-dev libsystemd-dev
  libmosquitto-dev libsodium-dev)
test=("${build[@]}" libgtest-dev libgmock-dev binutils procps prometheus-node-exporter mosquitto
  mosquitto-clients openssl groff-base)
valgrind=("${test[@]}" valgrind)
fuzz=("${build[@]}" clang libclang-rt-14-dev llvm)
bench=("${build[@]}" libbenchmark-dev)
# bench-scale.sh: perf counts the host's system calls, git exports the commit it compares.
scale=("${build[@]}" linux-perf git procps)
package=("${build[@]}" dpkg-dev lintian systemd adduser man-db)
all=("${test[@]}" clang libclang-rt-14-dev llvm libbenchmark-dev valgrind clang-format dpkg-dev lintian
  systemd adduser man-db)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  valgrind) wanted=("${valgrind[@]}") ;;
  fuzz) wanted=("${fuzz[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  scale) wanted=("${scale[@]}") ;;
  package) wanted=("${package[@]}") ;;
  all) wanted=("${all[@]}") ;;
  *) echo "usage: $0 [build|test|valgrind|fuzz|bench|scale|package|all]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
