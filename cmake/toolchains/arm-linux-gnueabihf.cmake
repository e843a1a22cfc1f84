# 32-bit ARM controllers, hard-float (Debian armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Needs g++-arm-linux-gnueabihf, the -dev packages for armhf and, for the tests, qemu-user;
# scripts/cross-build.sh installs them.
set(QRX_TARGET_TRIPLET arm-linux-gnueabihf)
set(QRX_TARGET_PROCESSOR arm)
set(QRX_DEBIAN_ARCH armhf)
set(QRX_QEMU_NAMES qemu-arm qemu-arm-static)
# A 64-bit time_t (and file offsets, which glibc requires with it), so the host keeps
# correct time after January 2038. The armhf libraries it links pass no time_t, off_t or
# struct stat across the interfaces it uses, and the framework's headers expose none.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
