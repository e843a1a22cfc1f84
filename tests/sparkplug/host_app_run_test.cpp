// End to end with the Sparkplug B profile: the real qrxhost polling two simulators,
// Debian's mosquitto on a free loopback port, and a recorder on spBv1.0/#. The run goes
// through a device's silence and return, an NCMD rebirth, DCMDs the allow-list lets
// through and one it does not, a killed host, a restarted host and a broker outage; then
// host_app.mjs (a host application that decodes with sparkplug-payload) reads the whole
// recording and must find every message decoded and no rule broken. What moved on the
// line is taken from the simulators' own logs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_launcher.h"
#include "history_query.h"
#include "json_text.h"
#include "served_reads.h"
#include "sim_host.h"
#include "test_broker.h"

#ifndef QRX_NODE
#error "QRX_NODE (the node program) and QRX_SPARKPLUG_SCRIPTS (tests/sparkplug) must be defined"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kGroup = "G";
const std::string kEdge = "E";

std::string TopicOf(const std::string& type, const std::string& device = "") {
  return "spBv1.0/" + kGroup + "/" + type + "/" + kEdge + (device.empty() ? "" : "/" + device);
}

// The index of the first message at or after `from` on `topic`; messages.size() if none.
std::size_t Find(const std::vector<Received>& messages, const std::string& topic,
                 std::size_t from) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].topic == topic) return i;
  }
  return messages.size();
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class SparkplugRun : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    // Whether the checker can run at all: an empty recording has nothing wrong.
    std::ofstream(dir.File("empty.txt")).flush();
    const int status = RunNode({Script("host_app.mjs"), dir.File("empty.txt")}, "probe");
    if (status == 77) GTEST_SKIP() << ReadFile(dir.File("probe.err"));
    ASSERT_EQ(status, 0) << ReadFile(dir.File("probe.err"));
  }

  static std::string Script(const std::string& name) {
    return std::string(QRX_SPARKPLUG_SCRIPTS) + "/" + name;
  }
  // Runs a node script of tests/sparkplug to its end: its exit status, its output in
  // NAME.out and NAME.err (afresh).
  int RunNode(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), QRX_NODE);
    std::remove(dir.File(name + ".out").c_str());
    std::remove(dir.File(name + ".err").c_str());
    ChildProcess node(args, dir.File(name + ".out"), dir.File(name + ".err"),
                      ChildProcess::Runs::kOnBuildMachine);
    return node.Wait(60s).value_or(-1);
  }
  int Command(std::vector<std::string> args) {
    args.insert(args.begin(), Script("command.mjs"));
    args.insert(args.end(),
                {"--group", kGroup, "--edge", kEdge, "--port", std::to_string(broker_->Port())});
    return RunNode(args, "command");
  }

  void TearDown() override {
    if (!HasFailure()) return;
    // Kept beside the test's build folder, to be read again with host_app.mjs.
    SaveRecording();
    std::error_code ignored;
    std::filesystem::copy_file(dir.File("recording.txt"), "sparkplug_run_recording.txt",
                               std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::copy_file(dir.File("checker.out"), "sparkplug_run_summary.json",
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }

  void SaveRecording() {
    std::ofstream out(dir.File("recording.txt"), std::ios::trunc);
    for (const Received& m : recorder_.Messages()) out << m.topic << ' ' << Hex(m.payload) << '\n';
  }
  // The recording so far as host_app.mjs reads it, and its summary (null when it printed
  // none); `status` is its exit status.
  Json::Value Check(int& status) {
    SaveRecording();
    status = RunNode({Script("host_app.mjs"), dir.File("recording.txt")}, "checker");
    return ParseJson(ReadFile(dir.File("checker.out")));
  }

  // Waits until the recording holds a message on `topic` at or after `mark`, and moves
  // `mark` to it; false with a failure past the limit.
  bool WaitForMessage(const std::string& topic, std::size_t& mark, std::chrono::milliseconds limit,
                      const std::string& what) {
    std::size_t at = 0;
    const bool seen = recorder_.WaitFor(
        [&](const std::vector<Received>& m) { return (at = Find(m, topic, mark)) < m.size(); },
        ForTarget(limit));
    EXPECT_TRUE(seen) << what << ": no " << topic << " from message " << mark << " of "
                      << recorder_.Messages().size() << "; host: " << HostErrors();
    if (seen) mark = at;
    return seen;
  }
  // The births that begin a session or a rebirth: an NBIRTH, then a DBIRTH of each device;
  // `mark` moves to the NBIRTH.
  bool WaitForBirths(std::size_t& mark, const std::string& what) {
    if (!WaitForMessage(TopicOf("NBIRTH"), mark, 15s, what)) return false;
    std::size_t boiler = mark, pump = mark;
    return WaitForMessage(TopicOf("DBIRTH", "boiler"), boiler, 10s, what) &&
           WaitForMessage(TopicOf("DBIRTH", "pump"), pump, 10s, what);
  }

  // The setpoint byte (area 5 register 2) of the boiler's last faultless reply.
  int ServedSetpoint() {
    int value = -1;
    for (const ServedRead& r : ReadServedLog(ServedLog("boiler"))) {
      if (r.area == 5 && r.start <= 2 && r.start + r.count > 2 && r.faults.empty() &&
          r.data.size() > static_cast<std::size_t>(2 - r.start)) {
        value = r.data[2 - r.start];
      }
    }
    return value;
  }
  bool WaitForServedSetpoint(int byte) {
    return WaitUntil([&] { return ServedSetpoint() == byte; }, ForTarget(10s));
  }

  void WriteSite() {
    std::ofstream(dir.File("boiler-map.json")) << R"({"registers": [
        {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25,
         "unit": "C", "writable": true},
        {"name": "switch", "area": 16, "address": 0, "type": "bit", "bit": 0, "writable": true},
        {"name": "flow", "area": 5, "address": 3, "type": "u8"}]})";
    std::ofstream(dir.File("pump-map.json")) << R"({"registers": [
        {"name": "level", "area": 5, "address": 1, "type": "u8", "scale": 0.5, "unit": "%"},
        {"name": "speed", "area": 5, "address": 4, "type": "u8"}]})";
    std::ofstream(dir.File("site.json"), std::ios::trunc)
        << R"({"devices": [
          {"name": "boiler", "port": ")"
        << boiler_port_ << R"(", "data_id": 300, "config": {"address": 5},
           "map": "boiler-map.json", "remote_control": [{"names": ["setpoint"]}]},
          {"name": "pump", "port": ")"
        << pump_port_ << R"(", "data_id": 301, "config": {"address": 6}, "map": "pump-map.json"}],
        "mqtt": {"url": ")"
        << broker_->Url() << R"(", "client_id": "c1", "keepalive_s": 5,
                 "profile": "sparkplug", "group_id": ")"
        << kGroup << R"(", "edge_node_id": ")" << kEdge << R"("}})";
  }
  std::unique_ptr<ChildProcess> StartHost() {
    return SimHost::StartHost({"--site", dir.File("site.json"), "--history", History(), "--records",
                               Records(), "--timeout", "0.3", "--interval", "0.2"});
  }

  std::unique_ptr<TestBroker> broker_;
  TestSubscriber recorder_;
  std::string boiler_port_, pump_port_;
};

TEST_F(SparkplugRun, AHostApplicationFollowsEveryTurnOfTheHostAndFindsNoRuleBroken) {
  // The boiler's setpoint register holds 40 (10 C), its switch 0.
  std::ofstream(dir.File("boiler-registers.json")) << R"({"5": {"2": 40, "3": 7}, "16": [0]})";
  boiler_port_ = StartSimulator(
      {"--address", "5", "--registers", dir.File("boiler-registers.json"), "--verbose"}, "boiler",
      ForTarget(5s));
  pump_port_ = StartSimulator({"--address", "6"}, "pump", ForTarget(5s));
  ASSERT_FALSE(boiler_port_.empty() || pump_port_.empty());
  broker_ = std::make_unique<TestBroker>(dir.Path(), BrokerSetup{});
  std::string error;
  ASSERT_TRUE(broker_->Start(error)) << error;
  ASSERT_TRUE(recorder_.Connect(broker_->Port(), "spBv1.0/#", error)) << error;
  WriteSite();
  // A host without the profile refuses its members; any other refusal is this test's fault.
  if (RunHost({"check", "--site", dir.File("site.json"), "--history", History()}, "check",
              ForTarget(20s)) != 0) {
    const std::string refusal = HostErrors("check");
    if (refusal.find("mqtt.profile: unknown member") != std::string::npos) {
      GTEST_SKIP() << "the host does not take the Sparkplug B profile yet: " << refusal;
    }
    FAIL() << "qrxhost check refuses the site: " << refusal;
  }

  // Born: the node, then both devices.
  auto host = StartHost();
  std::size_t mark = 0;
  ASSERT_TRUE(WaitForBirths(mark, "the first session's births"));

  // A device that stops answering dies, and is born again when it answers.
  Simulator("pump").Signal(SIGUSR1);
  ASSERT_TRUE(WaitForMessage(TopicOf("DDEATH", "pump"), mark, 15s, "the silent pump"));
  Simulator("pump").Signal(SIGUSR2);
  ASSERT_TRUE(WaitForMessage(TopicOf("DBIRTH", "pump"), mark, 15s, "the pump answering again"));

  // A rebirth asked for: a new NBIRTH and the DBIRTHs of both.
  mark = recorder_.Messages().size();
  ASSERT_EQ(Command({"rebirth"}), 0) << ReadFile(dir.File("command.err"));
  ASSERT_TRUE(WaitForBirths(mark, "the rebirth"));

  // A DCMD the allow-list lets through moves the register: 21.5 C is byte 86.
  ASSERT_EQ(ServedSetpoint(), 40);
  ASSERT_EQ(Command({"dcmd", "--device", "boiler", "--metric", "setpoint", "--value", "21.5"}), 0)
      << ReadFile(dir.File("command.err"));
  EXPECT_TRUE(WaitForServedSetpoint(86)) << ServedSetpoint() << "; host: " << HostErrors();
  // One it does not (the switch is writable, but not listed) never reaches the line. The
  // setpoint sent after it, by the alias its DBIRTH gave, shows when both were taken:
  // 12.25 C is byte 49.
  ASSERT_EQ(Command({"dcmd", "--device", "boiler", "--metric", "switch", "--value", "true"}), 0)
      << ReadFile(dir.File("command.err"));
  int status = -1;
  const Json::Value alias =
      Check(status)["nodes"][kGroup + "/" + kEdge]["devices"]["boiler"]["aliases"]["setpoint"];
  ASSERT_TRUE(alias.isUInt()) << ReadFile(dir.File("checker.out")).substr(0, 4000);
  ASSERT_EQ(Command({"dcmd", "--device", "boiler", "--alias", std::to_string(alias.asUInt()),
                     "--value", "12.25"}),
            0)
      << ReadFile(dir.File("command.err"));
  EXPECT_TRUE(WaitForServedSetpoint(49)) << ServedSetpoint() << "; host: " << HostErrors();
  const std::string line = SimulatorErrors("boiler");
  EXPECT_EQ(CountOf(line, "write area 16"), 0) << line.substr(0, 4000);
  EXPECT_EQ(CountOf(line, "write area 5 register 2 value"), 2);

  // A host killed: the broker sends its will, the NDEATH.
  mark = recorder_.Messages().size();
  const pid_t killed = host->Pid();
  host->Signal(SIGKILL);
  ASSERT_TRUE(host->Wait(ForTarget(10s)));
  EXPECT_TRUE(WaitForMessage(TopicOf("NDEATH"), mark, 15s, "the killed host"));
  // Started again: a new session.
  host = StartHost();
  ASSERT_TRUE(WaitForBirths(mark, "the host started again (pid " + std::to_string(host->Pid()) +
                                      ", the killed one " + std::to_string(killed) + ")"));

  // The broker away for a few rounds: what the history kept meanwhile comes as historical
  // DDATA after the new session's births. The host is held while the broker and the
  // recorder come back, so that the recorder sees the session from its NBIRTH.
  const std::size_t rows = HistoryRows(History()).size();
  mark = recorder_.Messages().size();
  broker_->Stop();
  EXPECT_TRUE(WaitUntil([&] { return HistoryRows(History()).size() >= rows + 6; }, ForTarget(15s)))
      << HostErrors();
  host->Signal(SIGSTOP);
  const bool broker_back = broker_->Start(error);
  const bool recorder_back = broker_back && recorder_.Connect(broker_->Port(), "spBv1.0/#", error);
  host->Signal(SIGCONT);
  ASSERT_TRUE(broker_back && recorder_back) << error;
  EXPECT_TRUE(WaitForBirths(mark, "the broker's return"));
  Json::Value summary;
  const bool historical = WaitUntil(
      [&] {
        summary = Check(status);
        const Json::Value& devices = summary["nodes"][kGroup + "/" + kEdge]["devices"];
        return devices["boiler"]["historical"].asUInt() > 0 &&
               devices["pump"]["historical"].asUInt() > 0;
      },
      ForTarget(30s));
  EXPECT_TRUE(historical) << ReadFile(dir.File("checker.out")).substr(0, 4000);

  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(ForTarget(10s)), 0) << HostErrors();
  // What the host sent last (a death of its own at a clean end) is let in: the recorder
  // is quiet for 300 ms.
  std::size_t seen = recorder_.Messages().size();
  auto changed = std::chrono::steady_clock::now();
  WaitUntil(
      [&] {
        const std::size_t now = recorder_.Messages().size();
        if (now != seen) {
          seen = now;
          changed = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - changed >= 300ms;
      },
      ForTarget(5s));

  // The whole recording, read by the host application: every message decodes, no rule
  // is broken, and it saw what the run did.
  summary = Check(status);
  EXPECT_EQ(status, 0) << "violations: " << summary["violations"].toStyledString().substr(0, 8000)
                       << ReadFile(dir.File("checker.err"));
  const Json::Value& node = summary["nodes"][kGroup + "/" + kEdge];
  EXPECT_GE(node["births"].asUInt(), 4u);  // start, rebirth, restart, after the outage
  EXPECT_GE(node["deaths"].asUInt(), 1u);
  EXPECT_GE(node["devices"]["pump"]["deaths"].asUInt(), 1u);
  EXPECT_GE(node["devices"]["pump"]["births"].asUInt(), 5u);
  EXPECT_EQ(node["devices"]["boiler"]["metrics"]["setpoint"]["value"].asDouble(), 12.25)
      << node["devices"]["boiler"].toStyledString();
  EXPECT_EQ(node["devices"]["boiler"]["metrics"]["flow"]["value"].asDouble(), 7.0);
}

}  // namespace
