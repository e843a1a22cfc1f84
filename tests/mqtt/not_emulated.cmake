# Read by ctest in a cross build: the end-to-end tests start qrxhost and tq8031-sim as
# child programs, which user-mode QEMU cannot run without binfmt_misc (see
# tests/abi/not_emulated.cmake); they run in the native builds. The broker tests stay:
# mosquitto and openssl are the build machine's own programs.
if(mqtt_e2e_tests_TESTS)
  set_tests_properties(${mqtt_e2e_tests_TESTS} PROPERTIES DISABLED TRUE)
endif()
