// The end-to-end suites' common ground: tq8031-sim on pseudo-terminals and qrxhost
// polling them, the real programs started as children (through the cross build's
// emulator, see child_launcher.h) in one private directory that goes with the test.
// The suites build their own small specifics on top.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

class SimHost {
 public:
  /// Starts `tq8031-sim --pty ARGS --log-reads NAME.reads` with its standard output and
  /// error in NAME.out and NAME.err, after stopping a simulator of that name still
  /// running, and waits up to `limit` for its first line: the path of its
  /// pseudo-terminal, which it returns ("" after a failure naming what it said). The
  /// first simulator's path, or its successor's under the same name, is also `port`.
  std::string StartSimulator(std::vector<std::string> args, const std::string& name = "sim",
                             std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// The simulator of that name; it must have been started.
  ChildProcess& Simulator(const std::string& name = "sim");
  /// Asks it to stop (SIGTERM), waits up to 5 s and returns its standard error, which
  /// ends with its summary of what it saw on the line.
  std::string StopSimulator(const std::string& name = "sim");
  std::string SimulatorErrors(const std::string& name = "sim") const;
  /// The simulator's --log-reads file: every data reply it sent.
  std::string ServedLog(const std::string& name = "sim") const;

  /// Starts `qrxhost ARGS` in the background, its standard output (the module's trace
  /// unless --trace says otherwise) appended to NAME.out and its standard error to NAME.err.
  std::unique_ptr<ChildProcess> StartHost(std::vector<std::string> args,
                                          const std::string& name = "host") const;
  /// Runs `qrxhost ARGS` to its end as StartHost does: its exit status, -1 when it is
  /// still running after `limit` (it is then killed).
  int RunHost(std::vector<std::string> args, const std::string& name = "host",
              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  /// As RunHost, with `input` on its standard input.
  int RunHostWithInput(std::vector<std::string> args, const std::string& input,
                       const std::string& name = "host",
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::string HostErrors(const std::string& name = "host") const;
  std::string HostOutput(const std::string& name = "host") const;

  /// Where StartHost sends a host's standard output and error.
  std::string HostOutFile(const std::string& name = "host") const {
    return dir.File(name + ".out");
  }
  std::string HostErrFile(const std::string& name = "host") const {
    return dir.File(name + ".err");
  }
  /// The module's trace of the host named "host", with no --trace option.
  std::string Trace() const { return HostOutFile(); }
  /// The host's files the suites name in its arguments.
  std::string Records() const { return dir.File("records.jsonl"); }
  std::string History() const { return dir.File("history.db"); }

  TempDir dir;
  std::string port;

 private:
  std::map<std::string, std::unique_ptr<ChildProcess>> simulators_;
  std::string port_owner_;  // the simulator whose path is `port`
};
