// The poll loop: the scheduler (what each line does when) run on the event loop (epoll,
// the serial lines' descriptors, timers). A silent device costs its own line only its
// timeout.
//
// Other components plug in before Run:
//  - Observe(observer): told of every round and control that ends, and ticked every pass;
//  - Events(): put their own descriptors and timers on the same event loop;
//  - QueueControl(device, request, done): a control request at run time, which waits its
//    turn on the device's line like the controls of the site file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_link.h"
#include "event_loop.h"
#include "loop_observer.h"
#include "module_loader.h"
#include "port_plan.h"
#include "scheduler.h"
#include "serial_port.h"

/// What the host says about the ports missing at start, of `lines` lines in all.
std::string MissingPortsText(const std::vector<std::string>& missing, std::size_t lines);

class PollLoop {
 public:
  using Reporter = std::function<void(const std::string&)>;

  PollLoop(LoopOptions options, Reporter report);
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  /// Takes a configured device, whose controller is `link`; devices naming the same port
  /// share its line. `port` applies when this device is the first on its port.
  bool AddDevice(const std::string& name, const std::string& port_path, const PortPlan& port,
                 ModuleDevice module_device, std::shared_ptr<DeviceLink> link,
                 std::vector<ControlRequest> controls, std::string& error);
  /// The same, polled with its own `timing` rather than the options'.
  bool AddDevice(const std::string& name, const std::string& port_path, const PortPlan& port,
                 ModuleDevice module_device, std::shared_ptr<DeviceLink> link,
                 std::vector<ControlRequest> controls, const DeviceTiming& timing,
                 std::string& error);
  /// Opens every line. A port with nothing at its path (an adapter not plugged in) is
  /// reported and tried again at each of its devices' rounds, which end with cause `port`
  /// until it appears, as after a port vanished; false and `error` for the first line that
  /// cannot be opened for any other reason (another host holds it, not a terminal, ...).
  bool OpenLines(std::string& error);
  /// Runs the controls, then rounds, until every device has its rounds or a stop.
  void Run(const StopRequest& stop);

  /// Where the status lines of completed rounds go; unset: the reporter.
  void ReportCompletedTo(Reporter report) { scheduler_.ReportCompletedTo(std::move(report)); }
  /// The same, the lines not even built while `shown` says they would not be shown.
  void ReportCompletedTo(Reporter report, std::function<bool()> shown) {
    scheduler_.ReportCompletedTo(std::move(report), std::move(shown));
  }
  /// Observers are called in the order added, on the loop's thread; each outlives the loop.
  void Observe(LoopObserver& observer);
  EventLoop& Events() { return events_; }
  /// What the scheduler knows of each device and line (counts, turnaround, bytes).
  const Scheduler& Schedule() const { return scheduler_; }
  /// The path of line `line` (in the scheduler's order), as its first device names it.
  const std::string& LinePath(std::size_t line) const;
  /// The device's index (in the order added) by its name; false when there is none.
  bool FindDevice(const std::string& name, std::size_t& index) const;
  /// Queues a control request for device `index` (see Scheduler::QueueControl).
  void QueueControl(std::size_t index, ControlRequest request, Scheduler::ControlDone done = {});
  /// What a control from outside the loop is told when it ends: its result (1, 3 or -1),
  /// the outcome's word ("acknowledged", "not recognised", ...) and what happened in words.
  using NamedControlDone =
      std::function<void(int result, const std::string& outcome, const std::string& text)>;
  /// Queues a control request for the device named `device`; false when there is none.
  bool QueueControlFor(const std::string& device, ControlRequest request, NamedControlDone done);

  /// Devices given up after --max-failures rounds in a row failed.
  std::size_t GivenUp() const { return scheduler_.GivenUp(); }
  /// False when some control request was not acknowledged.
  bool ControlsAcknowledged() const { return controls_acknowledged_; }
  /// True when a control's write request went out but its outcome is not known.
  bool ControlOutcomeUnknown() const { return control_outcome_unknown_; }
  /// The closing summary: rounds per device, time against wire time, turnaround, CPU;
  /// to `to` (empty: the reporter).
  void ReportSummary(double cpu_seconds, double wall_seconds, const Reporter& to = {}) const;
  /// Why the loop woke so far (see WakeReasons).
  const WakeReasons& Wakes() const { return wakes_; }
  /// "loop wake-ups: P (D deadline, R readable, N notice, T timer)", then the same per
  /// completed device-round once a round completed, and per device-round after every
  /// device's first completed round (its answers learned) once a round followed it.
  std::string WakeSummary() const;

 private:
  struct Port;
  struct PolledDevice;
  class ControlVerdicts;
  class FirstRounds;

  void OnReadable(std::size_t line);
  void ReadLine(std::size_t line);
  void MarkDirty(std::size_t line);
  void ApplyWatches();
  std::string Prefix(const std::string& name) const;
  std::uint64_t CompletedRounds() const;

  LoopOptions options_;
  Reporter report_;
  SteadyClock clock_;
  Scheduler scheduler_;
  EventLoop events_;
  std::unique_ptr<ControlVerdicts> verdicts_;
  std::unique_ptr<FirstRounds> first_rounds_;
  std::vector<LoopObserver*> observers_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<std::unique_ptr<PolledDevice>> devices_;
  std::vector<std::size_t> dirty_;                // lines whose watch may have to change
  std::chrono::steady_clock::duration gather_{};  // see Run
  WakeReasons wakes_;
  bool settled_ = false;  // every device has completed a round
  WakeReasons wakes_settled_;
  std::uint64_t completed_settled_ = 0;
  std::size_t lines_woken_ = 0;  // lines whose watch fired in this pass
  bool controls_acknowledged_ = true;
  bool control_outcome_unknown_ = false;
  unsigned char chunk_[QRXSPDevice::kRecvCapacity];
};
