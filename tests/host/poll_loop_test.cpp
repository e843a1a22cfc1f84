// The poll loop with its extension points, on a pseudo-terminal whose device stays silent:
// observers hear of every round and control that ends and get a tick on every pass, a
// timer and a descriptor added by another component run on the same loop, a control
// queued at run time waits its turn and calls back, and the run ends by itself once the
// device is given up. A port missing at start costs only its own line, which is polled
// once the port appears; a port another host holds stops the start.

#include "poll_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control_records.h"
#include "pty_slave.h"
#include "silent_device.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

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
  PollLoop loop(options, [&](const std::string& m) { messages.push_back(m); });
  ControlRecords control_records(records, [&](const std::string& m) { messages.push_back(m); });
  loop.Observe(control_records);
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
  // Why the loop woke: the pipe (a notice), the timer, the timeouts (deadlines); the
  // silent line never.
  const WakeReasons& wakes = loop.Wakes();
  EXPECT_EQ(wakes.passes, static_cast<std::uint64_t>(watcher.ticks)) << "a tick per pass";
  EXPECT_GE(wakes.notice, 1u);
  EXPECT_GE(wakes.timer, 1u);
  EXPECT_GE(wakes.deadline, 2u) << "each round ended at its timeout";
  EXPECT_EQ(wakes.readable, 0u);
  EXPECT_EQ(loop.GivenUp(), 1u);
  ASSERT_EQ(records.lines.size(), 1u) << "the control's records line";
  EXPECT_NE(records.lines[0].find("\"outcome\":\"not answered\""), std::string::npos)
      << records.lines[0];
  loop.Events().Unwatch(watch);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A pass counts under every reason it had; one with none ran out its wait.
TEST(WakeReasons, APassCountsUnderEachReasonItHad) {
  struct Case {
    std::size_t ready, lines, timers;
    WakeReasons expected;  // passes, deadline, readable, notice, timer
  };
  const Case cases[] = {
      {0, 0, 0, {1, 1, 0, 0, 0}},  // the wait ran out
      {1, 1, 0, {1, 0, 1, 0, 0}},  // a line
      {3, 3, 0, {1, 0, 1, 0, 0}},  // three lines at once: one wake-up
      {1, 0, 0, {1, 0, 0, 1, 0}},  // a writer's eventfd
      {0, 0, 2, {1, 0, 0, 0, 1}},  // two timers
      {2, 1, 1, {1, 0, 1, 1, 1}},  // a line, a notice and a timer together
      {1, 2, 0, {1, 0, 1, 0, 0}},  // more lines than handled: only those handled count
  };
  for (const Case& c : cases) {
    WakeReasons got;
    CountPass(got, c.ready, c.lines, c.timers);
    const std::string where = std::to_string(c.ready) + " ready, " + std::to_string(c.lines) +
                              " lines, " + std::to_string(c.timers) + " timers";
    EXPECT_EQ(got.passes, c.expected.passes) << where;
    EXPECT_EQ(got.deadline, c.expected.deadline) << where;
    EXPECT_EQ(got.readable, c.expected.readable) << where;
    EXPECT_EQ(got.notice, c.expected.notice) << where;
    EXPECT_EQ(got.timer, c.expected.timer) << where;
  }
}

TEST(WakeReasons, TheirTextGivesCountsOrFiguresPerDeviceRound) {
  const WakeReasons w{42, 20, 15, 4, 3};
  EXPECT_EQ(WakeReasonsText(w, 0), "42 (20 deadline, 15 readable, 4 notice, 3 timer)");
  EXPECT_EQ(WakeReasonsText(w, 2),
            "21.00 (10.00 deadline, 7.50 readable, 2.00 notice, 1.50 timer)");
}

// Bytes the device wrote to the line, as its other end reads them.
std::string Drain(int master) {
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

bool AddSilentDevice(PollLoop& loop, const std::string& name, const std::string& port,
                     std::string& error) {
  ModuleDevice made;
  made.device = std::make_unique<SilentDevice>();
  return loop.AddDevice(name, port, PortPlan{}, std::move(made), nullptr, {}, error);
}

TEST(PollLoop, APortMissingAtStartCostsOnlyItsLineAndIsPolledOnceItAppears) {
  PtySlave pump_line, tank_line;
  TempDir dir;
  ASSERT_TRUE(pump_line.Ok() && tank_line.Ok() && dir.Ok());
  const std::string tank_port = dir.File("ttyTank");  // not plugged in yet
  LoopOptions options;
  options.rounds = 1;
  options.timeout = 50ms;
  options.max_failures = 2;
  std::vector<std::string> messages;
  PollLoop loop(options, [&](const std::string& m) { messages.push_back(m); });
  std::string error;
  ASSERT_TRUE(AddSilentDevice(loop, "pump", pump_line.Slave(), error)) << error;
  ASSERT_TRUE(AddSilentDevice(loop, "tank", tank_port, error)) << error;
  ASSERT_TRUE(loop.OpenLines(error)) << "the healthy line is polled: " << error;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "serial port " + tank_port + ": cannot open: " + std::strerror(ENOENT));
  EXPECT_EQ(messages[1], "serial port " + tank_port +
                             " is not there: it is tried every round until it appears; the other "
                             "lines are polled");

  // The adapter is plugged in after the tank's first round found no port.
  struct PlugIn : Watcher {
    std::function<void()> plug;
    void OnRoundEnd(const RoundEnd& e) override {
      Watcher::OnRoundEnd(e);
      if (rounds.back() == "tank port" && plug) std::exchange(plug, nullptr)();
    }
  } watcher;
  watcher.plug = [&] { ASSERT_EQ(symlink(tank_line.Slave().c_str(), tank_port.c_str()), 0); };
  loop.Observe(watcher);
  loop.Run(NeverStop());

  EXPECT_EQ(Drain(pump_line.Master()), "PP") << "the pump's two rounds both went out";
  EXPECT_EQ(Drain(tank_line.Master()), "P") << "the tank is polled once its port is there";
  std::vector<std::string> tank, pump;
  for (const std::string& r : watcher.rounds) (r.rfind("tank", 0) == 0 ? tank : pump).push_back(r);
  EXPECT_EQ(tank, (std::vector<std::string>{"tank port", "tank silence"}));
  EXPECT_EQ(pump, (std::vector<std::string>{"pump silence", "pump silence"}));
  EXPECT_EQ(loop.GivenUp(), 2u);
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "serial port " + tank_port + ": open again"), 1);
}

TEST(PollLoop, APortAnotherHostHoldsStopsTheStart) {
  PtySlave held;
  ASSERT_TRUE(held.Ok());
  SerialPort other_host(held.Slave(), LineSettings(9600, 8, 0), nullptr);
  ASSERT_TRUE(other_host.Open()) << other_host.LastError();
  PollLoop loop(LoopOptions{}, [](const std::string&) {});
  std::string error;
  ASSERT_TRUE(AddSilentDevice(loop, "pump", held.Slave(), error)) << error;
  EXPECT_FALSE(loop.OpenLines(error));
  EXPECT_EQ(error.rfind("cannot start: serial port " + held.Slave() + ": in use by ", 0), 0u)
      << error;
}

}  // namespace
