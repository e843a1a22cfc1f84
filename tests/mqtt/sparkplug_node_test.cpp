// The sparkplug profile's part of the outbox thread: what each history row becomes
// (birth, data, historical data, nothing due, held for a birth, unfit), deaths once, and
// the times it stamps. Messages decoded with the host's own decoder.
#include "sparkplug_node.h"

#include <gtest/gtest.h>

#include <limits>

#include "uplink_store.h"

namespace {

using Outcome = SparkplugNode::RowOutcome;

// One block of four registers, area 5 from address 1: the record's bytes are the registers.
constexpr const char* kLayout = R"({"record_id": 7, "size": 4, "blocks": [
    {"step": 0, "area": 5, "start": 1, "count": 4, "offset": 0}]})";
// Both entries report by exception, so a record that moves neither sends nothing.
constexpr const char* kMap = R"({"registers": [
    {"name": "temp", "area": 5, "address": 1, "type": "u8", "deadband": 2},
    {"name": "mode", "area": 5, "address": 2, "type": "u8", "deadband": 0}]})";

// boiler has the map and is the device that can be born; meter has none, so its rows are unfit.
// The checks are EXPECT because ASSERT needs a function returning void; a failed parse is
// therefore reported, but the test runs on.
std::vector<UplinkDevice> Devices() {
  regmap::RecordLayout layout;
  std::string error;
  EXPECT_TRUE(regmap::ParseLayout(kLayout, layout, error)) << error;
  auto map = std::make_shared<regmap::RegisterMap>();
  EXPECT_TRUE(regmap::RegisterMap::Parse(kMap, layout, *map, error)) << error;
  UplinkDevice boiler;
  boiler.name = "boiler";
  boiler.data_id = 300;
  boiler.map = map;
  UplinkDevice unmapped;  // not a Sparkplug device: no map
  unmapped.name = "meter";
  unmapped.data_id = 302;
  return {boiler, unmapped};
}

MqttSettings Settings() {
  MqttSettings s;
  s.profile = MqttProfile::kSparkplug;
  s.group_id = "g";
  s.edge_node_id = "e";
  s.host_version = "qrxhost 9";
  return s;
}

// record_id 7 is the one kLayout describes; pass another to get a record the device's map does not
// fit. unix_time is in seconds, while the payloads carry milliseconds.
OutboxRow Row(std::int64_t id, std::uint32_t data_id, std::int64_t unix_time,
              std::vector<unsigned char> bytes, int record_id = 7) {
  OutboxRow row;
  row.id = id;
  row.data_id = data_id;
  row.record_id = record_id;
  row.unix_time = unix_time;
  row.bytes = std::move(bytes);
  return row;
}

sparkplug::Payload Decoded(const std::string& bytes) {
  sparkplug::Payload p;
  std::string error;
  EXPECT_TRUE(sparkplug::DecodePayload(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size(), p, error))
      << error;
  return p;
}

// One connection's sequence numbers run on over its messages of every kind: NBIRTH 0, DBIRTH 1,
// live data 2 to 4, the historical row 5. Rows that are held or have nothing due take no number.
TEST(SparkplugNode, RowsBecomeBirthsDataHistoricalDataOrNothingInSeqOrder) {
  SparkplugNode node(Settings(), Devices());
  SparkplugNode::Out out;
  // Offline, a backlog row waits.
  EXPECT_EQ(node.Historical(Row(1, 300, 1000, {20, 1, 0, 0}), out), Outcome::kHeld);

  const std::vector<SparkplugNode::Out> births = node.Connected(3, 5, 123);
  ASSERT_EQ(births.size(), 1u) << "no device has answered yet: the NBIRTH alone";
  EXPECT_EQ(births[0].topic, "spBv1.0/g/NBIRTH/e");
  const sparkplug::Payload nbirth = Decoded(births[0].payload);
  EXPECT_EQ(nbirth.seq, 0u);
  ASSERT_EQ(nbirth.metrics.size(), 4u);
  EXPECT_EQ(nbirth.metrics[0].value, sparkplug::Value(std::uint64_t{3}));  // bdSeq
  EXPECT_EQ(nbirth.metrics[2].value, sparkplug::Value(std::string("qrxhost 9")));
  EXPECT_EQ(nbirth.metrics[3].value, sparkplug::Value(std::uint64_t{5}));  // Uplink/Backlog

  // The node is connected now, but the boiler has no birth yet, so the row still waits, and no
  // rewind is offered before the DBIRTH.
  EXPECT_EQ(node.Historical(Row(1, 300, 1000, {20, 1, 0, 0}), out), Outcome::kHeld);
  EXPECT_EQ(node.TakeRewind(), std::nullopt);

  struct Step {
    std::int64_t row;
    std::vector<unsigned char> bytes;
    Outcome outcome;
    const char* topic;
    std::uint64_t seq;
    std::size_t metrics;
  };
  // The deadband compares with the value last sent, not last seen: after 22 was sent, 23 is within
  // 2 and goes nowhere, then 25 is 3 away from 22 and goes. Measured from 23 it would be 2 away
  // and stay silent. The third and fourth registers belong to no map entry, so the 9s change
  // nothing.
  const Step steps[] = {
      {2, {21, 1, 0, 0}, Outcome::kSent, "spBv1.0/g/DBIRTH/e/boiler", 1, 2},
      {3, {22, 1, 0, 0}, Outcome::kSent, "spBv1.0/g/DDATA/e/boiler", 2, 2},  // all after a birth
      {4, {23, 1, 9, 9}, Outcome::kNothingDue, "", 0, 0},  // temp within 2 of 22, mode the same
      {5, {25, 1, 0, 0}, Outcome::kSent, "spBv1.0/g/DDATA/e/boiler", 3, 1},  // temp moved 3
      {6, {25, 2, 0, 0}, Outcome::kSent, "spBv1.0/g/DDATA/e/boiler", 4, 1},  // mode changed
  };
  for (const Step& s : steps) {
    SparkplugNode::Out o;
    ASSERT_EQ(node.Live(Row(s.row, 300, 2000 + s.row, s.bytes), o), s.outcome) << s.row;
    if (s.outcome != Outcome::kSent) continue;
    EXPECT_EQ(o.topic, s.topic) << s.row;
    const sparkplug::Payload p = Decoded(o.payload);
    EXPECT_EQ(p.seq, s.seq) << s.row;
    EXPECT_EQ(p.metrics.size(), s.metrics) << s.row;
    EXPECT_EQ(p.timestamp, static_cast<std::uint64_t>(2000 + s.row) * 1000) << s.row;
    // The birth releases the row held earlier: TakeRewind gives its id, 1, a single time, and the
    // check after the loop finds nothing more.
    if (s.row == 2) {
      EXPECT_EQ(node.TakeRewind(), 1) << "the held row is read again";
    }
  }
  EXPECT_EQ(node.TakeRewind(), std::nullopt);

  // The held row, now that its device is born: historical, with its own time.
  ASSERT_EQ(node.Historical(Row(1, 300, 1000, {20, 1, 0, 0}), out), Outcome::kSent);
  EXPECT_EQ(out.topic, "spBv1.0/g/DDATA/e/boiler");
  const sparkplug::Payload past = Decoded(out.payload);
  EXPECT_EQ(past.seq, 5u);
  // The historical row carries both metrics, stamped with the row's own time and not that of the
  // sending: 1000 s becomes 1000000 ms.
  ASSERT_EQ(past.metrics.size(), 2u);
  for (const sparkplug::Metric& m : past.metrics) {
    EXPECT_TRUE(m.is_historical);
    EXPECT_EQ(m.timestamp, 1000000u);
  }
  EXPECT_EQ(past.metrics[0].value, sparkplug::Value(std::uint32_t{20}));
}

TEST(SparkplugNode, RowsThatCannotBeSparkplugAreUnfit) {
  SparkplugNode node(Settings(), Devices());
  // Connected first, so that the live rows are judged as they would be in service. The last check
  // uses Historical: a backlog row of an unknown device must not be kHeld, since no birth would
  // come to release it.
  node.Connected(0, 0, 1);
  SparkplugNode::Out out;
  EXPECT_EQ(node.Live(Row(1, 302, 1, {1, 2, 3, 4}), out), Outcome::kUnfit) << "no map";
  EXPECT_EQ(node.Live(Row(2, 999, 1, {1, 2, 3, 4}), out), Outcome::kUnfit) << "no device";
  EXPECT_EQ(node.Live(Row(3, 300, 1, {1, 2, 3}), out), Outcome::kUnfit) << "short record";
  EXPECT_EQ(node.Live(Row(4, 300, 1, {1, 2, 3, 4}, 8), out), Outcome::kUnfit) << "other kind";
  EXPECT_EQ(node.Historical(Row(5, 999, 1, {1, 2, 3, 4}), out), Outcome::kUnfit);
}

TEST(SparkplugNode, ASilentDeviceDiesOnceAndItsNextRecordIsItsBirth) {
  SparkplugNode node(Settings(), Devices());
  node.Connected(0, 0, 1);
  SparkplugNode::Out out;
  EXPECT_EQ(node.Silent("boiler", 5), std::nullopt) << "not born: nothing to end";
  ASSERT_EQ(node.Live(Row(1, 300, 10, {1, 1, 0, 0}), out), Outcome::kSent);
  const auto death = node.Silent("boiler", 11000);
  ASSERT_TRUE(death);
  EXPECT_EQ(death->topic, "spBv1.0/g/DDEATH/e/boiler");
  // The NBIRTH took 0 and the DBIRTH 1, so the death is the third message of the same sequence.
  EXPECT_EQ(Decoded(death->payload).seq, 2u);
  EXPECT_EQ(Decoded(death->payload).timestamp, 11000u);
  EXPECT_EQ(node.Silent("boiler", 12000), std::nullopt) << "once";
  EXPECT_EQ(node.Silent("no such", 12000), std::nullopt);
  // These bytes equal the last ones sent, which would be nothing due for a device still born;
  // after its death they make a new birth.
  ASSERT_EQ(node.Live(Row(2, 300, 13, {1, 1, 0, 0}), out), Outcome::kSent);
  EXPECT_EQ(out.topic, "spBv1.0/g/DBIRTH/e/boiler");
  // Offline the session only listens; a rebirth then says nothing.
  node.Disconnected();
  EXPECT_TRUE(node.Rebirth(0, 14000).empty());
  // Nothing is sent offline, yet the values are kept: the 9 seen here is the first metric of the
  // boiler's DBIRTH at the next connection, where births[0] is the NBIRTH.
  EXPECT_EQ(node.Live(Row(3, 300, 15, {9, 9, 0, 0}), out), Outcome::kNothingDue);
  const auto births = node.Connected(1, 0, 16000);
  ASSERT_EQ(births.size(), 2u) << "the boiler answered: it is born with the connection";
  EXPECT_EQ(Decoded(births[1].payload).metrics[0].value, sparkplug::Value(std::uint32_t{9}));
}

TEST(SparkplugTime, SecondsBecomeMillisecondsWithoutOverflow) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(SparkplugTime(1700000000), 1700000000000u);
  EXPECT_EQ(SparkplugTime(0), 0u);
  EXPECT_EQ(SparkplugTime(-5), 0u);
  // Multiplying the largest number of seconds by 1000 would overflow, so the result stops at the
  // highest whole thousand that fits, 9223372036854775000. A negative time becomes 0.
  EXPECT_EQ(SparkplugTime(most), static_cast<std::uint64_t>(most / 1000) * 1000);
}

}  // namespace
