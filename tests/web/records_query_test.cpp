// The history routes' arguments, refused with the reason a 400 gives, and the JSON of
// the rows read, from worked examples.
#include "records_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// The expected times below are written as offsets from this second. It lies one second past the
// full minute, so 13:45:00Z must come out as kNow - 1.
constexpr std::int64_t kNow = 1797601501;  // 2026-12-18T13:45:01Z

// Midnight as UTC, so that a date's start is the same wherever the test runs.
std::optional<std::int64_t> UtcMidnight(int year, int month, int day) {
  // The hour, minute and second stay zero, which makes the result midnight. std::tm counts years
  // from 1900 and months from 0, so 2026-12-18 becomes 126, 11 and 18; timegm reads them as UTC
  // where mktime would apply TZ.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return static_cast<std::int64_t>(timegm(&t));
}

// area 5 registers 1-4 at bytes 0-3 of an 8-byte record 5112.
regmap::RecordLayout Layout() {
  regmap::RecordLayout layout;
  std::string error;
  EXPECT_TRUE(regmap::ParseLayout(
      R"({"record_id": 5112, "size": 8, "blocks": [
          {"step": 1, "area": 5, "start": 1, "count": 4, "offset": 0}]})",
      layout, error))
      << error;
  return layout;
}

// The tests refer to the entries by position: supply is 0 and reads bytes 0-1, outdoor is 1 and
// reads bytes 2-3. A register of this layout takes one byte, so a 16-bit value covers two of them.
regmap::RegisterMap Map() {
  regmap::RegisterMap map;
  std::string error;
  EXPECT_TRUE(regmap::RegisterMap::Parse(R"({"registers": [
      {"name": "supply", "area": 5, "address": 1, "type": "u16", "order": "big", "scale": 0.1},
      {"name": "outdoor", "area": 5, "address": 3, "type": "i16", "order": "big", "scale": 0.1}]})",
                                         Layout(), map, error))
      << error;
  return map;
}

// Left empty, since is an hour before now, until one second after now, the limit 5000 and the
// entries the whole map. 15:45:00+01:00 is 14:45:00Z, 3599 s after kNow; the bare date is its
// midnight, 13 h 45 min 1 s before kNow. A name given twice is kept once, at its first place, so
// outdoor,supply,outdoor gives {1, 0}.
TEST(RecordsRequest, ArgumentsAreReadWithTheirDefaults) {
  const regmap::RegisterMap map = Map();
  const struct {
    RecordsArguments args;
    std::int64_t since, until;
    std::uint64_t limit;
    std::vector<std::size_t> entries;
  } cases[] = {
      {{}, kNow - 3600, kNow + 1, 5000, {0, 1}},
      {{"-30m", "", "", ""}, kNow - 1800, kNow + 1, 5000, {0, 1}},
      {{"-7d", "-1d", "", ""}, kNow - 7 * 86400, kNow - 86400, 5000, {0, 1}},
      {{"2026-12-18T13:45:00Z", "2026-12-18T15:45:00+01:00", "", ""},
       kNow - 1,
       kNow + 3599,
       5000,
       {0, 1}},
      {{"2026-12-18", "", "", ""}, kNow - 13 * 3600 - 45 * 60 - 1, kNow + 1, 5000, {0, 1}},
      {{"", "", "outdoor", "1"}, kNow - 3600, kNow + 1, 1, {1}},
      {{"", "", "outdoor,supply,outdoor", "20000"}, kNow - 3600, kNow + 1, 20000, {1, 0}},
  };
  for (const auto& c : cases) {
    RecordsRequest got;
    std::string why;
    ASSERT_TRUE(ParseRecordsRequest(c.args, kNow, UtcMidnight, &map, got, why))
        << c.args.since << " " << c.args.until << ": " << why;
    EXPECT_EQ(got.since, c.since) << c.args.since;
    EXPECT_EQ(got.until, c.until) << c.args.until;
    EXPECT_EQ(got.limit, c.limit) << c.args.limit;
    EXPECT_EQ(got.entries, c.entries) << c.args.names;
  }
  // A device without a map is accepted as long as no names are asked for; the next test has the
  // same null map refused once names holds supply.
  RecordsRequest plain;
  std::string why;
  ASSERT_TRUE(ParseRecordsRequest({}, kNow, UtcMidnight, nullptr, plain, why)) << why;
  EXPECT_TRUE(plain.entries.empty()) << "no map, no named values";
}

TEST(RecordsRequest, RefusalsNameTheArgumentAndWhatItTakes) {
  const regmap::RegisterMap map = Map();
  const char* const kForms =
      "is not a time: give RFC 3339 with an offset or Z (2026-12-18T13:45:00+01:00), a date "
      "(2026-12-18) or a time before now (-90s, -30m, -1h, -7d)";
  // Defaults appear in the reasons too: an empty since as -1h, an empty until as now.
  // 18446744073709551617 is 2^64 + 1, which would wrap to an acceptable 1 in 64 bits if the
  // overflow went unnoticed. A trailing comma asks for an empty name, and unknown names are
  // reported together, not just the first.
  const struct {
    RecordsArguments args;
    bool with_map;
    std::string why;
  } cases[] = {
      {{"yesterday", "", "", ""}, true, std::string("since: 'yesterday' ") + kForms},
      {{"", "13:00", "", ""}, true, std::string("until: '13:00' ") + kForms},
      {{"2026-12-18T13:45:00", "", "", ""},
       true,
       std::string("since: '2026-12-18T13:45:00' ") + kForms},
      {{"", "-2h", "", ""}, true, "until (-2h) must be later than since (-1h)"},
      {{"-1h", "-1h", "", ""}, true, "until (-1h) must be later than since (-1h)"},
      {{"-1m", "-1d", "", ""}, true, "until (-1d) must be later than since (-1m)"},
      {{"2026-12-19", "", "", ""}, true, "until (now) must be later than since (2026-12-19)"},
      {{"", "", "", "0"}, true, "limit: \"0\" is not a whole number from 1 to 20000"},
      {{"", "", "", "20001"}, true, "limit: \"20001\" is not a whole number from 1 to 20000"},
      {{"", "", "", "abc"}, true, "limit: \"abc\" is not a whole number from 1 to 20000"},
      {{"", "", "", "-5"}, true, "limit: \"-5\" is not a whole number from 1 to 20000"},
      {{"", "", "", "5e3"}, true, "limit: \"5e3\" is not a whole number from 1 to 20000"},
      {{"", "", "", "18446744073709551617"},
       true,
       "limit: \"18446744073709551617\" is not a whole number from 1 to 20000"},
      {{"", "", "flow,supply,x", ""},
       true,
       "names: no entry \"flow\", \"x\" in this device's register map; it has \"supply\", "
       "\"outdoor\""},
      {{"", "", "supply,", ""},
       true,
       "names: no entry \"\" in this device's register map; it has \"supply\", \"outdoor\""},
      {{"", "", "a\nb", ""},
       true,
       "names: no entry \"a\\nb\" in this device's register map; it has \"supply\", \"outdoor\""},
      {{"", "", "supply", ""},
       false,
       "names: this device has no register map, so its records have no named values"},
  };
  for (const auto& c : cases) {
    RecordsRequest got;
    std::string why;
    EXPECT_FALSE(
        ParseRecordsRequest(c.args, kNow, UtcMidnight, c.with_map ? &map : nullptr, got, why))
        << c.why;
    EXPECT_EQ(why, c.why);
  }
}

TEST(AuditLimit, IsAWholeNumberFromOneTo500) {
  // An empty text takes the default of 50. 0500 is refused though its value is 500, and so is a
  // space before the digit: the text's form counts, not just its number.
  const struct {
    const char* text;
    bool ok;
    std::uint64_t limit;
  } cases[] = {{"", true, 50},  {"1", true, 1},     {"500", true, 500}, {"501", false, 0},
               {"0", false, 0}, {"0500", false, 0}, {"x", false, 0},    {" 5", false, 0}};
  for (const auto& c : cases) {
    std::uint64_t limit = 0;
    std::string why;
    EXPECT_EQ(ParseLimit(c.text, "limit", kDefaultAuditLimit, kMaxAuditLimit, limit, why), c.ok)
        << c.text;
    if (c.ok) {
      EXPECT_EQ(limit, c.limit) << c.text;
    } else {
      EXPECT_NE(why.find("from 1 to 500"), std::string::npos) << why;
    }
  }
}

// The records' times as local time: UTC here, so that the text is known.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into saved_ before setenv, which may overwrite or free what getenv
    // points to.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    // UTC0 is a POSIX zone written out in full, so no zone file is needed; tzset makes the C
    // library take up the change.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set at all, which TearDown must tell from a TZ set to an empty text: the
  // one is unset again, the other restored.
  std::optional<std::string> saved_;
};

StoredRecord Row(std::int64_t unix_time, int record_id, std::vector<unsigned char> bytes) {
  StoredRecord r;
  r.unix_time = unix_time;
  r.record_id = record_id;
  r.bytes = std::move(bytes);
  return r;
}

TEST_F(UtcZone, RecordsCarryTheValuesAskedForInTheirOrder) {
  const regmap::RegisterMap map = Map();
  ThinnedRecords rows;
  // 0x012D = 301 -> 30.1, 0xFF85 = -123 -> -12.3; then 0x0000 and 0x7FFF = 3276.7; a row
  // of another record and one of another length, which the map does not read.
  rows.records = {Row(kNow, 5112, {0x01, 0x2d, 0xff, 0x85, 0, 0, 0, 0}),
                  Row(kNow + 10, 5112, {0x00, 0x00, 0x7f, 0xff, 0, 0, 0, 0}),
                  Row(kNow + 20, 5113, {0x01, 0x2d, 0xff, 0x85, 0, 0, 0, 0}),
                  Row(kNow + 30, 5112, {0x01, 0x2d})};
  rows.thinned = true;
  // The entries {1, 0} put outdoor before supply, against the map's order. A row the map does not
  // read is not dropped: it keeps its time and has null for its values.
  EXPECT_EQ(RecordsJson("boiler \"north\"", rows, &map, {1, 0}),
            R"({"device":"boiler \"north\"","records":[)"
            R"({"time":"2026-12-18T13:45:01+00:00","values":{"outdoor":-12.3,"supply":30.1}},)"
            R"({"time":"2026-12-18T13:45:11+00:00","values":{"outdoor":3276.7,"supply":0}},)"
            R"({"time":"2026-12-18T13:45:21+00:00","values":null},)"
            R"({"time":"2026-12-18T13:45:31+00:00","values":null}],"thinned":true})");
  // The one row left is the readable first one, so its null values come from the missing map and
  // not from its bytes.
  rows.records.resize(1);
  rows.thinned = false;
  EXPECT_EQ(RecordsJson("plain", rows, nullptr, {}),
            R"({"device":"plain","records":[)"
            R"({"time":"2026-12-18T13:45:01+00:00","values":null}],"thinned":false})");
  EXPECT_EQ(RecordsJson("none", ThinnedRecords{}, &map, {0}),
            R"({"device":"none","records":[],"thinned":false})");
}

TEST(AuditJson, TextsAreShownEscapedAndNullsAsNull) {
  // The length 8 is given because the second text ends in a NUL, which a std::string built from
  // the bare literal would leave out.
  const std::vector<AuditLine> lines = {
      {"2026-12-18T13:45:01+01:00", "web:anna", R"({"name":"setpoint","value":21.5})",
       "acknowledged", 1, std::nullopt},
      {"2026-12-18T13:45:00+01:00", "site/boiler/set", std::string("a\xff\"b\nc\\\0", 8), "refused",
       std::nullopt, std::string("not allowed \xfe")},
  };
  EXPECT_EQ(AuditJson(lines),
            R"({"audit":[{"received":"2026-12-18T13:45:01+01:00","origin":"web:anna",)"
            R"("text":"{\"name\":\"setpoint\",\"value\":21.5}","outcome":"acknowledged",)"
            R"("result":1,"reason":null},)"
            R"({"received":"2026-12-18T13:45:00+01:00","origin":"site/boiler/set",)"
            R"("text":"a\\xff\"b\\nc\\\\\\u0000","outcome":"refused","result":null,)"
            R"("reason":"not allowed \\xfe"}]})");
  EXPECT_EQ(AuditJson({}), R"({"audit":[]})");
}

}  // namespace
