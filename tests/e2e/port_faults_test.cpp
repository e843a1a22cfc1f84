// Faults of the line itself, end to end: a device that floods the host with bytes that
// never end an answer, a port that vanishes and comes back at the same path, and a port
// that is not there when the host starts. The host must survive them, say so once, poll
// the lines that work and lose nothing from its history.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "history_query.h"
#include "sim_host.h"

namespace {

using namespace std::chrono_literals;

class PortFaults : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--port",    port,      "--data-id", "300",
                                     "--records", Records(), "--history", History()};
    args.insert(args.end(), extra.begin(), extra.end());
    return SimHost::StartHost(args);
  }
  std::vector<std::string> RecordHex() const {
    std::vector<std::string> hex;
    for (const std::string& line : ReadLines(Records())) {
      Json::Value value;
      if (Json::Reader().parse(line, value) && value.isMember("hex")) {
        hex.push_back(value["hex"].asString());
      }
    }
    return hex;
  }
  std::size_t RecordCount() const { return RecordHex().size(); }
};

TEST_F(PortFaults, AFloodWithoutEndCostsItsRoundAndTheHostGoesOn) {
  // The third data reply of the first round (step 32) is 5000 bytes without EOT: more than the
  // host's 4096-byte receive buffer, so the driver must give the answer up.
  StartSimulator({"--flood", "nth:3"});
  auto host = StartHost({"--rounds", "3", "--timeout", "0.3", "--log-level", "debug"});
  ASSERT_EQ(host->Wait(30s), 0) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("round 1 abandoned after"), std::string::npos) << errors;
  EXPECT_NE(errors.find("at step 32: the driver refused an answer"), std::string::npos)
      << "given up at the flooded answer\n"
      << errors;
  EXPECT_NE(errors.find("3 rounds completed"), std::string::npos) << errors;
  EXPECT_GT(errors.find("completed in"), errors.find("round 1 abandoned"))
      << "rounds complete after the flood\n"
      << errors;
  EXPECT_EQ(RecordCount(), 3u);
  EXPECT_EQ(ReadHistory(History()).hex.size(), 3u);
  Simulator().Signal(SIGTERM);
  ASSERT_EQ(Simulator().Wait(5s), 0);
  EXPECT_NE(SimulatorErrors().find("flood 1"), std::string::npos) << SimulatorErrors();
}

TEST_F(PortFaults, APortThatVanishesAndComesBackIsReportedOnceAndPolledAgain) {
  const std::string link = dir.File("port");
  StartSimulator({"--link", link}, "first");
  port = link;
  auto host = StartHost({"--timeout", "0.2"});  // back-to-back rounds until stopped
  ASSERT_TRUE(WaitUntil([&] { return RecordCount() >= 2; }, 20s)) << HostErrors();

  Simulator("first").Signal(SIGTERM);
  ASSERT_EQ(Simulator("first").Wait(5s), 0) << SimulatorErrors("first");
  struct stat status {};
  EXPECT_NE(lstat(link.c_str(), &status), 0) << "the port is gone from its path";
  std::this_thread::sleep_for(1s);  // some five retries of the missing port
  EXPECT_FALSE(host->Wait(0ms).has_value()) << "the host survived the vanished port";
  const std::size_t before = RecordCount();
  const std::string during = HostErrors();
  EXPECT_EQ(CountOf(during, "vanished"), 1) << during;
  // Retried every round (the comeback below shows it), but told once, not once a round.
  EXPECT_EQ(CountOf(during, "the port is gone"), 1) << during;

  StartSimulator({"--link", link}, "second");
  ASSERT_TRUE(WaitUntil([&] { return RecordCount() >= before + 2; }, 20s))
      << "rounds complete again after the comeback\n"
      << HostErrors();
  EXPECT_FALSE(host->Wait(0ms).has_value());

  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(10s), 0) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_EQ(CountOf(errors, "vanished"), 1) << "once, not once per retry\n" << errors;
  EXPECT_EQ(CountOf(errors, "cannot open"), 0) << "the retries add no report\n" << errors;
  EXPECT_EQ(CountOf(errors, "serial port " + link + ": open again"), 1) << errors;
  EXPECT_NE(errors.find("stopped by signal"), std::string::npos) << errors;

  // Every record reported was committed, in order, and nothing else was.
  const std::vector<std::string> reported = RecordHex();
  EXPECT_EQ(ReadHistory(History()).hex, reported);
  EXPECT_GT(reported.size(), before);
}

// Two devices on two lines; "tank" on `tank_port`.
void WriteTwoLineSite(const std::string& path, const std::string& pump_port,
                      const std::string& tank_port) {
  std::ofstream(path) << R"({"devices": [
      {"name": "pump", "port": ")"
                      << pump_port << R"(", "data_id": 300, "config": {"address": 5}},
      {"name": "tank", "port": ")"
                      << tank_port << R"(", "data_id": 301, "config": {"address": 5}}]})";
}

TEST_F(PortFaults, APortMissingAtStartCostsOnlyItsOwnLineAndIsPolledOnceItAppears) {
  StartSimulator({}, "pump");
  const std::string tank_port = dir.File("ttyTank");  // its adapter is not plugged in yet
  WriteTwoLineSite(dir.File("site.json"), port, tank_port);
  auto host =
      SimHost::StartHost({"--site", dir.File("site.json"), "--rounds", "2", "--timeout", "0.2",
                          "--records", Records(), "--history", History(), "--log-level", "debug"});
  ASSERT_TRUE(WaitUntil([&] { return CountOf(HostErrors(), "[pump] round") >= 2; }, 20s))
      << "the healthy line is polled\n"
      << HostErrors();
  EXPECT_FALSE(host->Wait(0ms).has_value()) << "the host waits for the tank's port";
  const std::string before = HostErrors();
  EXPECT_EQ(CountOf(before, "serial port " + tank_port + ": cannot open: No such file"), 1)
      << before;
  EXPECT_EQ(CountOf(before, "serial port " + tank_port +
                                " is not there: it is tried every "
                                "round until it appears; the other lines are polled"),
            1)
      << before;
  EXPECT_NE(before.find("[tank] round 1 abandoned after"), std::string::npos) << before;
  EXPECT_NE(before.find("the port is gone"), std::string::npos) << before;

  StartSimulator({"--link", tank_port}, "tank");
  ASSERT_EQ(host->Wait(30s), 0) << HostErrors();
  const std::string errors = HostErrors();
  EXPECT_NE(errors.find("[pump] 2 rounds completed, 0 abandoned"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[tank] 2 rounds completed, "), std::string::npos) << errors;
  EXPECT_EQ(CountOf(errors, "serial port " + tank_port + ": open again"), 1) << errors;
  EXPECT_EQ(CountOf(errors, "cannot open"), 1) << "the retries add no report\n" << errors;
  EXPECT_EQ(RecordCount(), 4u);
  EXPECT_EQ(ReadHistory(History()).hex, RecordHex());
}

// --once tells which devices did not answer and why: a missing port is cause "port". A host
// whose every port is missing says so in one line, and `check` warns of such a port.
TEST_F(PortFaults, OnceTellsAMissingPortAndAHostWithoutAnyPortSaysSo) {
  StartSimulator({}, "pump");
  const std::string tank_port = dir.File("ttyTank");
  WriteTwoLineSite(dir.File("site.json"), port, tank_port);
  EXPECT_EQ(RunHost({"--site", dir.File("site.json"), "--once", "--timeout", "0.3"}, "once"), 6)
      << HostErrors("once");
  const std::vector<std::string> verdict = ReadLines(dir.File("once.out"));
  ASSERT_EQ(verdict.size(), 2u) << ReadFile(dir.File("once.out"));
  EXPECT_EQ(verdict[0].rfind("pump: answered in ", 0), 0u) << verdict[0];
  EXPECT_EQ(verdict[1], "tank: no answer (port)");

  EXPECT_EQ(RunHost({"check", "--site", dir.File("site.json")}, "check"), 0) << HostErrors("check");
  EXPECT_NE(ReadFile(dir.File("check.err"))
                .find("warning: devices[1].port: \"" + tank_port +
                      "\" does not exist: its devices are polled once it appears"),
            std::string::npos)
      << ReadFile(dir.File("check.err"));
  EXPECT_EQ(CountOf(ReadFile(dir.File("check.err")), "warning"), 1)
      << "the pump's port is there\n"
      << ReadFile(dir.File("check.err"));
  EXPECT_NE(ReadFile(dir.File("check.out")).find("site.json: valid, 2 devices, 1 warning"),
            std::string::npos)
      << ReadFile(dir.File("check.out"));

  EXPECT_EQ(RunHost({"--port", tank_port, "--data-id", "301", "--once"}, "alone"), 6)
      << HostErrors("alone");
  EXPECT_NE(ReadFile(dir.File("alone.err"))
                .find("serial port " + tank_port +
                      " is not there: nothing is polled until it appears; it is tried every "
                      "round"),
            std::string::npos)
      << ReadFile(dir.File("alone.err"));
  EXPECT_NE(ReadFile(dir.File("alone.out")).find(": no answer (port)"), std::string::npos)
      << ReadFile(dir.File("alone.out"));
}

}  // namespace
