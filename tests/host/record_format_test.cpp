#include "record_format.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<Json::Value> Parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors)) return std::nullopt;
  return value;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<unsigned char> AllByteValues() {
  std::vector<unsigned char> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

TEST(HexLower, GivesTwoLowerCaseDigitsForEveryByteValue) {
  const std::vector<unsigned char> bytes = AllByteValues();
  std::string expected;
  for (const unsigned char b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned int>(b));
    expected += pair;
  }
  EXPECT_EQ(HexLower(bytes.data(), bytes.size()), expected);
  EXPECT_EQ(HexLower(bytes.data(), 0), "");
  EXPECT_EQ(HexLower(nullptr, 0), "");
}

TEST(RecordJsonLine, IsOneCompactLineWithTheDocumentedKeys) {
  StoredRecord record;
  record.id = 17;
  record.time = "2026-12-18T13:45:01";
  record.data_id = 300;
  record.record_id = 5112;
  record.bytes = {0x2c, 0x01};
  EXPECT_EQ(RecordJsonLine(record),
            R"({"data_id":300,"hex":"2c01","record_id":5112,"time":"2026-12-18T13:45:01"})");
}

TEST(RecordJsonLine, CarriesDecodedValuesLastWhenThereAreSome) {
  StoredRecord record;
  record.time = "2026-12-18T13:45:01";
  record.data_id = 300;
  record.record_id = 5112;
  record.bytes = {0x2c, 0x01};
  EXPECT_EQ(RecordJsonLine(record, R"({"supply":30.1,"on":1})"),
            R"({"data_id":300,"hex":"2c01","record_id":5112,"time":"2026-12-18T13:45:01",)"
            R"("values":{"supply":30.1,"on":1}})");
  EXPECT_EQ(RecordJsonLine(record, ""), RecordJsonLine(record));
  EXPECT_EQ(WithValues("{}", R"({"a":1})"), R"({"values":{"a":1}})");
  EXPECT_EQ(WithValues("not an object", R"({"a":1})"), "not an object");
}

TEST(RecordJsonLine, ParsesBackToTheSameFields) {
  const std::vector<StoredRecord> records = {
      {1, "2026-12-18T13:45:01", 0, 0, {}},
      {2, "quote \" backslash \\ slash /", UINT32_MAX, INT_MAX, AllByteValues()},
      {3, "line\nbreak\ttab\x01\x1f", 1, INT_MIN, {0xff}},
      {4,
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac",
       300,
       -1,
       {0x00, 0x00}},
  };
  for (const StoredRecord& r : records) {
    const std::string line = RecordJsonLine(r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const std::optional<Json::Value> value = Parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    ASSERT_TRUE(value->isObject());
    EXPECT_EQ((*value)["time"].asString(), r.time);
    EXPECT_EQ((*value)["data_id"].asUInt(), r.data_id);
    EXPECT_EQ((*value)["record_id"].asInt(), r.record_id);
    EXPECT_EQ((*value)["hex"].asString(), HexLower(r.bytes.data(), r.bytes.size()));
  }
}

TEST(RecordJsonLine, CarriesTheDeviceNameWhenItIsKnown) {
  const std::vector<std::string> names = {"boiler", "hall \"north\", 2", "back\\slash\n\x01",
                                          "K\xc3\xbc"
                                          "che"};
  for (const std::string& name : names) {
    StoredRecord record{7, "2026-12-18T13:45:01", 300, 5112, {0x2c}};
    record.device = name;
    const std::string line = RecordJsonLine(record);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const std::optional<Json::Value> value = Parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    EXPECT_EQ((*value)["device"].asString(), name);
    EXPECT_EQ((*value)["data_id"].asUInt(), 300u);
  }
  const StoredRecord older{7, "2026-12-18T13:45:01", 300, 5112, {0x2c}};
  const std::optional<Json::Value> value = Parse(RecordJsonLine(older));
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->isMember("device")) << "a record of an older host names no device";
}

TEST(RecordJsonLine, StaysValidJsonWhenTheTimeIsNotUtf8) {
  const StoredRecord record{1, "bad \xff\xfe bytes \xc3", 1, 1, {0x01}};
  const std::string line = RecordJsonLine(record);
  const std::optional<Json::Value> value = Parse(line);
  ASSERT_TRUE(value.has_value()) << line;
  EXPECT_EQ((*value)["hex"].asString(), "01");
  EXPECT_TRUE(Contains((*value)["time"].asString(), "bad ")) << line;
}

TEST(ControlJsonLine, ParsesBackToTheSameFields) {
  struct Case {
    int code;
    std::string request;
    int result;
  };
  const std::vector<Case> cases = {
      {7, "start pump", 1}, {-2, "set \"level\" = 3\\4\n", -1}, {INT_MAX, "", 3}};
  for (const Case& c : cases) {
    const std::string line = ControlJsonLine(c.code, c.request, c.result, "2026-12-18T13:45:01");
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const std::optional<Json::Value> value = Parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    EXPECT_EQ((*value)["control"].asInt(), c.code);
    EXPECT_EQ((*value)["request"].asString(), c.request);
    EXPECT_EQ((*value)["result"].asInt(), c.result);
    EXPECT_EQ((*value)["time"].asString(), "2026-12-18T13:45:01");
  }
}

TEST(RecordCsv, HeaderNamesTheColumnsOfEachLine) {
  EXPECT_EQ(RecordCsvHeader(), "id,time,data_id,record_id,hex");
  const StoredRecord record{42, "2026-12-18T13:45:01", UINT32_MAX, -5, {0xde, 0xad}};
  EXPECT_EQ(RecordCsvLine(record), "42,2026-12-18T13:45:01,4294967295,-5,dead");
}

TEST(RecordCsv, QuotesFieldsAsRfc4180Requires) {
  struct Case {
    std::string time;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"\"", "\"\"\"\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const StoredRecord record{1, c.time, 2, 3, {0x0a}};
    EXPECT_EQ(RecordCsvLine(record), "1," + c.field + ",2,3,0a") << c.time;
  }
}

// Runs each case in UTC so the expected text does not depend on the machine's zone.
class LocalTimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) saved_zone_ = zone;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_zone_) {
      setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_zone_;
};

TEST_F(LocalTimeTextTest, FormatsDateAndTimeWithATBetweenAndTheOffset) {
  EXPECT_EQ(LocalTimeText(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(LocalTimeText(1797601501), "2026-12-18T13:45:01+00:00");
  EXPECT_EQ(LocalTimeText(1709251199), "2024-02-29T23:59:59+00:00");
}

// Zones written as POSIX rules, so that no time zone database is needed.
TEST_F(LocalTimeTextTest, CarriesTheZonesOffsetFromUtc) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* text;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1797601501, "2026-12-18T14:45:01+01:00"},  // winter
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782000000, "2026-06-21T02:00:00+02:00"},  // summer
      {"NST+3:30", 1797601501, "2026-12-18T10:15:01-03:30"},
      {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(LocalTimeText(c.when), c.text) << c.zone;
  }
}

TEST_F(LocalTimeTextTest, ATimeBeyondTheCalendarGivesEmptyText) {
  EXPECT_EQ(LocalTimeText(std::numeric_limits<std::time_t>::max()), "");
}

}  // namespace
