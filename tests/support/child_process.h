// Running the real programs from tests: spawn with output to files, wait with a
// bound, signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
 public:
  /// Where the program runs: a program of this build on the target (through the cross
  /// build's emulator if there is one), or a program of the build machine (the broker,
  /// openssl) as it is.
  enum class Runs { kOnTarget, kOnBuildMachine };
  /// Starts `argv` with stdin from `stdin_path` and stdout/stderr appended to the files.
  ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
               const std::string& stderr_path, Runs runs = Runs::kOnTarget,
               const std::string& stdin_path = "/dev/null");
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  /// The exit status, or nullopt when the child is still running after `limit`;
  /// a child killed by a signal gives 128 + the signal.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Waits until `done` holds, checking every 20 ms; false past the bound.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);
/// Waits until `path` holds a complete first line and returns it (empty on timeout).
std::string WaitForFirstLine(const std::string& path, std::chrono::milliseconds limit);
/// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
/// The lines of a file.
std::vector<std::string> ReadLines(const std::string& path);
/// How often `piece` occurs in `text`.
int CountOf(const std::string& text, const std::string& piece);
