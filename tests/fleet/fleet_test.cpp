// A fleet on one machine: a central mosquitto and two site mosquittos bridged to it as
// docs/mqtt.md's bridge section shows (without TLS), two qrxhost per site, each polling a
// simulator of its own and keeping a history, and a consumer on the central broker with a
// persistent session. The central broker goes away for more than a minute, one host is
// killed and started again meanwhile; when the central broker is back every record of
// every history reaches the consumer, and no two messages of one record differ. The same
// for each of the uplink's profiles: today's JSON records and Sparkplug B.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

#include "central_consumer.h"
#include "child_launcher.h"
#include "history_query.h"
#include "json_text.h"
#include "sim_host.h"
#include "sparkplug_payload.h"
#include "test_broker.h"

namespace {

using namespace std::chrono_literals;

// One record as the history holds it, read without the host's code.
struct StoredRecord {
  std::int64_t row = 0;
  std::string device, hex, time;
  std::uint32_t data_id = 0;
  std::int64_t unix_time = 0;
};

std::vector<StoredRecord> StoredRecords(const std::string& history) {
  std::vector<StoredRecord> out;
  std::istringstream rows(
      QueryText(history,
                "SELECT r.id, d.name, r.data_id, lower(hex(r.bytes)), r.time, r.unix_time"
                " FROM records r JOIN devices d ON d.id = r.device ORDER BY r.id"));
  std::string line;
  while (std::getline(rows, line, ';')) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    if (f.size() != 6) continue;
    out.push_back({std::stoll(f[0]), f[1], f[3], f[4], static_cast<std::uint32_t>(std::stoul(f[2])),
                   f[5] == "NULL" ? 0 : std::stoll(f[5])});
  }
  return out;
}

std::string HistoryId(const std::string& history) {
  std::string id = QueryText(history, "SELECT history_id FROM history_identity");
  if (!id.empty() && id.back() == ';') id.pop_back();
  return id;
}

// What the consumer must see of one record: its identity, as a consumer that drops
// duplicates keys it, and the content every copy must carry (of a stored record: empty
// when the history does not tell it, and then only its arrival is checked).
struct Identified {
  std::string identity, content;
};

// How one uplink profile looks at the central broker.
struct FleetProfile {
  const char* name;
  /// Members of a host's "mqtt" object beyond its url and client id.
  std::string (*mqtt_members)(const std::string& client_id);
  /// Members of each device beyond its name, port, data_id and config, for a host whose
  /// files are in `folder`.
  std::string (*device_members)(const std::string& folder);
  /// The topic lines of a site broker's bridge.
  const char* bridge_topics;
  /// What the central consumer subscribes to.
  const char* topic;
  /// The records one message carries (none for other messages).
  std::vector<Identified> (*records_in)(const Delivered& message);
  /// What the record of host `client_id` in `history` arrives as.
  Identified (*expected)(const std::string& client_id, const std::string& history_id,
                         const StoredRecord& record);
};

// Today's profile: P/<device>/record with one JSON object; identity (topic, history_id,
// record_id), as docs/mqtt.md tells consumers to drop duplicates.
std::string JsonMembers(const std::string&) { return R"(, "keepalive_s": 5)"; }

std::string NoDeviceMembers(const std::string&) { return ""; }

// As docs/mqtt.md's bridge example: records and status up, control requests down.
constexpr const char* kJsonBridgeTopics = "topic qrx/# out 1\ntopic qrx/+/+/control/request in 1\n";

std::vector<Identified> JsonRecords(const Delivered& m) {
  const std::string suffix = "/record";
  if (m.topic.size() < suffix.size() ||
      m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  const Json::Value v = ParseJson(m.payload);
  return {{m.topic + " " + v["history_id"].asString() + " " + v["record_id"].asString(),
           v["data_id"].asString() + " " + v["hex"].asString()}};
}

Identified JsonExpected(const std::string& client_id, const std::string& history_id,
                        const StoredRecord& r) {
  return {
      "qrx/" + client_id + "/" + r.device + "/record " + history_id + " " + std::to_string(r.row),
      std::to_string(r.data_id) + " " + r.hex};
}

const FleetProfile kJsonProfile = {
    "json",           JsonMembers, NoDeviceMembers, kJsonBridgeTopics,
    "qrx/+/+/record", JsonRecords, JsonExpected};

// The Sparkplug B profile: the node's births and data under spBv1.0/fleet/, one edge
// node a host. A record's identity is its device and its metrics' timestamp (the record's
// time, in ms); each metric's value at that time must be the same in every copy (a
// birth, a live DDATA, a historical one sent again). The history does not hold the
// decoded values, so a stored record is looked for by its identity alone.
constexpr const char* kGroup = "fleet";

std::string SparkplugMembers(const std::string& client_id) {
  return R"(, "keepalive_s": 5, "profile": "sparkplug", "group_id": ")" + std::string(kGroup) +
         R"(", "edge_node_id": ")" + client_id + R"(")";
}

// One map for both devices, every entry sent with every record (no deadband).
std::string SparkplugDeviceMembers(const std::string& folder) {
  const std::string map = folder + "/fleet-map.json";
  std::ofstream(map, std::ios::trunc) << R"({"registers": [
      {"name": "speed", "area": 5, "address": 1, "type": "u8"},
      {"name": "flow", "area": 5, "address": 3, "type": "u8"}]})";
  return R"(, "map": ")" + map + R"(")";
}

// The node's messages up, the commands and the host applications' state down.
constexpr const char* kSparkplugBridgeTopics =
    "topic spBv1.0/# out 1\ntopic spBv1.0/+/NCMD/# in 1\ntopic spBv1.0/+/DCMD/# in 1\n"
    "topic spBv1.0/STATE/# in 1\n";

std::string ValueText(const sparkplug::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "'" + x + "'";
        } else {
          std::ostringstream out;
          out << +x;
          return out.str();
        }
      },
      v);
}

std::vector<Identified> SparkplugRecords(const Delivered& m) {
  std::vector<std::string> levels;
  std::istringstream in(m.topic);
  for (std::string level; std::getline(in, level, '/');) levels.push_back(level);
  if (levels.size() != 5 || (levels[2] != "DBIRTH" && levels[2] != "DDATA")) return {};
  sparkplug::Payload payload;
  std::string error;
  if (!sparkplug::DecodePayload(reinterpret_cast<const std::uint8_t*>(m.payload.data()),
                                m.payload.size(), payload, error)) {
    return {{m.topic + " undecodable", error}};
  }
  std::vector<Identified> out;
  for (const sparkplug::Metric& metric : payload.metrics) {
    const std::string record =
        levels[3] + "/" + levels[4] + " " + std::to_string(metric.timestamp.value_or(0));
    out.push_back({record, ""});
    out.push_back({record + " alias " + std::to_string(metric.alias.value_or(0)),
                   metric.is_null ? "null" : ValueText(metric.value)});
  }
  return out;
}

Identified SparkplugExpected(const std::string& client_id, const std::string&,
                             const StoredRecord& r) {
  return {client_id + "/" + r.device + " " + std::to_string(r.unix_time * 1000), ""};
}

const FleetProfile kSparkplugProfile = {
    "sparkplug",       SparkplugMembers, SparkplugDeviceMembers, kSparkplugBridgeTopics,
    "spBv1.0/fleet/#", SparkplugRecords, SparkplugExpected};

// Whether every expected record arrived with its content, and no two copies of one
// record differ; what is wrong otherwise.
std::string CheckArrivals(const std::vector<Identified>& expected,
                          const std::map<std::string, std::string>& arrived,
                          const std::string& conflict) {
  if (!conflict.empty()) return conflict;
  for (const Identified& e : expected) {
    const auto found = arrived.find(e.identity);
    if (found == arrived.end()) return e.identity + " never reached the central broker";
    if (!e.content.empty() && found->second != e.content) {
      return e.identity + " arrived as '" + found->second + "', stored as '" + e.content + "'";
    }
  }
  return "";
}

struct FleetHost {
  std::string site, client_id, sim_name;
  std::unique_ptr<ChildProcess> process;
};

class Fleet : public ::testing::TestWithParam<const FleetProfile*>, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  std::string Folder(const std::string& name) {
    const std::string f = dir.File(name);
    mkdir(f.c_str(), 0700);
    return f;
  }

  // A site broker's bridge to the central one, as docs/mqtt.md's example has it less
  // its certificates.
  static std::string Bridge(const std::string& site, int central_port) {
    return "connection central\naddress 127.0.0.1:" + std::to_string(central_port) +
           "\nremote_clientid " + site + "-bridge\ncleansession false\n" +
           GetParam()->bridge_topics;
  }

  std::string History(const FleetHost& h) const { return dir.File(h.client_id + ".db"); }

  // A host with a simulator of its own answering for a boiler (address 5) and a pump (6),
  // polled every second, sending to its site's broker.
  void AddHost(const std::string& site, int n, const TestBroker& broker) {
    FleetHost h{site, site + "-" + std::to_string(n), site + "-" + std::to_string(n) + "-sim",
                nullptr};
    const std::string pty =
        StartSimulator({"--address", "5", "--address", "6"}, h.sim_name, ForTarget(5s));
    ASSERT_FALSE(pty.empty());
    const std::string devices = GetParam()->device_members(dir.Path());
    std::ofstream(dir.File(h.client_id + ".json"), std::ios::trunc)
        << R"({"interval": 1, "devices": [)"
        << R"({"name": "boiler", "port": ")" << pty
        << R"(", "data_id": 300, "config": {"address": 5})" << devices << "},"
        << R"({"name": "pump", "port": ")" << pty
        << R"(", "data_id": 301, "config": {"address": 6})" << devices << "}],"
        << R"("mqtt": {"url": ")" << broker.Url() << R"(", "client_id": ")" << h.client_id << R"(")"
        << GetParam()->mqtt_members(h.client_id) << "}}";
    hosts_.push_back(std::move(h));
    StartFleetHost(hosts_.back());
  }

  void StartFleetHost(FleetHost& h) {
    h.process = StartHost({"--site", dir.File(h.client_id + ".json"), "--history", History(h),
                           "--timeout", "0.3", "--trace", "off"},
                          h.client_id);
  }

  std::size_t Rows(const FleetHost& h) const { return StoredRecords(History(h)).size(); }

  bool WaitForRows(const FleetHost& h, std::size_t n, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return Rows(h) >= n; }, limit);
  }

  // Every record of every host as it must arrive.
  std::vector<Identified> Expected() const {
    std::vector<Identified> all;
    for (const FleetHost& h : hosts_) {
      const std::string history_id = HistoryId(History(h));
      for (const StoredRecord& r : StoredRecords(History(h))) {
        all.push_back(GetParam()->expected(h.client_id, history_id, r));
      }
    }
    return all;
  }

  // What arrived, by identity; `conflict` names the first record two copies of which differ.
  std::map<std::string, std::string> Arrived(CentralConsumer& consumer, std::string& conflict) {
    std::map<std::string, std::string> arrived;
    for (const Delivered& m : consumer.Messages()) {
      for (const Identified& r : GetParam()->records_in(m)) {
        const auto [it, fresh] = arrived.emplace(r.identity, r.content);
        if (!fresh && it->second != r.content && conflict.empty()) {
          conflict = r.identity + " came twice with different contents: '" + it->second +
                     "' and '" + r.content + "'";
        }
      }
    }
    return arrived;
  }

  std::string Delivery(CentralConsumer& consumer) {
    std::string conflict;
    const auto arrived = Arrived(consumer, conflict);
    return CheckArrivals(Expected(), arrived, conflict);
  }

  std::string Logs() const {
    std::string all;
    for (const FleetHost& h : hosts_) {
      all += "--- " + h.client_id + ":\n" + HostErrors(h.client_id);
    }
    return all;
  }

  std::vector<FleetHost> hosts_;
};

TEST_P(Fleet, EveryRecordOfEverySiteReachesTheCentralBrokerThroughAnOutageAndAKill) {
  std::string error;
  TestBroker central(Folder("central"), {});
  ASSERT_TRUE(central.Start(error)) << error;
  CentralConsumer consumer("fleet-central-consumer");
  ASSERT_TRUE(consumer.Start(central.Port(), GetParam()->topic, error)) << error;

  std::map<std::string, std::unique_ptr<TestBroker>> sites;
  for (const std::string site : {"site-a", "site-b"}) {
    BrokerSetup setup;
    setup.extra = Bridge(site, central.Port());
    sites[site] = std::make_unique<TestBroker>(Folder(site), setup);
    ASSERT_TRUE(sites[site]->Start(error)) << error;
    for (int n = 1; n <= 2; ++n) AddHost(site, n, *sites[site]);
  }

  // Flowing end to end: a few records of every host at the centre.
  for (const FleetHost& h : hosts_) ASSERT_TRUE(WaitForRows(h, 4, ForTarget(20s))) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return Delivery(consumer).empty(); }, ForTarget(20s)))
      << Delivery(consumer) << Logs() << central.Log();

  // The WAN is down: the central broker stops for longer than a minute.
  std::map<std::string, std::size_t> rows_at_outage;
  for (const FleetHost& h : hosts_) rows_at_outage[h.client_id] = Rows(h);
  central.Stop();
  const auto outage_end = std::chrono::steady_clock::now() + 65s;

  // Meanwhile one host is killed with records stored since the outage began, and
  // started again on the same history.
  FleetHost& killed = hosts_.front();
  const std::string history_id = HistoryId(History(killed));
  ASSERT_TRUE(WaitForRows(killed, rows_at_outage[killed.client_id] + 4, ForTarget(20s))) << Logs();
  killed.process->Signal(SIGKILL);
  ASSERT_TRUE(killed.process->Wait(ForTarget(5s)));
  const std::size_t rows_at_kill = Rows(killed);
  StartFleetHost(killed);
  ASSERT_TRUE(WaitForRows(killed, rows_at_kill + 4, ForTarget(20s))) << Logs();
  EXPECT_EQ(HistoryId(History(killed)), history_id);

  std::this_thread::sleep_until(outage_end);
  std::map<std::string, std::size_t> rows_at_return;
  for (const FleetHost& h : hosts_) {
    rows_at_return[h.client_id] = Rows(h);
    EXPECT_GT(rows_at_return[h.client_id], rows_at_outage[h.client_id] + 10)
        << h.client_id << " stored little during the outage";
  }
  ASSERT_TRUE(central.Start(error)) << error;

  // Once records stored after the return arrive, the lines fall silent, so that the
  // histories stop growing and what must arrive is fixed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string conflict;
        const auto arrived = Arrived(consumer, conflict);
        for (const FleetHost& h : hosts_) {
          const auto records = StoredRecords(History(h));
          if (records.size() <= rows_at_return[h.client_id]) return false;
          const auto e = GetParam()->expected(h.client_id, HistoryId(History(h)),
                                              records[rows_at_return[h.client_id]]);
          if (arrived.count(e.identity) == 0) return false;
        }
        return true;
      },
      ForTarget(90s)))
      << Delivery(consumer) << Logs() << central.Log();
  for (const FleetHost& h : hosts_) StopSimulator(h.sim_name);

  ASSERT_TRUE(WaitUntil([&] { return Delivery(consumer).empty(); }, ForTarget(60s)))
      << Delivery(consumer) << Logs();
  // Every host's outbox caught up: its cursor at its last row.
  for (const FleetHost& h : hosts_) {
    const std::string last = std::to_string(StoredRecords(History(h)).back().row) + ";";
    EXPECT_TRUE(WaitUntil(
        [&] {
          return QueryText(History(h), "SELECT forwarded_through FROM uplink_cursor") == last;
        },
        ForTarget(20s)))
        << h.client_id << ": " << QueryText(History(h), "SELECT * FROM uplink_cursor");
  }
  // The central broker kept the consumer's session over its restart.
  const auto sessions = consumer.SessionsPresent();
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_FALSE(sessions.front());
  EXPECT_TRUE(sessions.back());

  for (FleetHost& h : hosts_) {
    h.process->Signal(SIGTERM);
    EXPECT_TRUE(h.process->Wait(ForTarget(10s))) << h.client_id;
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Fleet, ::testing::Values(&kJsonProfile, &kSparkplugProfile),
                         [](const ::testing::TestParamInfo<const FleetProfile*>& p) {
                           return std::string(p.param->name);
                         });

}  // namespace
