// One event loop for every line and every device: the devices on one line are
// polled in turn, one exchange at a time; the lines run side by side. A silent
// device costs its own line only its timeout.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_controller.h"
#include "host_options.h"
#include "module_loader.h"
#include "serial_port.h"
#include "site.h"
#include "stop_signals.h"

/// Times from reading an answer to the next frame written, in a fixed histogram.
class TurnaroundStats {
 public:
  void Add(std::chrono::nanoseconds d);
  std::uint64_t Count() const { return count_; }
  /// The `q`-quantile (0..1), in microseconds.
  double QuantileMicros(double q) const;

 private:
  // 1 µs buckets below 1 ms, 100 µs buckets from 1 ms to 100 ms, then one more.
  static constexpr std::size_t kFine = 1000, kCoarse = 990;
  std::uint64_t buckets_[kFine + kCoarse + 1] = {};
  std::uint64_t count_ = 0;
};

struct LoopOptions {
  std::optional<std::uint64_t> rounds;  ///< per device; empty: until stopped
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds timeout{1000};
  bool name_devices = false;  ///< prefix status lines with the device's name
};

class PollLoop {
 public:
  using Reporter = std::function<void(const std::string&)>;

  PollLoop(LoopOptions options, HostController& controller, RecordsLog& records, Reporter report);
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  /// Takes a configured device; devices naming the same port share its line.
  /// `port` applies when this device is the first on its port.
  bool AddDevice(const std::string& name, const std::string& port_path, const PortPlan& port,
                 ModuleDevice made, std::vector<ControlRequest> controls, std::string& error);
  /// Opens every line; false and `error` for the first that cannot be opened.
  bool OpenLines(std::string& error);
  /// Runs the controls, then rounds, until every device has its rounds or a stop.
  void Run(const StopSignals& signals);

  /// False when some control request was not acknowledged.
  bool ControlsAcknowledged() const { return controls_acknowledged_; }
  /// The closing summary: rounds per device, time against wire time, turnaround, CPU.
  void ReportSummary(double cpu_seconds, double wall_seconds) const;

 private:
  struct Device;
  struct Line;

  void Watch(Line& line, bool watch);
  int Wait(struct epoll_event* events, int capacity, std::chrono::steady_clock::duration wait,
           const StopSignals& signals);
  void StartNext(Line& line, std::chrono::steady_clock::time_point now);
  void StartRound(Line& line, Device& device, std::chrono::steady_clock::time_point now);
  void StartControl(Line& line, Device& device);
  void Feed(Line& line);
  void NoteAnswered(Line& line, std::chrono::steady_clock::time_point at);
  void NoteFrameSent(Line& line);
  void FinishRound(Line& line, bool completed, const char* why);
  /// Ends a control whose write was started; `unanswered` says why when it did not end by itself.
  void FinishControl(Line& line, const char* unanswered);
  void RecordControl(Line& line, int result, const std::string& outcome);
  bool AllDone() const;
  std::chrono::steady_clock::time_point NextWake(std::chrono::steady_clock::time_point now) const;
  std::string Prefix(const Device& device) const;

  LoopOptions options_;
  HostController& controller_;
  RecordsLog& records_;
  Reporter report_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<std::unique_ptr<Device>> devices_;
  TurnaroundStats turnaround_;
  bool controls_acknowledged_ = true;
  int epoll_fd_;
};
