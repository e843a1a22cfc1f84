# Read by ctest in a cross build, after the other test folders have listed their tests.
# Tests that start the built programs as child processes cannot run under user-mode QEMU:
# the kernel would have to hand the target's executables to QEMU itself (binfmt_misc),
# which a cross build does not count on. They are marked disabled, so ctest lists them
# as not run instead of failing, and they run in the native builds (scripts/test.sh).
# abi.InstalledHostPollsTheSimulator still runs both programs here, each started through
# the emulator by ctest itself.
set(_qrx_not_emulated)
# Every end-to-end test runs qrxhost against the simulator program.
list(APPEND _qrx_not_emulated ${e2e_tests_TESTS})
# The simulator's program tests run tq8031-sim.
foreach(_qrx_test IN LISTS sim_tests_TESTS)
  if(_qrx_test MATCHES "^sim\\.([A-Za-z0-9_]+/)?Program")
    list(APPEND _qrx_not_emulated "${_qrx_test}")
  endif()
endforeach()
if(_qrx_not_emulated)
  list(LENGTH _qrx_not_emulated _qrx_count)
  message(NOTICE "cross build: ${_qrx_count} tests that start the built programs are not run "
                 "under the emulator (no binfmt_misc); the native build runs them")
  set_tests_properties(${_qrx_not_emulated} PROPERTIES DISABLED TRUE)
endif()
