#!/usr/bin/env bash
# Installs the Debian 12 packages a job needs, only those missing.
# Usage: install-deps.sh [build|test|valgrind|fuzz|bench|scale|fleet|package|all]   (default: build)
set -euo pipefail

# The web console's browser tests and npm ci. A nodejs that brings its own npm (as
# upstream's builds do) conflicts with Debian's npm package, so npm only when missing.
node=(nodejs)
command -v npm >/dev/null 2>&1 || node+=(npm)
# protoc-c generates the Sparkplug B payload's code during the build.
build=(g++ make cmake pkg-config libjsoncpp-dev libboost-date-time-dev libsqlite3-dev libsystemd-dev
  libmosquitto-dev libmicrohttpd-dev libsodium-dev libgnutls28-dev protobuf-c-compiler
  libprotobuf-c-dev)
test=("${build[@]}" libgtest-dev libgmock-dev binutils procps prometheus-node-exporter mosquitto
  mosquitto-clients openssl groff-base chromium "${node[@]}")
valgrind=("${test[@]}" valgrind)
fuzz=("${build[@]}" clang libclang-rt-14-dev llvm)
bench=("${build[@]}" libbenchmark-dev)
# bench-scale.sh: perf counts the host's system calls, git exports the commit it compares.
scale=("${build[@]}" linux-perf git procps)
# bench-fleet.sh: the brokers and their consumers, the histories' counts, perl for times.
fleet=("${build[@]}" mosquitto mosquitto-clients sqlite3 perl procps)
package=("${build[@]}" dpkg-dev lintian systemd adduser man-db "${node[@]}")
all=("${test[@]}" sqlite3 clang libclang-rt-14-dev llvm libbenchmark-dev valgrind clang-format dpkg-dev lintian
  systemd adduser man-db chromium "${node[@]}")

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  valgrind) wanted=("${valgrind[@]}") ;;
  fuzz) wanted=("${fuzz[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  scale) wanted=("${scale[@]}") ;;
  fleet) wanted=("${fleet[@]}") ;;
  package) wanted=("${package[@]}") ;;
  all) wanted=("${all[@]}") ;;
  *) echo "usage: $0 [build|test|valgrind|fuzz|bench|scale|fleet|package|all]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web console's npm packages (uPlot, which the package ships, and playwright-core for
# the browser tests), and the tests' independent Sparkplug B decoder (sparkplug-payload),
# exactly as the committed lock files pin them; the build and the tests never download
# anything themselves.
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-build}" in
  test | valgrind | package | all)
    web="$root/host/web"
    [ -f "$web/package-lock.json" ] && (cd "$web" && npm ci --no-audit --no-fund --ignore-scripts)
    ;;
esac
case "${1:-build}" in
  test | valgrind | all)
    decoder="$root/tests/sparkplug"
    [ -f "$decoder/package-lock.json" ] &&
      (cd "$decoder" && npm ci --no-audit --no-fund --ignore-scripts)
    ;;
esac
