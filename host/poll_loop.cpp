/*
 * Polls devices on serial lines from one epoll loop; a line carries one exchange at a time, a
 * round or a control request, while the lines run side by side. Run starts work on idle lines,
 * arms those whose answer may be due, sleeps until the nearest deadline, hands received bytes to
 * the active device and ends exchanges that time out or lose their port. Devices write their
 * frames themselves through LinePort, whose counters show Feed whether a call sent one. A rise in
 * the controller's published count during that call completes the round. Learned answer times keep
 * a line unwatched while its answer is still on the way.
 */
#include "poll_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "record_format.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string SecondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", s);
  return text;
}

// A negative wait becomes zero, because the kernel rejects a negative timespec. 1.25 s becomes 1 s
// and 250000000 ns.
timespec ToTimespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

// Start bit, data bits, parity bit and one stop bit.
int BitsPerCharacter(const QRXSPDevice& d) {
  // With 8 data bits this gives 10 without parity and 11 with it.
  return 1 + d.DataBits() + (d.PortOption() ? 1 : 0) + 1;
}

// The devices' port: the line's serial port, with the bytes and time of every
// frame written, so that rounds can be set against their time on the wire.
class LinePort : public QRXPort {
 public:
  explicit LinePort(std::shared_ptr<SerialPort> serial) : serial_(std::move(serial)) {}
  bool Open() override {
    // Read before Open, so that opening a port that is already open does not count as a new
    // opening.
    const bool was_open = serial_->IsOpen();
    const bool open = serial_->Open();
    if (open && !was_open) ++openings;
    return open;
  }
  void Close() override { serial_->Close(); }
  bool IsOpen() const override { return serial_->IsOpen(); }
  bool Write(const unsigned char* data, unsigned int len) override {
    const bool written = serial_->Write(data, len);
    // Counted whether or not the write succeeded: a change in writes tells the caller that the
    // device tried to send, not that the bytes left.
    bytes_written += len;
    ++writes;
    last_write = Clock::now();
    return written;
  }
  void DiscardInput() override { serial_->DiscardInput(); }

  std::uint64_t bytes_written = 0;
  std::uint64_t writes = 0;
  std::uint64_t openings = 0;  // times the port was opened anew through here
  Clock::time_point last_write{};

 private:
  std::shared_ptr<SerialPort> serial_;
};

}  // namespace

void TurnaroundStats::Add(std::chrono::nanoseconds d) {
  const long long us = std::max<long long>(0, d.count() / 1000);
  std::size_t bucket;
  if (us < static_cast<long long>(kFine)) {
    bucket = static_cast<std::size_t>(us);
  } else {
    // Steps of 100 µs from 1000 µs on: 1250 µs goes to bucket kFine + 2. The min puts everything
    // too long for the steps into the last bucket.
    bucket = std::min(kFine + static_cast<std::size_t>((us - 1000) / 100), kFine + kCoarse);
  }
  ++buckets_[bucket];
  ++count_;
}

double TurnaroundStats::QuantileMicros(double q) const {
  if (count_ == 0) return 0;
  // Nearest rank, rounded down: with 100 samples, q = 0.99 gives rank 98, the 99th smallest. The
  // walk below stops at the first bucket whose running total passes that rank.
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i <= kFine + kCoarse; ++i) {
    seen += buckets_[i];
    // A coarse bucket is given by its lower edge, so 1250 µs reads back as 1200.
    if (seen > rank) return i < kFine ? static_cast<double>(i) : 1000.0 + (i - kFine) * 100.0;
  }
  // Reached when the rank is not below the count, as for a q above 1.
  return 0;
}

// Owned through a unique_ptr in devices_, so the raw pointers that lines keep to it stay valid
// when that vector grows.
struct PollLoop::Device {
  std::string name;
  ModuleDevice made;
  std::deque<ControlRequest> controls;
  // number counts rounds started, so it runs one ahead of completed + abandoned while a round is
  // open.
  std::uint64_t completed = 0, abandoned = 0, number = 0;
  // The clock's epoch, so the first round is due at once.
  Clock::time_point next_start{};
  double round_seconds = 0, wire_seconds = 0;  // sums over completed rounds
  // The fastest each frame of a round has been answered, by the frame's place in
  // the round; zero where not known yet.
  std::array<Clock::duration, 64> fastest_answer{};
  QRXSPDevice& device() const { return *made.device; }
};

// One serial port and the devices that share it. Its address is handed to epoll as the event's
// data, so a Line must not move once watched; lines_ holds it by pointer for that reason too.
struct PollLoop::Line {
  std::string path;
  std::shared_ptr<SerialPort> serial;
  std::shared_ptr<LinePort> port;
  std::vector<Device*> devices;
  std::size_t cursor = 0;  // where the round-robin goes on
  int baud = 9600, bits_per_char = 10;

  // The exchange in progress.
  Device* active = nullptr;
  // This and the exchange fields below have meaning only while active is set.
  bool active_is_control = false;
  ControlRequest control{0, {}};
  // last_heard is set at the start and again by each read, so the timeout measures silence, not
  // the length of the exchange.
  Clock::time_point started{}, last_heard{};
  std::uint64_t bytes_in = 0, bytes_out_at_start = 0;
  // The frame of the round whose answer is awaited, when it went out, and until
  // when the line need not be watched: its answer cannot be complete before.
  std::size_t frame = 0;
  Clock::time_point frame_sent{}, quiet_until{};

  int watched_fd = -1;  // the descriptor registered for the loop's wait
  // The port's openings when it was armed. A reopened port can get the same descriptor number, so
  // the number alone would not show that the registration is gone.
  std::uint64_t watched_opening = 0;
  bool watching = false;

  unsigned char chunk[QRXSPDevice::kRecvCapacity];
};

PollLoop::PollLoop(LoopOptions options, HostController& controller, RecordsLog& records,
                   Reporter report)
    : options_(options),
      controller_(controller),
      records_(records),
      report_(std::move(report)),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {}

PollLoop::~PollLoop() {
  devices_.clear();  // devices go before the ports they write to
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

std::string PollLoop::Prefix(const Device& d) const {
  return options_.name_devices ? "[" + d.name + "] " : std::string();
}

// The first device on a path creates its line; later ones must need the same serial settings and
// have an address of their own. On false, error is set and neither the device nor its controls are
// added.
bool PollLoop::AddDevice(const std::string& name, const std::string& port_path,
                         const PortPlan& port, ModuleDevice made,
                         std::vector<ControlRequest> controls, std::string& error) {
  QRXSPDevice& device = *made.device;
  LineSettings settings{device.BaudRate(), device.DataBits(), device.PortOption()};
  // Like the other settings, these reach the port only when this call creates the line; on an
  // existing line the first device's plan stays in force.
  settings.rs485 = port.rs485;
  settings.discard_echo = port.discard_echo;
  Line* line = nullptr;
  for (auto& l : lines_) {
    // Paths are compared as text: devices share a line only when their paths are spelled the same.
    if (l->path == port_path) line = l.get();
  }
  if (line == nullptr) {
    lines_.push_back(std::make_unique<Line>());
    line = lines_.back().get();
    line->path = port_path;
    line->serial = std::make_shared<SerialPort>(port_path, settings, report_);
    line->port = std::make_shared<LinePort>(line->serial);
    line->baud = device.BaudRate();
    line->bits_per_char = BitsPerCharacter(device);
  }
  for (const Device* other : line->devices) {
    const QRXSPDevice& o = other->device();
    if (o.BaudRate() != settings.baud_rate || o.DataBits() != settings.data_bits ||
        o.PortOption() != settings.parity) {
      error = "devices \"" + other->name + "\" and \"" + name + "\" on " + port_path +
              " need different line settings";
      return false;
    }
    if (o.Address() == device.Address()) {
      error = "devices \"" + other->name + "\" and \"" + name + "\" on " + port_path +
              " share bus address " + std::to_string(device.Address());
      return false;
    }
  }
  // Attached only after the checks, so a rejected device never gets hold of the line's port.
  device.AttachPort(line->port);
  auto entry = std::make_unique<Device>();
  entry->name = name;
  entry->made = std::move(made);
  entry->controls.assign(controls.begin(), controls.end());
  // The pointer must be taken before entry is moved from on the next line; the object itself stays
  // where it is.
  line->devices.push_back(entry.get());
  devices_.push_back(std::move(entry));
  return true;
}

// Stops at the first port that fails; the ones opened before it stay open.
bool PollLoop::OpenLines(std::string& error) {
  for (auto& line : lines_) {
    if (!line->port->Open()) {
      error = "cannot start: " + line->serial->LastError();
      return false;
    }
  }
  return true;
}

void PollLoop::Run(const StopSignals& signals) {
  std::array<epoll_event, 64> events;
  while (!signals.Requested()) {
    auto now = Clock::now();
    for (auto& line : lines_) {
      if (line->active == nullptr) StartNext(*line, now);
    }
    // Asked after the starts, because StartNext can use up queued controls that the device rejects
    // at once, leaving nothing open.
    if (AllDone()) break;
    for (auto& line : lines_) {
      Watch(*line, line->active != nullptr && line->serial->IsOpen() && line->quiet_until <= now);
    }
    const int ready =
        Wait(events.data(), static_cast<int>(events.size()), NextWake(now) - now, signals);
    for (int i = 0; i < ready; ++i) {
      Line& line = *static_cast<Line*>(events[static_cast<std::size_t>(i)].data.ptr);
      line.watching = false;  // disarmed by the event
      Feed(line);
    }
    // Read again because the wait may have slept; with the old time a timeout would be noticed a
    // turn late.
    now = Clock::now();
    for (auto& line : lines_) {
      if (line->active == nullptr) continue;
      // Tested before the timeout, so that a lost port is reported as such even when the silence
      // has also lasted too long.
      if (!line->serial->IsOpen()) {
        line->active_is_control ? FinishControl(*line, "the port is gone")
                                : FinishRound(*line, false, "the port is gone");
      } else if (now - line->last_heard >= options_.timeout) {
        line->active_is_control ? FinishControl(*line, "no answer in time")
                                : FinishRound(*line, false, "no answer in time");
      }
    }
  }
  for (auto& line : lines_) {
    if (line->active == nullptr) continue;
    line->active_is_control ? FinishControl(*line, "interrupted")
                            : FinishRound(*line, false, "interrupted");
  }
}

// Lines are watched only while they await an answer, so that neither idle lines
// nor lines whose answer cannot be complete yet wake the loop. The kernel drops a
// registration when its descriptor closes, so a reopened port is registered afresh.
void PollLoop::Watch(Line& line, bool watch) {
  epoll_event event{};
  event.data.ptr = &line;
  if (!watch) {
    if (!line.watching) return;
    // An empty event mask disarms the line but keeps its registration, so arming it again takes a
    // single MOD.
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, line.watched_fd, &event);  // fails once closed: fine
    line.watching = false;
    return;
  }
  const int fd = line.serial->Fd();
  // Already armed for this very opening: no system call is needed.
  if (line.watching && line.watched_fd == fd && line.watched_opening == line.port->openings) {
    return;
  }
  // One-shot: the kernel disarms the line with the event it reports, so a line that
  // falls quiet after an answer costs no call to unwatch it.
  event.events = EPOLLIN | EPOLLONESHOT;
  // MOD comes first because the descriptor is usually registered already. ENOENT means it is not
  // in the set, at first use or after a reopening, and only then is it added.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  }
  line.watching = true;
  line.watched_fd = fd;
  line.watched_opening = line.port->openings;
}

int PollLoop::Wait(epoll_event* events, int capacity, Clock::duration wait,
                   const StopSignals& signals) {
  const timespec limit = ToTimespec(wait);
  // The kernel swaps in the signal mask together with the wait, leaving no gap between the two in
  // which a signal could slip by.
  int ready = epoll_pwait2(epoll_fd_, events, capacity, &limit, signals.WaitMask());
  if (ready < 0 && errno == ENOSYS) {  // kernels and emulators before 5.11
    // Rounded up: 0.4 ms waits 1 ms, where rounding down to 0 would spin the loop until the
    // deadline. The clamp to one day keeps the value within an int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    ready =
        epoll_pwait(epoll_fd_, events, capacity,
                    static_cast<int>(std::clamp<long long>(ms, 0, 86400000)), signals.WaitMask());
  }
  // An interrupted wait (EINTR) counts as no events, so Run goes round and asks the stop signals
  // again.
  return ready < 0 ? 0 : ready;
}

// Starts at most one exchange on an idle line. The controls of all its devices go before any
// round; then the first device due from the cursor on gets its round.
void PollLoop::StartNext(Line& line, Clock::time_point now) {
  for (Device* d : line.devices) {
    while (!d->controls.empty() && line.active == nullptr) StartControl(line, *d);
    if (line.active != nullptr) return;
  }
  const std::size_t n = line.devices.size();
  for (std::size_t i = 0; i < n; ++i) {
    Device& d = *line.devices[(line.cursor + i) % n];
    const bool wants_round = !options_.rounds || d.completed < *options_.rounds;
    if (wants_round && d.next_start <= now) {
      // The search resumes after the device chosen, so one that is always due cannot starve the
      // others. With 3 devices, cursor 1 and device 2 due (i = 1), the cursor becomes 0.
      line.cursor = (line.cursor + i + 1) % n;
      StartRound(line, d, now);
      return;
    }
  }
}

void PollLoop::StartRound(Line& line, Device& d, Clock::time_point now) {
  // Counted from this start, not from the end: a round that outlasts the interval leaves the
  // device due again as soon as the line is free.
  d.next_start = now + options_.interval;
  ++d.number;
  line.active = &d;
  line.active_is_control = false;
  line.started = line.last_heard = now;
  line.bytes_in = 0;
  line.bytes_out_at_start = line.port->bytes_written;
  line.frame = 0;
  line.quiet_until = {};
  // RefreshStatus may write the first frame before it returns, so the counters and the exchange's
  // state must be set up before the call.
  const std::uint64_t writes = line.port->writes;
  d.device().RefreshStatus();
  if (!line.serial->IsOpen()) return FinishRound(line, false, "the port is gone");
  if (line.port->writes != writes) NoteFrameSent(line);
}

void PollLoop::StartControl(Line& line, Device& d) {
  ControlRequest request = std::move(d.controls.front());
  d.controls.pop_front();
  QRXSPDevice& device = d.device();
  int word = -1, ret_len = 0;
  // The length is passed as an int, so a longer text is rejected here instead of being cut short
  // by the cast.
  const int rc = request.json.size() > static_cast<std::size_t>(INT_MAX)
                     ? -1
                     : device.DeviceIoControl(request.code, request.json.data(),
                                              static_cast<int>(request.json.size()), &word,
                                              sizeof(word), ret_len);
  line.active = &d;
  line.active_is_control = true;
  line.quiet_until = {};  // a control's answer is watched for at once
  line.control = std::move(request);
  line.started = line.last_heard = Clock::now();
  if (rc == -1) {
    // Recording clears active, which lets the loop in StartNext go on to the next queued request.
    RecordControl(line, -1, "the device rejected the request text");
  } else if (ret_len != sizeof(word) || word != 1) {
    RecordControl(line, -1, "the device did not recognise the request");
  }
}

// One read a wake-up: what is left on the line wakes the loop again at once.
void PollLoop::Feed(Line& line) {
  const ReadResult got = line.serial->Read(line.chunk, sizeof(line.chunk));
  if (got.status != ReadResult::Status::kData) return;  // a vanished port ends the exchange
  // Serves both as the arrival time of the answer and as the start of the host's turnaround.
  const auto read_at = Clock::now();
  line.last_heard = read_at;
  line.bytes_in += got.count;
  if (line.active == nullptr) return;  // stray bytes between exchanges
  // Both counts are taken before process, which may write the next frame and publish a record
  // within the call; comparing them afterwards tells what it did.
  const std::uint64_t writes = line.port->writes;
  const std::uint64_t published = controller_.Published();
  const bool handled =
      line.active->device().process(line.chunk, static_cast<unsigned int>(got.count));
  const bool wrote = line.port->writes != writes;
  if (wrote) turnaround_.Add(line.port->last_write - read_at);
  if (line.active_is_control) {
    // The null reason says the exchange ended by itself, so FinishControl asks for the result
    // without resetting the device.
    if (!handled) FinishControl(line, nullptr);
    return;
  }
  // Checked before handled: a published record completes the round whatever process returned. The
  // count belongs to the whole controller, but only this device runs between the two readings.
  if (controller_.Published() > published) {
    NoteAnswered(line, read_at);
    return FinishRound(line, true, nullptr);
  }
  if (!handled) {
    return FinishRound(line, false,
                       "the driver refused an answer (wrong handshake, checksum or overflow)");
  }
  // With neither a frame nor a record the answer is still incomplete: the round stays open on the
  // same frame and waits for more bytes.
  if (wrote) {
    NoteAnswered(line, read_at);
    NoteFrameSent(line);
  }
}

void PollLoop::NoteAnswered(Line& line, Clock::time_point at) {
  Device& d = *line.active;
  if (line.frame < d.fastest_answer.size()) {
    Clock::duration& fastest = d.fastest_answer[line.frame];
    const Clock::duration took = at - line.frame_sent;
    // Zero stands for not known yet, so the first measurement is taken as it is; later ones only
    // lower it.
    if (fastest == Clock::duration::zero() || took < fastest) fastest = took;
  }
  // Advances past the end of the table as well; such frames are simply not learned.
  ++line.frame;
}

// A frame of the round went out: rounds repeat their frames, so the line need not
// be watched until a quarter character before the fastest answer this frame has
// had. Bytes that arrive meanwhile wait in the kernel and are read in one go.
void PollLoop::NoteFrameSent(Line& line) {
  line.frame_sent = line.port->last_write;
  line.quiet_until = {};
  const Device& d = *line.active;
  if (line.frame >= d.fastest_answer.size()) return;
  const Clock::duration fastest = d.fastest_answer[line.frame];
  // At 9600 baud and 10 bits a character the margin is about 0.26 ms, so a fastest answer of 20 ms
  // leaves the line unwatched for about 19.74 ms.
  const auto margin = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(0.25 * line.bits_per_char / line.baud));
  // Also covers a frame not answered before, whose zero leaves quiet_until in the past, so the
  // line is watched at once.
  if (fastest <= margin) return;
  // The cap at half the timeout leaves time to read the answer before the exchange is abandoned.
  line.quiet_until =
      line.frame_sent + std::min<Clock::duration>(fastest - margin, options_.timeout / 2);
}

void PollLoop::FinishRound(Line& line, bool completed, const char* why) {
  Device& d = *line.active;
  line.active = nullptr;
  const double took = Seconds(Clock::now() - line.started);
  const std::uint64_t bytes = line.bytes_in + (line.port->bytes_written - line.bytes_out_at_start);
  // Bytes in both directions, as time on the wire: 96 bytes of 10 bits at 9600 baud take 0.1 s.
  const double wire = static_cast<double>(bytes) * line.bits_per_char / line.baud;
  const std::string round = Prefix(d) + "round " + std::to_string(d.number);
  if (completed) {
    ++d.completed;
    d.round_seconds += took;
    d.wire_seconds += wire;
    report_(round + " completed in " + SecondsText(took) + " (" + std::to_string(bytes) +
            " bytes, " + SecondsText(wire) + " on the wire)");
    return;
  }
  // Read before Reset, so that the report names the step at which the round stopped.
  const int step = d.device().Step();
  d.device().Reset();
  ++d.abandoned;
  // A device that fails at once (a refused answer, a missing port) is tried again
  // no faster than the timeout, so it cannot keep the host busy.
  d.next_start = std::max(d.next_start, line.last_heard + options_.timeout);
  report_(round + " abandoned after " + SecondsText(took) + " at step " + std::to_string(step) +
          ": " + why);
}

void PollLoop::FinishControl(Line& line, const char* unanswered) {
  QRXSPDevice& device = line.active->device();
  if (unanswered != nullptr) device.Reset();  // the exchange did not end by itself
  // Starts at -1, so a query that fills in nothing is recorded as not answered. The query is code
  // 0 without input; 1 means acknowledged and 3 refused.
  int result = -1, len = 0;
  device.DeviceIoControl(0, nullptr, 0, &result, sizeof(result), len);
  RecordControl(line, result,
                result == 1             ? "acknowledged by the device"
                : result == 3           ? "refused by the device"
                : unanswered != nullptr ? std::string("not answered: ") + unanswered
                                        : "not answered: the handshake was refused");
}

void PollLoop::RecordControl(Line& line, int result, const std::string& outcome) {
  // Taken before active is cleared, since the report still needs the device's name; line.control
  // keeps the request for the same use.
  const Device& d = *line.active;
  line.active = nullptr;
  // Only ever lowered here: one control that fails marks the whole run, whatever later ones do.
  if (result != 1) controls_acknowledged_ = false;
  report_(Prefix(d) + "control " + std::to_string(line.control.code) + " " + line.control.json +
          ": " + outcome);
  if (!records_.WriteLine(ControlJsonLine(line.control.code, line.control.json, result,
                                          LocalTimeText(std::time(nullptr))))) {
    report_("cannot write to the records file");
  }
}

bool PollLoop::AllDone() const {
  for (const auto& line : lines_) {
    if (line->active != nullptr) return false;
  }
  for (const auto& d : devices_) {
    if (!d->controls.empty()) return false;
    // Abandoned rounds do not count, so a failing device keeps the loop running; without a round
    // limit, any device does.
    if (!options_.rounds || d->completed < *options_.rounds) return false;
  }
  return true;
}

// The earliest of each open exchange's timeout, the end of its quiet time and each idle line's
// next due round, at most a second away. With a timeout of 1000 ms and bytes heard 300 ms ago, a
// line asks for a wake in 700 ms.
Clock::time_point PollLoop::NextWake(Clock::time_point now) const {
  Clock::time_point wake = now + std::chrono::seconds(1);
  for (const auto& line : lines_) {
    if (line->active != nullptr) {
      wake = std::min(wake, line->last_heard + options_.timeout);
      if (line->quiet_until > now) wake = std::min(wake, line->quiet_until);
      continue;
    }
    for (const Device* d : line->devices) {
      if (!d->controls.empty()) return now;
      if (!options_.rounds || d->completed < *options_.rounds) wake = std::min(wake, d->next_start);
    }
  }
  // A round already overdue gives now, so the wait is zero and never negative.
  return std::max(wake, now);
}

void PollLoop::ReportSummary(double cpu_seconds, double wall_seconds) const {
  for (const auto& d : devices_) {
    // A device that never started a round has nothing to report.
    if (d->number == 0) continue;
    std::string line = Prefix(*d) + std::to_string(d->completed) + " rounds completed, " +
                       std::to_string(d->abandoned) + " abandoned";
    if (d->completed > 0 && d->wire_seconds > 0) {
      const double n = static_cast<double>(d->completed);
      char figures[128];
      std::snprintf(figures, sizeof(figures),
                    "; a round took %.3f s against %.3f s on the wire (ratio %.3f)",
                    d->round_seconds / n, d->wire_seconds / n, d->round_seconds / d->wire_seconds);
      line += figures;
    }
    report_(line);
  }
  if (turnaround_.Count() > 0) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "turnaround per frame: median %.0f us, 99th percentile %.0f us, over %llu "
                  "frames",
                  turnaround_.QuantileMicros(0.5), turnaround_.QuantileMicros(0.99),
                  static_cast<unsigned long long>(turnaround_.Count()));
    report_(text);
  }
  if (wall_seconds > 0) {
    char text[128];
    std::snprintf(text, sizeof(text), "host CPU: %.3f s in %.3f s (%.2f%% of one core)",
                  cpu_seconds, wall_seconds, 100.0 * cpu_seconds / wall_seconds);
    report_(text);
  }
}
