// Faults end to end: a misbehaving device or a killed host must cost one round at
// most and never what the history had committed.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history_query.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

class Faults : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // The host on the simulator's line, with `extra` after the options every test gives.
  std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--port", port,        "--data-id", "300",       "--timeout",
                                     "0.3",    "--records", Records(),   "--history", History()};
    args.insert(args.end(), extra.begin(), extra.end());
    return SimHost::StartHost(args);
  }
};

struct Scenario {
  const char* name;
  std::vector<std::string> sim_args;
  const char* reason;  // what the host says when it abandons a round
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class DeviceFaults : public Faults, public ::testing::WithParamInterface<Scenario> {};

TEST_P(DeviceFaults, CostOnlyTheRoundsTheyHit) {
  StartSimulator(GetParam().sim_args);
  auto host = StartHost({"--rounds", "4"});
  ASSERT_EQ(host->Wait(20s), 0) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("4 rounds completed"), std::string::npos) << errors;
  EXPECT_GE(CountOf(errors, "abandoned after"), 1) << errors;
  EXPECT_NE(errors.find(GetParam().reason), std::string::npos) << errors;
  EXPECT_EQ(ReadLines(Records()).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, DeviceFaults,
    ::testing::Values(
        Scenario{"SilentMidRound", {"--silent", "nth:9"}, "at step 34: no answer in time"},
        Scenario{"ChecksumBursts", {"--bad-checksum", "every:20"}, "refused an answer"},
        Scenario{"WrongHandshakes", {"--bad-handshake", "every:23"}, "refused an answer"},
        Scenario{"LateAnswers", {"--delay-ms", "500@nth:20"}, "no answer in time"},
        Scenario{"RandomChecksums",
                 {"--bad-checksum", "rate:0.1", "--fault-seed", "1"},
                 "refused an answer"},
        Scenario{"GarbageBeforeAnswers", {"--garbage", "every:31"}, "refused an answer"},
        Scenario{"NulsForDigits", {"--nul-char", "every:20"}, "refused an answer"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Faults, AHostKilledDuringHeavyWritesLosesNothingItReported) {
  StartSimulator({});
  auto host = StartHost({});  // back-to-back rounds until killed
  // Killed once it has written many lines (lines follow their commits by up to a
  // window); waiting for them rather than for a fixed time holds under an emulator too.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ReadLines(Records()).size() <= 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  host->Signal(SIGKILL);
  ASSERT_EQ(host->Wait(5s), 128 + SIGKILL);

  const std::vector<std::string> lines = ReadLines(Records());
  ASSERT_GT(lines.size(), 10u) << "the host wrote many records before the kill";
  const HistoryContents history = ReadHistory(History());
  EXPECT_EQ(history.integrity, "ok");
  ASSERT_GE(history.hex.size(), lines.size()) << "every line written was committed first";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json::Value record;
    Json::Reader().parse(lines[i], record);
    EXPECT_EQ(record["hex"].asString(), history.hex[i]) << "line " << i;
  }

  // The next host carries on with the same database.
  auto again = StartHost({"--rounds", "2"});
  ASSERT_EQ(again->Wait(30s), 0) << HostErrors();
  EXPECT_EQ(ReadHistory(History()).hex.size(), history.hex.size() + 2)
      << "two rounds; the cached record handed back is not stored again";
}

}  // namespace
