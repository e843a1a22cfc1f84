# Run by cpack after the staging install and before the package is made: the
# package installs under /usr, but configuration belongs in /etc.
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(IS_DIRECTORY "${_root}/usr/etc")
  file(RENAME "${_root}/usr/etc" "${_root}/etc")
endif()
