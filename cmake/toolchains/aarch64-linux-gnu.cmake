# 64-bit ARM controllers (Debian arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Needs g++-aarch64-linux-gnu, the -dev packages for arm64 and, for the tests, qemu-user;
# scripts/cross-build.sh installs them.
set(QRX_TARGET_TRIPLET aarch64-linux-gnu)
set(QRX_TARGET_PROCESSOR aarch64)
set(QRX_DEBIAN_ARCH arm64)
set(QRX_QEMU_NAMES qemu-aarch64 qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
