// The module's trace as a reader of it sees it: byte for byte the text recorded from a
// traced run (tests/e2e/golden/trace-two-rounds.txt), whether it goes to a file named by
// --trace or to standard output; and nothing at all when it is off.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_host.h"

namespace {

class Trace : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    // The seeded registers and a checksum refused once: the same replies every run.
    ASSERT_FALSE(StartSimulator({"--bad-checksum", "nth:3"}).empty());
    // Threshold settings, so that the framework's own trace of the configuration shows.
    std::ofstream(dir.File("device.json")) << R"({"appSetting": {"b_mode": "3"},
              "thresholdSetting": {"t1": {"SignalName": "flow", "NMAlarmID": "A7"}}})";
  }
  std::vector<std::string> Args() const {
    // A timeout generous enough that no round of a loaded machine ends in silence, which
    // would repeat its blocks in the trace; the refused reply's round is retried after it.
    return {"--port", port, "--config", dir.File("device.json"), "--rounds", "2", "--timeout", "2"};
  }
  static std::string Expected() {
    return ReadFile(std::string(QRX_SOURCE_DIR) + "/tests/e2e/golden/trace-two-rounds.txt");
  }
};

TEST_F(Trace, ATraceFileHoldsTheRecordedTextByteForByte) {
  std::vector<std::string> args = Args();
  args.push_back("--trace=" + dir.File("trace.log"));
  ASSERT_EQ(RunHost(args), 0) << HostErrors();
  const std::string expected = Expected();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadFile(dir.File("trace.log")), expected);
  EXPECT_EQ(HostOutput(), "");
}

TEST_F(Trace, StandardOutputHoldsTheSameText) {
  ASSERT_EQ(RunHost(Args()), 0) << HostErrors();
  EXPECT_EQ(HostOutput(), Expected());
}

TEST_F(Trace, OffLeavesStandardOutputEmpty) {
  std::vector<std::string> args = Args();
  args.insert(args.end(), {"--trace", "off"});
  ASSERT_EQ(RunHost(args), 0) << HostErrors();
  EXPECT_EQ(HostOutput(), "");
}

}  // namespace
