#include "poll_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "line_sharing.h"
#include "numbers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Why `timeout` is too short for the line to answer in at all; empty when it is long
// enough. The site check names where a timeout that short came from; this is the last
// guard, on the timeout as the scheduler keeps it (whole milliseconds).
std::string TimeoutProblem(const std::string& name, std::chrono::milliseconds timeout,
                           const std::string& port, const QRXSPDevice& device) {
  const std::string problem =
      ShortTimeoutProblem(std::chrono::duration<double>(timeout).count(), device, port);
  return problem.empty() ? problem : "the timeout of device \"" + name + "\" " + problem;
}

}  // namespace

std::string MissingPortsText(const std::vector<std::string>& missing, std::size_t lines) {
  std::string paths;
  for (const std::string& path : missing) paths += (paths.empty() ? "" : ", ") + path;
  const bool one = missing.size() == 1;
  const std::string tried = one ? "it is tried every round until it appears"
                                : "each is tried every round until it appears";
  if (missing.size() < lines) {
    return (one ? "serial port " + paths + " is" : "serial ports " + paths + " are") +
           " not there: " + tried + "; the other lines are polled";
  }
  return (one ? "serial port " + paths + " is not there"
              : "no serial port is there (" + paths + ")") +
         ": nothing is polled until " + (one ? "it appears" : "one appears") + "; " +
         (one ? "it is tried every round" : "each is tried every round");
}

// A serial port its devices share: one line of the scheduler, watched on the event loop.
struct PollLoop::Port {
  std::string path;      // as the first device on it names it
  std::string identity;  // see PortIdentity
  std::shared_ptr<SerialPort> serial;
  std::size_t index = 0;  // in the scheduler
  std::vector<std::size_t> devices;
  EventLoop::WatchId watch = 0;
  int watched_fd = -1;
  std::uint64_t watched_opening = 0;
  bool dirty = false;
};

// A device the loop polls: the module's device and its link, on the scheduler's line.
struct PollLoop::PolledDevice {
  std::string name;
  ModuleDevice module_device;
  std::shared_ptr<DeviceLink> link;
  std::size_t line = 0;
};

// The loop's own use of what ends: whether every control was acknowledged, and whether
// the outcome of one is not known.
class PollLoop::ControlVerdicts : public LoopObserver {
 public:
  explicit ControlVerdicts(PollLoop& loop) : loop_(loop) {}
  void OnControlEnd(const ControlEnd& end) override {
    if (end.result != 1) loop_.controls_acknowledged_ = false;
    if (end.outcome == ControlOutcome::kUnknown) loop_.control_outcome_unknown_ = true;
  }

 private:
  PollLoop& loop_;
};

// Marks the wake-ups once every device has completed a round, so that the figures after
// it leave out the first rounds, whose answers were still being learned.
class PollLoop::FirstRounds : public LoopObserver {
 public:
  explicit FirstRounds(PollLoop& loop) : loop_(loop) {}
  void OnRoundEnd(const RoundEnd& end) override {
    if (loop_.settled_ || !end.completed()) return;
    if (end.device_index >= seen_.size()) seen_.resize(end.device_index + 1, false);
    if (seen_[end.device_index]) return;
    seen_[end.device_index] = true;
    if (++devices_seen_ < loop_.devices_.size()) return;
    loop_.settled_ = true;
    loop_.wakes_settled_ = loop_.wakes_;
    loop_.completed_settled_ = loop_.CompletedRounds();
  }

 private:
  PollLoop& loop_;
  std::vector<bool> seen_;
  std::size_t devices_seen_ = 0;
};

PollLoop::PollLoop(LoopOptions options, Reporter report)
    : options_(options),
      report_(std::move(report)),
      scheduler_(options, clock_, report_, [this](std::size_t line) { ReadLine(line); }),
      verdicts_(std::make_unique<ControlVerdicts>(*this)),
      first_rounds_(std::make_unique<FirstRounds>(*this)) {
  scheduler_.AddObserver(*verdicts_);
  scheduler_.AddObserver(*first_rounds_);
  scheduler_.SetInterestListener([this](std::size_t line, bool) { MarkDirty(line); });
}

PollLoop::~PollLoop() {
  devices_.clear();  // devices go before the ports they write to
}

std::string PollLoop::Prefix(const std::string& name) const {
  return options_.name_devices ? "[" + name + "] " : std::string();
}

bool PollLoop::AddDevice(const std::string& name, const std::string& port_path,
                         const PortPlan& port, ModuleDevice module_device,
                         std::shared_ptr<DeviceLink> link, std::vector<ControlRequest> controls,
                         std::string& error) {
  return AddDevice(name, port_path, port, std::move(module_device), std::move(link),
                   std::move(controls), DefaultTiming(options_), error);
}

bool PollLoop::AddDevice(const std::string& name, const std::string& port_path,
                         const PortPlan& port, ModuleDevice module_device,
                         std::shared_ptr<DeviceLink> link, std::vector<ControlRequest> controls,
                         const DeviceTiming& timing, std::string& error) {
  QRXSPDevice& device = *module_device.device;
  LineSettings settings{device.BaudRate(), device.DataBits(), device.PortOption()};
  settings.rs485 = port.rs485;
  settings.discard_echo = port.discard_echo;
  // The same line under another spelling (a symbolic link, "/dev//pts/1") is this line.
  const std::string identity = PortIdentity(port_path);
  Port* line = nullptr;
  for (auto& l : ports_) {
    if (l->identity == identity) line = l.get();
  }
  error = TimeoutProblem(name, timing.timeout, port_path, device);
  if (!error.empty()) return false;
  if (line == nullptr) {
    if (device.BaudRate() <= 0) {
      error = "device \"" + name + "\" asks for baud rate " + std::to_string(device.BaudRate());
      return false;
    }
    ports_.push_back(std::make_unique<Port>());
    line = ports_.back().get();
    line->path = port_path;
    line->identity = identity;
    line->serial = std::make_shared<SerialPort>(port_path, settings, report_);
    line->index = scheduler_.AddLine(line->serial, device.BaudRate(), BitsPerCharacter(device));
    // Wake-ups are gathered within an eighth of the fastest line's character.
    if (device.BaudRate() > 0) {
      const auto eighth = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(BitsPerCharacter(device) / (8.0 * device.BaudRate())));
      gather_ = ports_.size() == 1 ? eighth : std::min(gather_, eighth);
    }
  }
  for (std::size_t other_index : line->devices) {
    const PolledDevice& other = *devices_[other_index];
    const LineConflict conflict = SharingConflict(*other.module_device.device, device);
    if (conflict != LineConflict::kNone) {
      error = ConflictText(conflict, other.name, name, port_path, device.Address());
      return false;
    }
  }
  const std::size_t index = scheduler_.AddDevice(line->index, name, device, timing);
  if (link) link->OnPublish([this, index] { scheduler_.NotePublished(index); });
  auto entry = std::make_unique<PolledDevice>();
  entry->name = name;
  entry->module_device = std::move(module_device);
  entry->link = std::move(link);
  entry->line = line->index;
  line->devices.push_back(devices_.size());
  devices_.push_back(std::move(entry));
  for (ControlRequest& c : controls) scheduler_.QueueControl(index, std::move(c));
  return true;
}

bool PollLoop::OpenLines(std::string& error) {
  if (!events_.Valid()) {
    error = "cannot start: " + events_.Error();
    return false;
  }
  std::vector<std::string> missing;
  for (auto& line : ports_) {
    if (line->serial->Open()) continue;
    // An adapter not plugged in yet is waited for like one that vanished; anything else
    // (another host holds the line, a wrong path or setting) is a mistake to mend first.
    if (!line->serial->Missing()) {
      error = "cannot start: " + line->serial->LastError();
      return false;
    }
    missing.push_back(line->path);
  }
  if (!missing.empty()) report_(MissingPortsText(missing, ports_.size()));
  return true;
}

const std::string& PollLoop::LinePath(std::size_t line) const {
  for (const auto& l : ports_) {
    if (l->index == line) return l->path;
  }
  static const std::string none;
  return none;
}

void PollLoop::Observe(LoopObserver& observer) {
  scheduler_.AddObserver(observer);
  observers_.push_back(&observer);
}

bool PollLoop::QueueControlFor(const std::string& device, ControlRequest request,
                               NamedControlDone done) {
  std::size_t index = 0;
  if (!FindDevice(device, index)) return false;
  QueueControl(index, std::move(request), [done = std::move(done)](const ControlEnd& end) {
    if (done) done(end.result, OutcomeName(end.outcome), end.text);
  });
  return true;
}

bool PollLoop::FindDevice(const std::string& name, std::size_t& index) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i]->name == name) {
      index = i;
      return true;
    }
  }
  return false;
}

void PollLoop::QueueControl(std::size_t index, ControlRequest request,
                            Scheduler::ControlDone done) {
  scheduler_.QueueControl(index, std::move(request), std::move(done));
}

void PollLoop::Run(const StopRequest& stop) {
  // The stop's descriptor is only watched: the request itself is read on every pass.
  EventLoop::WatchId stop_watch = 0;
  if (stop.WakeFd() >= 0)
    stop_watch = events_.Watch(stop.WakeFd(), {true, false, true}, [](std::uint32_t) {});
  // The clock is read when a wait ends, and that time serves the whole pass: the
  // scheduler's deadlines, the observers' tick and the next wait's bounds.
  auto now = Clock::now();
  while (!stop.Requested()) {
    scheduler_.Advance(now);
    if (scheduler_.Done()) break;
    ApplyWatches();
    // At least once a second, so that what the observers do on the tick keeps its pace.
    // Deadlines close together are served by one wake-up: each line is at most `gather_`
    // later than it could be, and the loop wakes fewer times.
    const auto until =
        std::min(scheduler_.GatheredDeadline(gather_), now + std::chrono::seconds(1));
    lines_woken_ = 0;
    const EventLoop::Pass pass = events_.RunOnce(std::max(until, now));
    CountPass(wakes_, static_cast<std::size_t>(pass.ready), lines_woken_, pass.timers);
    now = pass.woke;
    for (LoopObserver* o : observers_) o->OnProgress(now);
  }
  if (stop_watch != 0) events_.Unwatch(stop_watch);
  scheduler_.Interrupt();
}

void PollLoop::MarkDirty(std::size_t line) {
  Port& l = *ports_[line];
  if (l.dirty) return;
  l.dirty = true;
  dirty_.push_back(line);
}

// Lines are watched only while they await an answer that can be complete, so that neither
// idle lines nor lines whose answer cannot be complete yet wake the loop. The watch is
// one-shot: the kernel disarms it with the event it reports, so a line that falls quiet
// after an answer costs no call to unwatch it.
void PollLoop::ApplyWatches() {
  for (std::size_t index : dirty_) {
    Port& line = *ports_[index];
    line.dirty = false;
    const bool watch = scheduler_.WantsInput(line.index) && line.serial->IsOpen();
    if (!watch) {
      if (line.watch != 0) events_.SetInterest(line.watch, {});
      continue;
    }
    const int fd = line.serial->Fd();
    const EventLoop::Interest interest{true, false, true};
    if (line.watch == 0) {
      line.watch = events_.Watch(fd, interest, [this, index](std::uint32_t) { OnReadable(index); });
    } else if (fd != line.watched_fd || scheduler_.Openings(line.index) != line.watched_opening) {
      // A reopened port: the kernel dropped the old registration with its descriptor.
      events_.SetDescriptor(line.watch, fd);
      events_.SetInterest(line.watch, interest);
    } else {
      events_.SetInterest(line.watch, interest);
    }
    line.watched_fd = fd;
    line.watched_opening = scheduler_.Openings(line.index);
  }
  dirty_.clear();
}

// One read a wake-up: what is left on the line wakes the loop again at once.
void PollLoop::OnReadable(std::size_t index) {
  ++lines_woken_;
  MarkDirty(index);  // the one-shot watch fired: armed again if still wanted
  ReadLine(index);
}

void PollLoop::ReadLine(std::size_t index) {
  Port& line = *ports_[index];
  const ReadResult got = line.serial->Read(chunk_, sizeof(chunk_));
  if (got.status == ReadResult::Status::kData) {
    scheduler_.Feed(line.index, chunk_, got.count);
  } else if (got.status == ReadResult::Status::kVanished) {
    scheduler_.LineVanished(line.index);
  }
}

std::uint64_t PollLoop::CompletedRounds() const {
  std::uint64_t completed = 0;
  for (std::size_t i = 0; i < scheduler_.DeviceCount(); ++i) {
    completed += scheduler_.Stats(i).completed;
  }
  return completed;
}

std::string PollLoop::WakeSummary() const {
  const std::uint64_t completed = CompletedRounds();
  std::string text = "loop wake-ups: " + WakeReasonsText(wakes_, 0);
  if (completed > 0) text += "; per completed device-round " + WakeReasonsText(wakes_, completed);
  if (settled_ && completed > completed_settled_) {
    const WakeReasons& a = wakes_settled_;
    const WakeReasons since{wakes_.passes - a.passes, wakes_.deadline - a.deadline,
                            wakes_.readable - a.readable, wakes_.notice - a.notice,
                            wakes_.timer - a.timer};
    text += "; after every device's first round, per device-round " +
            WakeReasonsText(since, completed - completed_settled_);
  }
  return text;
}

void PollLoop::ReportSummary(double cpu_seconds, double wall_seconds, const Reporter& to) const {
  const Reporter& report = to ? to : report_;
  for (std::size_t i = 0; i < scheduler_.DeviceCount(); ++i) {
    const DeviceStats& d = scheduler_.Stats(i);
    if (d.started == 0) continue;
    std::string line = Prefix(d.name) + Counted(d.completed, "round", "rounds") + " completed, " +
                       std::to_string(d.abandoned) + " abandoned";
    if (d.completed > 0 && d.wire_seconds > 0) {
      const double n = static_cast<double>(d.completed);
      char figures[128];
      std::snprintf(figures, sizeof(figures),
                    "; a round took %.3f s against %.3f s on the wire (ratio %.3f)",
                    d.round_seconds / n, d.wire_seconds / n, d.round_seconds / d.wire_seconds);
      line += figures;
    }
    const TurnaroundStats& turnaround = scheduler_.Turnaround(i);
    if (turnaround.Count() > 0) {
      char figures[96];
      std::snprintf(figures, sizeof(figures),
                    "; turnaround median %.0f us, 99th percentile %.0f us",
                    turnaround.QuantileMicros(0.5), turnaround.QuantileMicros(0.99));
      line += figures;
    }
    report(line);
  }
  const TurnaroundStats& turnaround = scheduler_.Turnaround();
  if (turnaround.Count() > 0) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "turnaround per frame: median %.0f us, 99th percentile %.0f us, over %llu "
                  "frames",
                  turnaround.QuantileMicros(0.5), turnaround.QuantileMicros(0.99),
                  static_cast<unsigned long long>(turnaround.Count()));
    report(text);
  }
  if (wall_seconds > 0) {
    char text[128];
    std::snprintf(text, sizeof(text), "host CPU: %.3f s in %.3f s (%.2f%% of one core)",
                  cpu_seconds, wall_seconds, 100.0 * cpu_seconds / wall_seconds);
    report(text);
  }
}
