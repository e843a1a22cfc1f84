// The scheduler on a hand-driven clock, with scripted devices whose frames go to a port
// that keeps them: who is asked when on a shared line, timeouts, back-off, when a learned
// answer is read, controls before rounds, and what observers are told.

#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeClock : public SchedulerClock {
 public:
  TimePoint Now() const override { return now; }
  TimePoint now = Clock::time_point() + 1h;
};

// Keeps what every device on the line wrote, one character per frame.
class FramePort : public QRXPort {
 public:
  bool Open() override {
    open = can_open;
    return open;
  }
  void Close() override { open = false; }
  bool IsOpen() const override { return open; }
  bool Write(const unsigned char* data, unsigned int len) override {
    written.append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  void DiscardInput() override {}
  std::string written;
  bool open = true;
  bool can_open = true;
};

class NullController : public QRXController {
 public:
  bool PublishRecord(QRXVDevice&, int, const unsigned char*, unsigned int, bool) override {
    ++published;
    return true;
  }
  bool StoreHistory(QRXVDevice&, const unsigned char*, unsigned int) override { return true; }
  int published = 0;
};

// A device whose round is `frames` exchanges: it writes its letter for each frame, takes
// 'a' as a good answer and 'x' as one it refuses. Control 320 writes 'W' (its poll frame),
// answers a handshake 'h' with its write request 'V' and takes 'a' (acknowledged) or 'n'
// (refused) as the answer. Code 777 reads back the last result, as the driver does for
// any code it does not know; other codes give 0.
class ScriptDevice : public QRXSPDevice {
 public:
  ScriptDevice(char letter, int frames) : letter_(letter), frames_(frames) {}
  using QRXSPDevice::LoadFromCache;
  bool LoadFromCache(const unsigned char*, int) override { return false; }

  bool RefreshStatus() override {
    QRXSPDevice::RefreshStatus();
    answered_ = 0;
    return Send(letter_);
  }
  bool process(unsigned char* data, unsigned int len) override {
    for (unsigned int i = 0; i < len; ++i) {
      const char c = static_cast<char>(data[i]);
      if (control_ && c == 'h') {
        Send('V');
        continue;
      }
      if (control_) {
        result_ = c == 'a' ? 1 : 3;
        control_ = false;
        Reset();
        return false;
      }
      if (c == 'x') {
        Reset();
        return false;
      }
      if (c != 'a') continue;
      if (++answered_ == frames_) {
        const unsigned char record[1] = {static_cast<unsigned char>(letter_)};
        SendSP(5112, record, sizeof(record), false);
        return true;
      }
      Send(letter_);
    }
    return true;
  }
  int DeviceIoControl(int code, const void*, int, void* out, int out_len, int& ret_len) override {
    if (out_len < static_cast<int>(sizeof(int))) return -1;
    int word = 0;
    if (code == 0 || code == 777) {
      word = result_;
    } else if (code == 320) {
      word = 1;
      result_ = -1;
      control_ = true;
      Send('W');
    }
    std::memcpy(out, &word, sizeof(word));
    ret_len = sizeof(word);
    return 0;
  }
  int step_reached() const { return answered_; }

 private:
  bool Send(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return SendData(&byte, 1);
  }
  char letter_;
  int frames_;
  int answered_ = 0;
  bool control_ = false;
  int result_ = -1;
};

struct Recorder : LoopObserver {
  struct Round {
    std::string device;
    RoundCause cause;
    std::chrono::nanoseconds took;
    double wire;
  };
  void OnRoundEnd(const RoundEnd& e) override {
    rounds.push_back({e.device, e.cause, e.round_time, e.wire_seconds});
  }
  void OnControlEnd(const ControlEnd& e) override {
    controls.push_back(e.device + " " + std::to_string(e.code) + " " + OutcomeName(e.outcome) +
                       " " + std::to_string(e.result));
  }
  std::vector<Round> rounds;
  std::vector<std::string> controls;
};

LoopOptions Options(std::optional<std::uint64_t> rounds, std::chrono::milliseconds interval,
                    std::chrono::milliseconds timeout) {
  LoopOptions options;
  options.rounds = rounds;
  options.interval = interval;
  options.timeout = timeout;
  return options;
}

// One scheduler with lines of scripted devices, each device linked as in the host.
class SchedulerTest : public ::testing::Test {
 protected:
  void Make(LoopOptions options) {
    scheduler = std::make_unique<Scheduler>(
        options, clock, [this](const std::string& m) { messages.push_back(m); },
        [this](std::size_t line) {
          ++reads;
          std::string chunk;
          chunk.swap(waiting[line]);
          if (!chunk.empty()) Answer(line, chunk);
        });
    scheduler->AddObserver(recorder);
    scheduler->SetInterestListener([this](std::size_t line, bool wants) {
      interest.push_back({line, wants});
    });
  }
  std::size_t Line(int baud = 9600, int bits = 10) {
    ports.push_back(std::make_shared<FramePort>());
    return scheduler->AddLine(ports.back(), baud, bits);
  }
  // A device with the options' timing, or with its own.
  std::size_t Device(std::size_t line, char letter, int frames,
                     std::optional<DeviceTiming> timing = std::nullopt) {
    devices.push_back(std::make_unique<ScriptDevice>(letter, frames));
    links.push_back(std::make_shared<DeviceLink>(controller));
    devices.back()->Init(links.back(), 1, Json::Value(Json::objectValue));
    const std::string name(1, letter);
    const std::size_t index = timing ? scheduler->AddDevice(line, name, *devices.back(), *timing)
                                     : scheduler->AddDevice(line, name, *devices.back());
    links.back()->OnPublish([this, index] { scheduler->NotePublished(index); });
    return index;
  }
  void At(Clock::duration since_start) { clock.now = start + since_start; }
  // Advances until nothing more is due now, as the event loop does with a zero wait.
  void Settle() {
    for (int i = 0; i < 100 && scheduler->NextDeadline() <= clock.now; ++i) scheduler->Advance();
  }
  void Answer(std::size_t line, const std::string& bytes) {
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    scheduler->Feed(line, copy.data(), copy.size());
  }
  std::vector<RoundCause> Causes() const {
    std::vector<RoundCause> out;
    for (const auto& r : recorder.rounds) out.push_back(r.cause);
    return out;
  }

  FakeClock clock;
  const Clock::time_point start = clock.now;
  NullController controller;
  Recorder recorder;
  std::unique_ptr<Scheduler> scheduler;
  std::vector<std::shared_ptr<FramePort>> ports;
  std::vector<std::unique_ptr<ScriptDevice>> devices;
  std::vector<std::shared_ptr<DeviceLink>> links;
  std::vector<std::string> messages;
  std::vector<std::pair<std::size_t, bool>> interest;
  // Bytes on each line that the scheduler's reader takes when it reads, and its reads.
  std::map<std::size_t, std::string> waiting;
  int reads = 0;
};

TEST_F(SchedulerTest, ASilentDeviceOnASharedLineCostsItsNeighbourOnlyItsTimeout) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t line = Line();
  Device(line, 'A', 1);
  Device(line, 'B', 1);
  Settle();
  EXPECT_EQ(ports[0]->written, "A");
  At(999ms);
  Settle();
  EXPECT_EQ(ports[0]->written, "A") << "B waits while A may still answer";
  EXPECT_TRUE(recorder.rounds.empty());
  At(1000ms);
  Settle();
  ASSERT_EQ(Causes(), std::vector<RoundCause>{RoundCause::kSilence});
  EXPECT_EQ(recorder.rounds[0].device, "A");
  EXPECT_EQ(recorder.rounds[0].took, 1000ms);
  EXPECT_EQ(ports[0]->written, "AB") << "B is asked as soon as A's round is given up";
  At(1010ms);
  Answer(line, "a");
  Settle();
  EXPECT_EQ(Causes(), (std::vector<RoundCause>{RoundCause::kSilence, RoundCause::kCompleted}));
  // A was last heard from at 0 and is due again a timeout later: at once, in turn.
  EXPECT_EQ(ports[0]->written, "ABA");
  EXPECT_NE(messages[0].find("round 1 abandoned after 1.000 s at step 0: no answer in time"),
            std::string::npos)
      << messages[0];
}

TEST_F(SchedulerTest, ADeviceThatFailsAtOnceIsTriedAgainNoSoonerThanTheTimeout) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t line = Line();
  Device(line, 'A', 2);
  Settle();
  At(100ms);
  Answer(line, "x");
  Settle();
  ASSERT_EQ(Causes(), std::vector<RoundCause>{RoundCause::kHandshakeRefused});
  EXPECT_EQ(scheduler->NextDeadline(), start + 1100ms);
  At(1099ms);
  Settle();
  EXPECT_EQ(ports[0]->written, "A");
  At(1100ms);
  Settle();
  EXPECT_EQ(ports[0]->written, "AA");
}

TEST_F(SchedulerTest, RoundsFollowTheIntervalAndEndAfterTheirNumber) {
  Make(Options(2, 500ms, 1000ms));
  const std::size_t line = Line();
  Device(line, 'A', 1);
  Settle();
  At(20ms);
  Answer(line, "a");
  Settle();
  EXPECT_EQ(ports[0]->written, "A");
  EXPECT_FALSE(scheduler->Done());
  EXPECT_EQ(scheduler->NextDeadline(), start + 500ms);
  At(500ms);
  Settle();
  EXPECT_EQ(ports[0]->written, "AA");
  At(520ms);
  Answer(line, "a");
  Settle();
  EXPECT_TRUE(scheduler->Done());
  EXPECT_EQ(scheduler->NextDeadline(), Clock::time_point::max());
}

// Each case: devices with their own intervals on one line or two, each answering
// `answer_after` after its frame, and when (in whole milliseconds) each round starts until
// `until`. Worked by hand: devices on a line take turns, in turn when both are due; a
// start a neighbour delays keeps the device's next start on its own cadence.
struct CadenceDevice {
  char letter;
  std::size_t line;
  std::chrono::milliseconds interval;
};

struct CadenceCase {
  const char* name;
  std::vector<CadenceDevice> devices;
  std::size_t lines;
  std::chrono::milliseconds answer_after, until;
  std::map<char, std::vector<long long>> starts;
};

void PrintTo(const CadenceCase& c, std::ostream* os) { *os << c.name; }

class Cadence : public SchedulerTest, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(Cadence, EachDeviceKeepsItsOwnIntervalAsFarAsTheLineAllows) {
  const CadenceCase& c = GetParam();
  Make(Options(std::nullopt, 0ms, 1000ms));
  for (std::size_t l = 0; l < c.lines; ++l) Line();
  for (const CadenceDevice& d : c.devices) {
    Device(d.line, d.letter, 1, DeviceTiming{d.interval, 1000ms, std::nullopt});
  }
  std::map<char, std::vector<long long>> starts;
  std::vector<std::size_t> seen(c.lines, 0);
  std::vector<Clock::time_point> answer_at(c.lines, Clock::time_point::max());
  const auto note_frames = [&] {
    for (std::size_t l = 0; l < c.lines; ++l) {
      for (; seen[l] < ports[l]->written.size(); ++seen[l]) {
        starts[ports[l]->written[seen[l]]].push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - start).count());
        answer_at[l] = clock.now + c.answer_after;
      }
    }
  };
  Settle();
  note_frames();
  for (int step = 0; step < 10000; ++step) {
    const Clock::time_point next =
        std::min(scheduler->NextDeadline(), *std::min_element(answer_at.begin(), answer_at.end()));
    if (next > start + c.until) break;
    clock.now = next;
    for (std::size_t l = 0; l < c.lines; ++l) {
      if (answer_at[l] > clock.now) continue;
      answer_at[l] = Clock::time_point::max();
      // Watched, the answer is handed over; else it waits for the learned read.
      if (scheduler->WantsInput(l)) {
        Answer(l, "a");
      } else {
        waiting[l] = "a";
      }
    }
    Settle();
    note_frames();
  }
  EXPECT_EQ(starts, c.starts);
  EXPECT_EQ(Causes(), std::vector<RoundCause>(recorder.rounds.size(), RoundCause::kCompleted));
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, Cadence,
    ::testing::Values(
        CadenceCase{"OneSecondAndThreeOnOneLine",
                    {{'A', 0, 1000ms}, {'B', 0, 3000ms}},
                    1,
                    100ms,
                    5999ms,
                    {{'A', {0, 1000, 2000, 3100, 4000, 5000}}, {'B', {100, 3000}}}},
        CadenceCase{"OneSecondAndThreeOnTwoLines",
                    {{'A', 0, 1000ms}, {'B', 1, 3000ms}},
                    2,
                    100ms,
                    5999ms,
                    {{'A', {0, 1000, 2000, 3000, 4000, 5000}}, {'B', {0, 3000}}}},
        CadenceCase{"OneSecondAndTenOnOneLine",
                    {{'A', 0, 1000ms}, {'B', 0, 10000ms}},
                    1,
                    300ms,
                    11999ms,
                    {{'A', {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10300, 11000}},
                     {'B', {300, 10000}}}},
        // Rounds longer than the interval: back to back, never two due at once.
        CadenceCase{"RoundsLongerThanTheInterval",
                    {{'A', 0, 100ms}},
                    1,
                    150ms,
                    700ms,
                    {{'A', {0, 150, 300, 450, 600}}}}),
    [](const ::testing::TestParamInfo<CadenceCase>& param_info) {
      return std::string(param_info.param.name);
    });

// What the log says of failures in a row, with each count's noun in its number.
TEST_F(SchedulerTest, SaysHowManyRoundsInARowFailedWithTheNounOfTheirNumber) {
  Make(Options(std::nullopt, 0ms, 100ms));
  Device(Line(), 'A', 1, DeviceTiming{0ms, 100ms, 1});
  const std::size_t line = Line();
  Device(line, 'B', 1, DeviceTiming{0ms, 100ms, std::nullopt});
  Settle();
  At(100ms);
  Settle();
  At(200ms);
  Settle();
  At(210ms);
  Answer(line, "a");
  Settle();
  const std::vector<std::string> expected = {
      "round 1 abandoned after 0.100 s at step 0: no answer in time",
      "given up after 1 round in a row was abandoned (--max-failures or \"max_failures\")",
      "answers again after 2 rounds in a row were abandoned",
      "round 3 completed in 0.010 s (2 bytes, 0.002 s on the wire)"};
  for (const std::string& text : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), text), messages.end())
        << text << "\n"
        << ::testing::PrintToString(messages);
  }
}

// The status line of a completed round goes where it is told, and only while it would be
// shown: the rounds complete all the same, their line not handed to anyone.
TEST_F(SchedulerTest, ACompletedRoundsLineGoesOutOnlyWhileItWouldBeShown) {
  Make(Options(std::nullopt, 0ms, 100ms));
  const std::size_t line = Line();
  Device(line, 'A', 1);
  std::vector<std::string> completed;
  bool shown = false;
  scheduler->ReportCompletedTo([&](const std::string& m) { completed.push_back(m); },
                               [&] { return shown; });
  Settle();
  At(10ms);
  Answer(line, "a");
  Settle();
  ASSERT_EQ(recorder.rounds.size(), 1u);
  EXPECT_EQ(Causes(), std::vector<RoundCause>{RoundCause::kCompleted});
  EXPECT_TRUE(completed.empty()) << ::testing::PrintToString(completed);
  shown = true;
  At(20ms);
  Answer(line, "a");
  Settle();
  ASSERT_EQ(recorder.rounds.size(), 2u);
  EXPECT_EQ(completed, std::vector<std::string>{
                           "round 2 completed in 0.010 s (2 bytes, 0.002 s on the wire)"});
  EXPECT_TRUE(messages.empty()) << "the reporter gets none of them: "
                                << ::testing::PrintToString(messages);
}

TEST_F(SchedulerTest, EachDeviceOnALineWaitsItsOwnTimeoutAndIsGivenUpAfterItsOwnFailures) {
  Make(Options(std::nullopt, 0ms, 500ms));
  const std::size_t line = Line();
  Device(line, 'A', 1, DeviceTiming{0ms, 200ms, 1});
  Device(line, 'B', 1, DeviceTiming{0ms, 1000ms, 2});
  Settle();
  for (const auto at : {200ms, 1200ms, 2200ms}) {
    At(at);
    Settle();
  }
  ASSERT_EQ(recorder.rounds.size(), 3u);
  EXPECT_EQ(recorder.rounds[0].device, "A");
  EXPECT_EQ(recorder.rounds[0].took, 200ms);
  EXPECT_EQ(recorder.rounds[1].device, "B");
  EXPECT_EQ(recorder.rounds[1].took, 1000ms);
  EXPECT_EQ(recorder.rounds[2].device, "B") << "A was given up after its one failure";
  EXPECT_EQ(recorder.rounds[2].took, 1000ms);
  EXPECT_EQ(ports[0]->written, "ABB");
  EXPECT_EQ(scheduler->GivenUp(), 2u);
  EXPECT_TRUE(scheduler->Done());
}

// Each case: the line, when the first answer came (watched from an empty line, so the
// time is precise), the timeout, and when the next round's answer is read, after its
// frame: that time and a 32nd of a character.
struct FirstReadCase {
  const char* name;
  int baud;
  Clock::duration answer;
  std::chrono::milliseconds timeout;
  Clock::duration read_after;
};

void PrintTo(const FirstReadCase& c, std::ostream* os) { *os << c.name; }

class FirstRead : public SchedulerTest, public ::testing::WithParamInterface<FirstReadCase> {};

TEST_P(FirstRead, LeavesTheLineUnwatchedUntilTheLearnedAnswerCanBeComplete) {
  const FirstReadCase& c = GetParam();
  Make(Options(std::nullopt, 0ms, c.timeout));
  const std::size_t line = Line(c.baud, 10);
  Device(line, 'A', 1);
  Settle();
  EXPECT_TRUE(scheduler->WantsInput(line)) << "nothing learned yet: watched";
  At(c.answer);
  Answer(line, "a");  // round 1 complete; round 2 starts
  Settle();
  ASSERT_EQ(ports[0]->written, "AA");
  interest.clear();
  EXPECT_FALSE(scheduler->WantsInput(line));
  const auto deadline = scheduler->NextDeadline();
  EXPECT_NEAR(std::chrono::duration<double>(deadline - (start + c.answer)).count(),
              std::chrono::duration<double>(c.read_after).count(), 1e-6);
  clock.now = deadline - 1us;
  Settle();
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(scheduler->WantsInput(line));
  clock.now = deadline;
  Settle();
  EXPECT_EQ(reads, 1) << "read once when the answer can be complete";
  EXPECT_TRUE(scheduler->WantsInput(line)) << "nothing had come: watched for it";
  EXPECT_EQ(interest, (std::vector<std::pair<std::size_t, bool>>{{line, true}}));
}

// A character of 10 bits: 1041.666 µs at 9600 baud (a 32nd: 32.552 µs), 520.833 µs at
// 19200 (16.276 µs).
INSTANTIATE_TEST_SUITE_P(
    Scheduler, FirstRead,
    ::testing::Values(FirstReadCase{"AnswerAfter50ms", 9600, 50ms, 1000ms, 50032552ns},
                      FirstReadCase{"WithinAShortTimeout", 9600, 50ms, 80ms, 50032552ns},
                      FirstReadCase{"AnswerAfter200us", 9600, 200us, 1000ms, 232552ns},
                      FirstReadCase{"At19200Baud", 19200, 50ms, 1000ms, 50016276ns}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The answer to a frame, once seen, is read once when it can be complete,
// without watching the line; a late one is watched until its next byte arrives, then read
// once more when the rest can be there, and that time is learned.
TEST_F(SchedulerTest, LearnedAnswersAreReadOnceWithoutWatchingTheLine) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t line = Line(9600, 10);
  Device(line, 'A', 1);
  // 10 bits at 9600 baud; the margin is a 32nd of a character, the first step 1/64.
  const double character_us = 1e6 * 10 / 9600;
  const auto us_after = [&](Clock::time_point from) {
    return std::chrono::duration<double, std::micro>(scheduler->NextDeadline() - from).count();
  };
  Settle();
  ASSERT_EQ(ports[0]->written, "A");
  EXPECT_TRUE(scheduler->WantsInput(line)) << "nothing learned yet: watched";
  // Round 1: the watch reports two bytes at 10 ms and the last at 12 ms.
  At(10ms);
  Answer(line, "..");
  EXPECT_TRUE(scheduler->WantsInput(line));
  At(12ms);
  Answer(line, "a");
  Settle();
  ASSERT_EQ(ports[0]->written, "AA");

  // Round 2, its frame out at 12 ms: read 12 ms and the margin later.
  interest.clear();
  EXPECT_FALSE(scheduler->WantsInput(line));
  const Clock::time_point t2 = start + 12ms;
  EXPECT_NEAR(us_after(t2), 12000 + character_us / 32, 1);
  waiting[line] = "..a";
  clock.now = scheduler->NextDeadline() - 1us;
  Settle();
  EXPECT_EQ(reads, 0);
  clock.now += 1us;
  Settle();
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(ports[0]->written, "AAA") << "read whole; the next round started";
  EXPECT_TRUE(interest.empty()) << "the line was not watched";

  // Round 3: a step earlier, and the answer is late: nothing has come.
  const Clock::time_point t3 = clock.now;
  EXPECT_NEAR(us_after(t3), 12000 + character_us / 32 - character_us / 64, 1);
  clock.now = scheduler->NextDeadline();
  Settle();
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(scheduler->WantsInput(line)) << "watched for the late answer";
  // Its first two bytes at 20 ms: the last can be in a character later.
  clock.now = t3 + 20ms;
  Answer(line, "..");
  EXPECT_FALSE(scheduler->WantsInput(line));
  EXPECT_NEAR(us_after(t3), 20000 + character_us + character_us / 32, 1);
  waiting[line] = "a";
  clock.now = scheduler->NextDeadline();
  Settle();
  EXPECT_EQ(reads, 3);
  ASSERT_EQ(ports[0]->written, "AAAA");

  // Round 4 reads at the time found in round 3.
  EXPECT_FALSE(scheduler->WantsInput(line));
  EXPECT_NEAR(us_after(clock.now), 20000 + character_us + character_us / 32, 1);
  EXPECT_EQ(Causes(), std::vector<RoundCause>(3, RoundCause::kCompleted));
}

// --read watch, the diagnostic to compare the learned reads with: every answer is watched
// for as its bytes come, however often the frame's answer was seen.
TEST_F(SchedulerTest, InWatchModeEveryAnswerIsWatchedForAndNoneReadAtALearnedTime) {
  LoopOptions options = Options(std::nullopt, 0ms, 1000ms);
  options.read = ReadMode::kWatch;
  Make(options);
  const std::size_t line = Line(9600, 10);
  Device(line, 'A', 1);
  Settle();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ports[0]->written, std::string(round, 'A'));
    EXPECT_TRUE(scheduler->WantsInput(line)) << "watched from the frame on";
    EXPECT_EQ(scheduler->NextDeadline(), clock.now + 1000ms) << "only the timeout is due";
    clock.now += 10ms;
    Answer(line, "..");
    EXPECT_TRUE(scheduler->WantsInput(line)) << "watched for the rest";
    EXPECT_EQ(scheduler->NextDeadline(), clock.now + 1000ms);
    clock.now += 2ms;
    Answer(line, "a");
    Settle();
  }
  EXPECT_EQ(reads, 0) << "no read at a time of its own";
  EXPECT_EQ(Causes(), std::vector<RoundCause>(3, RoundCause::kCompleted));
}

// Three lines awaiting answers, whose timeouts run out 1000 ms after they last heard
// something: at 0, 0.05 ms and 0.4 ms.
TEST_F(SchedulerTest, AGatheredDeadlineIsTheLatestLiveOneWithinTheWindow) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t l0 = Line(), l1 = Line(), l2 = Line();
  Device(l0, 'A', 1);
  Device(l1, 'B', 1);
  Device(l2, 'C', 1);
  Settle();
  At(50us);
  Answer(l1, ".");  // not an answer: only heard
  At(400us);
  Answer(l2, ".");
  const auto gathered = [&](Clock::duration gather) {
    return scheduler->GatheredDeadline(gather) - start;
  };
  EXPECT_EQ(gathered(0us), 1000ms);
  EXPECT_EQ(gathered(100us), 1000050us);
  EXPECT_EQ(gathered(500us), 1000400us);
  EXPECT_EQ(gathered(10ms), 1000400us);
  // Heard again: line 2's entry at 1000.4 ms is superseded and no longer counts.
  At(900us);
  Answer(l2, ".");
  EXPECT_EQ(gathered(500us), 1000050us);
  EXPECT_EQ(gathered(1ms), 1000900us);
  EXPECT_EQ(scheduler->NextDeadline() - start, 1000ms) << "the first deadline stays first";
}

TEST_F(SchedulerTest, ControlsRunBeforeRoundsAndAtRunTimeWaitTheirTurn) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t line = Line();
  const std::size_t a = Device(line, 'A', 1);
  const std::size_t b = Device(line, 'B', 1);
  scheduler->QueueControl(b, ControlRequest{320, "{}"});
  Settle();
  EXPECT_EQ(ports[0]->written, "W") << "the control goes first, before any round";
  Answer(line, "a");
  Settle();
  EXPECT_EQ(ports[0]->written, "WA");
  // Queued while A's round is on the line: it waits for the round, then goes before B's.
  std::vector<std::string> done;
  scheduler->QueueControl(a, ControlRequest{320, "{\"x\":1}"}, [&](const ControlEnd& e) {
    done.push_back(std::string(OutcomeName(e.outcome)) + " " + e.request);
  });
  scheduler->QueueControl(a, ControlRequest{999, "{}"}, [&](const ControlEnd& e) {
    done.push_back(std::string(OutcomeName(e.outcome)) + " " + e.request);
  });
  Settle();
  EXPECT_EQ(ports[0]->written, "WA");
  Answer(line, "a");
  Settle();
  EXPECT_EQ(ports[0]->written, "WAW");
  Answer(line, "n");
  Settle();
  EXPECT_EQ(done, (std::vector<std::string>{"refused {\"x\":1}", "not recognised {}"}));
  EXPECT_EQ(ports[0]->written, "WAWB") << "the unknown code put nothing on the line";
  EXPECT_EQ(recorder.controls, (std::vector<std::string>{"B 320 acknowledged 1", "A 320 refused 3",
                                                         "A 999 not recognised -1"}));
}

TEST_F(SchedulerTest, TheRoundEndsWhenTheDevicePublishesNotWhenAnotherDoes) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t line = Line();
  Device(line, 'A', 2);
  const std::size_t other_line = Line();
  const std::size_t b = Device(other_line, 'B', 2);
  Settle();
  // B publishes from outside its round (a reload from the cache, say): A's round goes on.
  scheduler->NotePublished(b);
  Answer(line, "a");
  Settle();
  EXPECT_TRUE(recorder.rounds.empty());
  EXPECT_TRUE(scheduler->IsBusy(line));
  At(30ms);
  Answer(line, "a");
  ASSERT_EQ(Causes(), std::vector<RoundCause>{RoundCause::kCompleted});
  EXPECT_EQ(recorder.rounds[0].device, "A");
  EXPECT_EQ(recorder.rounds[0].took, 30ms);
  // Two frames out and two answers in, 10 bits a character at 9600 baud.
  EXPECT_DOUBLE_EQ(recorder.rounds[0].wire, 4 * 10 / 9600.0);
}

// Each case: what the device is sent in its round of two frames, and why the round ends.
struct CauseCase {
  const char* name;
  std::vector<std::string> chunks;
  bool close_port;
  RoundCause cause;
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class RoundCauses : public SchedulerTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(RoundCauses, NameWhyTheRoundEnded) {
  const CauseCase& c = GetParam();
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t line = Line();
  Device(line, 'A', 2);
  Settle();
  if (c.close_port) ports[0]->open = false;
  for (const std::string& chunk : c.chunks) Answer(line, chunk);
  if (c.close_port) scheduler->LineVanished(line);
  At(1000ms);
  Settle();
  ASSERT_FALSE(recorder.rounds.empty());
  EXPECT_EQ(recorder.rounds[0].cause, c.cause) << CauseName(recorder.rounds[0].cause);
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, RoundCauses,
    ::testing::Values(CauseCase{"Completed", {"a", "a"}, false, RoundCause::kCompleted},
                      CauseCase{"Silence", {}, false, RoundCause::kSilence},
                      CauseCase{"Handshake", {"x"}, false, RoundCause::kHandshakeRefused},
                      CauseCase{"Answer", {"a", "x"}, false, RoundCause::kAnswerRefused},
                      CauseCase{"Overflow", {std::string(4097, 'x')}, false, RoundCause::kOverflow},
                      CauseCase{"Port", {}, true, RoundCause::kPortGone}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SchedulerTest, InterruptEndsTheExchangesInProgress) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  Device(Line(), 'A', 2);
  const std::size_t b = Device(Line(), 'B', 2);
  scheduler->QueueControl(b, ControlRequest{320, "{}"});
  Settle();
  scheduler->Interrupt();
  EXPECT_EQ(Causes(), std::vector<RoundCause>{RoundCause::kInterrupted});
  EXPECT_EQ(recorder.controls, std::vector<std::string>{"B 320 interrupted -1"});
  EXPECT_FALSE(scheduler->IsBusy(0));
  EXPECT_FALSE(scheduler->IsBusy(1));
}

TEST_F(SchedulerTest, ADeviceIsGivenUpAfterMaxFailuresInARowAndTheBoundedRunEnds) {
  LoopOptions options = Options(1, 0ms, 100ms);
  options.max_failures = 3;
  Make(options);
  const std::size_t line = Line();
  Device(line, 'A', 1);
  Settle();
  At(100ms);
  Settle();  // 1st failure, tried again
  At(150ms);
  Answer(line, "x");  // 2nd
  Settle();
  At(250ms);
  Settle();
  EXPECT_FALSE(scheduler->Done());
  EXPECT_EQ(ports[0]->written, "AAA");
  At(350ms);
  Settle();  // 3rd in a row
  EXPECT_TRUE(scheduler->Done());
  EXPECT_EQ(scheduler->GivenUp(), 1u);
  At(10s);
  Settle();
  EXPECT_EQ(ports[0]->written, "AAA") << "a device given up is asked no more";
  EXPECT_NE(messages.back().find("given up after 3 rounds in a row were abandoned"),
            std::string::npos)
      << messages.back();
}

TEST_F(SchedulerTest, ACompletedRoundStartsTheCountOfFailuresAfresh) {
  LoopOptions options = Options(std::nullopt, 0ms, 100ms);
  options.max_failures = 2;
  Make(options);
  const std::size_t line = Line();
  Device(line, 'A', 1);
  Settle();
  At(100ms);
  Settle();  // a failure
  At(110ms);
  Answer(line, "a");  // then a good round
  Settle();
  At(210ms);
  Settle();  // one failure again: not two in a row
  EXPECT_EQ(scheduler->GivenUp(), 0u);
  At(230ms);
  Answer(line, "a");
  Settle();
  At(330ms);
  Settle();
  At(430ms);
  Settle();
  EXPECT_EQ(scheduler->GivenUp(), 1u);
}

// Each case: the timeout, how many rounds in a row fail (a silent device), and which of
// the failures get a line: the first, then every 100th or once a minute.
struct FailureLogCase {
  const char* name;
  std::chrono::milliseconds timeout;
  int failures;
  std::vector<std::uint64_t> reported;
};

void PrintTo(const FailureLogCase& c, std::ostream* os) { *os << c.name; }

class FailureLog : public SchedulerTest, public ::testing::WithParamInterface<FailureLogCase> {};

TEST_P(FailureLog, TellsAFailingDeviceOnceThenAtABoundedRate) {
  const FailureLogCase& c = GetParam();
  Make(Options(std::nullopt, 0ms, c.timeout));
  const std::size_t line = Line();
  Device(line, 'A', 1);
  Settle();
  for (int i = 1; i <= c.failures; ++i) {
    At(c.timeout * i);
    Settle();
  }
  ASSERT_EQ(recorder.rounds.size(), static_cast<std::size_t>(c.failures))
      << "observers hear of every failure";
  std::vector<std::uint64_t> reported;
  for (const std::string& m : messages) {
    if (m.find("abandoned") == std::string::npos) continue;
    reported.push_back(std::stoull(m.substr(m.find("round ") + 6)));
  }
  EXPECT_EQ(reported, c.reported);
  At(c.timeout * c.failures + 10ms);
  Answer(line, "a");
  EXPECT_NE(messages[messages.size() - 2].find("answers again after " + std::to_string(c.failures) +
                                               " rounds in a row"),
            std::string::npos)
      << messages[messages.size() - 2];
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, FailureLog,
    ::testing::Values(FailureLogCase{"EveryHundredth", 100ms, 250, {1, 101, 201}},
                      FailureLogCase{"OnceAMinute", 1000ms, 130, {1, 61, 121}}),
    [](const ::testing::TestParamInfo<FailureLogCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(SchedulerTest, AnUnknownCodeIsNotRecognisedEvenAfterAnAcknowledgedWrite) {
  Make(Options(0, 0ms, 1000ms));
  const std::size_t line = Line();
  const std::size_t a = Device(line, 'A', 1);
  scheduler->QueueControl(a, ControlRequest{320, "{}"});
  scheduler->QueueControl(a, ControlRequest{777, "{}"});
  Settle();
  Answer(line, "h");
  Answer(line, "a");
  Settle();
  EXPECT_EQ(recorder.controls,
            (std::vector<std::string>{"A 320 acknowledged 1", "A 777 not recognised -1"}));
  EXPECT_EQ(ports[0]->written, "WV") << "nothing went out for the unknown code";
  EXPECT_TRUE(scheduler->Done());
}

// Each case: what the device answers to a control before it falls silent, how the control
// ends, when (after that end) a late answer comes, if it does, and when the line's next
// exchange may begin.
struct ControlSilenceCase {
  const char* name;
  std::string answers;
  std::string outcome;
  Clock::duration late_answer;  ///< zero: none
  Clock::duration next_exchange;
};

void PrintTo(const ControlSilenceCase& c, std::ostream* os) { *os << c.name; }

class ControlSilence : public SchedulerTest,
                       public ::testing::WithParamInterface<ControlSilenceCase> {};

TEST_P(ControlSilence, AfterTheWriteRequestWentOutTheOutcomeIsUnknownAndTheLineDrained) {
  const ControlSilenceCase& c = GetParam();
  Make(Options(std::nullopt, 0ms, 200ms));
  const std::size_t line = Line(9600, 10);
  const std::size_t a = Device(line, 'A', 1);
  scheduler->QueueControl(a, ControlRequest{320, "{}"});
  Settle();
  if (!c.answers.empty()) Answer(line, c.answers);
  const std::size_t written = ports[0]->written.size();
  At(200ms);
  Settle();
  ASSERT_EQ(recorder.controls.size(), 1u);
  EXPECT_EQ(recorder.controls[0], "A 320 " + c.outcome + " -1");
  if (c.late_answer > Clock::duration::zero()) {
    EXPECT_TRUE(scheduler->WantsInput(line)) << "drained: its late answer is read";
    At(200ms + c.late_answer);
    Answer(line, "a");
    EXPECT_TRUE(recorder.rounds.empty()) << "the late answer is no round's";
  }
  if (c.next_exchange > Clock::duration::zero()) {
    At(200ms + c.next_exchange - 1us);
    Settle();
    EXPECT_EQ(ports[0]->written.size(), written) << "the line is left alone";
  }
  At(200ms + c.next_exchange);
  Settle();
  EXPECT_EQ(ports[0]->written.size(), written + 1) << "the next round starts";
}

// Four characters of 10 bits at 9600 baud: 4.1667 ms.
constexpr auto kFourChars = std::chrono::nanoseconds(4166666);

INSTANTIATE_TEST_SUITE_P(
    Scheduler, ControlSilence,
    ::testing::Values(ControlSilenceCase{"NoHandshake", "", "not answered", 0ms, 0ms},
                      ControlSilenceCase{"WriteRequestSentNoLateAnswer", "h", "unknown", 0ms,
                                         1000ms},
                      ControlSilenceCase{"WriteRequestSentLateAnswer", "h", "unknown", 300ms,
                                         300ms + kFourChars}),
    [](const ::testing::TestParamInfo<ControlSilenceCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(SchedulerTest, AStopAfterAControlsWriteRequestWentOutLeavesItsOutcomeUnknown) {
  Make(Options(std::nullopt, 0ms, 1000ms));
  const std::size_t a = Device(Line(), 'A', 1);
  const std::size_t b = Device(Line(), 'B', 1);
  scheduler->QueueControl(a, ControlRequest{320, "{}"});
  scheduler->QueueControl(b, ControlRequest{320, "{}"});
  Settle();
  Answer(0, "h");  // A's write request goes out; B has sent its poll frame only
  scheduler->Interrupt();
  EXPECT_EQ(recorder.controls,
            (std::vector<std::string>{"A 320 unknown -1", "B 320 interrupted -1"}));
}

}  // namespace
