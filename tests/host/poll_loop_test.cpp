// The poll loop with its extension points, on a pseudo-terminal whose device stays silent:
// observers hear of every round and control that ends and get a tick on every pass, a
// timer and a descriptor added by another component run on the same loop, a control
// queued at run time waits its turn and calls back, and the run ends by itself once the
// device is given up.

#include "poll_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pty_slave.h"

namespace {

using namespace std::chrono_literals;

// Writes a frame for every round and for control 320, and never hears an answer.
class SilentDevice : public QRXSPDevice {
 public:
  SilentDevice() { baud_rate_ = 9600; }
  using QRXSPDevice::LoadFromCache;
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  bool RefreshStatus() override {
    QRXSPDevice::RefreshStatus();
    const unsigned char frame = 'P';
    return SendData(&frame, 1);
  }
  int DeviceIoControl(int code, const void*, int, void* out, int out_len, int& ret_len) override {
    if (out_len < static_cast<int>(sizeof(int))) return -1;
    const int word = code == 320 ? 1 : -1;
    if (code == 320) {
      const unsigned char frame = 'W';
      SendData(&frame, 1);
    }
    std::memcpy(out, &word, sizeof(word));
    ret_len = sizeof(word);
    return 0;
  }
};

class NoRecords : public RecordLines {
 public:
  bool WriteLine(const std::string& line) override {
    lines.push_back(line);
    return true;
  }
  std::vector<std::string> lines;
};

class NeverStop : public StopRequest {
 public:
  bool Requested() const override { return false; }
};

struct Watcher : LoopObserver {
  void OnRoundEnd(const RoundEnd& e) override {
    rounds.push_back(e.device + " " + CauseName(e.cause));
  }
  void OnControlEnd(const ControlEnd& e) override {
    controls.push_back(e.device + " " + std::to_string(e.code) + " " + OutcomeName(e.outcome));
  }
  void OnProgress(std::chrono::steady_clock::time_point) override { ++ticks; }
  std::vector<std::string> rounds, controls;
  int ticks = 0;
};

TEST(PollLoop, OtherComponentsPlugInAndARunAgainstADeadDeviceEnds) {
  PtySlave pty;
  ASSERT_TRUE(pty.Ok());
  LoopOptions options;
  options.rounds = 1;
  options.timeout = 50ms;
  options.max_failures = 2;
  NoRecords records;
  std::vector<std::string> messages;
  PollLoop loop(options, records, [&](const std::string& m) { messages.push_back(m); });
  ModuleDevice made;
  made.device = std::make_unique<SilentDevice>();
  std::string error;
  ASSERT_TRUE(loop.AddDevice("pump", pty.Slave(), PortPlan{}, std::move(made), nullptr, {}, error))
      << error;
  ASSERT_TRUE(loop.OpenLines(error)) << error;

  Watcher watcher;
  loop.Observe(watcher);
  std::size_t pump = 99;
  ASSERT_TRUE(loop.FindDevice("pump", pump));
  std::vector<std::string> done;
  loop.QueueControl(pump, ControlRequest{320, "{}"}, [&](const ControlEnd& e) {
    done.push_back(std::string(OutcomeName(e.outcome)) + " " + std::to_string(e.result));
  });
  bool timer_ran = false;
  loop.Events().AddTimer(std::chrono::steady_clock::now() + 10ms, [&] { timer_ran = true; });
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  int readable = 0;
  const auto watch = loop.Events().Watch(pipe_fds[0], {true, false, false}, [&](std::uint32_t) {
    char c;
    while (read(pipe_fds[0], &c, 1) == 1) ++readable;
  });
  ASSERT_NE(watch, 0u);
  ASSERT_EQ(write(pipe_fds[1], "xy", 2), 2);

  loop.Run(NeverStop());

  EXPECT_EQ(done, std::vector<std::string>{"not answered -1"});
  EXPECT_EQ(watcher.controls, std::vector<std::string>{"pump 320 not answered"});
  EXPECT_EQ(watcher.rounds, (std::vector<std::string>{"pump silence", "pump silence"}));
  EXPECT_GT(watcher.ticks, 0);
  EXPECT_TRUE(timer_ran);
  EXPECT_EQ(readable, 2);
  EXPECT_EQ(loop.GivenUp(), 1u);
  ASSERT_EQ(records.lines.size(), 1u) << "the control's records line";
  EXPECT_NE(records.lines[0].find("\"outcome\":\"not answered\""), std::string::npos)
      << records.lines[0];
  loop.Events().Unwatch(watch);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
