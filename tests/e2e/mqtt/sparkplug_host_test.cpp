// End to end with the sparkplug profile: the real qrxhost, module and simulator, and
// Debian's mosquitto. What a Sparkplug host application sees, decoded with the host's own
// decoder: births before data, seq without gaps, aliases, deaths, the backlog as
// historical data, rebirth, and commands under the site's allow-list.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_launcher.h"
#include "history_query.h"
#include "served_reads.h"
#include "sim_host.h"
#include "sparkplug_payload.h"
#include "test_broker.h"

namespace {

using namespace std::chrono_literals;
using sparkplug::Payload;

// Ends in a slash so that a longer group name beginning with "plant" does not match. The group is
// the one WriteSite configures, and Decode drops whatever lies outside this prefix.
constexpr const char* kNode = "spBv1.0/plant/";

// One message as a host application reads it: spBv1.0/plant/TYPE/edge1[/DEVICE].
struct SpMessage {
  // Levels 2 and 4 of the topic. "spBv1.0/plant/DDATA/edge1/boiler" gives type "DDATA" and device
  // "boiler"; "spBv1.0/plant/NBIRTH/edge1" has only four levels, so device stays empty. An empty
  // device is how the tests ask for a message of the node itself.
  std::string type, device;
  Payload payload;
  // Stays false when the payload cannot be decoded. Such a message is still kept in the list, so a
  // test can fail on it instead of never seeing it.
  bool decoded = false;
};

// Keeps arrival order, which the checks on seq, births and deaths depend on. The WaitFor
// predicates decode the received messages afresh on each call, so nothing is carried over between
// calls.
std::vector<SpMessage> Decode(const std::vector<Received>& received) {
  std::vector<SpMessage> out;
  for (const Received& r : received) {
    // rfind with position 0 can only match at the start, which makes it a prefix test.
    if (r.topic.rfind(kNode, 0) != 0) continue;
    std::vector<std::string> levels;
    std::stringstream in(r.topic);
    for (std::string level; std::getline(in, level, '/');) levels.push_back(level);
    SpMessage m;
    m.type = levels.size() > 2 ? levels[2] : "";
    m.device = levels.size() > 4 ? levels[4] : "";
    std::string error;
    m.decoded = sparkplug::DecodePayload(reinterpret_cast<const std::uint8_t*>(r.payload.data()),
                                         r.payload.size(), m.payload, error);
    out.push_back(std::move(m));
  }
  return out;
}

// Returns 999 when there is no bdSeq metric or its value is not held as an unsigned 64-bit
// integer. That lies outside 0 to 255, so a missing number cannot pass for the 0 or 1 that a test
// expects.
std::uint64_t BdSeqOf(const Payload& p) {
  for (const sparkplug::Metric& m : p.metrics) {
    if (m.name == std::string("bdSeq")) {
      if (const auto* v = std::get_if<std::uint64_t>(&m.value)) return *v;
    }
  }
  return 999;
}

// One entry per metric, in payload order. A metric without an alias gives 0, which no expected
// list contains, so a missing alias shows as a mismatch and does not shorten the list.
std::vector<std::uint64_t> Aliases(const Payload& p) {
  std::vector<std::uint64_t> aliases;
  for (const sparkplug::Metric& m : p.metrics) aliases.push_back(m.alias.value_or(0));
  return aliases;
}

// seq of every node message after the first NBIRTH, in arrival order, with each NBIRTH
// starting again at 0; an empty text when they follow on without a gap.
std::string SeqGaps(const std::vector<SpMessage>& messages) {
  // Empty until the first NBIRTH, so earlier messages are not compared with anything, though one
  // that lacks a seq is still reported.
  std::optional<std::uint64_t> expected;
  std::string gaps;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SpMessage& m = messages[i];
    // The node's will has no seq; commands are the subscriber's own.
    if (m.type == "NDEATH" || m.type == "NCMD" || m.type == "DCMD") continue;
    if (!m.payload.seq) {
      gaps += "message " + std::to_string(i) + " (" + m.type + ") has no seq; ";
      continue;
    }
    // Set before the comparison below, so an NBIRTH whose own seq is not 0 is reported too.
    if (m.type == "NBIRTH") expected = 0;
    if (expected && *m.payload.seq != *expected) {
      gaps += "message " + std::to_string(i) + " (" + m.type + " " + m.device + ") seq " +
              std::to_string(*m.payload.seq) + " where " + std::to_string(*expected) + "; ";
    }
    // Goes on from the number that arrived, not the one expected, so one lost message gives one
    // complaint: 4, 5, 7, 8 reports only "seq 7 where 6". The remainder lets 255 be followed by 0.
    if (expected) expected = (*m.payload.seq + 1) % 256;
  }
  return gaps;
}

// The tests follow one order: StartSimulator, a TestBroker, WriteSite, StartHost. WriteSite needs
// the port and the broker's URL, and StartHost needs the site file. The subscriber connects before
// the host can reach the broker, because the checks start from the first NBIRTH. What was
// published is then compared with the history database, which records the rows whether or not the
// broker is up.
class SparkplugHost : public ::testing::Test, protected SimHost {
 protected:
  struct Delivery {
    // Counts messages, not metrics: a DDATA carrying three historical metrics adds one.
    std::size_t historical = 0;  ///< DDATA with historical metrics
    std::string problems;        ///< rows that never went out, data before its birth
  };
  // Every row the history holds went out with its own time: live as a DBIRTH or DDATA,
  // from the backlog as a DDATA whose metrics are all historical, each after its
  // device's birth.
  Delivery Delivered(const std::vector<SpMessage>& all) {
    // Replays the messages in order and keeps the set of devices born at that point, then compares
    // the times that went out with the history rows. It reads the history when called, so a final
    // verdict belongs after the host has exited, when no further rows are being added.
    Delivery d;
    // A set, so a row that is delivered twice is not a problem; only one that is absent is.
    std::set<std::pair<std::string, std::uint64_t>> sent;
    std::set<std::string> born;
    for (const SpMessage& m : all) {
      if (m.type == "NBIRTH") born.clear();  // a new session: births again
      if (m.type == "DBIRTH") born.insert(m.device);
      if (m.type == "DDEATH") born.erase(m.device);
      if ((m.type != "DDATA" && m.type != "DBIRTH") || m.payload.metrics.empty()) continue;
      // A DDATA after the device's DDEATH, or after a new NBIRTH but before the device's own
      // DBIRTH, counts as one without a birth. This holds for historical data as well as live.
      if (m.type == "DDATA" && born.count(m.device) == 0) {
        d.problems += "DDATA of " + m.device + " without a birth; ";
      }
      // The first metric decides what the whole message is; the loop reports each later metric
      // that differs. The empty payloads were skipped above, so index 0 exists.
      const bool past = m.payload.metrics[0].is_historical;
      for (const sparkplug::Metric& metric : m.payload.metrics) {
        if (metric.is_historical != past) d.problems += "historical and live mixed; ";
        // A metric without a timestamp is entered as 0, which matches no real row, so that row is
        // reported as never sent.
        sent.emplace(m.device, metric.timestamp.value_or(0));
      }
      d.historical += past;
    }
    // The pump's speed has a deadband of 0: its live records that move nothing send
    // nothing, so only the boiler's rows are each looked for (the cursor shows the rest).
    for (const auto& [data_id, unix_time] : RowTimes()) {
      if (data_id != 300) continue;
      const std::string device = "boiler";
      // The history's times are multiplied by 1000 to compare with the metric timestamps: a row at
      // 1700000000 must have gone out as 1700000000000.
      if (sent.count({device, unix_time * 1000}) == 0) {
        d.problems += "a row of " + device + " at " + std::to_string(unix_time) + " never went; ";
      }
    }
    return d;
  }

  // Site, maps, history and logs are placed through this directory, so a test must not begin
  // without it.
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  // Addresses 5 and 6 are those of the boiler and the pump in WriteSite; the two must change
  // together. The extra arguments follow them.
  void StartSimulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--address", "5", "--address", "6"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_FALSE(SimHost::StartSimulator(args, "sim", ForTarget(5s)).empty());
  }
  // The boiler's map: a writable scaled setpoint, a writable level the allow-list leaves
  // out, and a read-only entry; the pump's one entry, reported by exception.
  void WriteSite(const TestBroker& broker, const std::string& allowed = R"(["setpoint"])") {
    // With a scale of 0.25 the register holds the value divided by 0.25, so a setpoint of 21.5 is
    // stored as 86. The order of the entries matters as well: the tests expect "setpoint" to be
    // the first metric, with the lowest alias.
    std::ofstream(dir.File("boiler.json")) << R"({"registers": [
        {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25,
         "unit": "C", "writable": true},
        {"name": "level", "area": 5, "address": 5, "type": "u8", "writable": true},
        {"name": "flow", "area": 5, "address": 3, "type": "u8"}]})";
    std::ofstream(dir.File("pump.json"))
        << R"({"registers": [{"name": "speed", "area": 5, "address": 1, "type": "u8",
                               "deadband": 0}]})";
    // Truncates, so that a test can call WriteSite again and get back an unaltered site. The
    // allowed text is pasted in as JSON and must be a complete array.
    std::ofstream(dir.File("site.json"), std::ios::trunc)
        << R"({"devices": [{"name": "boiler", "port": ")" << port
        << R"(", "data_id": 300, "config": {"address": 5}, "map": "boiler.json",
                            "remote_control": [{"names": )"
        << allowed << R"(}]},
                           {"name": "pump", "port": ")"
        << port << R"(", "data_id": 301, "config": {"address": 6}, "map": "pump.json"}],
             "mqtt": {"url": ")"
        << broker.Url() << R"(", "client_id": "c1", "keepalive_s": 5, "profile": "sparkplug",
                      "group_id": "plant", "edge_node_id": "edge1"}})";
  }
  // Each run in a test gets the same site and the same history path. A second host therefore
  // continues the first one's rows and its bdSeq file, which is kept under the history's name.
  std::unique_ptr<ChildProcess> StartHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--site",  dir.File("site.json"), "--history",
                                     History(), "--timeout",           "0.3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return SimHost::StartHost(args);
  }
  // True once at least count such messages have arrived since the subscriber began. Counts are
  // cumulative, so waiting for a second NBIRTH means asking for 2, with the first one still in the
  // list.
  static bool Has(const std::vector<Received>& received, const std::string& type,
                  const std::string& device, std::size_t count = 1) {
    std::size_t n = 0;
    for (const SpMessage& m : Decode(received)) n += m.type == type && m.device == device;
    return n >= count;
  }
  // (data_id, unix_time) of every history row.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> RowTimes() {
    // The query's text has rows ended by ";" and columns parted by "|", so
    // "300|1700000000;301|1700000001;" gives two pairs. A piece without a bar, such as an empty
    // result, is skipped.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows;
    std::stringstream in(
        QueryText(History(), "SELECT data_id, unix_time FROM records ORDER BY id"));
    for (std::string row; std::getline(in, row, ';');) {
      const auto bar = row.find('|');
      if (bar == std::string::npos) continue;
      rows.emplace_back(std::stoul(row.substr(0, bar)), std::stoull(row.substr(bar + 1)));
    }
    return rows;
  }
  // Register 2 of area 5 (the setpoint's byte) in each reply of the block that reads it.
  std::vector<int> ServedSetpoints() {
    std::vector<int> values;
    for (const ServedRead& r : ReadServedLog(ServedLog())) {
      // The block starts at register 1, so data[1] is register 2. Reads with injected or recorded
      // faults are left out, as their bytes need not be the register's value.
      if (r.area == 5 && r.start == 1 && r.data.size() > 2 && r.faults.empty()) {
        values.push_back(r.data[1]);
      }
    }
    return values;
  }
};

TEST_F(SparkplugHost, BirthsComeBeforeDataWithAliasesAndSeqWithoutGapsThenTheNodesDeath) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  // Started only after the subscription is in place; otherwise the NBIRTH could be published
  // before anyone listens, and the check on the first message would fail.
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(sub.WaitFor(
      [](const auto& m) { return Has(m, "DDATA", "boiler", 3) && Has(m, "DBIRTH", "pump"); },
      ForTarget(15s)))
      << HostErrors();
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(10s)), 0) << HostErrors();
  // The host's exit does not mean that the subscriber has everything yet: the broker still has to
  // pass on the last message, so the test waits for it before taking the list.
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "NDEATH", ""); }, ForTarget(5s)));
  const std::vector<SpMessage> all = Decode(sub.Messages());
  for (const SpMessage& m : all) ASSERT_TRUE(m.decoded) << m.type << " " << m.device;
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().type, "NBIRTH");
  EXPECT_EQ(all.front().payload.seq, 0u);
  EXPECT_EQ(SeqGaps(all), "");
  // Each device's birth before its data, with names and the aliases of the worked example.
  std::set<std::string> born;
  for (const SpMessage& m : all) {
    if (m.type == "DBIRTH") {
      born.insert(m.device);
      // The numbers follow the site's order: the first device has 1 x 65536 plus 0, 1 and 2 for
      // its three map entries, the second 2 x 65536 plus 0 for its only one.
      const std::vector<std::uint64_t> expected =
          m.device == "boiler" ? std::vector<std::uint64_t>{65536, 65537, 65538}
                               : std::vector<std::uint64_t>{131072};
      EXPECT_EQ(Aliases(m.payload), expected);
      ASSERT_FALSE(m.payload.metrics.empty());
      EXPECT_EQ(m.payload.metrics[0].name, m.device == "boiler" ? "setpoint" : "speed");
    }
    if (m.type == "DDATA") {
      EXPECT_EQ(born.count(m.device), 1u) << "DDATA of " << m.device << " before its DBIRTH";
      EXPECT_EQ(Aliases(m.payload).front(), m.device == "boiler" ? 65536u : 131072u);
      // Names are given in the birth alone. A data metric is known by its alias, which is why data
      // without an earlier birth could not be read.
      for (const sparkplug::Metric& metric : m.payload.metrics) EXPECT_FALSE(metric.name);
    }
  }
  // A clean end says the death itself, with the birth's bdSeq.
  EXPECT_EQ(all.back().type, "NDEATH");
  EXPECT_EQ(BdSeqOf(all.back().payload), BdSeqOf(all.front().payload));
  EXPECT_EQ(BdSeqOf(all.front().payload), 0u) << "the first session of a new history";
  // Counts the rows beyond the forwarding cursor. "0;" means that none was left waiting when the
  // host stopped.
  EXPECT_EQ(QueryText(History(),
                      "SELECT count(*) FROM records WHERE id > "
                      "(SELECT forwarded_through FROM uplink_cursor)"),
            "0;");
}

TEST_F(SparkplugHost, AKilledHostsWillIsTheNdeathOfItsBirthAndTheNextRunTakesTheNextBdSeq) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "DBIRTH", "boiler"); }, ForTarget(15s)))
      << HostErrors();
  // SIGKILL cannot be handled, so the host has no chance to publish its own NDEATH. The one that
  // arrives has to be the will the broker was given at connection.
  host->Signal(SIGKILL);
  host->Wait(ForTarget(5s));
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "NDEATH", ""); }, ForTarget(20s)))
      << "the broker sends the will once the keep-alive runs out";
  // The second host starts only after the will has been seen, so deaths[0] belongs to the first
  // session. The second session's clean end may add another death, hence the check for at least
  // one.
  auto again = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "NBIRTH", "", 2); }, ForTarget(15s)))
      << HostErrors();
  again->Signal(SIGTERM);
  ASSERT_EQ(again->Wait(ForTarget(10s)), 0) << HostErrors();
  std::vector<std::uint64_t> births, deaths;
  for (const SpMessage& m : Decode(sub.Messages())) {
    if (m.type == "NBIRTH") births.push_back(BdSeqOf(m.payload));
    if (m.type == "NDEATH") deaths.push_back(BdSeqOf(m.payload));
  }
  ASSERT_GE(births.size(), 2u);
  ASSERT_GE(deaths.size(), 1u);
  EXPECT_EQ(births[0], 0u);
  EXPECT_EQ(deaths[0], 0u) << "the will carries the bdSeq of the birth it ends";
  EXPECT_EQ(births[1], 1u);
  std::ifstream file(History() + ".sparkplug");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file holds the number of the latest session: the first run used 0 and the second 1.
  EXPECT_EQ(text, "bdSeq 1\n");
}

TEST_F(SparkplugHost, ASilencedDeviceDiesOnceAndIsBornAgainWhenItAnswers) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "DDATA", "boiler"); }, ForTarget(15s)))
      << HostErrors();
  // Stopping the process, rather than ending it, leaves the simulator's state intact while
  // requests to both devices go unanswered and run into the host's 0.3 s timeout.
  Simulator().Signal(SIGSTOP);
  ASSERT_TRUE(sub.WaitFor(
      [](const auto& m) { return Has(m, "DDEATH", "boiler") && Has(m, "DDEATH", "pump"); },
      ForTarget(15s)))
      << HostErrors();
  std::this_thread::sleep_for(ForTarget(1s));  // more unanswered rounds: still one death
  Simulator().Signal(SIGCONT);
  ASSERT_TRUE(
      sub.WaitFor([](const auto& m) { return Has(m, "DBIRTH", "boiler", 2); }, ForTarget(15s)))
      << HostErrors();
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(10s)), 0) << HostErrors();
  const std::vector<SpMessage> all = Decode(sub.Messages());
  EXPECT_EQ(SeqGaps(all), "");
  std::vector<std::string> boiler;
  for (const SpMessage& m : all) {
    // Runs of the same type are folded into one entry, so DBIRTH, DDATA, DDATA, DDEATH, DBIRTH
    // becomes four entries, the fewest this test accepts.
    if (m.device == "boiler" && (boiler.empty() || boiler.back() != m.type)) {
      boiler.push_back(m.type);
    }
  }
  // Live data only between a birth and a death (historical rows may follow a birth too).
  ASSERT_GE(boiler.size(), 4u);
  EXPECT_EQ(boiler[0], "DBIRTH");
  std::size_t deaths = 0;
  for (std::size_t i = 0; i < boiler.size(); ++i) {
    if (boiler[i] != "DDEATH") continue;
    ++deaths;
    // Guards the index below. It also means that the sequence may not end in a DDEATH, so the
    // clean stop is expected to end with the node's death and not one per device.
    ASSERT_LT(i + 1, boiler.size());
    EXPECT_EQ(boiler[i + 1], "DBIRTH") << "after a death the next is a birth";
  }
  EXPECT_EQ(deaths, 1u);
}

TEST_F(SparkplugHost, TheBacklogOfAnOutageGoesAsHistoricalDataWithItsOwnTimesAndNothingIsLost) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(
      sub.WaitFor([](const auto& m) { return Has(m, "DDATA", "boiler", 2); }, ForTarget(15s)))
      << HostErrors();
  // What the broker acknowledged is its to deliver: the host holds still while the broker
  // hands it to the subscriber, so that the stop takes nothing acknowledged with it (it
  // keeps no persistence), and what the host had not sent yet is the backlog.
  host->Signal(SIGSTOP);
  std::this_thread::sleep_for(ForTarget(300ms));
  broker.Stop();
  host->Signal(SIGCONT);
  // With the broker gone, the history is the only place where progress can be seen. Ten more rows
  // than now make up the backlog that is looked for at the end.
  const std::size_t before = RowTimes().size();
  const auto end = std::chrono::steady_clock::now() + ForTarget(15s);
  while (RowTimes().size() < before + 10 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(RowTimes().size(), before + 10) << "polling carries on without the broker";
  host->Signal(SIGSTOP);  // so that the subscriber is back before the host
  ASSERT_TRUE(broker.Start(error)) << error;
  // The broker's stop ended the earlier connection, so the subscriber has to connect and subscribe
  // again. Messages from before the outage stay in its list, which is why the wait below asks for
  // a second NBIRTH.
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  host->Signal(SIGCONT);
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "NBIRTH", "", 2); }, ForTarget(15s)))
      << HostErrors();
  // Sent as soon as the new birth is seen, perhaps with much of the backlog still waiting. The
  // checks below hold only if the host sends the rest before it exits, hence the longer wait.
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(15s)), 0) << HostErrors();
  const Delivery delivery = Delivered(Decode(sub.Messages()));
  EXPECT_GE(delivery.historical, 10u) << "what was stored during the outage came from the backlog";
  EXPECT_EQ(delivery.problems, "");
  EXPECT_EQ(SeqGaps(Decode(sub.Messages())), "");
  EXPECT_EQ(QueryText(History(),
                      "SELECT count(*) FROM records WHERE id > "
                      "(SELECT forwarded_through FROM uplink_cursor)"),
            "0;")
      << "the cursor passed every row: the broker acknowledged each";
}

// Started while the broker is down, the host has no device born when it connects: their
// rows wait in the backlog until each device's first live record is its birth.
TEST_F(SparkplugHost, RowsStoredBeforeTheFirstConnectionFollowTheirDevicesBirth) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  // Written before the broker runs: the host needs the URL in its site file although nothing
  // answers there yet.
  WriteSite(broker);
  auto host = StartHost({"--interval", "0.2"});
  const auto end = std::chrono::steady_clock::now() + ForTarget(15s);
  while (RowTimes().size() < 8 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(RowTimes().size(), 8u) << HostErrors();
  host->Signal(SIGSTOP);  // so that the subscriber is there before the host
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  host->Signal(SIGCONT);
  // Judged with the same replay as the final check, so it waits for eight historical messages, not
  // merely for a connection. The eight rows awaited above were all stored while no broker was
  // running.
  ASSERT_TRUE(sub.WaitFor([&](const auto& m) { return Delivered(Decode(m)).historical >= 8; },
                          ForTarget(15s)))
      << HostErrors();
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(15s)), 0) << HostErrors();
  const std::vector<SpMessage> all = Decode(sub.Messages());
  EXPECT_EQ(Delivered(all).problems, "");
  EXPECT_EQ(SeqGaps(all), "");
  EXPECT_EQ(QueryText(History(),
                      "SELECT count(*) FROM records WHERE id > "
                      "(SELECT forwarded_through FROM uplink_cursor)"),
            "0;");
}

TEST_F(SparkplugHost, AnNcmdRebirthBringsANewNbirthAndTheDevicesBirths) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "DDATA", "boiler"); }, ForTarget(15s)))
      << HostErrors();
  Payload rebirth;
  sparkplug::Metric metric;
  // A rebirth request is an ordinary payload with this one metric, a boolean set to true. The
  // subscriber listens to the whole namespace and so may receive its own command back, which
  // SeqGaps passes over.
  metric.name = "Node Control/Rebirth";
  metric.datatype = sparkplug::DataType::kBoolean;
  metric.value = true;
  rebirth.metrics.push_back(metric);
  const std::vector<std::uint8_t> bytes = sparkplug::EncodePayload(rebirth);
  sub.Publish("spBv1.0/plant/NCMD/edge1", std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(sub.WaitFor(
      [](const auto& m) {
        return Has(m, "NBIRTH", "", 2) && Has(m, "DBIRTH", "boiler", 2) &&
               Has(m, "DBIRTH", "pump", 2);
      },
      ForTarget(10s)))
      << HostErrors();
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(10s)), 0) << HostErrors();
  const std::vector<SpMessage> all = Decode(sub.Messages());
  EXPECT_EQ(SeqGaps(all), "");
  std::vector<std::uint64_t> births;
  for (const SpMessage& m : all) {
    if (m.type == "NBIRTH") births.push_back(BdSeqOf(m.payload));
  }
  // Exactly two: one from the start and one from the command. A third would mean that the host had
  // reconnected or answered the request twice.
  ASSERT_EQ(births.size(), 2u);
  EXPECT_EQ(births[0], births[1]) << "a rebirth keeps the session's bdSeq";
}

TEST_F(SparkplugHost, ADcmdOnTheAllowListMovesTheRegisterAndOneOffItNeverReachesTheLine) {
  // The setpoint's register starts at 7, which differs from both 40 and 86, so neither command's
  // value can be there from the outset.
  std::ofstream(dir.File("registers.json")) << R"({"5": {"2": 7, "5": 9}})";
  StartSimulator({"--verbose", "--registers", dir.File("registers.json")});
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  auto host = StartHost({"--interval", "0.2"});
  // The host subscribes before it births, so a birth here means the broker has them.
  ASSERT_TRUE(sub.WaitFor([](const auto& m) { return Has(m, "DBIRTH", "boiler"); }, ForTarget(15s)))
      << HostErrors();
  const auto command = [](std::vector<std::pair<std::string, double>> writes) {
    Payload p;
    for (const auto& [name, value] : writes) {
      sparkplug::Metric m;
      m.name = name;
      m.datatype = sparkplug::DataType::kDouble;
      m.value = value;
      p.metrics.push_back(m);
    }
    const std::vector<std::uint8_t> bytes = sparkplug::EncodePayload(p);
    return std::string(bytes.begin(), bytes.end());
  };
  // "level" is writable but not on the allow-list: the whole command is refused, the
  // setpoint beside it too.
  sub.Publish("spBv1.0/plant/DCMD/edge1/boiler", command({{"setpoint", 10}, {"level", 3}}));
  sub.Publish("spBv1.0/plant/DCMD/edge1/boiler", command({{"setpoint", 21.5}}));  // 86
  const auto end = std::chrono::steady_clock::now() + ForTarget(10s);
  const auto moved = [&] {
    // Only the latest reading counts, so this turns true once a poll after the write has read 86
    // back from the simulator.
    const std::vector<int> served = ServedSetpoints();
    return !served.empty() && served.back() == 86;
  };
  // Judged once: the simulator's log is read while it writes, and its last line may be
  // read half written.
  bool setpoint_moved = false;
  while (!(setpoint_moved = moved()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(setpoint_moved);
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(10s)), 0) << HostErrors();
  // Looks through every reading, not just the last: the refused command was sent first, and a 40
  // it had written could have been replaced by 86 since.
  for (const int v : ServedSetpoints()) EXPECT_NE(v, 40) << "the refused command's setpoint";
  const std::string seen = StopSimulator();
  // A single write in the simulator's count also rules out the level of the refused command, which
  // ServedSetpoints would not show.
  EXPECT_NE(seen.find(", writes 1,"), std::string::npos) << "one write reached the line\n" << seen;
  EXPECT_EQ(
      QueryText(History(),
                "SELECT topic, device, outcome, result FROM remote_control_audit ORDER BY id"),
      "spBv1.0/plant/DCMD/edge1/boiler|boiler|refused|3;"
      "spBv1.0/plant/DCMD/edge1/boiler|boiler|acknowledged|1;");
  // The audit keeps each command's writes, why one was refused whole, and what the other
  // was resolved to.
  EXPECT_EQ(QueryText(History(), "SELECT text, reason FROM remote_control_audit ORDER BY id"),
            R"([{"name":"setpoint","value":10},{"name":"level","value":3}]|)"
            R"(metric "level": name level is not allowed for this device; nothing of the )"
            R"(command is done;)"
            R"([{"name":"setpoint","value":21.5}]|)"
            R"(setpoint 21.5 resolved to code 310 {"SetValue":86,"signal_id":"150800310010"};)");
}

TEST_F(SparkplugHost, SiteCheckNamesWhatTheSparkplugProfileCannotTake) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  struct Case {
    std::string from, to, expected;
  };
  // One byte more than the 64 allowed, the shortest name that must be refused for its length.
  const std::string long_name(65, 'x');
  const Case cases[] = {
      {R"("name": "boiler")", R"("name": ")" + long_name + R"(")",
       "devices[0].name: with the sparkplug profile a device's name is its Sparkplug device id, "
       "and \"" +
           long_name + "\" cannot be one: it is longer than 64 bytes"},
      {R"(, "map": "pump.json")", "",
       "devices[1].map: the sparkplug profile needs a \"map\" for every device"},
      {R"("group_id": "plant")", R"("group_id": "pl#nt")",
       "mqtt.group_id: \"pl#nt\" cannot be a Sparkplug id: it holds '#'"},
  };
  for (const Case& c : cases) {
    // Each case starts from the unaltered site, so exactly one thing is wrong at a time. The
    // broker is never started here; only its URL is used.
    WriteSite(broker);
    std::ifstream in(dir.File("site.json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find(c.from);
    // If WriteSite's wording changes, the text to replace is no longer found. Failing here keeps
    // the case from checking an unaltered site.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    std::ofstream(dir.File("site.json"), std::ios::trunc) << text;
    const int status = RunHost({"check", "--site", dir.File("site.json"), "--history", History()},
                               "check", ForTarget(20s));
    const std::string said = HostOutput("check") + HostErrors("check");
    EXPECT_TRUE(status != -1 && status != 0) << c.to;
    EXPECT_NE(said.find(c.expected), std::string::npos) << c.to << "\n" << said;
    // Removes this case's output so that the next one cannot be judged by a message left over from
    // it.
    std::remove(dir.File("check.out").c_str());
    std::remove(dir.File("check.err").c_str());
  }
}

TEST_F(SparkplugHost, ABdSeqFileThatCannotBeReadStopsTheUplinkNamingItAndPollingGoesOn) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "spBv1.0/#", error)) << error;
  WriteSite(broker);
  // The form is right but 300 lies above 255. It is written before the host starts, since the host
  // is to find it there when its uplink starts.
  std::ofstream(History() + ".sparkplug") << "bdSeq 300\n";
  auto host = StartHost({"--interval", "0.2"});
  const std::string expected = "MQTT uplink stopped: " + History() +
                               ".sparkplug: does not hold \"bdSeq N\" with N from 0 to 255";
  const auto end = std::chrono::steady_clock::now() + ForTarget(15s);
  while (HostErrors().find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(HostErrors().find(expected), std::string::npos) << HostErrors();
  // Counted after the uplink's message was awaited, so the four further rows show that polling
  // outlives the stopped uplink.
  const std::size_t rows = RowTimes().size();
  const auto later = std::chrono::steady_clock::now() + ForTarget(10s);
  while (RowTimes().size() < rows + 4 && std::chrono::steady_clock::now() < later) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(RowTimes().size(), rows + 4) << "polling and history carry on";
  host->Signal(SIGTERM);
  // A stopped uplink does not change the exit status: a host asked to end still returns 0.
  EXPECT_EQ(host->Wait(ForTarget(10s)), 0) << HostErrors();
  EXPECT_TRUE(Decode(sub.Messages()).empty()) << "no birth under a guessed bdSeq";
  std::ifstream file(History() + ".sparkplug");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "bdSeq 300\n") << "the file is left as it was, for a person to mend";
}

}  // namespace
