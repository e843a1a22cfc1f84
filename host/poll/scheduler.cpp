#include "scheduler.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <functional>

#include "numbers.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string SecondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", s);
  return text;
}

constexpr Clock::time_point kNever = Clock::time_point::max();

// How many timeouts a line is read_empty for at most, waiting for a control's late answer.
constexpr int kDrainTimeouts = 5;
// Characters of quiet after a late answer before the line is used again.
constexpr double kQuietCharactersAfterDrain = 4;

}  // namespace

DeviceTiming DefaultTiming(const LoopOptions& options) {
  return DeviceTiming{options.interval, options.timeout, options.max_failures};
}

Clock::time_point NextRoundStart(Clock::time_point due, Clock::time_point now,
                                 std::chrono::milliseconds interval) {
  // The time points of the steady clock are far from its ends, so neither sum wraps.
  const Clock::time_point anchored = due + interval;
  return anchored > now ? anchored : now + interval;
}

// The devices' port: the line's port, with the bytes and time of every frame written, so
// that rounds can be set against their time on the wire and answers against their frame.
class Scheduler::CountingPort : public QRXPort {
 public:
  CountingPort(std::shared_ptr<QRXPort> port, const SchedulerClock& clock)
      : port_(std::move(port)), clock_(clock) {}
  bool Open() override {
    const bool was_open = port_->IsOpen();
    const bool open = port_->Open();
    if (open && !was_open) ++openings;
    return open;
  }
  void Close() override { port_->Close(); }
  bool IsOpen() const override { return port_->IsOpen(); }
  bool Write(const unsigned char* data, unsigned int len) override {
    const bool written = port_->Write(data, len);
    bytes_written += len;
    ++writes;
    last_write = clock_.Now();
    return written;
  }
  void DiscardInput() override { port_->DiscardInput(); }

  std::uint64_t bytes_written = 0;
  std::uint64_t writes = 0;
  std::uint64_t openings = 0;
  Clock::time_point last_write{};

 private:
  std::shared_ptr<QRXPort> port_;
  const SchedulerClock& clock_;
};

struct Scheduler::PendingControl {
  std::size_t device = 0;
  ControlRequest request{0, {}};
  ControlDone done;
};

struct Scheduler::Device {
  DeviceStats stats;
  std::size_t index = 0;
  std::size_t line = 0;
  QRXSPDevice* device = nullptr;
  DeviceTiming schedule;
  Clock::time_point next_start{};  // when its next round is due
  bool published = false;          // since the last chunk was handed to it
  // Failures not reported since the last line about them, and when that line was.
  std::uint64_t unreported = 0;
  Clock::time_point failure_reported{};
  std::optional<AnswerTiming> timing;  // the length and time of each frame's answer
  TurnaroundStats turnaround;
};

struct Scheduler::Line {
  std::size_t index = 0;
  std::shared_ptr<CountingPort> port;
  std::vector<Device*> devices;
  std::size_t cursor = 0;  // where the round-robin goes on
  int baud = 9600, bits_per_char = 10;
  std::deque<PendingControl> controls;

  // The exchange in progress.
  Device* active = nullptr;
  bool active_is_control = false;
  PendingControl control;
  Clock::time_point started{}, last_heard{};
  std::uint64_t bytes_in = 0, bytes_out_at_start = 0;
  std::uint64_t total_in = 0;  // every byte the line received, for the metrics
  // The frame of the round whose answer is awaited, when it went out, and when its answer
  // is due: the line is neither read nor watched before, as it cannot be complete.
  std::size_t frame = 0;
  Clock::time_point frame_sent{}, answer_due{};
  bool wants_input = false;
  // Frames written since the control request began: the first is its poll frame, a later
  // one the write request itself.
  std::uint64_t writes_at_start = 0;
  // No exchange starts before this. After a control whose outcome is unknown the line
  // awaits the late answer: watched, the answer dropped, until it came or a bound passed.
  Clock::time_point idle_until{};
  bool awaiting_late_answer = false;
  // How the answer is awaited once answer_due has passed (read at the
  // learned time, read at the follow-up time, or watched), the bytes in before it began,
  // whether the line was read empty when its watch was armed (so that the watch reports
  // the arrival of a byte, not bytes that waited), and whether the reader is running.
  enum class Await { kWatch, kFirstRead, kFollowUp } await = Await::kWatch;
  std::uint64_t bytes_at_frame = 0;
  bool read_empty = false;
  bool reading = false;

  // The line's deadline and the generation of its heap entry: entries of an older
  // generation were superseded.
  Clock::time_point scheduled = kNever;
  std::uint64_t generation = 0;
};

Scheduler::Scheduler(LoopOptions options, const SchedulerClock& clock, Reporter report,
                     Reader reader)
    : options_(options), clock_(clock), report_(std::move(report)), reader_(std::move(reader)) {}

Scheduler::~Scheduler() = default;

std::size_t Scheduler::AddLine(std::shared_ptr<QRXPort> port, int baud_rate,
                               int bits_per_character) {
  auto line = std::make_unique<Line>();
  line->index = lines_.size();
  line->port = std::make_shared<CountingPort>(std::move(port), clock_);
  line->baud = baud_rate > 0 ? baud_rate : 9600;
  line->bits_per_char = bits_per_character > 0 ? bits_per_character : 10;
  lines_.push_back(std::move(line));
  return lines_.size() - 1;
}

std::size_t Scheduler::AddDevice(std::size_t line_index, std::string name, QRXSPDevice& device) {
  return AddDevice(line_index, std::move(name), device, DefaultTiming(options_));
}

std::size_t Scheduler::AddDevice(std::size_t line_index, std::string name, QRXSPDevice& device,
                                 const DeviceTiming& timing) {
  Line& line = *lines_.at(line_index);
  auto entry = std::make_unique<Device>();
  entry->stats.name = std::move(name);
  entry->index = devices_.size();
  entry->line = line_index;
  entry->device = &device;
  entry->schedule = timing;
  entry->next_start = clock_.Now();
  entry->timing.emplace(std::chrono::duration_cast<AnswerTiming::Duration>(
      std::chrono::duration<double>(static_cast<double>(line.bits_per_char) / line.baud)));
  device.AttachPort(line.port);
  line.devices.push_back(entry.get());
  devices_.push_back(std::move(entry));
  if (WantsRound(*devices_.back())) ++devices_wanting_rounds_;
  Reschedule(line, clock_.Now());
  return devices_.size() - 1;
}

void Scheduler::QueueControl(std::size_t device, ControlRequest request, ControlDone done) {
  Device& d = *devices_.at(device);
  Line& line = *lines_[d.line];
  line.controls.push_back(PendingControl{device, std::move(request), std::move(done)});
  ++pending_controls_;
  Reschedule(line, clock_.Now());
}

void Scheduler::AddObserver(LoopObserver& observer) { observers_.push_back(&observer); }

void Scheduler::NotePublished(std::size_t device) { devices_.at(device)->published = true; }

const DeviceStats& Scheduler::Stats(std::size_t device) const { return devices_.at(device)->stats; }

const DeviceTiming& Scheduler::Timing(std::size_t device) const {
  return devices_.at(device)->schedule;
}

const TurnaroundStats& Scheduler::Turnaround(std::size_t device) const {
  return devices_.at(device)->turnaround;
}

std::size_t Scheduler::LineOf(std::size_t device) const { return devices_.at(device)->line; }

bool Scheduler::WantsInput(std::size_t line) const { return lines_.at(line)->wants_input; }

bool Scheduler::IsBusy(std::size_t line) const { return lines_.at(line)->active != nullptr; }

std::uint64_t Scheduler::Openings(std::size_t line) const {
  return lines_.at(line)->port->openings;
}

std::uint64_t Scheduler::BytesIn(std::size_t line) const { return lines_.at(line)->total_in; }

std::uint64_t Scheduler::BytesOut(std::size_t line) const {
  return lines_.at(line)->port->bytes_written;
}

bool Scheduler::Done() const {
  return busy_lines_ == 0 && pending_controls_ == 0 && devices_wanting_rounds_ == 0;
}

bool Scheduler::WantsRound(const Device& d) const {
  return !d.stats.given_up && (!options_.rounds || d.stats.completed < *options_.rounds);
}

std::string Scheduler::Prefix(const Device& d) const {
  return options_.name_devices ? "[" + d.stats.name + "] " : std::string();
}

Scheduler::TimePoint Scheduler::NextDeadline() {
  while (!deadlines_.empty()) {
    const Deadline& top = deadlines_.front();
    if (top.generation == lines_[top.line]->generation) return top.when;
    PopDeadline();  // superseded by an earlier entry of its line
  }
  return kNever;
}

// The entries due by `limit` form a subtree at the root of the heap, so only they and
// their children are visited.
Scheduler::TimePoint Scheduler::GatheredDeadline(Clock::duration gather) {
  const TimePoint first = NextDeadline();
  if (first == kNever || gather <= Clock::duration::zero()) return first;
  const TimePoint limit = first > kNever - gather ? kNever : first + gather;
  TimePoint latest = first;
  gather_stack_.clear();
  gather_stack_.push_back(0);
  while (!gather_stack_.empty()) {
    const std::size_t i = gather_stack_.back();
    gather_stack_.pop_back();
    if (i >= deadlines_.size() || deadlines_[i].when > limit) continue;
    const Deadline& e = deadlines_[i];
    if (e.generation == lines_[e.line]->generation) latest = std::max(latest, e.when);
    gather_stack_.push_back(2 * i + 1);
    gather_stack_.push_back(2 * i + 2);
  }
  return latest;
}

void Scheduler::PopDeadline() {
  std::pop_heap(deadlines_.begin(), deadlines_.end(), std::greater<Deadline>());
  deadlines_.pop_back();
}

// A busy line is due when its answer is due or its timeout runs out; an idle line when
// a control waits or the first of its devices may start a round.
Scheduler::TimePoint Scheduler::DeadlineOf(const Line& line, TimePoint now) const {
  if (line.active != nullptr) {
    const TimePoint timeout = line.last_heard + line.active->schedule.timeout;
    return line.wants_input ? timeout : std::min(timeout, line.answer_due);
  }
  TimePoint due = kNever;
  if (!line.controls.empty()) {
    due = now;
  } else {
    for (const Device* d : line.devices) {
      if (WantsRound(*d)) due = std::min(due, d->next_start);
    }
  }
  return due == kNever ? due : std::max(due, line.idle_until);
}

// The heap holds each line's deadline as its newest entry; older entries of the line are
// skipped when they come up. They come up within a timeout, so the heap stays small.
void Scheduler::Reschedule(Line& line, TimePoint now) {
  const TimePoint due = DeadlineOf(line, now);
  if (due == line.scheduled) return;
  line.scheduled = due;
  if (due == kNever) {
    ++line.generation;
    return;
  }
  deadlines_.push_back(Deadline{due, line.index, ++line.generation});
  std::push_heap(deadlines_.begin(), deadlines_.end(), std::greater<Deadline>());
}

void Scheduler::Advance() { Advance(clock_.Now()); }

void Scheduler::Advance(TimePoint now) {
  due_.clear();
  // Taken out first, so that a line handled now and due again at once (a device that
  // fails at once) waits for the next call rather than holding this one.
  while (!deadlines_.empty() && deadlines_.front().when <= now) {
    const Deadline entry = deadlines_.front();
    PopDeadline();
    Line& line = *lines_[entry.line];
    if (entry.generation != line.generation) continue;
    line.scheduled = kNever;
    due_.push_back(entry.line);
  }
  for (std::size_t index : due_) {
    Line& line = *lines_[index];
    Handle(line, now);
    Reschedule(line, now);
  }
}

void Scheduler::Handle(Line& line, TimePoint now) {
  if (line.active == nullptr) {
    if (line.awaiting_late_answer && now >= line.idle_until) {
      line.awaiting_late_answer = false;  // no late answer came
      SetWantsInput(line, false);
    }
    return StartNext(line, now);
  }
  if (!line.port->IsOpen()) return CheckPort(line);
  if (now - line.last_heard >= line.active->schedule.timeout) {
    return line.active_is_control
               ? FinishControl(line, ControlOutcome::kNotAnswered, "no answer in time")
               : FinishRound(line, RoundCause::kSilence, "no answer in time");
  }
  if (line.wants_input || line.answer_due > now) return;
  if (line.await != Line::Await::kWatch) return ReadNow(line);
  SetWantsInput(line, true);
}

// The learned time of the awaited answer has come: one read. When nothing had come, the
// answer is later than learned and the line is watched for it.
void Scheduler::ReadNow(Line& line) {
  const std::uint64_t before = line.bytes_in;
  line.reading = true;
  reader_(line.index);
  line.reading = false;
  if (line.active == nullptr || line.bytes_in != before) return;
  WatchFromEmpty(line);
}

void Scheduler::WatchFromEmpty(Line& line) {
  line.await = Line::Await::kWatch;
  line.read_empty = true;
  SetWantsInput(line, true);
}

void Scheduler::SetWantsInput(Line& line, bool wants) {
  if (line.wants_input == wants) return;
  line.wants_input = wants;
  if (interest_) interest_(line.index, wants);
}

void Scheduler::StartNext(Line& line, TimePoint now) {
  if (now < line.idle_until) return;
  while (!line.controls.empty() && line.active == nullptr) StartControl(line, now);
  if (line.active != nullptr) return;
  const std::size_t n = line.devices.size();
  for (std::size_t i = 0; i < n; ++i) {
    Device& d = *line.devices[(line.cursor + i) % n];
    if (WantsRound(d) && d.next_start <= now) {
      line.cursor = (line.cursor + i + 1) % n;
      return StartRound(line, d, now);
    }
  }
}

void Scheduler::StartRound(Line& line, Device& d, TimePoint now) {
  d.next_start = NextRoundStart(d.next_start, now, d.schedule.interval);
  ++d.stats.started;
  line.active = &d;
  ++busy_lines_;
  line.active_is_control = false;
  line.started = line.last_heard = now;
  line.bytes_in = 0;
  line.bytes_out_at_start = line.port->bytes_written;
  line.frame = 0;
  line.answer_due = {};
  const std::uint64_t writes = line.port->writes;
  d.published = false;
  d.device->RefreshStatus();
  if (!line.port->IsOpen()) return FinishRound(line, RoundCause::kPortGone, "the port is gone");
  if (line.port->writes != writes) return NoteFrameSent(line);
  SetWantsInput(line, true);
}

void Scheduler::StartControl(Line& line, TimePoint now) {
  PendingControl pending = std::move(line.controls.front());
  line.controls.pop_front();
  --pending_controls_;
  Device& d = *devices_[pending.device];
  int word = -1, ret_len = 0;
  const ControlRequest& request = pending.request;
  const std::uint64_t writes = line.port->writes;
  const int rc = request.json.size() > static_cast<std::size_t>(INT_MAX)
                     ? -1
                     : d.device->DeviceIoControl(request.code, request.json.data(),
                                                 static_cast<int>(request.json.size()), &word,
                                                 sizeof(word), ret_len);
  line.active = &d;
  ++busy_lines_;
  line.active_is_control = true;
  line.answer_due = {};  // a control's answer is watched for at once
  line.control = std::move(pending);
  line.await = Line::Await::kWatch;
  line.read_empty = false;
  line.started = line.last_heard = now;
  line.writes_at_start = writes;
  d.published = false;
  // Judged by what the device did for this request: a request it took up put its first
  // frame on the line. A word of 1 alone may be an earlier request's result read back.
  const bool sent = line.port->writes != writes;
  if (rc == -1) {
    RecordControl(line, -1, ControlOutcome::kRejectedText, "the device rejected the request text");
  } else if (ret_len != sizeof(word) || word != 1 || !sent) {
    RecordControl(line, -1, ControlOutcome::kNotRecognised,
                  "the device did not recognise the request");
  } else {
    SetWantsInput(line, true);
  }
}

void Scheduler::Feed(std::size_t index, unsigned char* bytes, std::size_t count) {
  Line& line = *lines_.at(index);
  const TimePoint read_at = clock_.Now();
  line.last_heard = read_at;
  line.bytes_in += count;
  line.total_in += count;
  if (line.active == nullptr && line.awaiting_late_answer && count > 0) {
    // The late answer: dropped, and the line used again once it has been quiet briefly.
    line.awaiting_late_answer = false;
    SetWantsInput(line, false);
    line.idle_until =
        read_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      kQuietCharactersAfterDrain * line.bits_per_char / line.baud));
    return Reschedule(line, read_at);
  }
  if (line.active == nullptr || count == 0) return;  // stray bytes between exchanges
  Device& d = *line.active;
  const std::uint64_t writes = line.port->writes;
  const std::uint32_t held = d.device->ReceivedLength();
  d.published = false;
  const AnswerTiming::Read how =
      line.reading      ? (line.await == Line::Await::kFollowUp ? AnswerTiming::Read::kFollowUp
                                                                : AnswerTiming::Read::kFirst)
      : line.read_empty ? AnswerTiming::Read::kPrecise
                        : AnswerTiming::Read::kWatched;
  const bool handled = d.device->process(bytes, static_cast<unsigned int>(count));
  const bool wrote = line.port->writes != writes;
  if (wrote) {
    turnaround_.Add(line.port->last_write - read_at);
    d.turnaround.Add(line.port->last_write - read_at);
  }
  if (line.active_is_control) {
    if (!handled) FinishControl(line, ControlOutcome::kNotAnswered, nullptr);
  } else if (d.published) {
    Learn(line, d, read_at, how);
    NextFrame(line);
    FinishRound(line, RoundCause::kCompleted, nullptr);
  } else if (!handled) {
    // Answers alternate with the frames the device sends: the poll frame's answer (a
    // handshake) comes first, then the answer to the request.
    const bool overflow = count > QRXSPDevice::kRecvCapacity -
                                      std::min<std::uint32_t>(held, QRXSPDevice::kRecvCapacity);
    FinishRound(
        line,
        overflow              ? RoundCause::kOverflow
        : line.frame % 2 == 0 ? RoundCause::kHandshakeRefused
                              : RoundCause::kAnswerRefused,
        "the driver refused an answer (wrong handshake, checksum, short reply or overflow)");
  } else if (wrote) {
    Learn(line, d, read_at, how);
    NextFrame(line);
    NoteFrameSent(line);
  } else {
    AwaitRest(line, d, read_at, how == AnswerTiming::Read::kPrecise);
  }
  CheckPort(line);
  Reschedule(line, read_at);
}

void Scheduler::LineVanished(std::size_t index) {
  Line& line = *lines_.at(index);
  CheckPort(line);
  Reschedule(line, clock_.Now());
}

void Scheduler::CheckPort(Line& line) {
  if (line.active == nullptr || line.port->IsOpen()) return;
  line.active_is_control ? FinishControl(line, ControlOutcome::kNotAnswered, "the port is gone")
                         : FinishRound(line, RoundCause::kPortGone, "the port is gone");
}

void Scheduler::Interrupt() {
  for (auto& line : lines_) {
    if (line->active == nullptr) continue;
    line->active_is_control ? FinishControl(*line, ControlOutcome::kInterrupted, "interrupted")
                            : FinishRound(*line, RoundCause::kInterrupted, "interrupted");
  }
}

void Scheduler::NextFrame(Line& line) { ++line.frame; }

// The answer to the awaited frame is complete: its length and time are learned. With
// ReadMode::kWatch nothing is, so that every answer is watched for byte by byte.
void Scheduler::Learn(Line& line, Device& d, TimePoint at, AnswerTiming::Read how) {
  if (options_.read == ReadMode::kWatch) return;
  d.timing->Complete(line.frame, at - line.frame_sent, line.bytes_in - line.bytes_at_frame, how);
}

// Part of the answer is in: the rest is read when it can be complete, or watched for.
void Scheduler::AwaitRest(Line& line, Device& d, TimePoint at, bool precise) {
  const auto next = d.timing->AfterIncomplete(line.frame, at - line.frame_sent,
                                              line.bytes_in - line.bytes_at_frame, precise);
  if (!next) return WatchFromEmpty(line);
  line.await = Line::Await::kFollowUp;
  line.answer_due = line.frame_sent + *next;
  SetWantsInput(line, false);
}

// A frame of the round went out: its answer is read at the time learned for it, or
// watched for from now when not learned yet.
void Scheduler::NoteFrameSent(Line& line) {
  line.frame_sent = line.port->last_write;
  line.answer_due = {};
  line.bytes_at_frame = line.bytes_in;
  const auto first = line.active->timing->FirstRead(line.frame);
  if (!first) return WatchFromEmpty(line);
  line.await = Line::Await::kFirstRead;
  line.answer_due = line.frame_sent + *first;
  SetWantsInput(line, false);
}

void Scheduler::FinishRound(Line& line, RoundCause cause, const char* why) {
  Device& d = *line.active;
  line.active = nullptr;
  --busy_lines_;
  line.await = Line::Await::kWatch;
  SetWantsInput(line, false);
  const TimePoint now = clock_.Now();
  const Clock::duration took = now - line.started;
  const std::uint64_t bytes = line.bytes_in + (line.port->bytes_written - line.bytes_out_at_start);
  const double wire = static_cast<double>(bytes) * line.bits_per_char / line.baud;
  // Built only for a line that is shown.
  const auto round = [&] { return Prefix(d) + "round " + std::to_string(d.stats.started); };
  int step = 0;
  const bool had_wanted = WantsRound(d);
  if (cause == RoundCause::kCompleted) {
    if (d.stats.failures_in_row > 1) {
      report_(Prefix(d) + "answers again after " +
              Counted(d.stats.failures_in_row, "round in a row was", "rounds in a row were") +
              " abandoned");
    }
    d.stats.failures_in_row = 0;
    d.unreported = 0;
    ++d.stats.completed;
    d.stats.round_seconds += Seconds(took);
    d.stats.wire_seconds += wire;
    if (!completed_shown_ || completed_shown_()) {
      (completed_report_ ? completed_report_ : report_)(
          round() + " completed in " + SecondsText(Seconds(took)) + " (" +
          Counted(bytes, "byte", "bytes") + ", " + SecondsText(wire) + " on the wire)");
    }
  } else {
    step = d.device->Step();
    d.device->Reset();
    ++d.stats.abandoned;
    // A device that fails at once (a refused answer, a missing port) is tried again no
    // faster than the timeout, so it cannot keep the host busy.
    d.next_start = std::max(d.next_start, line.last_heard + d.schedule.timeout);
    const std::string text = round() + " abandoned after " + SecondsText(Seconds(took)) +
                             " at step " + std::to_string(step) + ": " + why;
    if (cause == RoundCause::kInterrupted) {
      (completed_report_ ? completed_report_ : report_)(text);  // the host's doing: routine
    } else {
      ++d.stats.failures_in_row;
      ReportFailure(d, text, now);
      if (d.schedule.max_failures && d.stats.failures_in_row >= *d.schedule.max_failures) {
        d.stats.given_up = true;
        ++given_up_;
        report_(Prefix(d) + "given up after " +
                Counted(d.stats.failures_in_row, "round in a row was", "rounds in a row were") +
                " abandoned (--max-failures or \"max_failures\")");
      }
    }
  }
  if (had_wanted && !WantsRound(d)) --devices_wanting_rounds_;
  const RoundEnd end{d.stats.name,
                     d.index,
                     d.stats.started,
                     cause,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                     wire,
                     step};
  for (LoopObserver* o : observers_) o->OnRoundEnd(end);
}

// The first failure in a row is reported in full; after it, a line every
// kFailureReportEvery failures or kFailureReportPeriod, so that a dead device does not
// fill the log with a line per round.
void Scheduler::ReportFailure(Device& d, const std::string& line, TimePoint now) {
  if (d.stats.failures_in_row == 1) {
    d.unreported = 0;
    d.failure_reported = now;
    return report_(line);
  }
  ++d.unreported;
  if (d.unreported < kFailureReportEvery && now - d.failure_reported < kFailureReportPeriod) {
    return;
  }
  report_(line + " (" + std::to_string(d.stats.failures_in_row) + " in a row; " +
          std::to_string(d.unreported - 1) + " not shown since the last line)");
  d.unreported = 0;
  d.failure_reported = now;
}

void Scheduler::FinishControl(Line& line, ControlOutcome unanswered_as, const char* unanswered) {
  QRXSPDevice& device = *line.active->device;
  const Clock::duration timeout = line.active->schedule.timeout;
  if (unanswered != nullptr) device.Reset();  // the exchange did not end by itself
  int result = -1, len = 0;
  device.DeviceIoControl(0, nullptr, 0, &result, sizeof(result), len);
  const bool write_sent = line.port->writes - line.writes_at_start >= 2;
  if (result == 1) {
    RecordControl(line, result, ControlOutcome::kAcknowledged, "acknowledged by the device");
  } else if (result == 3) {
    RecordControl(line, result, ControlOutcome::kRefused, "refused by the device");
  } else if (write_sent && unanswered_as == ControlOutcome::kInterrupted) {
    RecordControl(line, result, ControlOutcome::kUnknown,
                  "outcome unknown: the write request went out, but the host was stopped "
                  "before its answer came");
  } else if (write_sent && unanswered_as == ControlOutcome::kNotAnswered) {
    RecordControl(line, result, ControlOutcome::kUnknown,
                  std::string("outcome unknown: the write request went out, but ") +
                      (unanswered != nullptr ? unanswered : "its answer was not understood"));
    // The device may have carried it out: its answer can still come, and must not be
    // taken for the answer to the next frame on this line.
    line.awaiting_late_answer = true;
    line.idle_until = clock_.Now() + kDrainTimeouts * timeout;
    SetWantsInput(line, true);
  } else {
    RecordControl(line, result, unanswered_as,
                  unanswered != nullptr ? std::string("not answered: ") + unanswered
                                        : "not answered: the handshake was refused");
  }
}

void Scheduler::RecordControl(Line& line, int result, ControlOutcome outcome,
                              const std::string& text) {
  const Device& d = *line.active;
  line.active = nullptr;
  --busy_lines_;
  SetWantsInput(line, false);
  const PendingControl control = std::move(line.control);
  line.control = PendingControl{};
  report_(Prefix(d) + "control " + std::to_string(control.request.code) + " " +
          control.request.json + ": " + text);
  const ControlEnd end{d.stats.name, d.index, control.request.code, control.request.json, result,
                       outcome,      text};
  for (LoopObserver* o : observers_) o->OnControlEnd(end);
  if (control.done) control.done(end);
}
