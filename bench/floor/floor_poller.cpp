// The floor to measure the host against: the least a poller can do to run the same
// exchanges on the same lines. For every device, rounds of fifteen exchanges (poll,
// handshake, read request, data reply), the devices of a line in turn one exchange at a
// time, back to back. One epoll loop; a line is read only when its answer can be complete
// (from the answer's known length and the line's character time), nothing is kept but the
// bytes of the answer under way, nothing is parsed beyond the answer's length and ending,
// and nothing is allocated once the lines are open.
//
// It measures a window that opens once every device has completed a round and closes once
// every device has completed ROUNDS more, and prints one line:
//   floor: device-rounds N cpu-ns N wall-ns N voluntary-switches N epoll-returns N
//          readable N timer N errors N
// where readable and timer count the events the returns carried, by what woke them.
//
// Usage: floor_poller [--baud B] [--bits-per-char K] [--rounds N] [--timeout-ms T]
//                     [--slack-us S] --line PATH=ADDRESS[,ADDRESS...] [--line ...]
// S (default 500) is added to each wait for an answer: what the device (the simulator)
// takes beyond the wire time to hand its last byte over. Without it most answers would
// be found one byte short and read in two goes.
// Written from the line's framing alone; it shares no code with the host or the driver.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr unsigned char kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05,
                        kAck = 0x06, kSyn = 0x16;

// The blocks a round reads, in order: area, first register, count.
struct Block {
  int area, start, count;
};
constexpr Block kBlocks[] = {{5, 1, 14},   {5, 25, 15},  {5, 48, 8},    {5, 65, 10},  {6, 0, 14},
                             {11, 0, 16},  {11, 16, 10}, {11, 30, 16},  {11, 46, 10}, {11, 60, 16},
                             {11, 76, 10}, {11, 90, 16}, {11, 106, 10}, {12, 0, 10},  {16, 0, 1}};
constexpr int kSteps = sizeof kBlocks / sizeof kBlocks[0];
constexpr unsigned kHandshakeSize = 3;
constexpr unsigned kRequestSize = 17;
constexpr unsigned kPollSize = 2;
constexpr unsigned kMostAnswer = 64;

// SOH A STX J, five header pairs, the data pairs, the checksum pair, ETX, EOT.
constexpr unsigned ReplySize(int count) { return 4 + 10 + 2 * static_cast<unsigned>(count) + 4; }

unsigned char AddressChar(unsigned address) { return static_cast<unsigned char>(address + 0x20); }

void PutHex(unsigned char* out, unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  out[0] = static_cast<unsigned char>(kDigits[(value >> 4) & 0xF]);
  out[1] = static_cast<unsigned char>(kDigits[value & 0xF]);
}

// The read request for a block: SOH A STX 'J', area, start and count as hex pairs, the
// checksum pair that makes the byte sum of A, STX, 'J', the fields and itself zero, ETX.
void BuildRequest(unsigned char* frame, unsigned char a, const Block& block) {
  const unsigned fields[5] = {
      static_cast<unsigned>(block.area), static_cast<unsigned>(block.start) >> 8,
      static_cast<unsigned>(block.start) & 0xFF, static_cast<unsigned>(block.count) >> 8,
      static_cast<unsigned>(block.count) & 0xFF};
  frame[0] = kSoh;
  frame[1] = a;
  frame[2] = kStx;
  frame[3] = 'J';
  unsigned sum = a + kStx + 'J';
  for (int i = 0; i < 5; ++i) {
    PutHex(frame + 4 + 2 * i, fields[i]);
    sum += fields[i];
  }
  PutHex(frame + 14, (0x100 - (sum & 0xFF)) & 0xFF);
  frame[16] = kEtx;
}

struct Device {
  unsigned char poll[kPollSize];
  unsigned char requests[kSteps][kRequestSize];
  int step = 0;
  long rounds = 0;
};

enum class Phase { kHandshake, kReply };

struct Line {
  std::string path;
  int fd = -1;
  int timer = -1;
  std::vector<Device> devices;
  std::size_t current = 0;  // the device whose exchange is under way
  Phase phase = Phase::kHandshake;
  unsigned char answer[kMostAnswer];
  unsigned expected = 0;  // bytes of the answer under way
  unsigned held = 0;
  bool watching = false;  // EPOLLIN armed
  std::int64_t deadline_ns = 0;
  std::int64_t timer_due_ns = 0;  // when the timer was last set to expire
  std::uint64_t key = 0;  // its index times two, in its epoll events; the timer's has 1 added
};

struct Totals {
  long epoll_returns = 0, readable = 0, timer = 0, errors = 0;
};

bool g_round_completed = false;  // since the window was last looked at

std::int64_t Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "floor_poller: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::int64_t g_char_ns = 1'041'667;  // 10 bits at 9600 baud
std::int64_t g_timeout_ns = 2'000'000'000;
std::int64_t g_slack_ns = 500'000;
int g_epoll = -1;

void ArmTimer(Line& line, std::int64_t after_ns) {
  itimerspec due{};
  if (after_ns < 1) after_ns = 1;
  due.it_value.tv_sec = static_cast<time_t>(after_ns / 1'000'000'000);
  due.it_value.tv_nsec = static_cast<long>(after_ns % 1'000'000'000);
  // Taken before the timer is set, so that its expiry is never before this.
  line.timer_due_ns = Now(CLOCK_MONOTONIC) + after_ns;
  if (timerfd_settime(line.timer, 0, &due, nullptr) != 0) Fail("timerfd_settime");
}

void Watch(Line& line, bool on) {
  if (line.watching == on) return;
  epoll_event event{};
  event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  event.data.u64 = line.key;
  if (epoll_ctl(g_epoll, EPOLL_CTL_MOD, line.fd, &event) != 0) Fail("epoll_ctl");
  line.watching = on;
}

void WriteAll(Line& line, const unsigned char* bytes, unsigned size) {
  while (size > 0) {
    const ssize_t n = write(line.fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(line.path + ": write");
    bytes += n;
    size -= static_cast<unsigned>(n);
  }
}

// Sends a frame and sleeps on the line until the answer of `answer_size` bytes can be
// through: the frame's and the answer's characters on the wire.
void Send(Line& line, const unsigned char* frame, unsigned size, unsigned answer_size) {
  WriteAll(line, frame, size);
  line.expected = answer_size;
  line.held = 0;
  line.deadline_ns = Now(CLOCK_MONOTONIC) + g_timeout_ns;
  Watch(line, false);
  ArmTimer(line, g_char_ns * (size + answer_size) + g_slack_ns);
}

void StartExchange(Line& line) {
  Device& device = line.devices[line.current];
  line.phase = Phase::kHandshake;
  Send(line, device.poll, kPollSize, kHandshakeSize);
}

void SendRequest(Line& line) {
  Device& device = line.devices[line.current];
  line.phase = Phase::kReply;
  Send(line, device.requests[device.step], kRequestSize, ReplySize(kBlocks[device.step].count));
}

// The exchange is over (answered or given up): the next device's turn.
void NextExchange(Line& line, bool completed) {
  Device& device = line.devices[line.current];
  if (completed && ++device.step == kSteps) {
    device.step = 0;
    ++device.rounds;
    g_round_completed = true;
  }
  line.current = (line.current + 1) % line.devices.size();
  StartExchange(line);
}

void Drain(Line& line) {
  unsigned char scrap[256];
  while (read(line.fd, scrap, sizeof scrap) > 0) {
  }
}

void AnswerComplete(Line& line, Totals& totals) {
  const Device& device = line.devices[line.current];
  if (line.phase == Phase::kHandshake) {
    if (line.answer[0] == kSyn && line.answer[1] == device.poll[1] && line.answer[2] == kAck) {
      SendRequest(line);
      return;
    }
  } else if (line.answer[0] == kSoh && line.answer[line.expected - 1] == kEot) {
    NextExchange(line, true);
    return;
  }
  ++totals.errors;
  Drain(line);
  NextExchange(line, false);
}

// Reads what is there; with the answer complete goes on, else waits for more.
void ReadAnswer(Line& line, Totals& totals) {
  const ssize_t n = read(line.fd, line.answer + line.held, line.expected - line.held);
  if (n > 0) line.held += static_cast<unsigned>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) Fail(line.path + ": read");
  if (line.held == line.expected) {
    AnswerComplete(line, totals);
    return;
  }
  const std::int64_t now = Now(CLOCK_MONOTONIC);
  if (now >= line.deadline_ns) {
    ++totals.errors;
    Drain(line);
    NextExchange(line, false);
    return;
  }
  if (line.held == 0) {
    // Nothing yet (the device is slow to answer, or its adapter holds the bytes): the first
    // byte says when.
    Watch(line, true);
    ArmTimer(line, line.deadline_ns - now);
  } else {
    // The rest cannot be through before its characters are.
    Watch(line, false);
    ArmTimer(line, g_char_ns * (line.expected - line.held) + g_slack_ns);
  }
}

void OpenLine(Line& line) {
  line.fd = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd < 0) Fail(line.path + ": open");
  termios tio{};
  if (tcgetattr(line.fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(line.fd, TCSANOW, &tio);
  }
  line.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (line.timer < 0) Fail("timerfd_create");
  epoll_event event{};
  event.data.u64 = line.key;
  if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, line.fd, &event) != 0) Fail("epoll_ctl");
  event.events = EPOLLIN;
  event.data.u64 = line.key | 1;
  if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, line.timer, &event) != 0) Fail("epoll_ctl");
}

long FewestRounds(const std::vector<Line>& lines) {
  long fewest = -1;
  for (const Line& line : lines) {
    for (const Device& device : line.devices) {
      if (fewest < 0 || device.rounds < fewest) fewest = device.rounds;
    }
  }
  return fewest;
}

long AllRounds(const std::vector<Line>& lines) {
  long all = 0;
  for (const Line& line : lines) {
    for (const Device& device : line.devices) all += device.rounds;
  }
  return all;
}

struct Snapshot {
  std::int64_t wall_ns, cpu_ns;
  long switches, rounds;
  Totals totals;
};

Snapshot Take(const std::vector<Line>& lines, const Totals& totals) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {Now(CLOCK_MONOTONIC), Now(CLOCK_PROCESS_CPUTIME_ID), usage.ru_nvcsw, AllRounds(lines),
          totals};
}

bool ParseLine(const std::string& text, Line& line) {
  const std::size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) return false;
  line.path = text.substr(0, equals);
  std::size_t at = equals + 1;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string number = text.substr(at, comma - at);
    char* end = nullptr;
    const unsigned long address = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || address > 255) return false;
    Device device;
    device.poll[0] = kEnq;
    device.poll[1] = AddressChar(static_cast<unsigned>(address));
    for (int s = 0; s < kSteps; ++s) BuildRequest(device.requests[s], device.poll[1], kBlocks[s]);
    line.devices.push_back(device);
    at = comma + 1;
  }
  return !line.devices.empty();
}

int Usage() {
  std::fprintf(stderr,
               "usage: floor_poller [--baud B] [--bits-per-char K] [--rounds N] "
               "[--timeout-ms T] [--slack-us S] --line PATH=ADDRESS[,ADDRESS...] [--line ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long baud = 9600, bits = 10, rounds = 5, timeout_ms = 2000, slack_us = 500;
  std::vector<Line> lines;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--line") {
      lines.emplace_back();
      if (!ParseLine(value, lines.back())) return Usage();
    } else if (arg == "--slack-us") {
      char* end = nullptr;
      slack_us = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || slack_us < 0 || slack_us > 1'000'000) return Usage();
    } else if (arg == "--baud" || arg == "--bits-per-char" || arg == "--rounds" ||
               arg == "--timeout-ms") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 10'000'000) return Usage();
      (arg == "--baud"            ? baud
       : arg == "--bits-per-char" ? bits
       : arg == "--rounds"        ? rounds
                                  : timeout_ms) = n;
    } else {
      return Usage();
    }
  }
  if (lines.empty()) return Usage();
  g_char_ns = bits * 1'000'000'000 / baud;
  g_timeout_ns = timeout_ms * 1'000'000;
  g_slack_ns = slack_us * 1'000;
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll < 0) Fail("epoll_create1");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i].key = static_cast<std::uint64_t>(i) << 1;
    OpenLine(lines[i]);
  }
  for (Line& line : lines) StartExchange(line);

  Totals totals;
  bool open = false;
  Snapshot first{};
  long target = 0;
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(g_epoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("epoll_wait");
    }
    ++totals.epoll_returns;
    for (int e = 0; e < n; ++e) {
      // The event names its line and which of its two descriptors woke: why.
      Line* line = &lines[events[e].data.u64 >> 1];
      // The timer's expiry is not read: every way through ReadAnswer sets the timer
      // again, which clears it. An event the line's other descriptor made stale earlier in
      // this batch (the timer set again, the line no longer watched) is passed over.
      if ((events[e].data.u64 & 1) != 0) {
        if (Now(CLOCK_MONOTONIC) < line->timer_due_ns) continue;
        ++totals.timer;
      } else {
        if (!line->watching) continue;
        ++totals.readable;
      }
      ReadAnswer(*line, totals);
    }
    if (!g_round_completed) continue;
    g_round_completed = false;
    const long fewest = FewestRounds(lines);
    if (!open && fewest >= 1) {
      first = Take(lines, totals);
      target = fewest + rounds;
      open = true;
    } else if (open && fewest >= target) {
      const Snapshot last = Take(lines, totals);
      std::printf(
          "floor: device-rounds %ld cpu-ns %lld wall-ns %lld voluntary-switches %ld "
          "epoll-returns %ld readable %ld timer %ld errors %ld\n",
          last.rounds - first.rounds, static_cast<long long>(last.cpu_ns - first.cpu_ns),
          static_cast<long long>(last.wall_ns - first.wall_ns), last.switches - first.switches,
          last.totals.epoll_returns - first.totals.epoll_returns,
          last.totals.readable - first.totals.readable, last.totals.timer - first.totals.timer,
          last.totals.errors - first.totals.errors);
      return 0;
    }
  }
}
