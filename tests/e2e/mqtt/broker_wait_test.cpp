// The uplink on the host's own event loop against listeners that are not working
// brokers: one that never says a thing, one that reads and never answers, one that speaks
// another protocol, one that goes quiet after the login, one that hangs up. Waiting for
// them costs the loop no more passes than its own timers make, each ends with a reason
// that says what happened, and the next attempt follows with the back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "child_launcher.h"
#include "child_process.h"
#include "fake_broker.h"
#include "poll_loop.h"
#include "pty_slave.h"
#include "silent_device.h"
#include "uplink.h"
#include "uplink_loop.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the loop when `done` says so; asked on every pass.
class StopWhen : public StopRequest {
 public:
  explicit StopWhen(std::function<bool()> done) : done_(std::move(done)) {}
  bool Requested() const override { return done_(); }

 private:
  std::function<bool()> done_;
};

struct PassCounter : LoopObserver {
  void OnProgress(Clock::time_point) override { ++passes; }
  long passes = 0;
};

// qrxhost's loop in small: one line with a device that never answers, rounds every
// second, and the uplink on the same event loop, sending to 127.0.0.1:`port`.
class HostLoop {
 public:
  HostLoop(int port, int keepalive_s) : loop_(Options(), [](const std::string&) {}) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.client_id = "c1";
    s.keepalive_s = keepalive_s;
    std::string error;
    EXPECT_TRUE(CompleteMqttSettings(s, error)) << error;
    uplink_ = std::make_unique<Uplink>(s, "", "",
                                       std::vector<Uplink::Device>{{"boiler", 300, {}, nullptr}},
                                       [this](const std::string& m) {
                                         std::lock_guard<std::mutex> lock(m_);
                                         reports_ += m + "\n";
                                       });
    ModuleDevice made;
    made.device = std::make_unique<SilentDevice>();
    ok_ =
        pty_.Ok() &&
        loop_.AddDevice("boiler", pty_.Slave(), PortPlan{}, std::move(made), nullptr, {}, error) &&
        loop_.OpenLines(error) && uplink_->Start(error);
    EXPECT_TRUE(ok_) << error;
    if (ok_) on_loop_ = std::make_unique<UplinkOnLoop>(*uplink_, loop_);
    loop_.Observe(counter_);
  }
  bool Ok() const { return ok_; }
  /// Runs the loop until `done` holds (false) or `limit` passes (true).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    bool timed_out = false;
    loop_.Run(StopWhen([&] {
      timed_out = Clock::now() >= end;
      return timed_out || done();
    }));
    return !timed_out;
  }
  long Passes() const { return counter_.passes; }
  Uplink& GetUplink() { return *uplink_; }
  std::string Reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }

 private:
  static LoopOptions Options() {
    LoopOptions o;
    o.interval = 1000ms;
    o.timeout = 200ms;
    return o;
  }

  PtySlave pty_;
  PollLoop loop_;
  std::unique_ptr<Uplink> uplink_;
  std::unique_ptr<UplinkOnLoop> on_loop_;
  PassCounter counter_;
  std::mutex m_;
  std::string reports_;
  bool ok_ = false;
};

struct WaitCase {
  const char* name;
  FakeBrokerKind kind;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitingForABroker : public ::testing::TestWithParam<WaitCase> {};

// A loop that spins makes thousands of passes a second, even under an emulator; the
// loop's own timers make a few.
TEST_P(WaitingForABroker, CostsTheLoopNoPassesBeyondItsTimers) {
  FakeBroker broker(GetParam().kind);
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  HostLoop host(broker.Port(), 30);
  ASSERT_TRUE(host.Ok());
  Uplink& uplink = host.GetUplink();
  const bool wants_login = GetParam().kind == FakeBrokerKind::kQuietAfterLogin;
  ASSERT_TRUE(host.RunUntil(
      [&] { return broker.Connections() >= 1 && (!wants_login || uplink.Connected()); },
      ForTarget(10s)))
      << host.Reports();
  const long before = host.Passes();
  const auto window = 3s;
  const auto end = Clock::now() + window;
  host.RunUntil([&] { return Clock::now() >= end; }, window + 5s);
  const long passes = host.Passes() - before;
  EXPECT_LE(passes, 60) << "passes of the loop in " << window.count() << " s";
  EXPECT_EQ(uplink.Connected(), wants_login) << host.Reports();
}

INSTANTIATE_TEST_SUITE_P(Fake, WaitingForABroker,
                         ::testing::Values(WaitCase{"Silent", FakeBrokerKind::kSilent},
                                           WaitCase{"Stalled", FakeBrokerKind::kStalled},
                                           WaitCase{"Garbage", FakeBrokerKind::kGarbage},
                                           WaitCase{"QuietAfterLogin",
                                                    FakeBrokerKind::kQuietAfterLogin}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct LossCase {
  const char* name;
  FakeBrokerKind kind;
  const char* reason;  ///< with a keep-alive of 5 s
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LosingABroker : public ::testing::TestWithParam<LossCase> {};

TEST_P(LosingABroker, SaysWhatHappenedAndTriesAgain) {
  FakeBroker broker(GetParam().kind);
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  HostLoop host(broker.Port(), 5);
  ASSERT_TRUE(host.Ok());
  const std::string expected = "MQTT broker mqtt://127.0.0.1:" + std::to_string(broker.Port()) +
                               ": " + GetParam().reason +
                               "; polling and history carry on, retrying with back-off\n";
  // Keep-alive 5 s: the login gives up after 5 s, the keep-alive after its ping went
  // unanswered for 5 s more.
  EXPECT_TRUE(host.RunUntil([&] { return host.Reports().find(expected) != std::string::npos; },
                            ForTarget(20s)))
      << host.Reports();
  EXPECT_TRUE(host.RunUntil([&] { return broker.Connections() >= 2; }, ForTarget(10s)))
      << "a second attempt; " << host.Reports();
  EXPECT_EQ(CountOf(host.Reports(), "MQTT broker"), 1) << "one message per kind of trouble";
}

INSTANTIATE_TEST_SUITE_P(
    Fake, LosingABroker,
    ::testing::Values(
        LossCase{"Silent", FakeBrokerKind::kSilent,
                 "the broker accepted the connection but the login did not complete within 5 s"},
        LossCase{"Stalled", FakeBrokerKind::kStalled,
                 "the broker accepted the connection but the login did not complete within 5 s"},
        // "220 mail" of the mail server's greeting.
        LossCase{"Garbage", FakeBrokerKind::kGarbage,
                 "the broker's port answered with bytes that are not MQTT "
                 "(32 32 30 20 6d 61 69 6c, where a CONNACK begins 20 02)"},
        LossCase{"QuietAfterLogin", FakeBrokerKind::kQuietAfterLogin,
                 "no answer from the broker to the keep-alive ping within 5 s"},
        LossCase{"Closing", FakeBrokerKind::kClosing,
                 "the broker closed the connection before the login completed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
