/*
 * Pins the exact text written for stored records and controls: JSON lines, CSV lines, lower-case
 * hex and local times with their offset. JSON is checked in two ways, by comparing whole lines,
 * which fixes key order and spacing, and by parsing lines back with JsonCpp, which shows that odd
 * input survives the trip. Escaping is held against a table that is itself checked against the
 * library's writer on each run. The time tests change the process-wide TZ variable, so they share
 * a fixture that puts it back.
 */
#include "record_format.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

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

// Gives nullopt when the reader rejects the text, and the reader's error message is dropped, so
// callers print the line itself. The default reader settings accept a root that is not an object;
// a test that cares has to ask isObject.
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

// The index is the value, 0x00 to 0xff, so both hex digits take all sixteen values and bytes above
// 0x7f are covered too.
std::vector<unsigned char> AllByteValues() {
  std::vector<unsigned char> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

TEST(HexLower, GivesTwoLowerCaseDigitsForEveryByteValue) {
  const std::vector<unsigned char> bytes = AllByteValues();
  std::string expected;
  for (const unsigned char b : bytes) {
    // Two digits and the terminating NUL. The reference comes from printf rather than from the
    // code under test, and %02x keeps the leading zero: 0x0a gives "0a", not "a".
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned int>(b));
    expected += pair;
  }
  EXPECT_EQ(HexLower(bytes.data(), bytes.size()), expected);
  EXPECT_EQ(HexLower(bytes.data(), 0), "");
  // An empty vector may return null from data(), so a null pointer with size 0 has to give empty
  // text.
  EXPECT_EQ(HexLower(nullptr, 0), "");
}

// The id is set to 17 yet is absent from the expected text: the JSON line does not carry it. Keys
// stand in alphabetical order, and the bytes keep their stored order, so 0x2c, 0x01 reads "2c01".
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
  // Empty values text means no values at all: the key is left out rather than written with nothing
  // after it.
  EXPECT_EQ(RecordJsonLine(record, ""), RecordJsonLine(record));
  // An object without members gets no comma before the new key, and text that is not an object
  // comes back unchanged.
  EXPECT_EQ(WithValues("{}", R"({"a":1})"), R"({"values":{"a":1}})");
  EXPECT_EQ(WithValues("not an object", R"({"a":1})"), "not an object");
}

TEST(RecordJsonLine, ParsesBackToTheSameFields) {
  // Covers the limits of both number fields, empty bytes, and control characters that would break
  // a line if written raw. The UTF-8 literal is split before its "e" because a \x escape takes in
  // every hex digit that follows it: "\x9fe" would be one escape.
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
    // The records are separated by newlines, so a raw one inside a field would cut the record in
    // two. The third record's time has one, which must come out as \n.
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
  // The initializer stops before the device, which stays empty; an empty name leaves the key out.
  const StoredRecord older{7, "2026-12-18T13:45:01", 300, 5112, {0x2c}};
  const std::optional<Json::Value> value = Parse(RecordJsonLine(older));
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->isMember("device")) << "a record of an older host names no device";
}

// Only the readable start of the time is compared, since the invalid bytes come back as
// replacements. The other fields must not suffer from them.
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

// Outside text (device names, times, control requests) escaped as the JSON library's
// writer escapes it: every byte beyond ASCII as \u escapes of UTF-16, what is not valid
// UTF-8 decoded the library's way. Each expected text is what that writer gave for the
// input; the test still asks the library, which the table would then differ from.
struct EscapeCase {
  // Raw bytes, possibly with a NUL inside, so the length has to come from the string and not from
  // a terminator.
  std::string text;
  // Includes the surrounding quotes, so it can be pasted straight after a key's colon.
  std::string json;
};

const std::vector<EscapeCase>& TrickyTexts() {
  static const std::vector<EscapeCase> cases = {
      {"", R"("")"},
      {"plain boiler 2", R"("plain boiler 2")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\x01\x02\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f",
       R"("\u0001\u0002\u0007\b\t\n\u000b\f\r\u001b\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"~\x7f ", "\"~\x7f \""},  // DEL is not escaped
      {"K\xc3\xbc"
       "che",
       R"("K\u00fcche")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xdf\xbf", R"("\u07ff")"},
      {"\xe0\xa0\x80", R"("\u0800")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xed\x9f\xbf", R"("\ud7ff")"},
      {"\xee\x80\x80x", R"("\ue000x")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      // Not UTF-8: a lone or cut-short lead byte, a lone continuation, overlong forms,
      // a surrogate, beyond U+10FFFF, bytes that lead nothing.
      {"\xff", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\u07d8")"},
      {"\xf0\x9f\x98\x80\xf0", R"("\ud83d\ude00\ufffd")"},
      {"\xc0\xaf", R"("\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd")"},
      {"\xf0\x80\x80\x80", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd")"},
      {"\x80\x41", R"("\ufffd")"},
      {"\xbf\xbf", R"("\u07ff")"},
      {"\xc2\x41", R"("\u0081")"},
      {"\xc3(", R"("\u00e8")"},
      {"\xe2\x28\xa1", R"("\u2a21")"},
      {"\xf0\x28\x8c\x28", R"("\ud860\udf28")"},
      {"\xf4\x90\x80\x80", R"("\ud800\udc00")"},
      {"\xf5\x80\x80\x80", R"("\ud8c0\udc00")"},
      {"\xf7\xbf\xbf\xbf", R"("\udbbf\udfff")"},
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\u0200\ufffd")"},
      {"bad \xff\xfe bytes \xc3", R"("bad \ufffd\ufffd bytes \ufffd")"},
  };
  return cases;
}

// Empty indentation selects the compact form, without line breaks or padding.
std::string LibraryJson(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, Json::Value(text));
}

TEST(RecordJsonLine, EscapesOutsideTextAsTheJsonLibraryDoes) {
  for (const EscapeCase& c : TrickyTexts()) {
    EXPECT_EQ(LibraryJson(c.text), c.json) << "the library's writer changed";
    StoredRecord record{7, c.text, 300, 5112, {0x2c}};
    record.device = c.text;
    // An empty device drops its key, so the expected line drops it too, while an empty time is
    // still written as "".
    const std::string device = c.text.empty() ? "" : R"("device":)" + c.json + ",";
    EXPECT_EQ(RecordJsonLine(record), R"({"data_id":300,)" + device +
                                          R"("hex":"2c","record_id":5112,"time":)" + c.json + "}")
        << c.json;
    RecordLineMarks marks;
    // An empty not_stored means that the record was stored and adds no mark. The empty case
    // therefore uses "x", so that both not_stored and "stored":false appear in every round.
    marks.not_stored = c.text.empty() ? "x" : c.text;
    const std::string not_stored = c.text.empty() ? R"("x")" : c.json;
    EXPECT_EQ(RecordJsonLine(StoredRecord{7, "t", 1, 2, {}}, marks),
              R"({"data_id":1,"hex":"","not_stored":)" + not_stored +
                  R"(,"record_id":2,"stored":false,"time":"t"})")
        << c.json;
    // The text goes in as request, time and outcome at once. Only the outcome vanishes when empty;
    // request and time keep their keys.
    EXPECT_EQ(ControlJsonLine(320, c.text, 1, c.text, c.text),
              R"({"control":320,)" + (c.text.empty() ? "" : R"("outcome":)" + c.json + ",") +
                  R"("request":)" + c.json + R"(,"result":1,"time":)" + c.json + "}")
        << c.json;
  }
}

TEST(RecordJsonLine, WritesEveryMarkInItsPlace) {
  StoredRecord record{9, "2026-12-18T14:45:01+01:00", UINT32_MAX, INT_MIN, {0x00, 0xff}};
  record.device = "boiler";
  RecordLineMarks marks;
  marks.cached = true;
  marks.values_json = R"({"supply":30.1})";
  EXPECT_EQ(RecordJsonLine(record, marks),
            R"({"cached":true,"data_id":4294967295,"device":"boiler","hex":"00ff",)"
            R"("record_id":-2147483648,"time":"2026-12-18T14:45:01+01:00",)"
            R"("values":{"supply":30.1}})");
  // The same marks object is used again, so the values stay set; clearing cached removes its key
  // instead of writing false.
  marks.cached = false;
  marks.not_stored = "the history could not be written: disk full";
  EXPECT_EQ(RecordJsonLine(record, marks),
            R"({"data_id":4294967295,"device":"boiler","hex":"00ff",)"
            R"("not_stored":"the history could not be written: disk full",)"
            R"("record_id":-2147483648,"stored":false,"time":"2026-12-18T14:45:01+01:00",)"
            R"("values":{"supply":30.1}})");
  EXPECT_EQ(ControlJsonLine(-7, "start pump", INT_MIN, "t"),
            R"({"control":-7,"request":"start pump","result":-2147483648,"time":"t"})");
  EXPECT_EQ(ControlJsonLine(INT_MAX, "", 0, "", "acknowledged"),
            R"({"control":2147483647,"outcome":"acknowledged","request":"","result":0,"time":""})");
}

// Unlike the JSON line, the CSV line starts with the id. UINT32_MAX must print as 4294967295, not
// as -1.
TEST(RecordCsv, HeaderNamesTheColumnsOfEachLine) {
  EXPECT_EQ(RecordCsvHeader(), "id,time,data_id,record_id,hex");
  const StoredRecord record{42, "2026-12-18T13:45:01", UINT32_MAX, -5, {0xde, 0xad}};
  EXPECT_EQ(RecordCsvLine(record), "42,2026-12-18T13:45:01,4294967295,-5,dead");
}

// The time is the one column here that can hold arbitrary text. A field with a comma, quote, CR or
// LF is wrapped in quotes and its own quotes are doubled, so a single quote character becomes
// four. An empty field stays bare.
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
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (zone != nullptr) saved_zone_ = zone;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; localtime_r is not required to do so by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_zone_) {
      setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      // A TZ that was unset must be removed again: an empty TZ is not the same as none, which
      // selects the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_zone_;
};

TEST_F(LocalTimeTextTest, FormatsDateAndTimeWithATBetweenAndTheOffset) {
  EXPECT_EQ(LocalTimeText(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(LocalTimeText(1797601501), "2026-12-18T13:45:01+00:00");
  // The last second of a leap day.
  EXPECT_EQ(LocalTimeText(1709251199), "2024-02-29T23:59:59+00:00");
}

// Zones written as POSIX rules, so that no time zone database is needed.
TEST_F(LocalTimeTextTest, CarriesTheZonesOffsetFromUtc) {
  // POSIX zone strings count the offset west of UTC as positive, the reverse of the printed sign:
  // "IST-5:30" prints +05:30, and "NST+3:30" turns 13:45:01 into 10:15:01-03:30.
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
    // Replaces the fixture's UTC for this case; TearDown restores the caller's zone after the last
    // one.
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(LocalTimeText(c.when), c.text) << c.zone;
  }
}

// With a 64-bit time_t the year does not fit the int in struct tm, so the conversion fails and the
// result is empty text.
TEST_F(LocalTimeTextTest, ATimeBeyondTheCalendarGivesEmptyText) {
  EXPECT_EQ(LocalTimeText(std::numeric_limits<std::time_t>::max()), "");
}

}  // namespace
