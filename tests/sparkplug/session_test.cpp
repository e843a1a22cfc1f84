// The Sparkplug B session's messages as literal tables: the order and seq of births,
// data and deaths, the aliases, the deadbands, silence and return, rebirth, the wrap of
// seq, historical records, and the commands it reads.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sparkplug_session.h"

namespace {

using sparkplug::DataType;
using sparkplug::Message;
using sparkplug::Metric;
using sparkplug::Session;
using sparkplug::Value;

// Drives one Session by hand, with literal times and values, and compares what it gives with
// literal tables. Most session tests build a plant with a pump and a fan, call Begin for the will
// and then Online for the births, and feed Record, Silent, Historical or Rebirth. Order tests
// shorten each message with Summary and gather the lines in a Journal, so a missing, extra or
// misnumbered message shows up as a differing list. Other tests look into the payloads themselves,
// and parameterized tables cover the data types, the value ranges and the commands that are read.
// The maps below share this layout of 8 bytes, so every register address has to stay inside it.
constexpr const char* kLayout = R"({"record_id": 1, "size": 8, "blocks": [
    {"step": 0, "area": 5, "start": 0, "count": 8, "offset": 0}]})";

// temp: Double (scaled), deadband 0.5 degC; mode: UInt8; run: Boolean; count: UInt16,
// deadband 2; trim: Int8.
constexpr const char* kPumpMap = R"({"registers": [
    {"name": "temp", "area": 5, "address": 0, "type": "i16", "order": "little",
     "scale": 0.1, "offset": -40, "unit": "degC", "description": "supply", "deadband": 0.5},
    {"name": "mode", "area": 5, "address": 2, "type": "bits", "bit": 0, "width": 2},
    {"name": "run", "area": 5, "address": 3, "type": "bit", "bit": 0},
    {"name": "count", "area": 5, "address": 4, "type": "u16", "order": "big", "deadband": 2},
    {"name": "trim", "area": 5, "address": 6, "type": "i8"}]})";

// The fan takes byte 7, the one after the pump's last. Its speed has no deadband, so an unchanged
// value is still sent; the seq wrap test relies on that to get one message for each record.
constexpr const char* kFanMap = R"({"registers": [
    {"name": "speed", "area": 5, "address": 7, "type": "u8", "unit": "rpm"}]})";

// Uses EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so fit only
// void functions. A bad map therefore marks the test as failed, but the test still runs on with
// whatever was parsed.
std::shared_ptr<const regmap::RegisterMap> Map(const char* text) {
  regmap::RecordLayout layout;
  std::string error;
  EXPECT_TRUE(regmap::ParseLayout(kLayout, layout, error)) << error;
  auto map = std::make_shared<regmap::RegisterMap>();
  EXPECT_TRUE(regmap::RegisterMap::Parse(text, layout, *map, error)) << error;
  return map;
}

// These are the places in the device list of PlantSession. Record, Silent and Historical take
// them, and the aliases are derived from them, so changing the list's order changes the expected
// aliases too.
constexpr std::size_t kPump = 0;
constexpr std::size_t kFan = 1;

// The pump's five entries get aliases 65536 to 65540 and the fan's single one 131072.
Session PlantSession() {
  return Session({"plant", "edge1"}, {{"pump", Map(kPumpMap)}, {"fan", Map(kFanMap)}});
}

// The two facts come back in each NBIRTH, as "Properties/Host Version" and "Uplink/Backlog".
const sparkplug::NodeFacts kFacts{"1.2.3", 17};

// "DDATA/pump 3 65536,65537": the message type and device of the topic, seq ("-" when
// none), and each metric by name, or by alias when it has no name.
std::string Summary(const Message& m) {
  const std::string prefix = "spBv1.0/plant/";
  // A topic outside the expected namespace and group keeps its full text behind a "?", so it can't
  // match any expected line by accident.
  std::string rest = m.topic.compare(0, prefix.size(), prefix) == 0 ? m.topic.substr(prefix.size())
                                                                    : "?" + m.topic;
  // For "DDATA/edge1/pump" the first slash leaves type "DDATA" and "edge1/pump" for the rest.
  // "NBIRTH/edge1" has no device part and ends up as the type alone.
  const std::size_t slash = rest.find('/');
  std::string type = rest.substr(0, slash);
  std::string node_and_device = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::string text = type;
  // The 6 is the length of "edge1/", which is compared with its slash so that a node called
  // "edge10" would not pass for this one.
  if (node_and_device.compare(0, 6, "edge1/") == 0) {
    text += "/" + node_and_device.substr(6);
  } else if (node_and_device != "edge1") {
    text += " ?" + node_and_device;
  }
  text += " " + (m.payload.seq ? std::to_string(*m.payload.seq) : std::string("-"));
  std::string metrics;
  for (const Metric& metric : m.payload.metrics) {
    if (!metrics.empty()) metrics += ",";
    // The name wins when a metric has both, so births read as names. Data messages carry no names
    // and read as aliases, which makes the two easy to tell apart in a table.
    metrics += metric.name ? *metric.name : metric.alias ? std::to_string(*metric.alias) : "?";
  }
  if (!metrics.empty()) text += " " + metrics;
  return text;
}

// A journal of every message the session gives, in order.
struct Journal {
  std::vector<std::string> lines;
  // The overloads follow what the session returns: lists from Online, Record and Rebirth, an
  // optional from Silent and one message from Begin. An empty list or optional adds no line, so
  // "nothing was sent" is checked by the absence of a line.
  void Add(const std::vector<Message>& messages) {
    for (const Message& m : messages) lines.push_back(Summary(m));
  }
  void Add(const std::optional<Message>& m) {
    if (m) lines.push_back(Summary(*m));
  }
  void Add(const Message& m) { lines.push_back(Summary(m)); }
};

// temp, mode, run, count, trim in engineering units.
using PumpValues = std::array<double, 5>;

// at() throws on an index out of range, so a message with too few metrics fails the test and is
// not read past its end.
const Metric& MetricOf(const Message& m, std::size_t i) { return m.payload.metrics.at(i); }

// ---- order and seq -----------------------------------------------------------------

TEST(SessionOrder, BirthsDataDeathsAndDeadbandsInOneSequence) {
  // Walks both devices through a whole life and shows that seq belongs to the node: pump and fan
  // messages draw on the same counter, from NBIRTH 0 to the fan's last data at 8.
  Session s = PlantSession();
  Journal j;
  const double fan1[] = {1200};
  j.Add(s.Begin(3, 100));
  // The array is a temporary that is gone when this statement ends, yet Online births the pump
  // from its values afterwards, so the session has to hold a copy.
  j.Add(s.Record(kPump, 110, PumpValues{20.0, 1, 0, 500, 0}.data()));  // offline: kept
  // Gives two messages, NBIRTH and the pump's birth. The fan has not been heard yet, so its birth
  // waits for its first record below.
  j.Add(s.Online(kFacts, 120));
  j.Add(s.Record(kFan, 130, fan1));
  j.Add(s.Record(kPump, 140, PumpValues{21.5, 1, 0, 700, 0}.data()));  // all after a birth
  // temp moved 0.3 and count exactly 2: within their deadbands; the rest always goes.
  j.Add(s.Record(kPump, 150, PumpValues{21.8, 1, 1, 702, 0}.data()));
  // temp 0.6 and count 3 from what last went out (21.5, 700), not from the last record.
  j.Add(s.Record(kPump, 160, PumpValues{22.1, 1, 1, 703, 0}.data()));
  // A device's death takes a seq like any other message, here 6.
  j.Add(s.Silent(kFan, 170));
  j.Add(s.Silent(kFan, 175));  // already dead: nothing
  // The first record after a death is a birth again, not data; the record after that sends all
  // values as data.
  j.Add(s.Record(kFan, 180, fan1));
  j.Add(s.Record(kFan, 190, fan1));
  EXPECT_EQ(j.lines, (std::vector<std::string>{
                         "NDEATH - bdSeq",
                         "NBIRTH 0 bdSeq,Node Control/Rebirth,Properties/Host Version,"
                         "Uplink/Backlog",
                         "DBIRTH/pump 1 temp,mode,run,count,trim",
                         "DBIRTH/fan 2 speed",
                         "DDATA/pump 3 65536,65537,65538,65539,65540",
                         "DDATA/pump 4 65537,65538,65540",
                         "DDATA/pump 5 65536,65537,65538,65539,65540",
                         "DDEATH/fan 6",
                         "DBIRTH/fan 7 speed",
                         "DDATA/fan 8 131072",
                     }));
}

// A deadband of 0 differs from having none: without one a value goes with every data message, with
// 0 it goes only when it has changed.
TEST(SessionOrder, NothingDueIsNoMessageAndTakesNoSeq) {
  const char* quiet = R"({"registers": [
      {"name": "level", "area": 5, "address": 0, "type": "u8", "deadband": 0}]})";
  Session s({"plant", "edge1"}, {{"tank", Map(quiet)}});
  Journal j;
  const double same[] = {4}, moved[] = {5};
  // The will is dropped here, so the list starts at NBIRTH. Begin is still called first, as the
  // start of the session.
  s.Begin(0, 1);
  j.Add(s.Online(kFacts, 2));
  j.Add(s.Record(0, 3, same));  // birth
  j.Add(s.Record(0, 4, same));  // first after the birth: all
  // With its only metric held back the record gives no message at all. The changed value after it
  // has seq 3, right behind 2, so the quiet record used up no number.
  j.Add(s.Record(0, 5, same));  // unchanged: deadband 0 sends only a change
  j.Add(s.Record(0, 6, moved));
  EXPECT_EQ(j.lines, (std::vector<std::string>{"NBIRTH 0 bdSeq,Node Control/Rebirth,"
                                               "Properties/Host Version,Uplink/Backlog",
                                               "DBIRTH/tank 1 level", "DDATA/tank 2 65536",
                                               "DDATA/tank 3 65536"}));
}

// Entry i of the collected list has to carry i modulo 256. Births, data and the death are all
// gathered, so a counter kept for each device or for each message type would fail.
TEST(SessionOrder, SeqWrapsFrom255To0AcrossEveryNodeMessage) {
  Session s = PlantSession();
  const double fan[] = {1};
  s.Begin(0, 1);
  std::vector<std::uint64_t> seqs;
  for (const Message& m : s.Online(kFacts, 2)) seqs.push_back(*m.payload.seq);  // NBIRTH
  // The first record is the birth with seq 1 and the other 256 are data. That is enough to pass
  // 255: the last of them is entry 257 and has seq 1 again.
  for (int i = 0; i < 257; ++i) {
    for (const Message& m : s.Record(kFan, 3 + i, fan)) seqs.push_back(*m.payload.seq);
  }
  const auto death = s.Silent(kFan, 400);
  // Stops the test here if no death came, since the next line dereferences it.
  ASSERT_TRUE(death.has_value());
  seqs.push_back(*death->payload.seq);
  // One NBIRTH, 257 messages of the fan and one DDEATH make 259. The check has to be fatal because
  // the lines below index the list and step 254 places into it.
  ASSERT_EQ(seqs.size(), 259u);
  // NBIRTH 0, DBIRTH 1, DDATA 2 ... 255, 0, 1, 2, then the DDEATH 3.
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(seqs[i], i) << i;
  EXPECT_EQ((std::vector<std::uint64_t>(seqs.begin() + 254, seqs.end())),
            (std::vector<std::uint64_t>{254, 255, 0, 1, 2}));
}

// ---- sessions and rebirth ---------------------------------------------------------------

TEST(SessionRebirth, NewSessionAndRebirthStartSeqAgainAndBirthOnlyAnsweringDevices) {
  Session s = PlantSession();
  Journal j;
  const double fan[] = {900};
  s.Begin(7, 1);
  j.Add(s.Online(kFacts, 2));
  j.Add(s.Record(kPump, 3, PumpValues{21.5, 1, 0, 700, 0}.data()));
  j.Add(s.Record(kFan, 4, fan));
  j.Add(s.Silent(kFan, 5));
  // The fan has just died, so only the node and the pump are born again. A birth for the fan here
  // would announce a device that isn't answering.
  j.Add(s.Rebirth(kFacts, 6));
  j.Add(s.Record(kPump, 7, PumpValues{21.5, 1, 0, 700, 0}.data()));  // all after the birth
  // Going offline gives no message itself. Afterwards records and rebirth requests give none
  // either, until Begin and Online have been called again.
  s.Offline();
  j.Add(s.Record(kPump, 8, PumpValues{21.5, 1, 0, 700, 0}.data()));  // offline: nothing
  j.Add(s.Rebirth(kFacts, 9));                                       // offline: nothing
  j.Add(s.Begin(8, 10));
  // The fan's death outlasts the change of session: the pump is born from its last values, and the
  // fan only when its next record arrives.
  j.Add(s.Online(kFacts, 11));
  j.Add(s.Record(kFan, 12, fan));  // back: its birth
  EXPECT_EQ(j.lines, (std::vector<std::string>{
                         "NBIRTH 0 bdSeq,Node Control/Rebirth,Properties/Host Version,"
                         "Uplink/Backlog",
                         "DBIRTH/pump 1 temp,mode,run,count,trim",
                         "DBIRTH/fan 2 speed",
                         "DDEATH/fan 3",
                         "NBIRTH 0 bdSeq,Node Control/Rebirth,Properties/Host Version,"
                         "Uplink/Backlog",
                         "DBIRTH/pump 1 temp,mode,run,count,trim",
                         "DDATA/pump 2 65536,65537,65538,65539,65540",
                         "NDEATH - bdSeq",
                         "NBIRTH 0 bdSeq,Node Control/Rebirth,Properties/Host Version,"
                         "Uplink/Backlog",
                         "DBIRTH/pump 1 temp,mode,run,count,trim",
                         "DBIRTH/fan 2 speed",
                     }));
}

// The will and the NBIRTH have to show the same bdSeq, here 255, because that number ties a death
// to the birth it ends. The will has no seq of its own.
TEST(SessionRebirth, TheWillAndTheBirthCarryTheSessionsBdSeq) {
  Session s = PlantSession();
  const Message will = s.Begin(255, 1000);
  EXPECT_EQ(will.topic, "spBv1.0/plant/NDEATH/edge1");
  EXPECT_EQ(will.payload.timestamp, 1000u);
  EXPECT_FALSE(will.payload.seq.has_value());
  ASSERT_EQ(will.payload.metrics.size(), 1u);
  EXPECT_EQ(MetricOf(will, 0).datatype, DataType::kInt64);
  EXPECT_EQ(MetricOf(will, 0).value, Value(std::uint64_t{255}));

  const std::vector<Message> births = s.Online(kFacts, 1001);
  // No device has given a record yet, so Online returns the NBIRTH alone.
  ASSERT_EQ(births.size(), 1u);
  const Message& nbirth = births[0];
  EXPECT_EQ(nbirth.topic, "spBv1.0/plant/NBIRTH/edge1");
  EXPECT_EQ(nbirth.payload.timestamp, 1001u);
  struct Expected {
    const char* name;
    std::optional<std::uint64_t> alias;
    DataType type;
    Value value;
  };
  // bdSeq goes by name only. The node's own aliases are 1 to 3, far below the device aliases that
  // start at 65536, and alias 1 is the one a rebirth request may use in place of the name. The
  // values are spelled with their exact types so that no plain int takes part in the comparison.
  const Expected expected[] = {
      {"bdSeq", std::nullopt, DataType::kInt64, std::uint64_t{255}},
      {"Node Control/Rebirth", 1, DataType::kBoolean, false},
      {"Properties/Host Version", 2, DataType::kString, std::string("1.2.3")},
      {"Uplink/Backlog", 3, DataType::kUInt64, std::uint64_t{17}},
  };
  ASSERT_EQ(nbirth.payload.metrics.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(MetricOf(nbirth, i).name, std::string(expected[i].name));
    EXPECT_EQ(MetricOf(nbirth, i).alias, expected[i].alias);
    EXPECT_EQ(MetricOf(nbirth, i).datatype, expected[i].type);
    EXPECT_EQ(MetricOf(nbirth, i).value, expected[i].value);
    EXPECT_EQ(MetricOf(nbirth, i).timestamp, 1001u);
  }
}

// A birth of last values is stamped when it is made; its metrics keep their record's time.
TEST(SessionRebirth, BirthsOfLastValuesAreStampedNowTheirMetricsWithTheRecordsTime) {
  // Uses three distinct times, 2 for going online, 300 for the record and 900 for the rebirth, so
  // a timestamp taken from the wrong place can't match.
  Session s = PlantSession();
  s.Begin(0, 1);
  s.Online(kFacts, 2);
  s.Record(kPump, 300, PumpValues{21.5, 1, 0, 700, 0}.data());
  const std::vector<Message> births = s.Rebirth(kFacts, 900);
  // NBIRTH and the pump's birth; the fan never gave a record and gets none.
  ASSERT_EQ(births.size(), 2u);
  EXPECT_EQ(births[0].payload.timestamp, 900u);
  EXPECT_EQ(births[1].topic, "spBv1.0/plant/DBIRTH/edge1/pump");
  EXPECT_EQ(births[1].payload.timestamp, 900u);
  for (const Metric& m : births[1].payload.metrics) EXPECT_EQ(m.timestamp, 300u);
}

TEST(SessionOrder, ADeviceOutsideTheListGivesNothing) {
  Session s = PlantSession();
  s.Begin(0, 1);
  s.Online(kFacts, 2);
  // Index 2 is the first one past the two devices. The array is longer than either map, so its
  // size can't be what makes the calls give nothing.
  const double values[8] = {};
  Message out;
  EXPECT_TRUE(s.Record(2, 3, values).empty());
  EXPECT_FALSE(s.Silent(2, 4).has_value());
  EXPECT_EQ(s.Historical(2, 5, values, out), sparkplug::HistoricalOutcome::kNotBorn);
}

struct RebirthRequest {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool rebirth;
};

// gtest finds this by the argument's type and prints the case's name in a failure, where it would
// otherwise dump the members.
void PrintTo(const RebirthRequest& c, std::ostream* os) { *os << c.name; }

class RebirthRequests : public ::testing::TestWithParam<RebirthRequest> {};

TEST_P(RebirthRequests, AreReadByNameOrAlias) {
  // Starts at the opposite of the expected answer, so a reader that leaves the output alone fails
  // in every case, also where the answer is false.
  bool rebirth = !GetParam().rebirth;
  std::string error;
  ASSERT_TRUE(
      Session::ReadRebirthRequest(GetParam().bytes.data(), GetParam().bytes.size(), rebirth, error))
      << error;
  EXPECT_EQ(rebirth, GetParam().rebirth);
}

// Spelled as single characters because a list of bytes can't take a string literal in its middle.
// The 20 characters have to agree with the length 14 (hex) in front of them.
#define REBIRTH_NAME \
  'N', 'o', 'd', 'e', ' ', 'C', 'o', 'n', 't', 'r', 'o', 'l', '/', 'R', 'e', 'b', 'i', 'r', 't', 'h'

// A command that asks for no rebirth is still read successfully and just gives false: one with the
// value false, one for alias 2, which is the host version in the NBIRTH, and one without metrics.
// The names also become part of the test names, so they have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Ncmd, RebirthRequests,
    ::testing::Values(
        // metric: name 0A 14 "Node Control/Rebirth" | datatype 20 0B | boolean_value 70 01
        RebirthRequest{
            "ByName", {0x12, 0x1A, 0x0A, 0x14, REBIRTH_NAME, 0x20, 0x0B, 0x70, 0x01}, true},
        RebirthRequest{"ByAlias", {0x12, 0x06, 0x10, 0x01, 0x20, 0x0B, 0x70, 0x01}, true},
        RebirthRequest{
            "False", {0x12, 0x1A, 0x0A, 0x14, REBIRTH_NAME, 0x20, 0x0B, 0x70, 0x00}, false},
        RebirthRequest{"AnotherAlias", {0x12, 0x06, 0x10, 0x02, 0x20, 0x0B, 0x70, 0x01}, false},
        RebirthRequest{"NotABoolean", {0x12, 0x06, 0x10, 0x01, 0x20, 0x05, 0x50, 0x01}, false},
        RebirthRequest{"NoMetrics", {0x18, 0x00}, false}),
    [](const auto& test) { return std::string(test.param.name); });

#undef REBIRTH_NAME

TEST(SessionRebirth, AnUnreadableCommandIsAnError) {
  const std::uint8_t garbage[] = {0x12, 0x7F, 0x00};
  // Starts as true to show that a failed read sets it to false and does not leave an old request
  // standing.
  bool rebirth = true;
  std::string error;
  EXPECT_FALSE(Session::ReadRebirthRequest(garbage, sizeof garbage, rebirth, error));
  EXPECT_FALSE(rebirth);
  EXPECT_NE(error.find("not a Sparkplug B payload"), std::string::npos) << error;
}

// ---- what the messages hold ------------------------------------------------------------

TEST(SessionMetrics, BirthNamesTypesUnitsAndAliasesDataOnlyAliases) {
  Session s = PlantSession();
  s.Begin(0, 1);
  s.Online(kFacts, 2);
  const auto birth = s.Record(kPump, 5000, PumpValues{21.5, 2, 1, 700, -3}.data());
  ASSERT_EQ(birth.size(), 1u);
  // These values lie at the edges: 3 is the most that mode's two bits hold, 65535 the highest
  // UInt16 and -128 the lowest Int8. As the first record after the birth it sends all five,
  // whatever the deadbands.
  const auto data = s.Record(kPump, 6000, PumpValues{-40.0, 3, 0, 65535, -128}.data());
  ASSERT_EQ(data.size(), 1u);

  struct Expected {
    const char* name;
    std::uint64_t alias;
    DataType type;
    Value born;
    Value data;
  };
  // Negative integers travel as 32-bit two's complement, even for an Int8: -3 is 2^32 - 3, or
  // 0xFFFFFFFD, and -128 is 0xFFFFFF80.
  const Expected expected[] = {
      {"temp", 65536, DataType::kDouble, 21.5, -40.0},
      {"mode", 65537, DataType::kUInt8, std::uint32_t{2}, std::uint32_t{3}},
      {"run", 65538, DataType::kBoolean, true, false},
      {"count", 65539, DataType::kUInt16, std::uint32_t{700}, std::uint32_t{65535}},
      {"trim", 65540, DataType::kInt8, std::uint32_t{0xFFFFFFFD}, std::uint32_t{0xFFFFFF80}},
  };
  EXPECT_EQ(birth[0].topic, "spBv1.0/plant/DBIRTH/edge1/pump");
  EXPECT_EQ(birth[0].payload.timestamp, 5000u);
  EXPECT_EQ(data[0].topic, "spBv1.0/plant/DDATA/edge1/pump");
  EXPECT_EQ(data[0].payload.timestamp, 6000u);
  // The sizes are checked fatally first, as the loop below indexes both messages by the place in
  // the table.
  ASSERT_EQ(birth[0].payload.metrics.size(), std::size(expected));
  ASSERT_EQ(data[0].payload.metrics.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const Metric& b = MetricOf(birth[0], i);
    EXPECT_EQ(b.name, std::string(expected[i].name));
    EXPECT_EQ(b.alias, expected[i].alias);
    EXPECT_EQ(b.datatype, expected[i].type);
    EXPECT_EQ(b.value, expected[i].born);
    EXPECT_FALSE(b.is_historical);
    const Metric& d = MetricOf(data[0], i);
    EXPECT_FALSE(d.name.has_value());
    EXPECT_EQ(d.alias, expected[i].alias);
    EXPECT_EQ(d.datatype, expected[i].type);
    EXPECT_EQ(d.value, expected[i].data);
    EXPECT_EQ(d.timestamp, 6000u);
    EXPECT_FALSE(d.is_historical);
  }
  // The unit and description as properties, only where the map has them.
  const auto& temp = MetricOf(birth[0], 0).properties;
  // Exactly two, so the deadband that temp also has in the map is not published as a property.
  ASSERT_EQ(temp.size(), 2u);
  EXPECT_EQ(temp[0].key, "engUnit");
  EXPECT_EQ(temp[0].type, DataType::kString);
  EXPECT_EQ(temp[0].value, Value(std::string("degC")));
  EXPECT_EQ(temp[1].key, "description");
  EXPECT_EQ(temp[1].value, Value(std::string("supply")));
  // The mode entry has neither a unit nor a description in the map.
  EXPECT_TRUE(MetricOf(birth[0], 1).properties.empty());
}

// A historical record needs a device that has been born, as its metrics carry only aliases. It
// takes its seq from the live sequence even though its time, 60, lies before the birth at 100.
TEST(SessionMetrics, HistoricalRecordsGoWithTheirTimeAndLeaveTheDeadbandsAlone) {
  Session s = PlantSession();
  Message out;
  s.Begin(0, 1);
  EXPECT_EQ(s.Historical(kPump, 50, PumpValues{}.data(), out),
            sparkplug::HistoricalOutcome::kNotBorn);  // offline
  s.Online(kFacts, 2);
  EXPECT_EQ(s.Historical(kPump, 50, PumpValues{}.data(), out),
            sparkplug::HistoricalOutcome::kNotBorn);  // no birth yet
  Journal j;
  j.Add(s.Record(kPump, 100, PumpValues{21.5, 1, 0, 700, 0}.data()));
  // This second record sends everything and so sets 21.5 and 700 as the values the deadbands
  // measure from.
  j.Add(s.Record(kPump, 110, PumpValues{21.5, 1, 0, 700, 0}.data()));
  // 30.0 and 800 are chosen far from the live values. Had they replaced 21.5 and 700, the next
  // live record would differ by 8.4 and 99, and temp and count would both be sent.
  ASSERT_EQ(s.Historical(kPump, 60, PumpValues{30.0, 1, 0, 800, 0}.data(), out),
            sparkplug::HistoricalOutcome::kSent);
  j.Add(out);
  // 0.1 and 1 from what last went out live: within the deadbands.
  j.Add(s.Record(kPump, 120, PumpValues{21.6, 1, 0, 701, 0}.data()));
  EXPECT_EQ(j.lines, (std::vector<std::string>{"DBIRTH/pump 1 temp,mode,run,count,trim",
                                               "DDATA/pump 2 65536,65537,65538,65539,65540",
                                               "DDATA/pump 3 65536,65537,65538,65539,65540",
                                               "DDATA/pump 4 65537,65538,65540"}));
  EXPECT_EQ(out.payload.timestamp, 60u);
  for (const Metric& m : out.payload.metrics) {
    EXPECT_TRUE(m.is_historical);
    EXPECT_EQ(m.timestamp, 60u);
    EXPECT_FALSE(m.name.has_value());
  }
  EXPECT_EQ(MetricOf(out, 0).value, Value(30.0));
}

// NaN stands for a value that can't be sent. The metric stays in the message, marked null and with
// its datatype, so the birth still lists every metric of the device.
TEST(SessionMetrics, AValueTheTypeCannotHoldGoesAsNull) {
  Session s = PlantSession();
  s.Begin(0, 1);
  s.Online(kFacts, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto birth = s.Record(kPump, 3, PumpValues{nan, 1, 0, 700, 0}.data());
  ASSERT_EQ(birth.size(), 1u);
  EXPECT_TRUE(MetricOf(birth[0], 0).is_null);
  EXPECT_EQ(MetricOf(birth[0], 0).value, Value(std::monostate{}));
  EXPECT_EQ(MetricOf(birth[0], 0).datatype, DataType::kDouble);
  EXPECT_FALSE(MetricOf(birth[0], 1).is_null);
  // A value again, then none: the change goes out though temp has a deadband.
  s.Record(kPump, 4, PumpValues{21.0, 1, 0, 700, 0}.data());
  // A difference with NaN is NaN and compares false with any limit, so a plain deadband test would
  // hold this back. Losing the value has to count as a change of its own. The unchanged count
  // stays within its deadband and is left out.
  const auto data = s.Record(kPump, 5, PumpValues{nan, 1, 0, 700, 0}.data());
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(MetricOf(data[0], 0).alias, 65536u);
  EXPECT_TRUE(MetricOf(data[0], 0).is_null);
}

// ---- the type table ---------------------------------------------------------------------

struct TypeCase {
  const char* entry;
  DataType type;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.entry; }

class DataTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DataTypes, FollowTheMapsTypeUnlessScaled) {
  const std::string text =
      std::string(R"({"registers": [{"name": "v", "area": 5, "address": 0, )") + GetParam().entry +
      "}]}";
  const auto map = Map(text.c_str());
  // Fatal, because a map that did not parse only marks the test as failed in Map, and the next
  // line would read an entry that isn't there.
  ASSERT_EQ(map->Size(), 1u);
  EXPECT_EQ(sparkplug::DataTypeOf(map->Entries()[0]), GetParam().type) << GetParam().entry;
}

// Either a scale or an offset alone is enough to make the type Double, also for a single bit and
// for an f32. Unscaled, a field of several bits goes as UInt8 and one bit as Boolean.
INSTANTIATE_TEST_SUITE_P(
    Table, DataTypes,
    ::testing::Values(TypeCase{R"("type": "u8")", DataType::kUInt8},
                      TypeCase{R"("type": "i8")", DataType::kInt8},
                      TypeCase{R"("type": "u16", "order": "big")", DataType::kUInt16},
                      TypeCase{R"("type": "i16", "order": "little")", DataType::kInt16},
                      TypeCase{R"("type": "u32", "order": "big")", DataType::kUInt32},
                      TypeCase{R"("type": "i32", "order": "big")", DataType::kInt32},
                      TypeCase{R"("type": "f32", "order": "big")", DataType::kFloat},
                      TypeCase{R"("type": "bit", "bit": 3)", DataType::kBoolean},
                      TypeCase{R"("type": "bits", "bit": 1, "width": 3)", DataType::kUInt8},
                      TypeCase{R"("type": "u8", "scale": 0.5)", DataType::kDouble},
                      TypeCase{R"("type": "i16", "order": "big", "offset": -40)",
                               DataType::kDouble},
                      TypeCase{R"("type": "f32", "order": "big", "scale": 2)", DataType::kDouble},
                      TypeCase{R"("type": "bit", "bit": 0, "scale": 5)", DataType::kDouble}));

struct ValueCase {
  const char* name;
  DataType type;
  double value;
  Value expected;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValuesFor : public ::testing::TestWithParam<ValueCase> {};

// ValueFor doesn't clamp, wrap or round to an integer: a number the type can't hold gives the
// empty value, which is what a null metric carries.
TEST_P(ValuesFor, FitTheTypeOrAreNone) {
  EXPECT_EQ(sparkplug::ValueFor(GetParam().type, GetParam().value), GetParam().expected);
}

// The limits come in pairs: 4294967295 fits a UInt32 and one more doesn't, -2147483648 fits an
// Int32 and one less doesn't. A small signed type is widened to 32 bits, so Int16 -1 gives
// 0xFFFFFFFF and not 0xFFFF. Precision is the exception: 0.1 as a Float becomes the nearest float,
// while infinity gives none.
INSTANTIATE_TEST_SUITE_P(
    Table, ValuesFor,
    ::testing::Values(
        ValueCase{"UInt32Highest", DataType::kUInt32, 4294967295.0, std::uint32_t{0xFFFFFFFF}},
        ValueCase{"UInt32Past", DataType::kUInt32, 4294967296.0, std::monostate{}},
        ValueCase{"UInt8Negative", DataType::kUInt8, -1, std::monostate{}},
        ValueCase{"Int32Lowest", DataType::kInt32, -2147483648.0, std::uint32_t{0x80000000}},
        ValueCase{"Int32Past", DataType::kInt32, -2147483649.0, std::monostate{}},
        ValueCase{"Int16MinusOne", DataType::kInt16, -1, std::uint32_t{0xFFFFFFFF}},
        ValueCase{"IntegerFraction", DataType::kUInt16, 1.5, std::monostate{}},
        ValueCase{"IntegerNaN", DataType::kUInt16, std::nan(""), std::monostate{}},
        ValueCase{"BooleanTwo", DataType::kBoolean, 2, std::monostate{}},
        ValueCase{"FloatRounds", DataType::kFloat, 0.1, 0.1f},
        ValueCase{"DoubleKept", DataType::kDouble, -12.25, -12.25},
        ValueCase{"DoubleNaN", DataType::kDouble, std::nan(""), std::monostate{}},
        ValueCase{"FloatInfinite", DataType::kFloat, HUGE_VAL, std::monostate{}}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- ids and aliases -------------------------------------------------------------------

TEST(Ids, ThoseThatWouldChangeTheTopicAreRefused) {
  // An id becomes one level of an MQTT topic. A '/' would split it into two levels, and '+' and
  // '#' are the wildcards of subscriptions. An empty answer means the id can be used.
  const std::pair<const char*, const char*> cases[] = {
      {"plant-1", ""},     {"", "is empty"},   {"a/b", "holds '/'"},
      {"a+", "holds '+'"}, {"#", "holds '#'"}, {"a\nb", "holds a control character"},
  };
  for (const auto& [id, problem] : cases) EXPECT_EQ(sparkplug::IdProblem(id), problem) << id;
  // The length limit is inclusive: 64 bytes pass and 65 do not.
  EXPECT_EQ(sparkplug::IdProblem(std::string(64, 'x')), "");
  EXPECT_EQ(sparkplug::IdProblem(std::string(65, 'x')), "is longer than 64 bytes");
}

// The alias is (device + 1) * 65536 + entry, so device 2 with entry 5 gives 3 * 65536 + 5 =
// 196613. The added one keeps the first device clear of the small aliases the node uses for its
// own metrics.
TEST(Ids, DeviceAliasesAreTheDevicesPlaceAbove16BitsAndTheEntryBelow) {
  EXPECT_EQ(sparkplug::DeviceAlias(0, 0), 65536u);
  EXPECT_EQ(sparkplug::DeviceAlias(0, 2047), 67583u);
  EXPECT_EQ(sparkplug::DeviceAlias(2, 5), 196613u);
}

// ---- commands ---------------------------------------------------------------------------

sparkplug::Metric Command(std::optional<std::string> name, std::optional<std::uint64_t> alias,
                          Value value) {
  // Only these three members are set; the datatype and timestamp stay as a Metric starts out.
  Metric m;
  m.name = std::move(name);
  m.alias = alias;
  m.value = std::move(value);
  return m;
}

// Encodes the metrics so that the command tests go through real payload bytes, decoding included.
std::vector<std::uint8_t> CommandBytes(std::vector<Metric> metrics) {
  sparkplug::Payload p;
  p.metrics = std::move(metrics);
  return sparkplug::EncodePayload(p);
}

TEST(DeviceCommands, NameAndValueByNameOrAliasInEngineeringUnits) {
  // Reading a command needs neither Begin nor Online and works on a const session, since it only
  // looks up the device's map.
  const Session s = PlantSession();
  // temp is named twice and has to give two writes in the order sent. Trim's 0xFFFFFFFB is 2^32 -
  // 5 and reads as -5. The float 0.1f has to come out as "0.1", not with the extra digits it shows
  // once widened to double.
  const auto bytes = CommandBytes({
      Command("mode", std::nullopt, std::uint32_t{2}),
      Command(std::nullopt, 65538, true),                        // run
      Command("trim", std::nullopt, std::uint32_t{0xFFFFFFFB}),  // Int8: -5
      Command("temp", std::nullopt, 22.5),
      Command("count", std::nullopt, std::uint64_t{1000}),
      Command("temp", std::nullopt, 0.1f),
  });
  std::vector<sparkplug::NamedWrite> writes;
  std::string error;
  ASSERT_TRUE(s.ReadDeviceCommand("pump", bytes.data(), bytes.size(), writes, error)) << error;
  std::vector<std::string> got;
  for (const auto& w : writes) got.push_back(w.device_id + " " + w.metric + " " + w.value_text);
  EXPECT_EQ(got, (std::vector<std::string>{"pump mode 2", "pump run 1", "pump trim -5",
                                           "pump temp 22.5", "pump count 1000", "pump temp 0.1"}));
}

struct BadCommand {
  const char* name;
  const char* device;
  std::vector<Metric> metrics;
  const char* error;
};

void PrintTo(const BadCommand& c, std::ostream* os) { *os << c.name; }

class BadCommands : public ::testing::TestWithParam<BadCommand> {};

TEST_P(BadCommands, HandNothingOver) {
  const Session s = PlantSession();
  const auto bytes = CommandBytes(GetParam().metrics);
  // Starts with one entry so that the test proves a refused command empties the list and leaves
  // nothing old to be carried out.
  std::vector<sparkplug::NamedWrite> writes{{"x", "y", "z"}};
  std::string error;
  EXPECT_FALSE(s.ReadDeviceCommand(GetParam().device, bytes.data(), bytes.size(), writes, error));
  EXPECT_TRUE(writes.empty());
  // Looks for a part of the text only, so a case can give just the words that matter to it.
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// One bad metric refuses the whole command: in UnknownName the first metric is good, yet no write
// is handed over. Messages count metrics from 1. Alias 131072 is valid for the fan but not for the
// pump, and the text "2" is not converted to a number.
INSTANTIATE_TEST_SUITE_P(
    Dcmd, BadCommands,
    ::testing::Values(BadCommand{"UnknownDevice",
                                 "boiler",
                                 {Command("mode", std::nullopt, std::uint32_t{1})},
                                 "the node has no device of that id"},
                      BadCommand{"UnknownName",
                                 "pump",
                                 {Command("mode", std::nullopt, std::uint32_t{1}),
                                  Command("speed", std::nullopt, std::uint32_t{1})},
                                 "metric 2 names no entry of the device's map"},
                      BadCommand{"AliasOfAnotherDevice",
                                 "pump",
                                 {Command(std::nullopt, 131072, std::uint32_t{1})},
                                 "metric 1 has an alias of no entry of the device's map"},
                      BadCommand{"NeitherNameNorAlias",
                                 "pump",
                                 {Command(std::nullopt, std::nullopt, true)},
                                 "metric 1 has neither a name nor an alias"},
                      BadCommand{"Text",
                                 "pump",
                                 {Command("mode", std::nullopt, std::string("2"))},
                                 "metric 1 (\"mode\") carries no number or boolean"},
                      BadCommand{"NoValue",
                                 "pump",
                                 {Command("mode", std::nullopt, std::monostate{})},
                                 "carries no number or boolean"},
                      BadCommand{
                          "NotFinite",
                          "pump",
                          {Command("temp", std::nullopt, std::numeric_limits<double>::infinity())},
                          "carries no number or boolean"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
