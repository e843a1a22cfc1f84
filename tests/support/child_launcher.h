// How the tests start the built programs as child processes. In a cross build the
// programs are the target's machine code: they start through the emulator the build
// runs its tests with (CMAKE_CROSSCOMPILING_EMULATOR), so no binfmt_misc is needed.
// The test build passes that command in as QRX_TEST_LAUNCHER, its words joined by '|';
// empty in a native build. Header-only and free of GoogleTest.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#ifndef QRX_TEST_LAUNCHER
#error "QRX_TEST_LAUNCHER must be defined (link the qrx_test_launcher target)"
#endif

/// The command that runs `argv` (a built program and its arguments) on the target.
inline std::vector<std::string> LaunchCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> command;
  const std::string launcher = QRX_TEST_LAUNCHER;
  std::string::size_type begin = 0;
  while (begin < launcher.size()) {
    std::string::size_type end = launcher.find('|', begin);
    if (end == std::string::npos) end = launcher.size();
    if (end > begin) command.push_back(launcher.substr(begin, end - begin));
    begin = end + 1;
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

/// True when the programs run under an emulator, where they start and run several
/// times slower.
inline bool UnderEmulator() { return QRX_TEST_LAUNCHER[0] != '\0'; }

/// A wait that lets the programs get somewhere (start up, time out a few times),
/// stretched for an emulator; `native` is what the native build waits.
inline std::chrono::milliseconds ForTarget(std::chrono::milliseconds native) {
  return UnderEmulator() ? native * 5 : native;
}
