#!/usr/bin/env bash
# Builds for an ARM controller with Debian's cross compiler, in build-<arch>/.
# Installs what is missing first (the cross compiler, the target's -dev packages after
# `dpkg --add-architecture`, and QEMU for the tests), then configures with the toolchain
# file in cmake/toolchains/, builds with warnings as errors and, with --test, runs every
# test under user-mode QEMU (no binfmt_misc needed). With --package it also makes the
# Debian package, build-<arch>/qrx-tq8031_<version>_<arch>.deb.
# The build machine's own architecture (amd64 on an amd64 machine) is built natively the
# same way, without a toolchain file or QEMU: `cross-build.sh amd64 --package` makes
# build-amd64/qrx-tq8031_<version>_amd64.deb (without --test, the tests are not built).
# Usage: cross-build.sh [armhf|arm64|amd64] [--test] [--package]
#   (default armhf; QRX_CROSS_BUILD_DIR overrides build-<arch>; QRX_JOBS the number of
#   parallel build and test jobs, default the number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [armhf|arm64|amd64] [--test] [--package]" >&2
  exit 2
}

arch=armhf
run_tests=0
make_package=0
for arg in "$@"; do
  case "$arg" in
    armhf | arm64 | amd64) arch=$arg ;;
    --test) run_tests=1 ;;
    --package) make_package=1 ;;
    *) usage ;;
  esac
done
dir="${QRX_CROSS_BUILD_DIR:-build-$arch}"
jobs="${QRX_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: QRX_JOBS must be a whole number of at least 1, not '$jobs'" >&2
  exit 2
fi

build_arch=$(dpkg --print-architecture)
if [ "$arch" = "$build_arch" ]; then
  # Natively: the build machine's packages, the tests only when they are run.
  if [ "$run_tests" -eq 1 ]; then scripts/install-deps.sh test; fi
  scripts/install-deps.sh package
  tests=OFF
  [ "$run_tests" -eq 1 ] && tests=ON
  cmake -S . -B "$dir" -DQRX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQRX_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ "$run_tests" -eq 1 ]; then ctest --test-dir "$dir" --output-on-failure -j "$jobs"; fi
  if [ "$make_package" -eq 1 ]; then
    rm -f "$dir"/qrx-tq8031_*_"$arch".deb
    (cd "$dir" && cpack -G DEB)
  fi
  exit 0
fi
case "$arch" in
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  amd64)
    echo "$0: amd64 is built natively, on an amd64 machine (this one is $build_arch)" >&2
    exit 2
    ;;
esac

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

# g++ and jsoncpp for the build machine too: the record layout, the manual page and the
# site file reference are written by tools run during the build; protoc-c runs there
# too, generating the Sparkplug B payload's code that links the target's libprotobuf-c.
wanted=(cmake make pkg-config dpkg-dev g++ libjsoncpp-dev protobuf-c-compiler "g++-$triplet"
  "binutils-$triplet" "libjsoncpp-dev:$arch" "libboost-date-time-dev:$arch" "libsqlite3-dev:$arch"
  "libmosquitto-dev:$arch" "libsystemd-dev:$arch" "libmicrohttpd-dev:$arch" "libsodium-dev:$arch"
  "libprotobuf-c-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
# The tests run under QEMU; qemu-user has the emulators without registering them with
# binfmt_misc (the toolchain file names the emulator to CMake itself).
[ "$run_tests" -eq 1 ] && wanted+=(qemu-user)

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding the $arch architecture to dpkg" >&2
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake" \
  -DQRX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs"

if [ "$run_tests" -eq 1 ]; then
  command -v "$qemu" >/dev/null || { echo "$qemu is missing (package qemu-user)" >&2; exit 1; }
  # The fleet's minute-long broker outage tests brokers and processes, not the target's
  # code, which the MQTT tests cover under emulation: it runs natively only.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE fleet
fi
if [ "$make_package" -eq 1 ]; then
  (cd "$dir" && cpack -G DEB)
fi
