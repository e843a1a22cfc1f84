/*
 * Runs the simulator and the host as child processes whose output, errors and logs are files in
 * the test's directory, named after the child. A simulator stays in a map under its name until it
 * is replaced, so it can be signalled and its files read later; a host belongs to the caller or
 * lasts for one call. A simulator has to be started before a host can be given its port.
 */
#include "sim_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#ifndef QRXHOST
#error "QRXHOST and QRX_SIM must be defined (link the qrx_test_sim_host target)"
#endif

std::string SimHost::StartSimulator(std::vector<std::string> args, const std::string& name,
                                    std::chrono::milliseconds limit) {
  // The old child goes first, so that it no longer holds the files removed below.
  std::unique_ptr<ChildProcess>& sim = simulators_[name];
  sim.reset();
  args.insert(args.begin(), {QRX_SIM, "--pty", "--log-reads", ServedLog(name)});
  // The path is read from the first line, and the log is read as this run's.
  std::remove(dir.File(name + ".out").c_str());
  std::remove(ServedLog(name).c_str());
  sim = std::make_unique<ChildProcess>(args, dir.File(name + ".out"), dir.File(name + ".err"));
  EXPECT_TRUE(sim->Started()) << QRX_SIM;
  const std::string path = WaitForFirstLine(dir.File(name + ".out"), limit);
  EXPECT_FALSE(path.empty()) << "simulator " << name << " gave no port: " << SimulatorErrors(name);
  // Starting "sim" and then "b" leaves the port with "sim"; only a restart of "sim" changes it,
  // even to an empty path when that start fails.
  if (port_owner_.empty() || port_owner_ == name) {
    port_owner_ = name;
    port = path;
  }
  return path;
}

// Throws std::out_of_range for a name that was never started.
ChildProcess& SimHost::Simulator(const std::string& name) { return *simulators_.at(name); }

std::string SimHost::StopSimulator(const std::string& name) {
  ChildProcess& sim = Simulator(name);
  sim.Signal(SIGTERM);
  // The errors are read after the wait because the summary is written at the end.
  sim.Wait(std::chrono::seconds(5));
  return SimulatorErrors(name);
}

std::string SimHost::SimulatorErrors(const std::string& name) const {
  return ReadFile(dir.File(name + ".err"));
}

std::string SimHost::ServedLog(const std::string& name) const { return dir.File(name + ".reads"); }

std::unique_ptr<ChildProcess> SimHost::StartHost(std::vector<std::string> args,
                                                 const std::string& name) const {
  args.insert(args.begin(), QRXHOST);
  auto host = std::make_unique<ChildProcess>(args, HostOutFile(name), HostErrFile(name));
  EXPECT_TRUE(host->Started()) << QRXHOST;
  return host;
}

int SimHost::RunHost(std::vector<std::string> args, const std::string& name,
                     std::chrono::milliseconds limit) const {
  return StartHost(std::move(args), name)->Wait(limit).value_or(-1);
}

int SimHost::RunHostWithInput(std::vector<std::string> args, const std::string& input,
                              const std::string& name, std::chrono::milliseconds limit) const {
  const std::string input_path = dir.File(name + ".in");
  // The temporary stream closes at the end of this statement, so the input is complete on disk
  // before the child opens it.
  std::ofstream(input_path) << input;
  args.insert(args.begin(), QRXHOST);
  ChildProcess host(args, HostOutFile(name), HostErrFile(name), ChildProcess::Runs::kOnTarget,
                    input_path);
  EXPECT_TRUE(host.Started()) << QRXHOST;
  return host.Wait(limit).value_or(-1);
}

std::string SimHost::HostErrors(const std::string& name) const {
  return ReadFile(HostErrFile(name));
}

std::string SimHost::HostOutput(const std::string& name) const {
  return ReadFile(HostOutFile(name));
}
