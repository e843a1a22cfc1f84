// tq8031-sim: serves simulated TQ8031 devices on a pseudo-terminal or serial device.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "engine.h"
#include "line_timing.h"
#include "port_link.h"
#include "receive_queue.h"
#include "register_file.h"
#include "serial_line.h"
#include "transmit_queue.h"

namespace {

using tq8031sim::ReceiveQueue;
using tq8031sim::TransmitQueue;

constexpr const char* kProgram = "tq8031-sim";
volatile sig_atomic_t g_stop_requested = 0;
// 1 after SIGUSR1, 0 after SIGUSR2: whether the devices should be quiet.
volatile sig_atomic_t g_quiet_wanted = 0;

extern "C" void RequestStop(int) { g_stop_requested = 1; }
extern "C" void RequestQuiet(int) { g_quiet_wanted = 1; }
extern "C" void RequestAnswers(int) { g_quiet_wanted = 0; }

void Note(const std::string& text) { std::cerr << kProgram << ": " << text << '\n'; }

struct DeviceSetup {
  tq8031sim::RegisterStore registers;
  std::vector<tq8031sim::DriftRule> drifts;  // the file's, then the command line's
};

// The file's drifts of a device with those of the command line, which every device has.
std::vector<tq8031sim::DriftRule> DeviceDrifts(std::vector<tq8031sim::DriftRule> drifts,
                                               const tq8031sim::ProgramOptions& options,
                                               std::uint8_t address) {
  drifts.insert(drifts.end(), options.drifts.begin(), options.drifts.end());
  const std::string overlap = tq8031sim::OverlapError(drifts);
  if (!overlap.empty()) {
    throw std::runtime_error("device " + std::to_string(address) + ": " + overlap);
  }
  return drifts;
}

// Registers of every device, from the file or from the seeded pattern, and their drifts.
std::map<std::uint8_t, DeviceSetup> BuildDevices(const tq8031sim::ProgramOptions& options) {
  std::map<std::uint8_t, DeviceSetup> devices;
  if (options.registers_file.empty()) {
    for (std::uint8_t address : options.addresses) {
      devices[address] = {tq8031sim::RegisterStore::FromPattern(options.seed, address),
                          DeviceDrifts({}, options, address)};
    }
    return devices;
  }
  const tq8031sim::RegisterFile file = tq8031sim::LoadRegisterFile(options.registers_file);
  for (std::uint8_t address : options.addresses) {
    auto store = file.For(address);
    if (!store) {
      throw tq8031sim::RegisterFileError(options.registers_file + ": no registers for device \"" +
                                         std::to_string(address) + "\" under \"devices\"");
    }
    devices[address] = {*store, DeviceDrifts(file.DriftsFor(address), options, address)};
  }
  return devices;
}

// The registers as they are when the simulator starts, drifts at their first value.
std::map<std::uint8_t, tq8031sim::RegisterStore> StartingRegisters(
    const std::map<std::uint8_t, DeviceSetup>& devices, std::uint32_t walk_seed) {
  std::map<std::uint8_t, tq8031sim::RegisterStore> stores;
  for (const auto& [address, device] : devices) {
    tq8031sim::RegisterStore store = device.registers;
    tq8031sim::Drifter(device.drifts, walk_seed, address)
        .Apply(store, std::chrono::milliseconds(0));
    stores[address] = store;
  }
  return stores;
}

// Blocks SIGINT and SIGTERM (stop) and SIGUSR1 and SIGUSR2 (quiet, answer again) outside
// ppoll, so that they can only arrive while it waits; returns the mask ppoll waits with.
sigset_t InstallSignals() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = RequestQuiet;
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = RequestAnswers;
  sigaction(SIGUSR2, &action, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&blocked, sig);
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  // A reader that went away must not end the simulator through a log line.
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigdelset(&waiting, sig);
  return waiting;
}

using Clock = std::chrono::steady_clock;

timespec ToTimespec(Clock::duration wait) {
  if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Hands the engine every received byte that is due and queues its answers, each from the
// moment its last request byte was delivered; drifting registers are read at that moment.
void Deliver(ReceiveQueue& received, tq8031sim::Engine& engine, TransmitQueue& queue,
             Clock::time_point started) {
  const auto now = Clock::now();
  while (const auto delivery = received.TakeDue(now)) {
    engine.SetElapsed(
        std::chrono::duration_cast<std::chrono::milliseconds>(delivery->due - started));
    const auto& segments = engine.Feed(&delivery->byte, 1);
    if (!segments.empty()) queue.Enqueue(segments, delivery->due);
  }
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// CLOCK_MONOTONIC in ns, which the steady clock reads on Linux.
std::int64_t MonotonicNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The line's timing beyond the pace: the bursts the sent bytes go out in, and the log of
// each exchange's times.
class LineTiming {
 public:
  static constexpr std::uint64_t kMostLogLines = 1'000'000;

  LineTiming(std::optional<tq8031sim::BurstClock> burst, std::FILE* log)
      : burst_(burst), log_(log) {}

  bool Bursts() const { return burst_.has_value(); }
  // The time up to which queued bytes may go out at `now`: the last tick with bursts.
  Clock::time_point SendCut(Clock::time_point now) const {
    return burst_ ? burst_->TickAtOrBefore(now) : now;
  }
  // When a byte due at `due` goes out: the tick at or after it with bursts.
  Clock::time_point SendTime(Clock::time_point due) const {
    return burst_ ? burst_->TickAtOrAfter(due) : due;
  }

  void AnswersEnded(std::size_t count, Clock::time_point at) {
    if (log_ != nullptr && count > 0) timer_.AnswerEnded(MonotonicNs(at));
  }
  void BytesArrived(Clock::time_point at) {
    if (log_ == nullptr) return;
    const auto times = timer_.RequestArrived(MonotonicNs(at));
    if (!times) return;
    if (lines_ == kMostLogLines) {
      ++lines_;
      Note("timing log: " + std::to_string(kMostLogLines) + " lines written, no more");
      return;
    }
    if (lines_ > kMostLogLines) return;
    ++lines_;
    std::fprintf(log_, "%lld %lld\n", static_cast<long long>(times->answer_end_ns),
                 static_cast<long long>(times->next_request_ns));
    if (!unflushed_since_) unflushed_since_ = at;
  }
  // When the log is next to be flushed; nullopt when nothing waits.
  std::optional<Clock::time_point> NextFlush() const {
    if (!unflushed_since_) return std::nullopt;
    return *unflushed_since_ + std::chrono::seconds(1);
  }
  void FlushIfDue(Clock::time_point now) {
    if (unflushed_since_ && now >= *NextFlush()) Flush();
  }
  void Flush() {
    if (log_ != nullptr) std::fflush(log_);
    unflushed_since_.reset();
  }

 private:
  std::optional<tq8031sim::BurstClock> burst_;
  std::FILE* log_;
  tq8031sim::ExchangeTimer timer_;
  std::uint64_t lines_ = 0;
  std::optional<Clock::time_point> unflushed_since_;
};

// Writes what is due. Sets `blocked` when the line takes no more for now; false after a
// line error (already reported).
bool Transmit(const tq8031sim::SerialLine& line, TransmitQueue& queue, LineTiming& timing,
              bool& blocked) {
  blocked = false;
  std::uint8_t burst[4096];
  for (;;) {
    const auto cut = timing.SendCut(Clock::now());
    // A burst is what the adapter hands over at once: all that is due, in one write.
    const std::size_t due =
        timing.Bursts() ? queue.CopyDue(cut, burst, sizeof burst) : queue.DueCount(cut);
    if (due == 0) return true;
    const ssize_t n = write(line.fd(), timing.Bursts() ? burst : queue.Head(), due);
    if (n > 0) {
      timing.AnswersEnded(queue.Consume(static_cast<std::size_t>(n)), Clock::now());
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      blocked = true;
      return true;
    } else {
      Note(line.path() + ": write failed: " + std::strerror(errno));
      return false;
    }
  }
}

// Serves the line until a stop signal; false after a line error (already reported).
// Every wait is one ppoll until the next byte is due either way, or the line is ready.
// Follows SIGUSR1 and SIGUSR2, saying so when the devices go quiet or answer again.
void FollowQuietRequest(tq8031sim::Engine& engine) {
  const bool quiet = g_quiet_wanted != 0;
  if (quiet == engine.Quiet()) return;
  engine.SetQuiet(quiet);
  Note(quiet ? "quiet: no answers until SIGUSR2" : "answering again");
}

bool Serve(const tq8031sim::SerialLine& line, tq8031sim::Engine& engine, ReceiveQueue& received,
           TransmitQueue& queue, LineTiming& timing, const sigset_t& wait_mask,
           Clock::time_point started) {
  std::uint8_t buffer[4096];
  while (g_stop_requested == 0) {
    FollowQuietRequest(engine);
    Deliver(received, engine, queue, started);
    bool blocked = false;
    if (!Transmit(line, queue, timing, blocked)) return false;
    timing.FlushIfDue(Clock::now());
    std::optional<Clock::time_point> wake = Earliest(received.NextDue(), timing.NextFlush());
    if (!blocked) {
      const auto next_send = queue.NextDue();
      if (next_send) wake = Earliest(wake, timing.SendTime(*next_send));
    }
    timespec timeout{};
    if (wake) timeout = ToTimespec(*wake - Clock::now());
    // While the receive queue is full the line is not read: the master meets back-pressure.
    const short events =
        static_cast<short>((received.Room() > 0 ? POLLIN : 0) | (blocked ? POLLOUT : 0));
    pollfd pfd{line.fd(), events, 0};
    if (ppoll(&pfd, 1, wake ? &timeout : nullptr, &wait_mask) < 0) {
      if (errno == EINTR) continue;
      Note(std::string("poll: ") + std::strerror(errno));
      return false;
    }
    if ((pfd.revents & POLLIN) != 0) {
      const ssize_t n = read(line.fd(), buffer, std::min(sizeof buffer, received.Room()));
      if (n > 0) {
        const auto now = Clock::now();
        timing.BytesArrived(now);
        received.Arrive(buffer, static_cast<std::size_t>(n), now);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        Note(line.path() + ": the line was closed" +
             (n < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
        return false;
      }
    } else if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      Note(line.path() + ": the line was closed");
      return false;
    }
  }
  return true;
}

std::string HexOf(const tq8031sim::Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// One JSON line per data reply; flushed at once, so that a reader sees every reply
// that has gone out while the simulator keeps running.
void LogRead(std::FILE* file, const tq8031sim::ServedRead& read) {
  std::fprintf(file,
               "{\"address\":%u,\"area\":%u,\"start\":%u,\"count\":%u,\"data\":\"%s\","
               "\"faults\":\"%s\"}\n",
               unsigned{read.bus_address}, unsigned{read.area}, unsigned{read.start},
               unsigned{read.count}, HexOf(read.data).c_str(), read.faults.c_str());
  std::fflush(file);
}

void ReportInjected(const tq8031sim::Engine& engine) {
  const tq8031sim::EngineStats& s = engine.stats();
  std::string text =
      "handshakes " + std::to_string(s.handshakes) + ", data replies " +
      std::to_string(s.data_replies) + ", writes " + std::to_string(s.writes_accepted) + ", NAKs " +
      std::to_string(s.naks) + ", ignored requests " + std::to_string(s.ignored_requests) +
      ", malformed frames " + std::to_string(s.malformed_frames) + ", polls for others " +
      std::to_string(s.polls_for_others) + ", stray bytes " + std::to_string(s.stray_bytes);
  if (s.held_quiet != 0) text += ", unanswered while quiet " + std::to_string(s.held_quiet);
  for (tq8031sim::Fault fault : tq8031sim::kAllFaults) {
    if (engine.faults().Injected(fault) == 0) continue;
    text += ", " + std::string(tq8031sim::FaultName(fault)) + " " +
            std::to_string(engine.faults().Injected(fault));
  }
  Note(text);
}

int Run(const tq8031sim::ProgramOptions& options) {
  const Clock::time_point started = Clock::now();
  const auto devices = BuildDevices(options);
  if (options.dump_registers) {
    std::cout << tq8031sim::RegistersToJson(StartingRegisters(devices, WalkSeed(options)))
              << std::flush;
    return 0;
  }
  const sigset_t wait_mask = InstallSignals();
  tq8031sim::Engine engine(options.engine);
  for (const auto& [address, device] : devices) {
    engine.AddDevice(address, device.registers,
                     tq8031sim::Drifter(device.drifts, WalkSeed(options), address));
  }
  if (options.verbose) engine.SetFrameLog(Note);
  std::unique_ptr<std::FILE, FileCloser> read_log;
  if (!options.read_log.empty()) {
    read_log.reset(std::fopen(options.read_log.c_str(), "ae"));
    if (!read_log) {
      throw std::runtime_error(options.read_log + ": cannot open: " + std::strerror(errno));
    }
    engine.SetReadLog(
        [file = read_log.get()](const tq8031sim::ServedRead& read) { LogRead(file, read); });
  }

  std::unique_ptr<std::FILE, FileCloser> timing_log;
  if (!options.timing_log.empty()) {
    timing_log.reset(std::fopen(options.timing_log.c_str(), "ae"));
    if (!timing_log) {
      throw std::runtime_error(options.timing_log + ": cannot open: " + std::strerror(errno));
    }
  }

  const tq8031sim::SerialLine line =
      options.use_pty ? tq8031sim::SerialLine::OpenPty(options.line)
                      : tq8031sim::SerialLine::OpenPort(options.port, options.line);
  for (const std::string& note : line.notes()) Note(note);
  // Declared after the line, so that the link goes before the pseudo-terminal closes.
  std::optional<tq8031sim::PortLink> link;
  if (!options.link.empty()) {
    link.emplace(options.link, line.path());
    if (options.verbose) Note("linked " + options.link + " to " + line.path());
  }
  if (options.use_pty) {
    std::printf("%s\n", line.path().c_str());
    std::fflush(stdout);
  }
  if (options.verbose) {
    Note("serving " + line.path() + " at " + std::to_string(options.line.baud) + " baud" +
         (options.pace ? ", paced" : ""));
  }

  std::optional<tq8031sim::Pace> pace;
  if (options.pace) {
    pace = tq8031sim::Pace{tq8031sim::BitsPerChar(options.line), options.line.baud};
    // The kernel may defer a timed wake-up by the timer slack (50 us by default), which a
    // paced line would add to every answer; ask for wake-ups on the deadline instead.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  std::optional<tq8031sim::BurstClock> burst;
  if (options.burst_ns) {
    burst.emplace(started, std::chrono::nanoseconds(static_cast<std::int64_t>(*options.burst_ns)));
  }
  LineTiming timing(burst, timing_log.get());
  TransmitQueue queue(pace);
  ReceiveQueue received(pace);
  const bool served = Serve(line, engine, received, queue, timing, wait_mask, started);
  timing.Flush();
  if (options.verbose || options.engine.faults.AnyEnabled() || engine.stats().held_quiet != 0) {
    ReportInjected(engine);
  }
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  const auto options = tq8031sim::ParseArguments(args, error);
  if (!options) {
    Note(error);
    std::cerr << "Try '" << kProgram << " --help'.\n";
    return 2;
  }
  if (options->help) {
    std::cout << tq8031sim::UsageText();
    return 0;
  }
  try {
    return Run(*options);
  } catch (const std::exception& e) {
    Note(e.what());
    return 1;
  }
}
