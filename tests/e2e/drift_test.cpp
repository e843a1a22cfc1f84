// End to end: registers that drift in tq8031-sim reach the host's records with the value
// the simulator says it sent at each round, moving with time, and a simulator told to be
// quiet makes the host's rounds fail until it answers again.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_launcher.h"
#include "record_blocks.h"
#include "served_reads.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

class DriftAgainstHost : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    std::ofstream(dir.File("device.json")) << R"({"address": 5})";
  }

  std::vector<std::string> PollArgs(const std::string& rounds, const std::string& interval) {
    return {"--port",     port,      "--config",  dir.File("device.json"),
            "--data-id",  "300",     "--rounds",  rounds,
            "--interval", interval,  "--timeout", UnderEmulator() ? "1.5" : "0.3",
            "--records",  Records(), "--history", History()};
  }

  std::vector<std::vector<unsigned char>> RecordBytes() {
    std::vector<std::vector<unsigned char>> records;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value value;
      if (Json::Reader().parse(line, value) && value.isMember("hex")) {
        records.push_back(FromHex(value["hex"].asString()));
      }
    }
    return records;
  }
};

// Record offsets of the drifting registers, from the block table: area 11 registers 0..15
// go to bytes 65..80, area 5 registers 1..14 to bytes 4..17.
constexpr std::size_t kWideHigh = 65;  // area 11 register 0
constexpr std::size_t kWideLow = 66;   // area 11 register 1
constexpr std::size_t kWalked = 4;     // area 5 register 1

TEST_F(DriftAgainstHost, EachRoundRecordsTheDriftedValueItWasServed) {
  const auto before_start = std::chrono::steady_clock::now();
  // A thousand steps a second over a u16: the value is the simulator's age in ms (it
  // wraps only after 65 s); a walk of at most 3 a second within 10..90.
  StartSimulator(
      {"--seed", "7", "--drift", "11:0-1:ramp:1000:0:65535", "--drift", "5:1:walk:3:10:90"});
  const int rounds = 3;
  ASSERT_EQ(RunHost(PollArgs(std::to_string(rounds), "0.5")), 0) << HostErrors();
  const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - before_start)
                          .count();
  const std::vector<ServedRead> served = ReadServedLog(ServedLog());
  ASSERT_EQ(RoundDifferences(served, rounds), "");
  const auto records = RecordBytes();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(rounds)) << HostErrors();

  long previous = -1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<unsigned char>& record = records[static_cast<std::size_t>(round)];
    const auto first = served.begin() + round * static_cast<long>(kRecordBlocks.size());
    const std::vector<ServedRead> this_round(first, first + kRecordBlocks.size());
    EXPECT_EQ(RecordDifferences(record, this_round, 5), "") << "the bytes served this round";
    const long wide = record.at(kWideHigh) * 256L + record.at(kWideLow);
    EXPECT_LE(wide, age_ms) << "no older than the simulator";
    if (previous >= 0) {
      // Rounds start 500 ms apart; where a block falls in its round moves it by less.
      EXPECT_GE(wide - previous, 250) << "moved with time, not with the number of reads";
    }
    previous = wide;
    EXPECT_GE(record.at(kWalked), 10);
    EXPECT_LE(record.at(kWalked), 90);
  }
  // Registers without a drift keep their seeded values in every round.
  const auto unchanged = ServedRegister(served, 5, 11, 2);
  ASSERT_TRUE(unchanged.has_value()) << "area 11 register 2 is the same in every round";
  for (const auto& record : records) EXPECT_EQ(record.at(kWideLow + 1), *unchanged);
}

TEST_F(DriftAgainstHost, AQuietSimulatorFailsTheRoundsUntilItAnswersAgain) {
  StartSimulator({"--seed", "7"});
  const auto host =
      StartHost({"--port", port, "--config", dir.File("device.json"), "--data-id", "300",
                 "--interval", "0.1", "--timeout", UnderEmulator() ? "1.5" : "0.3", "--records",
                 Records(), "--history", History(), "--log-level", "debug"});
  const auto wait_for = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return RecordBytes().size() >= 1; })) << HostErrors();
  Simulator().Signal(SIGUSR1);
  ASSERT_TRUE(wait_for([&] { return SimulatorErrors().find("quiet") != std::string::npos; }));
  ASSERT_TRUE(wait_for([&] { return HostErrors().find("no answer in time") != std::string::npos; }))
      << HostErrors();
  const std::size_t while_quiet = RecordBytes().size();
  Simulator().Signal(SIGUSR2);
  ASSERT_TRUE(wait_for([&] { return RecordBytes().size() > while_quiet + 1; })) << HostErrors();
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(5s), 0) << HostErrors();
  const std::string seen = StopSimulator();
  EXPECT_NE(seen.find("answering again"), std::string::npos) << seen;
  EXPECT_NE(seen.find("unanswered while quiet "), std::string::npos) << seen;
}

}  // namespace
