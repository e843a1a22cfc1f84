// End to end: the real qrxhost, module and simulator, and Debian's mosquitto started
// by the test. Every record the history holds reaches a subscriber, in order per
// device, through outages and kills; remote control only as the site allows.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "child_launcher.h"
#include "fake_broker.h"
#include "history_query.h"
#include "json_text.h"
#include "sim_host.h"
#include "test_broker.h"

namespace {

using namespace std::chrono_literals;

const std::map<std::uint32_t, std::string> kTopicOf = {{300, "qrx/c1/boiler/record"},
                                                       {301, "qrx/c1/pump/record"}};

// Whether every history row arrived, and what is wrong otherwise: a row missing, a
// payload that differs from the row, a duplicate that is not the same record, or rows
// out of order within the live or the replayed stream of a device.
std::string CheckDelivery(const std::vector<HistoryRow>& rows,
                          const std::vector<Received>& messages) {
  // Holds the first copy of each record_id across all topics; later copies are compared with it,
  // and the rows are looked up in it at the end.
  std::map<std::int64_t, Json::Value> first;
  std::map<std::string, std::map<bool, std::int64_t>> last;  // topic -> replayed -> record_id
  for (const Received& m : messages) {
    // The 7 is the length of "/record". Status and control messages that a wider subscription
    // brings in are passed over.
    if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/record") != 0) continue;
    const Json::Value v = ParseJson(m.payload);
    const std::int64_t id = v["record_id"].asInt64();
    const auto [it, fresh] = first.emplace(id, v);
    // A repeat is legal wherever it turns up, as long as hex and time agree with the first copy.
    // It skips the order check: ids 5, 6, 5 pass.
    if (!fresh) {
      if (it->second["hex"] != v["hex"] || it->second["time"] != v["time"]) {
        return "record_id " + std::to_string(id) + " came twice with different contents";
      }
      continue;
    }
    // A new entry starts at 0, so ids have to start at 1 or above. Live and replayed ids are
    // followed apart: live 5 then live 4 on one topic is an error, while a first replayed 4 after
    // live 5 is not.
    std::int64_t& previous = last[m.topic][v["replayed"].asBool()];
    if (id <= previous) {
      return "record_id " + std::to_string(id) + " on " + m.topic + " after " +
             std::to_string(previous);
    }
    previous = id;
  }
  // The comparison runs one way only: a message without a row in `rows` is no error, since the
  // host may have stored and sent more after the rows were read.
  for (const HistoryRow& r : rows) {
    const auto found = first.find(r.id);
    if (found == first.end()) return "row " + std::to_string(r.id) + " never arrived";
    if (found->second["hex"].asString() != r.hex ||
        found->second["data_id"].asUInt() != r.data_id) {
      return "row " + std::to_string(r.id) + " arrived with other contents";
    }
  }
  return "";
}

// Common ground of the tests: a simulator with two devices, a site file, and a host whose files
// lie in the test's own directory. A test starts the simulator first, because the site file names
// the port it serves, then its broker, then writes the site and starts the host.
class HostWithBroker : public ::testing::Test, protected SimHost {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }

  // The simulator answers for the boiler (address 5) and the pump (address 6).
  void StartSimulator(std::vector<std::string> extra = {}) {
    // The extra arguments follow the two addresses, so a test can add options such as a register
    // file.
    std::vector<std::string> args = {"--address", "5", "--address", "6"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_FALSE(SimHost::StartSimulator(args, "sim", ForTarget(5s)).empty());
  }
  // Both devices share one port and are told apart by address. `boiler_extra` is pasted as it
  // stands behind the boiler's config, so it has to begin with a comma and hold whole JSON
  // members; `mqtt` has to be a complete JSON object.
  void WriteSite(const std::string& mqtt, const std::string& boiler_extra = "") {
    std::ofstream(dir.File("site.json"), std::ios::trunc)
        << R"({"devices": [{"name": "boiler", "port": ")" << port
        << R"(", "data_id": 300, "config": {"address": 5})" << boiler_extra << R"(},
                           {"name": "pump", "port": ")"
        << port << R"(", "data_id": 301, "config": {"address": 6}}],
             "mqtt": )"
        << mqtt << "}";
  }
  // `extra` is pasted behind the last member and so begins with a comma too. The client_id c1 goes
  // with the qrx/c1 topics the tests subscribe to.
  std::string Mqtt(const TestBroker& broker, const std::string& extra = "") {
    return R"({"url": ")" + broker.Url() + R"(", "client_id": "c1", "keepalive_s": 5)" + extra +
           "}";
  }
  // Each start names the same site, history and records files, so a second host in one test finds
  // the history the first one left, unless the test deletes it.
  std::unique_ptr<ChildProcess> StartHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--site",  dir.File("site.json"), "--history", History(), "--records",
        Records(), "--timeout",           "0.3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return SimHost::StartHost(args);
  }
  // Reads the history while the host is still writing to it. It waits for at least `n` rows in
  // total, not for `n` new ones, so callers add the count they saw before.
  bool WaitForRows(std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (HistoryRows(History()).size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits until `sub` has received nothing new for `quiet`; false past `limit`.
  static bool SubscriberQuiet(TestSubscriber& sub, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds limit) {
    // The quiet period is counted from the call at the earliest, so true takes at least `quiet`,
    // even for a subscriber that has received nothing.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t seen = sub.Messages().size();
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const std::size_t count = sub.Messages().size();
      // Every change in the count starts the quiet period anew.
      if (count != seen) {
        seen = count;
        last_change = now;
      } else if (now - last_change >= quiet) {
        return true;
      }
      if (now >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until the subscriber has every row of the history, with no contradiction among its
  // messages.
  bool WaitForDelivery(TestSubscriber& sub, std::chrono::milliseconds limit) {
    return sub.WaitFor(
        [&](const std::vector<Received>& m) {
          // The history is read again at each check, so rows that a running host adds during the
          // wait are asked for as well.
          return CheckDelivery(HistoryRows(History()), m).empty();
        },
        limit);
  }
};

// The subscriber is connected before the host starts, so it sees the records from the first one
// on. Four rounds over two devices make the 8 rows expected below.
TEST_F(HostWithBroker, BrokerUpEveryRecordArrivesInOrderAndTheHostSaysOfflineAtItsEnd) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  WriteSite(Mqtt(broker));
  auto host = StartHost({"--rounds", "4"});
  ASSERT_EQ(host->Wait(ForTarget(30s)), 0) << HostErrors();
  // The host has exited, so the history no longer grows and one reading of it serves the rest of
  // the test.
  const auto rows = HistoryRows(History());
  ASSERT_EQ(rows.size(), 8u);
  ASSERT_TRUE(WaitForDelivery(sub, ForTarget(5s)))
      << CheckDelivery(rows, sub.Messages()) << HostErrors();
  // Rows stored before the connection was up are the backlog; all after it went out live.
  std::int64_t first_live = INT64_MAX, last_replayed = 0;
  // The start values let the comparison below pass when there was no backlog at all: last_replayed
  // stays 0 and first_live takes the lowest live id.
  for (const Received& m : sub.Messages()) {
    const Json::Value v = ParseJson(m.payload);
    // The subscription to qrx/c1/# also brings status messages, which have no "replayed" member.
    if (!v.isMember("replayed")) continue;
    const std::int64_t id = v["record_id"].asInt64();
    v["replayed"].asBool() ? last_replayed = std::max(last_replayed, id)
                           : first_live = std::min(first_live, id);
  }
  // Replayed ids must all lie below the live ones, and only the first round, rows 1 and 2, may
  // have been stored before the connection was up.
  EXPECT_LT(last_replayed, first_live);
  EXPECT_LE(last_replayed, 2);
  // The cursor has to stand at the last row. QueryText ends each row with a semicolon, so a last
  // id of 8 reads "8;".
  EXPECT_EQ(QueryText(History(), "SELECT forwarded_through FROM uplink_cursor"),
            std::to_string(rows.back().id) + ";");

  // What a subscriber arriving later is handed: the retained status topics.
  TestSubscriber later;
  // The + stands for exactly one topic level, so this matches the status of boiler and pump but
  // not the host's own qrx/c1/status, which gets a subscriber of its own.
  ASSERT_TRUE(later.Connect(broker.Port(), "qrx/c1/+/status", error)) << error;
  TestSubscriber host_status;
  ASSERT_TRUE(host_status.Connect(broker.Port(), "qrx/c1/status", error)) << error;
  ASSERT_TRUE(
      later.WaitFor([](const std::vector<Received>& m) { return m.size() >= 2; }, ForTarget(3s)));
  ASSERT_TRUE(host_status.WaitFor([](const std::vector<Received>& m) { return !m.empty(); },
                                  ForTarget(3s)));
  // The host ended in good order, and the retained message it leaves must say so to a subscriber
  // that was not there at the time.
  EXPECT_EQ(host_status.Messages()[0].payload, "offline");
  EXPECT_TRUE(host_status.Messages()[0].retained);
  // Both retained device statuses must tell of the whole run: four rounds completed for --rounds
  // 4, and none abandoned.
  for (const Received& m : later.Messages()) {
    const Json::Value v = ParseJson(m.payload);
    EXPECT_TRUE(m.retained);
    EXPECT_TRUE(v["answering"].asBool()) << m.payload;
    EXPECT_EQ(v["rounds_completed"].asUInt64(), 4u) << m.payload;
    EXPECT_EQ(v["rounds_abandoned"].asUInt64(), 0u) << m.payload;
    EXPECT_FALSE(v["last_completed"].asString().empty()) << m.payload;
  }
}

// A history made again from nothing numbers its rows from 1 again; a consumer that drops
// duplicates by (history_id, record_id) keeps every record of both.
TEST_F(HostWithBroker, ARecreatedHistoryIsToldApartByItsIdentity) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  WriteSite(Mqtt(broker));
  using Kept = std::map<std::string, std::set<std::int64_t>>;  // history_id -> record_ids
  // Plays the consumer that drops duplicates: a set per history_id swallows a record_id that comes
  // twice under the same identity.
  const auto keep = [](const std::vector<Received>& messages) {
    Kept kept;
    for (const Received& m : messages) {
      const Json::Value v = ParseJson(m.payload);
      kept[v["history_id"].asString()].insert(v["record_id"].asInt64());
    }
    return kept;
  };
  // Two rounds over two devices give ids 1 to 4 in each run.
  const std::set<std::int64_t> rows = {1, 2, 3, 4};
  std::vector<std::string> identities;
  for (int run = 0; run < 2; ++run) {
    // The -wal and -shm files belong to the SQLite database beside them and have to go with it, or
    // the new history would meet leftovers of the old one. In the first run there is nothing to
    // remove, and the result is ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((History() + suffix).c_str());
    auto host = StartHost({"--rounds", "2"});
    ASSERT_EQ(host->Wait(ForTarget(30s)), 0) << HostErrors();
    ASSERT_EQ(HistoryRows(History()).back().id, 4) << "four records, rows 1 to 4";
    const std::string row = QueryText(History(), "SELECT history_id FROM history_identity");
    // An identity of 36 characters plus the semicolon QueryText adds; the semicolon is cut off
    // before the value is compared with history_id.
    ASSERT_EQ(row.size(), 37u) << row;
    identities.push_back(row.substr(0, 36));
    // Until a record of this identity arrives, the lookup gives an empty set, which differs from
    // `rows`, so the wait goes on.
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Received>& m) { return keep(m)[identities.back()] == rows; },
        ForTarget(5s)))
        << HostErrors();
  }
  EXPECT_NE(identities[0], identities[1]);
  // Eight records are kept although only four different record_ids exist; by record_id alone the
  // second run would look like a repeat of the first.
  EXPECT_EQ(keep(sub.Messages()), (Kept{{identities[0], rows}, {identities[1], rows}}))
      << "no fresh record is taken for a duplicate";
}

TEST_F(HostWithBroker, BrokerStoppedForRoundsThenStartedGetsTheBacklog) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  WriteSite(Mqtt(broker));
  // Without --rounds the host polls until a signal ends it, which the outage below needs.
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(WaitForRows(4, ForTarget(10s))) << HostErrors();
  // Everything stored so far is delivered before the broker goes, so the backlog measured later
  // comes from the outage.
  ASSERT_TRUE(WaitForDelivery(sub, ForTarget(5s))) << HostErrors();
  broker.Stop();
  // Eight rows beyond this count are four rounds of both devices, all polled with no broker there.
  const std::size_t before = HistoryRows(History()).size();
  ASSERT_TRUE(WaitForRows(before + 8, ForTarget(10s))) << "polling carries on without the broker\n"
                                                       << HostErrors();
  host->Signal(SIGSTOP);  // so that the subscriber is back before the host
  ASSERT_TRUE(broker.Start(error)) << error;
  // The subscriber has to connect again after the broker's restart. The checks that follow ask for
  // every row from the first, so they count on `sub` still holding what came before the outage.
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  host->Signal(SIGCONT);
  // Four more rows than the outage was waited for, so that polling is seen to go on while the
  // backlog is sent.
  ASSERT_TRUE(WaitForRows(before + 12, ForTarget(10s)));
  EXPECT_TRUE(WaitForDelivery(sub, ForTarget(10s)))
      << CheckDelivery(HistoryRows(History()), sub.Messages());
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(5s)), 0) << HostErrors();
  // The host stored more rows between the delivery check and the signal. This check does not wait:
  // once the host has exited with 0, its last records must have arrived too.
  EXPECT_EQ(CheckDelivery(HistoryRows(History()), sub.Messages()), "");
  std::size_t replayed = 0;
  // Each true adds 1. The outage lasted for at least 8 rows, hence the lower bound below.
  for (const Received& m : sub.Messages()) replayed += ParseJson(m.payload)["replayed"].asBool();
  EXPECT_GE(replayed, 8u) << "what was stored during the outage came from the backlog";
  const std::string errors = HostErrors();
  EXPECT_LE(CountOf(errors, "MQTT broker"), 2) << "one message, not one per attempt\n" << errors;
}

// SIGKILL leaves the host no moment to save or send anything, so what the outage held back exists
// only in the history file, and a new process has to find out from there where to go on.
TEST_F(HostWithBroker, HostKilledDuringAnOutageForwardsItsBacklogWhenStartedAgain) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  WriteSite(Mqtt(broker));
  auto host = StartHost({"--interval", "0.2"});
  ASSERT_TRUE(WaitForRows(4, ForTarget(10s))) << HostErrors();
  broker.Stop();
  const std::size_t before = HistoryRows(History()).size();
  // Six rows are three rounds that no broker has taken.
  ASSERT_TRUE(WaitForRows(before + 6, ForTarget(10s))) << HostErrors();
  host->Signal(SIGKILL);
  // The killed host must be gone before another one opens the same history and port.
  ASSERT_TRUE(host->Wait(ForTarget(5s)));
  ASSERT_TRUE(broker.Start(error)) << error;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  // This run adds four rows of its own and must bring the subscriber the first host's backlog as
  // well.
  auto again = StartHost({"--rounds", "2"});
  ASSERT_EQ(again->Wait(ForTarget(30s)), 0) << HostErrors();
  EXPECT_TRUE(WaitForDelivery(sub, ForTarget(5s)))
      << CheckDelivery(HistoryRows(History()), sub.Messages());
  // The host has ended, so the cursor is final and must equal the last row's id, which covers the
  // backlog and the new rows.
  EXPECT_EQ(QueryText(History(), "SELECT forwarded_through FROM uplink_cursor"),
            std::to_string(HistoryRows(History()).back().id) + ";");
}

TEST_F(HostWithBroker, BrokerRestartedWithoutPersistenceLosesNothing) {
  StartSimulator();
  BrokerSetup setup;
  // A broker without persistence comes back with no memory of sessions or messages, so it cannot
  // help to fill a gap.
  setup.persistence = false;
  TestBroker broker(dir.Path(), setup);
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  WriteSite(Mqtt(broker));
  auto host = StartHost({"--interval", "0.1"});
  ASSERT_TRUE(WaitForRows(6, ForTarget(10s))) << HostErrors();
  // While stopped, the host can neither send more nor read acknowledgements that have already
  // reached its socket.
  host->Signal(SIGSTOP);
  // A broker acknowledges a record before it has handed it to its subscribers, and one
  // without persistence that stops in between loses it (the README says so). What is
  // tested is the host's side: once the broker has handed on what it took, it goes away
  // with its sessions and its acknowledgements still unread by the stopped host.
  ASSERT_TRUE(SubscriberQuiet(sub, ForTarget(500ms), ForTarget(10s)));
  broker.Stop();
  ASSERT_TRUE(broker.Start(error)) << error;
  // Connected while the host is still stopped, so that the new broker has a subscriber before the
  // first record is sent to it.
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/+/record", error)) << error;
  host->Signal(SIGCONT);
  const std::size_t before = HistoryRows(History()).size();
  ASSERT_TRUE(WaitForRows(before + 6, ForTarget(10s)));
  // Records whose acknowledgement was not read may come twice; CheckDelivery accepts that as long
  // as the copies agree, but it accepts no gap.
  EXPECT_TRUE(WaitForDelivery(sub, ForTarget(10s)))
      << CheckDelivery(HistoryRows(History()), sub.Messages());
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(5s)), 0) << HostErrors();
}

// A killed process can publish nothing, so the "offline" must come from the broker, which sends
// the will a client left at login once its connection is lost.
TEST_F(HostWithBroker, StatusTurnsOfflineWhenTheHostIsKilled) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/status", error)) << error;
  WriteSite(Mqtt(broker));
  auto host = StartHost({"--interval", "0.5"});
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& m) { return !m.empty() && m.back().payload == "online"; },
      ForTarget(10s)))
      << HostErrors();
  host->Signal(SIGKILL);
  // back() needs a message to look at; the wait for "online" has made sure there is one.
  EXPECT_TRUE(
      sub.WaitFor([](const std::vector<Received>& m) { return m.back().payload == "offline"; },
                  ForTarget(10s)));
}

TEST_F(HostWithBroker, RemoteControlOnTheAllowListMovesTheRegisterAndOneOffItNeverReachesTheLine) {
  // Gives the simulator area 16 with a single register that starts at 0, the one the map below
  // calls "switch".
  std::ofstream(dir.File("regs.json")) << R"({"16": [0]})";
  StartSimulator({"--registers", dir.File("regs.json")});
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  std::ofstream(dir.File("map.json"))
      << R"({"registers": [{"name": "switch", "area": 16, "address": 0, "type": "u8"}]})";
  // The map and the allow list belong to the boiler alone. The list allows code 320 for one
  // signal_id only.
  WriteSite(Mqtt(broker), R"(, "map": "map.json",
            "remote_control": [{"code": 320, "signal_ids": ["140800280010"]}])");
  auto host = StartHost({"--interval", "0.2"});
  // The host subscribes before it publishes the devices' status on the same connection,
  // so once a status is here the broker has its subscription.
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& m) {
        for (const Received& r : m) {
          if (r.topic == "qrx/c1/boiler/status") return true;
        }
        return false;
      },
      ForTarget(10s)))
      << HostErrors();
  // Both requests use the allowed code 320 and differ in the signal_id: on-1 names the listed one,
  // off-2 another, so it is the signal that decides.
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id": "on-1", "code": 320, "request": {"signal_id": "140800280010"}})");
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id": "off-2", "code": 320, "request": {"signal_id": "140800300010"}})");
  // Finds the result by the id the request carried, whatever order the results come in. A null
  // value means that it has not come yet, which is what the wait below asks.
  const auto result_of = [](const std::vector<Received>& m, const std::string& id) {
    for (const Received& r : m) {
      if (r.topic == "qrx/c1/boiler/control/result" &&
          ParseJson(r.payload)["id"].asString() == id) {
        return ParseJson(r.payload);
      }
    }
    return Json::Value();
  };
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        return !result_of(m, "on-1").isNull() && !result_of(m, "off-2").isNull();
      },
      ForTarget(10s)))
      << HostErrors();
  const auto m = sub.Messages();
  // The result is 1 for the acknowledged control and 3 for the refused one, the same numbers the
  // audit has to show at the end.
  EXPECT_EQ(result_of(m, "on-1")["result"].asInt(), 1);
  EXPECT_FALSE(result_of(m, "on-1")["time"].asString().empty());
  EXPECT_EQ(result_of(m, "off-2")["result"].asInt(), 3);
  EXPECT_NE(result_of(m, "off-2")["reason"].asString().find("not allowed"), std::string::npos);
  // A record after the control reads register 16:0 back as 1 (byte 179). Rows of rounds
  // before it may still be on their way to the history (its commit window).
  const auto switched_on = [&] {
    for (const HistoryRow& r : HistoryRows(History())) {
      // Two hex digits stand for one byte, so byte 179 starts at character 358. Only the boiler's
      // rows, data_id 300, are looked at, since the control went to that device.
      if (r.data_id == 300 && r.hex.substr(179 * 2, 2) == "01") return true;
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + ForTarget(10s);
  // Ends early on success. The expectation after the loop asks once more, so a row that came
  // during the last sleep still counts.
  while (!switched_on() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(switched_on());
  // The register map's values ride along: the switch was 0 before the control, 1 after.
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& all) {
        for (const Received& r : all) {
          if (r.topic == "qrx/c1/boiler/record" && ParseJson(r.payload)["values"]["switch"] == 1) {
            return true;
          }
        }
        return false;
      },
      ForTarget(5s)));
  // Goes through all messages so far: at least one boiler record must show the switch at 0, and no
  // pump record may carry "values", since the pump has no map.
  bool saw_off = false;
  for (const Received& r : sub.Messages()) {
    if (r.topic == "qrx/c1/boiler/record") {
      saw_off = saw_off || ParseJson(r.payload)["values"]["switch"] == 0;
    }
    if (r.topic == "qrx/c1/pump/record") {
      EXPECT_FALSE(ParseJson(r.payload).isMember("values"));
    }
  }
  EXPECT_TRUE(saw_off);
  host->Signal(SIGTERM);
  // The records file is read only after the host has exited, so no line can still be missing from
  // it.
  ASSERT_EQ(host->Wait(ForTarget(5s)), 0) << HostErrors();
  // The line saw one control: the allowed one.
  int controls = 0;
  for (const std::string& line : ReadLines(dir.File("records.jsonl"))) {
    const Json::Value v = ParseJson(line);
    // Polled records share the file; only lines with a "control" member count.
    if (!v.isMember("control")) continue;
    ++controls;
    // The request is compared as text: it was published with a space after the colon and stands
    // here without one.
    EXPECT_EQ(v["request"].asString(), R"({"signal_id":"140800280010"})");
  }
  EXPECT_EQ(controls, 1);
  // The audit holds both requests in the order they were handled, the refused one too, although it
  // never reached the line. Columns are parted by a bar and rows end with a semicolon.
  EXPECT_EQ(
      QueryText(History(),
                "SELECT topic, device, outcome, result FROM remote_control_audit ORDER BY id"),
      "qrx/c1/boiler/control/request|boiler|acknowledged|1;"
      "qrx/c1/boiler/control/request|boiler|refused|3;");
}

// The audit keeps the outcome the records line gives for the same control: a code the
// site allows but the device does not know is "not recognised", not "no answer".
TEST_F(HostWithBroker, TheAuditKeepsTheOutcomeTheRecordsLineGives) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  // Code 999 is put on the allow list so that the host lets it through and the answer is left to
  // the device.
  WriteSite(Mqtt(broker), R"(, "remote_control": [{"code": 320, "signal_ids": ["140800280010"]},
                                                {"code": 999, "signal_ids": ["1"]}])");
  auto host = StartHost({"--interval", "0.2"});
  // As above, a device status shows that the host's subscription is in place, so the requests
  // published next are not lost.
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& m) {
        for (const Received& r : m) {
          if (r.topic == "qrx/c1/boiler/status") return true;
        }
        return false;
      },
      ForTarget(10s)))
      << HostErrors();
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id": "on", "code": 320, "request": {"signal_id": "140800280010"}})");
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id": "odd", "code": 999, "request": {"signal_id": "1"}})");
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        // Each comparison adds 1 when true; the wait ends when both requests have their result.
        int results = 0;
        for (const Received& r : m) results += r.topic == "qrx/c1/boiler/control/result";
        return results == 2;
      },
      ForTarget(10s)))
      << HostErrors();
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(5s)), 3) << HostErrors();  // a control was not acknowledged
  // Builds the same text QueryText returns for the audit, "outcome|result;" per control in order,
  // so that the two can be compared directly.
  std::string from_records;
  for (const std::string& line : ReadLines(dir.File("records.jsonl"))) {
    const Json::Value v = ParseJson(line);
    if (!v.isMember("control")) continue;
    from_records += v["outcome"].asString() + "|" + std::to_string(v["result"].asInt()) + ";";
  }
  EXPECT_EQ(from_records, "acknowledged|1;not recognised|-1;");
  EXPECT_EQ(QueryText(History(), "SELECT outcome, result FROM remote_control_audit ORDER BY id"),
            from_records);
}

TEST_F(HostWithBroker, BadPasswordIsReportedOnceAndPollingGoesOn) {
  StartSimulator();
  BrokerSetup setup;
  // With a user set up, the broker asks for a login, and the host will offer a different password.
  setup.users = {{"ctl", "right password"}};
  TestBroker broker(dir.Path(), setup);
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  std::ofstream(dir.File("mqtt.pass")) << "wrong password\n";
  // The mode must shut out group and others; otherwise the host refuses the file and ends before
  // it polls, and the login is never tried.
  chmod(dir.File("mqtt.pass").c_str(), 0600);
  WriteSite(Mqtt(broker, R"(, "username": "ctl", "password_file": "mqtt.pass")"));
  auto host = StartHost({"--rounds", "6", "--interval", "0.3"});
  ASSERT_EQ(host->Wait(ForTarget(30s)), 0) << HostErrors();
  // Six rounds over two devices: the failed login costs no record.
  EXPECT_EQ(HistoryRows(History()).size(), 12u);
  const std::string errors = HostErrors();
  // One message for the whole run, and the password from the file must not appear in the output.
  EXPECT_EQ(CountOf(errors, "refused the login"), 1) << errors;
  EXPECT_EQ(errors.find("wrong password"), std::string::npos) << errors;
}

TEST_F(HostWithBroker, UntrustedCertificateIsReportedAndPollingGoesOn) {
  StartSimulator();
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(certs.Make(dir.Path(), error)) << error;
  BrokerSetup setup;
  setup.tls = true;
  TestBroker broker(dir.Path(), setup, &certs);
  ASSERT_TRUE(broker.Start(error)) << error;
  // The host is given `other_ca` to check the broker with, and the broker's certificate must fail
  // against it.
  WriteSite(Mqtt(broker, R"(, "ca_file": ")" + certs.other_ca + R"(")"));
  // Paced rounds, so that the run outlasts the refused handshake even under an emulator.
  auto host = StartHost({"--rounds", "6", "--interval", "0.5"});
  ASSERT_EQ(host->Wait(ForTarget(30s)), 0) << HostErrors();
  // All twelve rows of six rounds are there, so the failed handshake held up no polling.
  EXPECT_EQ(HistoryRows(History()).size(), 12u);
  EXPECT_NE(HostErrors().find("certificate verify failed"), std::string::npos) << HostErrors();
}

TEST_F(HostWithBroker, AMailServerOnTheBrokersPortIsNamedOnceAndRetriedWhilePollingGoesOn) {
  StartSimulator();
  FakeBroker mail(FakeBrokerKind::kGarbage);
  std::string error;
  ASSERT_TRUE(mail.Start(error)) << error;
  // Written out by hand because Mqtt() takes its address from a TestBroker; the other members are
  // the same.
  WriteSite(R"({"url": "mqtt://127.0.0.1:)" + std::to_string(mail.Port()) +
            R"(", "client_id": "c1", "keepalive_s": 5})");
  // Eight rounds 0.5 s apart leave seven gaps, 3.5 s in all, time enough for a second attempt, and
  // give 16 rows.
  auto host = StartHost({"--rounds", "8", "--interval", "0.5"});
  ASSERT_EQ(host->Wait(ForTarget(30s)), 0) << HostErrors();
  EXPECT_EQ(HistoryRows(History()).size(), 16u);
  // The greeting begins "220 mail".
  EXPECT_EQ(CountOf(HostErrors(), "MQTT broker mqtt://127.0.0.1:" + std::to_string(mail.Port()) +
                                      ": the broker's port answered with bytes that are not MQTT "
                                      "(32 32 30 20 6d 61 69 6c, where a CONNACK begins 20 02)"),
            1)
      << HostErrors();
  EXPECT_GE(mail.Connections(), 2) << "retried after 1 s within the run's 3.5 s";
}

TEST_F(HostWithBroker, SiteCheckNamesMqttMistakes) {
  StartSimulator();
  struct Case {
    std::string mqtt, expected;
  };
  // Each entry holds a single mistake and the text that must point to it: a misspelt key, a
  // foreign URL scheme, a qos member, and a topic prefix with a wildcard. No broker is started for
  // any of them.
  const Case cases[] = {
      {R"({"url": "mqtt://127.0.0.1:1", "pasword_file": "p"})", "mqtt.pasword_file"},
      {R"({"url": "http://127.0.0.1:1"})", "mqtt://"},
      {R"({"url": "mqtt://127.0.0.1:1", "qos": 2})", "mqtt.qos"},
      {R"({"url": "mqtt://127.0.0.1:1", "client_id": "c1", "topic_prefix": "a/#"})", "prefix"},
  };
  for (const Case& c : cases) {
    WriteSite(c.mqtt);
    const int status = RunHost({"check", "--site", dir.File("site.json")}, "check", ForTarget(20s));
    const std::string said = HostOutput("check") + HostErrors("check");
    // The check has to end with a failing status of the host's own; -1 is not taken for one.
    EXPECT_TRUE(status != -1 && status != 0) << c.mqtt;
    EXPECT_NE(said.find(c.expected), std::string::npos) << c.mqtt << "\n" << said;
    // The output files are removed so that the next case is judged by its own text and not by what
    // this one left.
    std::remove(dir.File("check.out").c_str());
    std::remove(dir.File("check.err").c_str());
  }
}

TEST_F(HostWithBroker, PasswordFileOthersCanReadIsRefusedBeforeAnyPortOpens) {
  StartSimulator();
  std::ofstream(dir.File("mqtt.pass")) << "secret\n";
  // Mode 0644 lets group and others read the file, which is the one thing wrong with this site.
  chmod(dir.File("mqtt.pass").c_str(), 0644);
  WriteSite(R"({"url": "mqtt://127.0.0.1:1", "username": "u", "password_file": "mqtt.pass"})");
  auto host = StartHost({"--rounds", "1"});
  // The host must give up by itself, with status 1, before its single round.
  ASSERT_EQ(host->Wait(ForTarget(10s)), 1);
  EXPECT_NE(HostErrors().find("mqtt.pass can be read or written by group or others"),
            std::string::npos)
      << HostErrors();
  // The message names the file but must not quote what is in it, and the empty history shows that
  // no device was polled.
  EXPECT_EQ(HostErrors().find("secret"), std::string::npos);
  EXPECT_TRUE(HistoryRows(History()).empty());
}

}  // namespace

// With an uplink, the local socket's requests go to the same audit trail, through the
// uplink's writer, told apart by their origin.
TEST_F(HostWithBroker, ALocalControlIsAuditedBesideTheRemoteOnes) {
  StartSimulator();
  TestBroker broker(dir.Path(), {});
  std::string error;
  ASSERT_TRUE(broker.Start(error)) << error;
  TestSubscriber sub;
  ASSERT_TRUE(sub.Connect(broker.Port(), "qrx/c1/#", error)) << error;
  // Only the boiler has an allow list. The pump, which gets the local request below, has none.
  WriteSite(Mqtt(broker), R"(, "remote_control": [{"code": 320, "signal_ids": ["140800280010"]}])");
  const std::string socket_path = dir.File("control.sock");
  auto host = StartHost({"--interval", "0.2", "--control-socket", socket_path});
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& m) {
        for (const Received& r : m) {
          if (r.topic == "qrx/c1/boiler/status") return true;
        }
        return false;
      },
      ForTarget(10s)))
      << HostErrors();
  sub.Publish("qrx/c1/boiler/control/request",
              R"({"id": "on", "code": 320, "request": {"signal_id": "140800280010"}})");
  // Waiting for the remote result before the local request is made fixes the order of the two
  // audit rows.
  ASSERT_TRUE(sub.WaitFor(
      [&](const std::vector<Received>& m) {
        for (const Received& r : m) {
          if (r.topic == "qrx/c1/boiler/control/result") return true;
        }
        return false;
      },
      ForTarget(10s)))
      << HostErrors();
  // A second process hands the request to the running host through its socket, and must exit with
  // 0 for a control that was acknowledged.
  EXPECT_EQ(RunHost({"control", "--site", dir.File("site.json"), "--control-socket", socket_path,
                     "pump", "320", R"({"signal_id": "140800280010"})"},
                    "control"),
            0)
      << HostErrors("control");
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Wait(ForTarget(5s)), 0) << HostErrors();
  // Twelve characters are enough to tell the origins apart: a topic gives "qrx/c1/boile", a local
  // request "local: user ". Whatever follows is cut off, so the expected text does not depend on
  // who runs the test.
  EXPECT_EQ(QueryText(History(),
                      "SELECT substr(topic, 1, 12), device, outcome, result FROM "
                      "remote_control_audit ORDER BY id"),
            "qrx/c1/boile|boiler|acknowledged|1;local: user |pump|acknowledged|1;");
}
