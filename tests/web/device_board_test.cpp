// The device board: the state each device is shown in, as its rounds end, at hand-given
// times.
#include "device_board.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "web_json.h"
#include "web_server.h"

namespace {

// The last two numbers are the timeout and the interval in seconds. The device has index 0, which
// NoteRound takes.
DeviceBoard OneDevice() {
  return DeviceBoard({{"boiler", "/dev/ttyUSB0", "/dev/ttyUSB0", 2.0, 10.0}});
}

// One round and what must follow from it: the first four fields are passed to NoteRound, the
// others are compared with the board's entry.
struct RoundStep {
  bool completed;
  const char* cause;
  bool given_up;
  double at;
  // what the board shows after it
  const char* state;
  // When the present state began, which is not the time of the latest round unless that round
  // changed the state.
  double since;
  const char* why;
  unsigned completed_count, abandoned_count;
};

struct BoardCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* title;
  std::vector<RoundStep> steps;
};

class BoardSequence : public testing::TestWithParam<BoardCase> {};

TEST_P(BoardSequence, ShowsStateSinceAndCause) {
  // One board takes all the steps of a case, so the counts and the start of a state carry over
  // from step to step.
  DeviceBoard board = OneDevice();
  for (const RoundStep& s : GetParam().steps) {
    board.NoteRound(0, s.completed, s.cause, s.given_up, s.at);
    const BoardEntry& e = board.Entries()[0];
    SCOPED_TRACE("after the round ending at " + std::to_string(s.at));
    EXPECT_STREQ(BoardStateName(e.state), s.state);
    // A failed ASSERT leaves the test here, before the empty optional would be read.
    ASSERT_TRUE(e.since.has_value());
    EXPECT_DOUBLE_EQ(*e.since, s.since);
    // A completed round clears the reason: its cause "completed" is shown as an empty string.
    EXPECT_EQ(e.why, s.why);
    ASSERT_TRUE(e.last_round.has_value());
    EXPECT_DOUBLE_EQ(*e.last_round, s.at);
    EXPECT_EQ(e.rounds_completed, s.completed_count);
    EXPECT_EQ(e.rounds_abandoned, s.abandoned_count);
  }
}

// In the first case the silence at 122 starts "not answering"; the checksum failure at 134 changes
// the reason but keeps 122, and the answer at 140 starts a new state. Giving up at 62 is a state
// of its own, so its start moves from 50 to 62.
INSTANTIATE_TEST_SUITE_P(
    Rounds, BoardSequence,
    testing::Values(
        BoardCase{"answers_then_goes_silent",
                  {{true, "completed", false, 100, "answering", 100, "", 1, 0},
                   {true, "completed", false, 110, "answering", 100, "", 2, 0},
                   {false, "silence", false, 122, "not answering", 122, "silence", 2, 1},
                   {false, "checksum", false, 134, "not answering", 122, "checksum", 2, 2},
                   {true, "completed", false, 140, "answering", 140, "", 3, 2}}},
        BoardCase{"silent_from_the_start_then_given_up",
                  {{false, "silence", false, 50, "not answering", 50, "silence", 0, 1},
                   {false, "silence", true, 62, "given up", 62, "silence", 0, 2}}},
        BoardCase{"handshake_refused_at_once",
                  {{false, "handshake", false, 7, "not answering", 7, "handshake", 0, 1}}}),
    [](const testing::TestParamInfo<BoardCase>& param) { return std::string(param.param.title); });

// A device that has not ended a round has no times at all, which is different from an age of 0.
TEST(DeviceBoard, StartsWithNoRoundAndNoAge) {
  DeviceBoard board = OneDevice();
  const BoardEntry& e = board.Entries()[0];
  EXPECT_STREQ(BoardStateName(e.state), "starting");
  EXPECT_FALSE(e.since.has_value());
  EXPECT_FALSE(DeviceBoard::LastRoundAge(e, 1000).has_value());
}

TEST(DeviceBoard, AgeOfTheLastRoundCountsFromItsEnd) {
  DeviceBoard board = OneDevice();
  board.NoteRound(0, true, "completed", false, 1000);
  // At 990, ten seconds before the round's end, the age is held at 0 and not shown as -10.
  const struct {
    double now, age;
  } cases[] = {{1000, 0}, {1003.5, 3.5}, {1600, 600}, {990, 0}};  // a clock set back: 0
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(*DeviceBoard::LastRoundAge(board.Entries()[0], c.now), c.age) << c.now;
  }
}

// Rounds are noted by index but entries are found by name, so this also ties index 1 to "b".
TEST(DeviceBoard, OnlyTheNamedDeviceChanges) {
  DeviceBoard board({{"a", "/dev/A", "/dev/A", 1, 5}, {"b", "/dev/B", "/dev/B", 1, 5}});
  board.NoteRound(1, false, "silence", false, 10);
  board.NoteRound(7, true, "completed", false, 11);  // no such device: ignored
  EXPECT_STREQ(BoardStateName(board.Find("a")->state), "starting");
  EXPECT_STREQ(BoardStateName(board.Find("b")->state), "not answering");
  EXPECT_EQ(board.Find("c"), nullptr);
}

// Every answer and event writes its strings and numbers through these two, many times
// over and from more than one thread: each call stands alone, whatever came before it.
// Times come back as they were formatted, however many come and go between: 12 distinct
// seconds (more than are kept) asked in an order that returns to each.
TEST(WebJson, TimesAreTheirOwnWhateverCameBefore) {
  const double base = 1766140000;  // 2025-12-19T10:26:40Z
  std::vector<std::string> first;
  // The times are an hour apart, so all twelve texts must differ; the quarter second must not show
  // in them.
  for (int i = 0; i < 12; ++i) first.push_back(JsonTime(base + i * 3600 + 0.25));
  for (int i = 0; i < 12; ++i) {
    // 19 characters of date and time, 6 of zone offset and 2 quotes make 27.
    ASSERT_EQ(first[i].size(), 27u) << first[i];  // "YYYY-MM-DDTHH:MM:SS+HH:MM" quoted
    for (int j = 0; j < i; ++j) EXPECT_NE(first[i], first[j]) << i << " " << j;
  }
  for (int round = 0; round < 3; ++round) {
    // The step grows with the round: 11, 10, 9 and so on, then 11, 9, 7, then 11, 8, 5, 2. Each
    // pass thus comes back to the times in a different pattern.
    for (int i = 11; i >= 0; i -= (round + 1)) {
      EXPECT_EQ(JsonTime(base + i * 3600 + 0.25), first[i]) << i;
      // The fraction is cut, not rounded: .75 must not move on to the next second.
      EXPECT_EQ(JsonTime(base + i * 3600 + 0.75), first[i]) << "the same second";
    }
  }
  // The first 12 characters are the quote, the date and the T. At 10:26 UTC the date is the 19th
  // for whole-hour offsets from -10 to +13.
  EXPECT_EQ(JsonTime(base).substr(0, 12), "\"2025-12-19T") << JsonTime(base);
}

TEST(WebJson, StringsAndNumbersEachWrittenAlone) {
  const struct {
    std::string text, json;
  } strings[] = {
      {"boiler", "\"boiler\""},
      {"a \"quoted\" \\ one", "\"a \\\"quoted\\\" \\\\ one\""},
      {"tab\tnew\nline", "\"tab\\tnew\\nline\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"21.5 \xc2\xb0"
       "C",
       "\"21.5 \xc2\xb0"
       "C\""},  // UTF-8 as it is
      {"del\x7f sep\xe2\x80\xa8 bad\xff", "\"del\x7f sep\xe2\x80\xa8 bad\xff\""},
      {"", "\"\""},
  };
  // The second pass would show anything the first had left behind.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : strings) EXPECT_EQ(JsonString(c.text), c.json) << c.json;
  }
  // Six significant digits are kept, so 1234567.5 becomes 1.23457e+06. JSON has no infinity or
  // NaN, so both become null.
  const struct {
    double value;
    const char* json;
  } numbers[] = {
      {5, "5"},
      {-3, "-3"},
      {2.5, "2.5"},
      {0.1234567, "0.123457"},
      {1234.5678, "1234.57"},
      {1e-7, "1e-07"},
      {0.001, "0.001"},
      {-0.0015, "-0.0015"},
      {1234567.5, "1.23457e+06"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : numbers) EXPECT_EQ(JsonNumber(c.value), c.json) << c.value;
  }
}

TEST(WebJson, DeviceObjectHasTheContractsMembers) {
  DeviceBoard board({{"boiler \"1\"", "/dev/A", "/dev/A", 2, 10}});
  // One abandoned round ending at 1000, asked about at 1002.5, gives the age 2.5 and the counts 0
  // and 1 below.
  board.NoteRound(0, false, "silence", false, 1000);
  const TurnaroundMs t{1.5, 4};
  const std::string json = DeviceObjectJson(board.Entries()[0], 1002.5, &t);
  // Parts are searched for one by one, so the order of the members is left open. The turnaround
  // part has no closing brace, which leaves room for more members after p99.
  for (const char* part :
       {"\"name\":\"boiler \\\"1\\\"\"", "\"state\":\"not answering\"", "\"why\":\"silence\"",
        "\"last_round_age_s\":2.5", "\"rounds_completed\":0", "\"rounds_abandoned\":1",
        "\"turnaround_ms\":{\"median\":1.5,\"p99\":4", "\"timeout_s\":2", "\"interval_s\":10",
        "\"line\":\"/dev/A\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
}

// The age is written afresh for every answer: to whole milliseconds, from integers.
TEST(WebJson, TheLastRoundsAgeIsInWholeMilliseconds) {
  DeviceBoard board({{"boiler", "/dev/A", "/dev/A", 2, 10}});
  board.NoteRound(0, true, "", false, 1000);
  // Rounding is to the nearest millisecond: 1.2344 gives 1.234, 1.2346 gives 1.235, and 1.0996
  // gives 1.100, written as 1.1. Long ages keep all their digits: six significant ones would turn
  // 400000.1 into 400000 and 34560000 into 3.456e+07.
  const struct {
    double now;
    const char* age;
  } cases[] = {
      {1000, "0"},
      {1002.5, "2.5"},
      {1000.0004, "0"},
      {1000.001, "0.001"},
      {1001.2344, "1.234"},
      {1001.2346, "1.235"},
      {1001.0996, "1.1"},
      {1130, "130"},
      {8200.25, "7200.25"},
      {401000.1, "400000.1"},
      {1000 + 400 * 86400.0, "34560000"},
      {999, "0"},  // the clock set back: no negative age
  };
  for (const auto& c : cases) {
    const std::string json = DeviceObjectJson(board.Entries()[0], c.now, nullptr);
    // The comma ends the number, so an expected "0" can't match the start of "0.001".
    const std::string member = std::string("\"last_round_age_s\":") + c.age + ",";
    EXPECT_NE(json.find(member), std::string::npos) << c.now << ": " << json;
  }
}

// A record of 6 bytes under id 7: area 5 from 2 (two registers) at byte 1, area 6 from 0
// (three) at byte 3; a map of one u16 over area 5's two registers, scale 0.5.
struct SmallShape {
  regmap::RecordLayout layout;
  regmap::RegisterMap map;
  // Byte 0 of the record belongs to no block, so a mix-up of record offsets and register addresses
  // would show. The checks are EXPECT because ASSERT can't be used in a constructor.
  SmallShape() {
    std::string error;
    EXPECT_TRUE(regmap::ParseLayout(
        R"({"record_id": 7, "size": 6, "blocks": [
          {"step": 1, "area": 5, "start": 2, "count": 2, "offset": 1},
          {"step": 2, "area": 6, "start": 0, "count": 3, "offset": 3}]})",
        layout, error))
        << error;
    // Needs the layout parsed above, which it is checked against.
    EXPECT_TRUE(regmap::RegisterMap::Parse(
        R"({"registers": [{"name": "flow", "area": 5, "address": 2, "type": "u16", "order": "big",
            "scale": 0.5, "unit": "l/h", "description": "a \"quoted\" one"}]})",
        layout, map, error))
        << error;
  }
};

TEST(WebJson, RecordMembersFollowTheRecordAndWhatReadsIt) {
  const SmallShape shape;
  BoardRecord record;
  record.time = 0;
  record.record_id = 7;
  record.bytes = {0xaa, 0x01, 0x02, 0x10, 0x20, 0x30};  // flow = 0x0102 * 0.5 = 129
  // The same bytes under id 8, which the layout does not describe: they may be shown as hex but
  // not read as registers or values.
  BoardRecord other = record;
  other.record_id = 8;
  // Formatted by JsonTime because the text depends on the zone the test runs in.
  const std::string time = JsonTime(0);
  const std::string values = R"("values":[{"name":"flow","value":129,"unit":"l/h",)"
                             R"("description":"a \"quoted\" one"}])";
  // With a map but no readable record the entries are still listed, each with a null value;
  // without a map the whole "values" member is null.
  const std::string no_values = R"("values":[{"name":"flow","value":null,"unit":"l/h",)"
                                R"("description":"a \"quoted\" one"}])";
  // Register bytes are decimal numbers: 0x10, 0x20, 0x30 come out as 16, 32, 48.
  const std::string registers =
      R"("registers":[{"area":5,"start":2,"bytes":[1,2]},{"area":6,"start":0,"bytes":[16,32,48]}])";
  const struct {
    const char* what;
    const BoardRecord* record;
    bool layout, map;
    std::string expected;
  } cases[] = {
      {"everything", &record, true, true,
       values + ",\"record\":{\"time\":" + time + ",\"record_id\":7,\"hex\":\"aa0102102030\"}," +
           registers},
      {"no map", &record, true, false,
       "\"values\":null,\"record\":{\"time\":" + time +
           ",\"record_id\":7,\"hex\":\"aa0102102030\"}," + registers},
      {"no record yet", nullptr, true, true, no_values + ",\"record\":null,\"registers\":null"},
      {"another record", &other, true, true,
       no_values + ",\"record\":{\"time\":" + time +
           ",\"record_id\":8,\"hex\":\"aa0102102030\"},\"registers\":null"},
      {"no layout", &record, false, false,
       "\"values\":null,\"record\":{\"time\":" + time +
           ",\"record_id\":7,\"hex\":\"aa0102102030\"},\"registers\":null"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for each thing that is absent: the record, the layout or the map.
    EXPECT_EQ(RecordMembersJson(c.record, c.layout ? &shape.layout : nullptr,
                                c.map ? &shape.map : nullptr),
              c.expected)
        << c.what;
  }
}

// An absent size or limit is written as null, not as 0. The limit 1000000 is written in full,
// where JsonNumber's six digits would give 1e+06.
TEST(WebJson, HostMembers) {
  EXPECT_EQ(HistoryJson("/var/lib/q \"h\".db", 4096, 30, std::nullopt),
            R"({"path":"/var/lib/q \"h\".db","bytes":4096,"keep_days":30,"keep_bytes":null})");
  EXPECT_EQ(HistoryJson("h.db", std::nullopt, std::nullopt, 1000000),
            R"({"path":"h.db","bytes":null,"keep_days":null,"keep_bytes":1000000})");
  EXPECT_EQ(UplinkJson(true, 0), R"({"connected":true,"backlog":0})");
  EXPECT_EQ(UplinkJson(false, 12), R"({"connected":false,"backlog":12})");
}

TEST(DeviceBoard, KeepsOnlyTheLastRecord) {
  // Both devices share one line, yet a record noted for the first must not appear under the
  // second.
  DeviceBoard board({{"a", "/dev/A", "/dev/A", 1, 1}, {"b", "/dev/A", "/dev/A", 1, 1}});
  const unsigned char first[] = {1, 2, 3}, second[] = {9};
  board.NoteRecord(0, 7, first, sizeof first, 10);
  board.NoteRecord(0, 8, second, sizeof second, 11);
  board.NoteRecord(5, 8, second, sizeof second, 11);  // no such device: ignored
  ASSERT_TRUE(board.Entries()[0].record);
  EXPECT_EQ(board.Entries()[0].record->record_id, 8);
  // The second record is shorter, so this also shows that no byte of the first one remains.
  EXPECT_EQ(board.Entries()[0].record->bytes, std::vector<unsigned char>{9});
  EXPECT_EQ(board.Entries()[0].record->time, 11);
  EXPECT_FALSE(board.Entries()[1].record);
}

TEST(ListenAddress, TellsLoopbackAndRefusesTheRest) {
  const struct {
    const char* text;
    bool ok, loopback;
    unsigned port;
  } cases[] = {
      {"127.0.0.1:8080", true, true, 8080}, {"[::1]:9000", true, true, 9000},
      {"localhost:80", true, true, 80},     {"127.3.4.5:1", true, true, 1},
      {"0.0.0.0:8080", true, false, 8080},  {"192.168.1.4:8080", true, false, 8080},
      {"[::]:8080", true, false, 8080},     {"127.0.0.1", false, false, 0},
      {"127.0.0.1:70000", false, false, 0}, {"127.0.0.1:8a", false, false, 0},
      {"::1:8080", false, false, 0},        {"[::1]8080", false, false, 0},
      {"example:8080", false, false, 0},    {":8080", false, false, 0},
  };
  for (const auto& c : cases) {
    ListenAddress a;
    std::string error;
    EXPECT_EQ(ParseListenAddress(c.text, a, error), c.ok) << c.text << ": " << error;
    // A refused text must come with a reason; its address is not looked at further.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    std::string why;
    // With no users file only a loopback address may be listened on, and the refusal has to
    // mention that file. Naming one, as below, allows the other addresses too.
    EXPECT_EQ(CheckListenAllowed(a, "", why), c.loopback) << c.text;
    if (!c.loopback) {
      EXPECT_NE(why.find("users file"), std::string::npos) << why;
    }
    EXPECT_TRUE(CheckListenAllowed(a, "/etc/qrx/users", why)) << c.text << ": " << why;
  }
}

}  // namespace
