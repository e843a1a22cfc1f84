# Cross-compiling with Debian's cross compiler for QRX_TARGET_TRIPLET against the
# target's multiarch -dev packages (installed with `dpkg --add-architecture`), which
# live beside the build machine's own under /usr/lib/<triplet> and /usr/include/<triplet>.
# Included by the per-architecture toolchain files, which set QRX_TARGET_TRIPLET,
# QRX_TARGET_PROCESSOR, QRX_DEBIAN_ARCH and QRX_QEMU_NAMES first.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QRX_TARGET_PROCESSOR})

set(CMAKE_C_COMPILER ${QRX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QRX_TARGET_TRIPLET}-g++)

# find_package and find_library search <prefix>/lib/<triplet> first, so the target's
# libraries and CMake package files are found and the build machine's are not.
set(CMAKE_LIBRARY_ARCHITECTURE ${QRX_TARGET_TRIPLET})
# The build machine's own multiarch folders hold libraries of the wrong machine.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE _qrx_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _qrx_dpkg_arch_status)
if(NOT _qrx_dpkg_arch_status EQUAL 0 OR _qrx_build_multiarch STREQUAL "")
  execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE _qrx_build_multiarch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(_qrx_build_multiarch AND NOT _qrx_build_multiarch STREQUAL QRX_TARGET_TRIPLET)
  list(APPEND CMAKE_IGNORE_PATH /usr/lib/${_qrx_build_multiarch} /lib/${_qrx_build_multiarch}
       /usr/lib/${_qrx_build_multiarch}/cmake)
endif()

# pkg-config reads only the target's .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QRX_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The package architecture of what this build makes (CPack's DEB generator reads it).
set(QRX_DEBIAN_ARCHITECTURE ${QRX_DEBIAN_ARCH} CACHE STRING "Debian architecture of the build's packages")

# Test programs run under user-mode QEMU, named explicitly, so no binfmt_misc
# registration is needed. The loader and libraries it uses are the target's multiarch
# ones (libc6:<arch>, which the -dev packages bring), the same ones the programs link
# their other libraries from; without them it falls back to the cross compiler's copy.
find_program(QRX_QEMU NAMES ${QRX_QEMU_NAMES} DOC "User-mode QEMU for the target's test programs")
if(QRX_QEMU)
  if(EXISTS /usr/lib/${QRX_TARGET_TRIPLET}/libc.so.6)
    set(_qrx_qemu_prefix /)
  else()
    set(_qrx_qemu_prefix /usr/${QRX_TARGET_TRIPLET})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QRX_QEMU} -L ${_qrx_qemu_prefix})
endif()
