// Controls from the web console against a running host and the simulator: a control by
// name moves the simulator's register and answers with the device's outcome; what the
// session, the site file or the map does not allow is refused with nothing on the line;
// a silent device's control ends without an answer; every control, refusals too, is in
// the audit trail with the user's name, and a flood of refusals only so far.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "history_query.h"
#include "sim_host.h"
#include "web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "correct horse 42";
constexpr int kSetpointArea = 5, kSetpointRegister = 2;
// What the simulator's frame log says for each write it took to the setpoint's register.
constexpr char kSetpointWrite[] = "write area 5 register 2 value ";

class WebControl : public ::testing::Test, protected SimHost {
 protected:
  // The simulator with its setpoint at 7, a host polling it with the console on a port
  // the kernel picks, a users file with ann, and ann logged in.
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(RunHostWithInput({"passwd", "--users", dir.File("users"), "ann"},
                               std::string(kPassword) + "\n", "passwd"),
              0)
        << HostErrors("passwd");
    std::ofstream(dir.File("registers.json")) << R"({"5": {"2": 7}})";
    const std::string line =
        StartSimulator({"--verbose", "--address", "5", "--registers", dir.File("registers.json")});
    ASSERT_FALSE(line.empty());
    // setpoint: bytes 0 to 255 in steps of 0.25; limit is writable but not allowed.
    std::ofstream(dir.File("map.json")) << R"({"registers": [
        {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25, "unit": "C",
         "writable": true},
        {"name": "limit", "area": 5, "address": 5, "type": "u8", "writable": true}]})";
    std::ofstream(dir.File("site.json")) << R"({"interval": 0.2, "timeout": 0.5,
      "http": {"listen": "127.0.0.1:0", "users_file": "users"},
      "devices": [{"name": "boiler", "port": ")" +
                                                line +
                                                R"(", "data_id": 1, "config": {"address": 5},
                   "map": "map.json", "remote_control": [{"names": ["setpoint"]}]}]})";
    host_ = StartHost({"--site", dir.File("site.json"), "--history", History(), "--records",
                       Records(), "--control-socket", "off", "--trace", "off"});
    for (const auto end = Clock::now() + 15s; Clock::now() < end && port_ <= 0;) {
      port_ = ServedPort(HostErrors(), "127.0.0.1");
      if (port_ <= 0 && host_->Wait(50ms)) break;
    }
    ASSERT_GT(port_, 0) << HostErrors();
    Json::Value body;
    body["user"] = "ann";
    body["password"] = kPassword;
    const Answer in = Post(port_, "/api/login", Json::FastWriter().write(body));
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string set = in.HeaderValue("Set-Cookie");
    cookie_ = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
    token_ = "X-QRX-Token: " + Parse(in.body)["token"].asString() + "\r\n";
    ASSERT_TRUE(WaitUntil([&] { return ServedSetpoint().has_value(); }, 20s)) << HostErrors();
  }

  void TearDown() override {
    if (host_) StopHost();
  }

  void StopHost() {
    host_->Signal(SIGTERM);
    host_->Wait(20s);
    host_.reset();
  }

  Answer Control(const std::string& body) {
    return Post(port_, "/api/devices/boiler/control", body, cookie_ + token_);
  }

  // The setpoint's register in the simulator's newest reply that carried it: its own
  // state, not the host's word for it.
  std::optional<int> ServedSetpoint() const {
    std::optional<int> value;
    for (const std::string& line : ReadLines(ServedLog())) {
      const Json::Value r = Parse(line);
      const int start = r["start"].asInt(), count = r["count"].asInt();
      const std::string hex = r["data"].asString();
      if (r["area"].asInt() != kSetpointArea || r["faults"].asString() != "" ||
          start > kSetpointRegister || start + count <= kSetpointRegister) {
        continue;
      }
      const std::size_t at = static_cast<std::size_t>(kSetpointRegister - start) * 2;
      if (hex.size() >= at + 2) value = std::stoi(hex.substr(at, 2), nullptr, 16);
    }
    return value;
  }

  // The writes to the setpoint the simulator took or refused, as its frame log has them.
  int SetpointWrites() const { return CountOf(SimulatorErrors(), kSetpointWrite); }

  std::unique_ptr<ChildProcess> host_;
  int port_ = -1;
  std::string cookie_, token_;
};

TEST_F(WebControl, AControlByNameMovesTheSimulatorsRegisterAndIsAuditedWithTheUser) {
  ASSERT_EQ(ServedSetpoint(), 7);
  const std::string body = R"({"name": "setpoint", "value": 21.5})";
  const Answer a = Control(body);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json::Value answer = Parse(a.body);
  EXPECT_EQ(answer["outcome"].asString(), "acknowledged") << a.body;
  EXPECT_EQ(answer["result"].asInt(), 1) << a.body;
  EXPECT_EQ(answer["byte"].asInt(), 86) << "21.5 / 0.25";
  EXPECT_EQ(answer["text"].asString(), "acknowledged by the device") << a.body;
  // The simulator holds it: the next rounds' replies carry it.
  EXPECT_TRUE(WaitUntil([&] { return ServedSetpoint() == 86; }, 20s)) << SimulatorErrors();
  EXPECT_EQ(CountOf(SimulatorErrors(), "write area 5 register 2 value 0x56"), 1)
      << SimulatorErrors();
  StopHost();
  EXPECT_EQ(
      QueryText(History(), "SELECT topic, text, device, outcome, result FROM remote_control_audit"),
      "web: user ann from 127.0.0.1|" + body + "|boiler|acknowledged|1;");
  EXPECT_EQ(CountOf(ReadFile(Records()), R"("control":310)"), 1) << "the records' control line";
}

// Each refused before any line had it; a control that is let through afterwards is the
// only write the simulator saw, so none of these was queued ahead of it.
TEST_F(WebControl, WhatIsNotAllowedIsRefusedWithNothingOnTheLine) {
  struct Case {
    const char* what;
    std::string headers, body;
    int status;
    const char* error;  // the answer's "error", or "" to leave it unchecked
  };
  const std::string both = cookie_ + token_;
  const Case cases[] = {
      {"no token", cookie_, R"({"name": "setpoint", "value": 20})", 403, ""},
      {"a wrong token", cookie_ + "X-QRX-Token: " + std::string(64, '0') + "\r\n",
       R"({"name": "setpoint", "value": 20})", 403, ""},
      {"no session", token_, R"({"name": "setpoint", "value": 20})", 403, ""},
      {"writable, not allowed", both, R"({"name": "limit", "value": 3})", 403,
       "limit is not allowed for this device; its \"remote_control\" allows setpoint"},
      {"not in the map", both, R"({"name": "nothing", "value": 3})", 403,
       "nothing is not allowed for this device; its \"remote_control\" allows setpoint"},
      {"out of range", both, R"({"name": "setpoint", "value": 99.5})", 400,
       "setpoint: 99.5 is out of range 0 to 63.75 (register area 5 address 2, byte 0 to 255)"},
      {"not a whole step", both, R"({"name": "setpoint", "value": 21.1})", 400, ""},
      {"a text value", both, R"({"name": "setpoint", "value": "21.5"})", 400,
       "\"value\" must be a number"},
      {"no value", both, R"({"name": "setpoint"})", 400, "\"value\" must be a number"},
      {"a name that is no text", both, R"({"name": 3, "value": 1})", 400, ""},
      {"another member", both, R"({"name": "setpoint", "value": 20, "code": 310})", 400, ""},
      {"no JSON", both, R"({"name": "setpoint", "value": 20)", 400, ""},
  };
  for (const Case& c : cases) {
    const Answer a = Post(port_, "/api/devices/boiler/control", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (*c.error != '\0') {
      EXPECT_EQ(Parse(a.body)["error"].asString(), c.error) << c.what;
    }
  }
  const Answer let = Control(R"({"name": "setpoint", "value": 10})");
  ASSERT_EQ(let.status, 200) << let.body;
  EXPECT_EQ(Parse(let.body)["byte"].asInt(), 40);
  EXPECT_EQ(SetpointWrites(), 1) << SimulatorErrors();
  EXPECT_EQ(CountOf(SimulatorErrors(), "write area 5 register 2 value 0x28"), 1);
  EXPECT_EQ(CountOf(SimulatorErrors(), "write area 5 register 5"), 0) << "limit untouched";
  StopHost();
  // Refusals the host's rules made are audited with the user's name; those without a
  // session have no user to name and are not.
  EXPECT_EQ(QueryText(History(),
                      "SELECT topic, outcome, result FROM remote_control_audit "
                      "WHERE outcome = 'refused'"),
            "web: user ann from 127.0.0.1|refused|3;web: user ann from 127.0.0.1|refused|3;"
            "web: user ann from 127.0.0.1|refused|3;web: user ann from 127.0.0.1|refused|3;");
  EXPECT_EQ(CountOf(ReadFile(Records()), R"("control")"), 1) << "only the control let through";
}

TEST_F(WebControl, ASilentDevicesControlEndsWithNoAnswer) {
  Simulator().Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return SimulatorErrors().find("quiet:") != std::string::npos; }, 5s));
  const Answer a = Control(R"({"name": "setpoint", "value": 21.5})");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json::Value answer = Parse(a.body);
  EXPECT_EQ(answer["outcome"].asString(), "no answer") << a.body;
  EXPECT_EQ(answer["result"].asInt(), -1) << a.body;
  StopHost();
  EXPECT_EQ(QueryText(History(), "SELECT topic, outcome FROM remote_control_audit"),
            "web: user ann from 127.0.0.1|not answered;");
  Simulator().Signal(SIGUSR2);
  EXPECT_EQ(ServedSetpoint(), 7) << "the register kept its value";
}

// Thirty refusals in a minute: ten audited one by one, the rest in one summary row; one
// log line.
TEST_F(WebControl, AFloodOfRefusalsFillsNeitherTheAuditNorTheLog) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Control(R"({"name": "limit", "value": 1})").status, 403);
  StopHost();
  EXPECT_EQ(
      QueryText(History(), "SELECT count(*) FROM remote_control_audit WHERE length(text) > 0"),
      "10;");
  EXPECT_EQ(
      QueryText(
          History(),
          "SELECT topic, reason FROM remote_control_audit WHERE coalesce(length(text), 0) = 0"),
      "web: user ann|20 more refused requests from web: user ann;");
  EXPECT_EQ(CountOf(HostErrors(), "refused a control from web: user ann from 127.0.0.1"), 1)
      << HostErrors();
  EXPECT_EQ(SetpointWrites(), 0);
}

}  // namespace
