# Installation and the Debian package, in the layout qrxhost expects on the controller:
#   bin/qrxhost, bin/tq8031-sim
#   lib/libqrxframework.so*            the host side of the framework
#   lib/qrx/modules/mirvane_tq8031.so  the module; qrxhost looks in ../lib/qrx/modules/
#                                      relative to itself
#   lib/qrx/modules/mirvane_tq8031.layout.json
#                                      the layout of its records, for register maps
#   lib/qrx/modules/mirvane_tq8031.controls.json
#                                      its controls, for controls by name
#   include/qrx/*.h                    the framework headers modules compile against
#   share/qrx-tq8031/web/              the web console's pages, scripts and styles
#   lib/systemd/system/qrxhost.service the service, run as the qrx user
#   etc/qrx/site.json                  the site file the service reads (a conffile)
#   share/doc/qrx-tq8031/              its documentation, an example, copyright, changelog
# `cmake --install <build> --prefix <dir>` installs; `cpack -G DEB` in the build folder
# makes <name>_<version>_<architecture>.deb, which installs under /usr.

install(TARGETS qrxhost tq8031-sim RUNTIME DESTINATION bin)
install(TARGETS qrxframework LIBRARY DESTINATION lib)
install(TARGETS mirvane_tq8031 LIBRARY DESTINATION lib/qrx/modules)
install(FILES ${QRX_LAYOUT_FILE} ${QRX_CONTROLS_FILE} DESTINATION lib/qrx/modules)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/framework/ DESTINATION include/qrx
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qrxhost.service DESTINATION lib/systemd/system)
# qrxhost serves them from ../share/qrx-tq8031/web relative to itself.
if(EXISTS ${PROJECT_SOURCE_DIR}/host/web/www)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/web/www/ DESTINATION share/qrx-tq8031/web)
endif()
# Under the prefix like everything else, so that an install never touches the real
# /etc; the package moves it to /etc/qrx (packaging/move-etc.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/site.json DESTINATION etc/qrx)
set(QRX_DOC_DIR share/doc/qrx-tq8031)
# site.md and qrxhost.1 are generated from the schema and the option table (host/docgen/).
install(FILES ${QRX_SITE_REFERENCE} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${QRX_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/site-example.json DESTINATION ${QRX_DOC_DIR}/examples
        RENAME site.json)
# Debian wants the changelog compressed with gzip -9n (no name, no time stamp).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
foreach(_page ${QRX_MAN_PAGE} ${PROJECT_SOURCE_DIR}/packaging/tq8031-sim.1)
  get_filename_component(_name ${_page} NAME)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${_name}.gz
    COMMAND gzip -9nc ${_page} > ${CMAKE_BINARY_DIR}/${_name}.gz
    DEPENDS ${_page} VERBATIM)
  install(FILES ${CMAKE_BINARY_DIR}/${_name}.gz DESTINATION share/man/man1)
endforeach()
add_custom_target(qrx_compressed_docs ALL
                  DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_BINARY_DIR}/qrxhost.1.gz
                          ${CMAKE_BINARY_DIR}/tq8031-sim.1.gz)
add_dependencies(qrx_compressed_docs qrx_reference_pages)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${QRX_DOC_DIR})

# The host finds the framework library beside itself (the build tree) or in ../lib relative
# to itself (an installed tree, wherever it is). One search path for both, so that it is
# never rewritten at installation: a path padded for that ends in empty entries, and an
# empty entry searches the current directory for libraries and modules.
set_target_properties(qrxhost PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/../lib"
                                         BUILD_WITH_INSTALL_RPATH ON)

# The package's architecture is the one the build targets: the toolchain file names it
# for a cross build, dpkg for a native one.
if(NOT QRX_DEBIAN_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _qrx_dpkg_architecture
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(QRX_DEBIAN_ARCHITECTURE "${_qrx_dpkg_architecture}" CACHE STRING
      "Debian architecture of the build's packages")
endif()
set(QRX_PACKAGE_MAINTAINER "qrx_tq8031 maintainers <maintainers@qrx-tq8031.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qrx-tq8031)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "mirvane_tq8031 device module, qrxhost poller and tq8031-sim simulator")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The driver module for the mirvane_tq8031 field device (a polled serial"
  "protocol); qrxhost, which loads it and polls devices on serial lines,"
  "RS-485 included, into SQLite history; the device framework library with"
  "the headers modules compile against; and tq8031-sim, a simulator of the"
  "device.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QRX_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QRX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Written out rather than computed with dpkg-shlibdeps, which needs the target's
# architecture in its environment in a cross build; these are what it computes for the
# binaries on Debian 12 (armhf needs glibc 2.34 for its 64-bit time_t).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, libc6 (>= 2.34), libgcc-s1 (>= 3.5), libjsoncpp25 (>= 1.9.5), libmicrohttpd12 (>= 0.9.75), libmosquitto1 (>= 2.0.0), libprotobuf-c1 (>= 1.3.1), libsodium23 (>= 1.0.18), libsqlite3-0 (>= 3.20.0), libstdc++6 (>= 11), libsystemd0")
# The service's user, unit and conffile: maintainer scripts, conffiles and the
# ldconfig trigger for the framework library, with the permissions Debian wants.
set(_qrx_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_qrx_debian}/conffiles;${_qrx_debian}/postinst;${_qrx_debian}/prerm;${_qrx_debian}/postrm;${_qrx_debian}/triggers;${_qrx_debian}/shlibs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/move-etc.cmake)
