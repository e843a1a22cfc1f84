// Controls judged by what the device did for that request, end to end: an unknown code
// after an acknowledged write is "not recognised", and a write whose answer comes after
// the timeout has an unknown outcome, in the records line and the exit status, and its
// late answer does not spoil the round after it.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSwitchOn[] = R"({"signal_id": "140800280010"})";

class ControlOutcomes : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  int RunHost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", port, "--records", Records()});
    return SimHost::RunHost(args);
  }
  std::vector<Json::Value> Controls() const {
    std::vector<Json::Value> out;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value value;
      if (Json::Reader().parse(line, value) && value.isMember("control")) out.push_back(value);
    }
    return out;
  }
};

TEST_F(ControlOutcomes, AnUnknownCodeAfterAnAcknowledgedWriteIsNotRecognised) {
  StartSimulator({});
  EXPECT_EQ(RunHost({"--rounds", "0", "--control", "320", kSwitchOn, "--control", "999", "{}"}), 3)
      << HostErrors();
  const auto controls = Controls();
  ASSERT_EQ(controls.size(), 2u) << HostErrors();
  EXPECT_EQ(controls[0]["result"].asInt(), 1);
  EXPECT_EQ(controls[0]["outcome"].asString(), "acknowledged");
  EXPECT_EQ(controls[1]["control"].asInt(), 999);
  EXPECT_EQ(controls[1]["result"].asInt(), -1) << "not the earlier request's result";
  EXPECT_EQ(controls[1]["outcome"].asString(), "not recognised");
  EXPECT_NE(HostErrors().find("control 999 {}: the device did not recognise the request"),
            std::string::npos)
      << HostErrors();
}

TEST_F(ControlOutcomes, AWriteAnsweredAfterTheTimeoutHasAnUnknownOutcome) {
  // The second answer (the write reply, after the handshake) comes 500 ms late.
  StartSimulator({"--delay-ms", "500@nth:2"});
  EXPECT_EQ(RunHost({"--rounds", "1", "--timeout", "0.2", "--data-id", "300", "--control", "320",
                     kSwitchOn}),
            5)
      << HostErrors();
  const auto controls = Controls();
  ASSERT_EQ(controls.size(), 1u) << HostErrors();
  EXPECT_EQ(controls[0]["outcome"].asString(), "unknown");
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("outcome unknown: the write request went out, but no answer in time"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("not answered"), std::string::npos) << errors;
  EXPECT_NE(errors.find("1 round completed, 0 abandoned"), std::string::npos)
      << "the late answer spoils no round\n"
      << errors;
}

}  // namespace
