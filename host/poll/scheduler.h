// When each device on each line is asked what: the pure part of the poll loop. The devices
// on one line are polled in turn, one exchange at a time; the lines run side by side. It
// keeps round-robin on a line, the interval between rounds, the timeout, when to read an
// answer (learned per frame, see AnswerTiming), control requests before rounds and the
// back-off of a failing device.
//
// It does no I/O of its own: the time comes from an injected clock, the frames go out
// through each line's injected port (the devices write to it), and the event loop around
// it hands over the bytes a line received (Feed) and asks when to wake (NextDeadline) and
// which lines to watch (WantsInput, and the interest listener). Deadlines are kept in a
// heap, so a wake-up costs work for the lines that are due or ready only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "answer_timing.h"
#include "control_request.h"
#include "loop_observer.h"
#include "qrx_port.h"
#include "qrx_spdevice.h"
#include "turnaround_stats.h"

/// The scheduler's time source; tests drive it by hand.
class SchedulerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SchedulerClock() = default;
  virtual TimePoint Now() const = 0;
};

/// std::chrono::steady_clock.
class SteadyClock : public SchedulerClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

/// How one device is polled: each device on a line keeps its own.
struct DeviceTiming {
  /// From the start at which one round is due to the start of the next.
  std::chrono::milliseconds interval{0};
  /// The longest silence before the exchange is abandoned.
  std::chrono::milliseconds timeout{1000};
  /// A device whose rounds fail this many times in a row is given up (no more rounds);
  /// empty: never given up.
  std::optional<std::uint64_t> max_failures;
};

/// How a line is read for an answer.
enum class ReadMode {
  kLearned,  ///< once when it can be complete, from the timing of earlier rounds
  kWatch,    ///< watched, read as its bytes arrive; nothing is learned (a diagnostic)
};

struct LoopOptions {
  std::optional<std::uint64_t> rounds;  ///< per device; empty: until stopped
  // The timing of devices added without one of their own (see DeviceTiming).
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds timeout{1000};
  bool name_devices = false;  ///< prefix status lines with the device's name
  std::optional<std::uint64_t> max_failures;
  ReadMode read = ReadMode::kLearned;
};

/// The timing LoopOptions gives a device added without one.
DeviceTiming DefaultTiming(const LoopOptions& options);

/// When a round that was due at `due` and started at `now` is followed by the next: an
/// interval after `due`, so that a start a neighbour's round delayed does not delay every
/// later one; a device a whole interval behind starts afresh from `now`.
std::chrono::steady_clock::time_point NextRoundStart(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds interval);

/// How often a device that keeps failing is reported: its first failure in full, then a
/// line every kFailureReportEvery failures or kFailureReportPeriod, whichever comes first.
constexpr std::uint64_t kFailureReportEvery = 100;
constexpr std::chrono::seconds kFailureReportPeriod{60};

/// What a device has done so far, for the closing summary.
struct DeviceStats {
  std::string name;
  std::uint64_t completed = 0, abandoned = 0;
  std::uint64_t started = 0;                   ///< rounds started
  double round_seconds = 0, wire_seconds = 0;  ///< sums over completed rounds
  std::uint64_t failures_in_row = 0;           ///< abandoned rounds since the last completed
  bool given_up = false;                       ///< reached max_failures: no more rounds
};

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Reporter = std::function<void(const std::string&)>;
  /// Called when a control request queued with it ends, after the observers.
  using ControlDone = std::function<void(const ControlEnd&)>;
  /// Called when WantsInput(line) changes.
  using InterestListener = std::function<void(std::size_t line, bool wants_input)>;
  /// Reads what is waiting on `line` now, without blocking, and hands it to Feed (or
  /// reports LineVanished).
  using Reader = std::function<void(std::size_t line)>;

  /// An answer whose length and time the scheduler has learned (from the frame's answers
  /// in earlier rounds, see AnswerTiming) is read once when it can be complete, through
  /// `reader`, rather than watched for; the line is watched only for answers not learned
  /// yet and to find where a late answer stands.
  Scheduler(LoopOptions options, const SchedulerClock& clock, Reporter report, Reader reader);
  /// Where the status line of a completed round goes (the host logs it at debug
  /// level); unset: the reporter, like every other line.
  void ReportCompletedTo(Reporter report) { completed_report_ = std::move(report); }
  /// The same, with `shown` telling whether such a line would be shown at all: while it
  /// says not, the line of a completed round is not even built (it costs allocations).
  void ReportCompletedTo(Reporter report, std::function<bool()> shown) {
    completed_report_ = std::move(report);
    completed_shown_ = std::move(shown);
  }
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// A line whose frames go out through `port`; returns its index (0, 1, ... in order).
  std::size_t AddLine(std::shared_ptr<QRXPort> port, int baud_rate, int bits_per_character);
  /// A device on `line`, attached to the line's port; returns its index. The device
  /// outlives the scheduler's use of it (until Interrupt or destruction). Its timing is
  /// the options' unless given.
  std::size_t AddDevice(std::size_t line, std::string name, QRXSPDevice& device);
  std::size_t AddDevice(std::size_t line, std::string name, QRXSPDevice& device,
                        const DeviceTiming& timing);
  /// Queues a control request for `device`. It waits its turn on the device's line like
  /// every other exchange and runs before the line's next round; `done` is called when it
  /// ends, with its result and outcome.
  void QueueControl(std::size_t device, ControlRequest request, ControlDone done = {});
  void AddObserver(LoopObserver& observer);
  void SetInterestListener(InterestListener listener) { interest_ = std::move(listener); }
  /// The device published a record: when it is in a round, that round is complete. The
  /// device's controller calls this (see DeviceLink).
  void NotePublished(std::size_t device);

  /// Starts, watches or abandons the exchanges of every line whose deadline has passed.
  void Advance();
  /// The same at `now`, the caller's reading of the clock.
  void Advance(TimePoint now);
  /// Hands bytes `line` received to the device in its exchange.
  void Feed(std::size_t line, unsigned char* bytes, std::size_t count);
  /// The line vanished: its exchange, if any, ends.
  void LineVanished(std::size_t line);
  /// Ends every exchange in progress, as interrupted.
  void Interrupt();

  /// True when no exchange is open, no control waits and every device has its rounds.
  bool Done() const;
  /// When Advance has work next; TimePoint::max() when nothing is scheduled.
  TimePoint NextDeadline();
  /// The latest deadline within `gather` of the next one: a wake-up then serves every line
  /// due in between at once, none more than `gather` late. TimePoint::max() when nothing is
  /// scheduled.
  TimePoint GatheredDeadline(Clock::duration gather);
  /// True while `line` awaits an answer that can be complete by now.
  bool WantsInput(std::size_t line) const;
  bool IsBusy(std::size_t line) const;
  /// Times the line's port was opened anew through the devices.
  std::uint64_t Openings(std::size_t line) const;
  /// Bytes the line received and sent, since it was added.
  std::uint64_t BytesIn(std::size_t line) const;
  std::uint64_t BytesOut(std::size_t line) const;

  const DeviceTiming& Timing(std::size_t device) const;
  /// Devices given up after max_failures rounds in a row failed.
  std::size_t GivenUp() const { return given_up_; }
  std::size_t LineCount() const { return lines_.size(); }
  std::size_t DeviceCount() const { return devices_.size(); }
  const DeviceStats& Stats(std::size_t device) const;
  std::size_t LineOf(std::size_t device) const;
  const TurnaroundStats& Turnaround() const { return turnaround_; }
  /// The turnaround of one device's frames.
  const TurnaroundStats& Turnaround(std::size_t device) const;

 private:
  struct Device;
  struct Line;
  struct PendingControl;
  class CountingPort;
  struct Deadline {
    TimePoint when;
    std::size_t line;
    std::uint64_t generation;
    bool operator>(const Deadline& o) const { return when > o.when; }
  };

  void Handle(Line& line, TimePoint now);
  void Reschedule(Line& line, TimePoint now);
  TimePoint DeadlineOf(const Line& line, TimePoint now) const;
  void SetWantsInput(Line& line, bool wants);
  void StartNext(Line& line, TimePoint now);
  void StartRound(Line& line, Device& device, TimePoint now);
  void StartControl(Line& line, TimePoint now);
  void NextFrame(Line& line);
  void NoteFrameSent(Line& line);
  void ReadNow(Line& line);
  void Learn(Line& line, Device& device, TimePoint at, AnswerTiming::Read how);
  void AwaitRest(Line& line, Device& device, TimePoint at, bool precise);
  void WatchFromEmpty(Line& line);
  void CheckPort(Line& line);
  void FinishRound(Line& line, RoundCause cause, const char* why);
  void FinishControl(Line& line, ControlOutcome unanswered_as, const char* unanswered);
  void RecordControl(Line& line, int result, ControlOutcome outcome, const std::string& text);
  bool WantsRound(const Device& device) const;
  void PopDeadline();
  void ReportFailure(Device& device, const std::string& line, TimePoint now);
  std::string Prefix(const Device& device) const;

  LoopOptions options_;
  const SchedulerClock& clock_;
  Reporter report_;
  Reporter completed_report_;
  std::function<bool()> completed_shown_;  // empty: always shown
  InterestListener interest_;
  Reader reader_;
  std::vector<LoopObserver*> observers_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<Deadline> deadlines_;        // a heap, the earliest first (std::push_heap, greater)
  std::vector<std::size_t> gather_stack_;  // GatheredDeadline's, reused
  std::vector<std::size_t> due_;           // lines taken from the heap by Advance, reused
  TurnaroundStats turnaround_;
  std::size_t busy_lines_ = 0;
  std::size_t pending_controls_ = 0;
  std::size_t devices_wanting_rounds_ = 0;
  std::size_t given_up_ = 0;
};
