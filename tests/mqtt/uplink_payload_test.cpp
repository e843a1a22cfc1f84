// What the uplink says on MQTT: topics, payloads, times, and the strict reading of
// remote control requests against an allow-list.
#include "uplink_payload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

#include "record_format.h"

namespace {

// The README's topic table, as literals.
TEST(Topics, FollowTheDocumentedTable) {
  // Spelled out rather than built from the prefix, so a change to a topic that subscribers rely on
  // fails here. The last one has '+' in the device's place, MQTT's wildcard for exactly one level.
  EXPECT_EQ(topics::HostStatus("qrx/c1"), "qrx/c1/status");
  EXPECT_EQ(topics::Record("qrx/c1", "boiler"), "qrx/c1/boiler/record");
  EXPECT_EQ(topics::DeviceStatus("qrx/c1", "boiler"), "qrx/c1/boiler/status");
  EXPECT_EQ(topics::ControlRequest("qrx/c1", "boiler"), "qrx/c1/boiler/control/request");
  EXPECT_EQ(topics::ControlResult("qrx/c1", "boiler"), "qrx/c1/boiler/control/result");
  EXPECT_EQ(topics::ControlRequests("qrx/c1"), "qrx/c1/+/control/request");
}

// The match goes by whole levels: qrx/c1x begins with the same characters as the prefix but is
// another topic. The device must be exactly one non-empty level, so a/b, an empty level and no
// level at all give nothing.
TEST(Topics, OnlyAControlRequestTopicUnderThePrefixNamesADevice) {
  EXPECT_EQ(topics::DeviceOfControlRequest("qrx/c1", "qrx/c1/pump/control/request"), "pump");
  EXPECT_FALSE(topics::DeviceOfControlRequest("qrx/c1", "qrx/c2/pump/control/request"));
  EXPECT_FALSE(topics::DeviceOfControlRequest("qrx/c1", "qrx/c1x/pump/control/request"));
  EXPECT_FALSE(topics::DeviceOfControlRequest("qrx/c1", "qrx/c1/a/b/control/request"));
  EXPECT_FALSE(topics::DeviceOfControlRequest("qrx/c1", "qrx/c1//control/request"));
  EXPECT_FALSE(topics::DeviceOfControlRequest("qrx/c1", "qrx/c1/pump/control/result"));
  EXPECT_FALSE(topics::DeviceOfControlRequest("qrx/c1", "qrx/c1/control/request"));
}

TEST(Payloads, RecordCarriesTheHistoryRowAsRecordIdBesideTheHistorysIdentity) {
  UplinkRecord r;
  r.history_id = "0b9e3c1a-5d2f-4e8b-9a71-c3d4e5f60718";
  r.row = 42;
  r.data_id = 300;
  r.time = "2026-12-18T10:00:00+01:00";
  r.bytes = {0x00, 0xab, 0x0f};
  r.replayed = true;
  // The whole text is compared, so the order of the members, here alphabetical, is part of the
  // expectation. Bytes become two lower-case digits each, leading zeros kept: 00 ab 0f gives
  // "00ab0f".
  EXPECT_EQ(RecordPayload(r), R"({"data_id":300,"hex":"00ab0f",)"
                              R"("history_id":"0b9e3c1a-5d2f-4e8b-9a71-c3d4e5f60718",)"
                              R"("record_id":42,"replayed":true,)"
                              R"("time":"2026-12-18T10:00:00+01:00"})");
  // This is JSON already, so it is embedded as an object and not as a quoted text; while it was
  // empty, the member was left out.
  r.values_json = R"({"flow":1.5})";
  EXPECT_EQ(RecordPayload(r), R"({"data_id":300,"hex":"00ab0f",)"
                              R"("history_id":"0b9e3c1a-5d2f-4e8b-9a71-c3d4e5f60718",)"
                              R"("record_id":42,"replayed":true,)"
                              R"("time":"2026-12-18T10:00:00+01:00","values":{"flow":1.5}})");
}

TEST(Payloads, DeviceStatusAndControlResult) {
  DeviceStatus s;
  s.answering = true;
  s.rounds_completed = 7;
  s.rounds_abandoned = 2;
  s.last_completed = "2026-12-18T10:00:00Z";
  EXPECT_EQ(DeviceStatusPayload(s),
            R"({"answering":true,"last_completed":"2026-12-18T10:00:00Z",)"
            R"("rounds_abandoned":2,"rounds_completed":7,"unforwarded_deleted":0})");
  // A status that has no completed round has an empty last_completed, which is written as null
  // rather than "".
  EXPECT_EQ(DeviceStatusPayload(DeviceStatus{}),
            R"({"answering":false,"last_completed":null,"rounds_abandoned":0,)"
            R"("rounds_completed":0,"unforwarded_deleted":0})");
  // The id is passed as JSON text and goes out unchanged, so a text stays quoted and 17 stays a
  // number. An empty reason leaves the member out.
  EXPECT_EQ(ControlResultPayload(R"("r-1")", 1, "T", ""), R"({"id":"r-1","result":1,"time":"T"})");
  EXPECT_EQ(ControlResultPayload("17", 3, "T", "no"),
            R"({"id":17,"reason":"no","result":3,"time":"T"})");
}

// Local times depend on TZ, which belongs to the whole process, so each test sets a fixed zone and
// then puts back what it found. Code running in other threads meanwhile would see the changed
// zone.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv below may overwrite the text that getenv points to.
    if (tz != nullptr) saved_ = tz;
    // Tells an unset TZ from an empty one, so that TearDown removes the variable instead of
    // setting it to "".
    had_ = tz != nullptr;
    // The sign is reversed in this notation: CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday of March to the last Sunday of October, ending at 3:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // central Europe, without tzdata
    // Makes the C library read TZ again; localtime_r need not do so by itself.
    tzset();
  }
  void TearDown() override {
    had_ ? setenv("TZ", saved_.c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// A time without an offset gets the zone's offset for that date; one that has an offset or Z keeps
// it, fraction included. A space before the time of day becomes T. Text that cannot be read as a
// whole, such as month 13 or the short offset +2, gives an empty string.
TEST_F(LocalZone, StoredLocalTimesGainTheirOffsetInWinterAndSummer) {
  EXPECT_EQ(Rfc3339FromStored("2026-01-15T08:30:00"), "2026-01-15T08:30:00+01:00");
  EXPECT_EQ(Rfc3339FromStored("2026-07-15T08:30:00"), "2026-07-15T08:30:00+02:00");
  EXPECT_EQ(Rfc3339FromStored("2026-07-15T08:30:00.25-04:00"), "2026-07-15T08:30:00.25-04:00");
  EXPECT_EQ(Rfc3339FromStored("2026-07-15T08:30:00Z"), "2026-07-15T08:30:00Z");
  EXPECT_EQ(Rfc3339FromStored("2026-07-15 08:30:00"), "2026-07-15T08:30:00+02:00");
  EXPECT_EQ(Rfc3339FromStored("2026-13-15T08:30:00"), "");
  EXPECT_EQ(Rfc3339FromStored("2026-07-15T08:30:00+2"), "");
  EXPECT_EQ(Rfc3339FromStored("yesterday"), "");
  // 2026-07-15T06:30:00Z is 08:30 in summer time.
  EXPECT_EQ(LocalTimeText(1784097000), "2026-07-15T08:30:00+02:00");
}

// Each rule pairs a code with the signals allowed under it: 140800280010 is listed for 320 but not
// for 310.
const RemoteAllowList kAllowed = {{320, {"140800280010"}}, {310, {"150800310010"}}};

// request_json is written anew from the members that were read, not copied: spaces go, and names
// are in byte order, which puts SetValue before signal_id. id_json keeps the id's JSON form for
// the reply, quotes included.
TEST(RemoteRequest, AllowedRequestGoesToTheDeviceWithOnlyItsKnownMembers) {
  RemoteRequest r;
  std::string reason;
  const std::string text =
      R"({"id": "a-1", "code": 320, "request": {"signal_id": "140800280010"}})";
  ASSERT_TRUE(AcceptRemoteRequest(text.data(), text.size(), kAllowed, r, reason)) << reason;
  EXPECT_EQ(r.id_json, R"("a-1")");
  EXPECT_EQ(r.code, 320);
  EXPECT_EQ(r.request_json, R"({"signal_id":"140800280010"})");
  const std::string set =
      R"({"id": 9, "code": 310, "request": {"signal_id": "150800310010", "SetValue": 12}})";
  ASSERT_TRUE(AcceptRemoteRequest(set.data(), set.size(), kAllowed, r, reason)) << reason;
  EXPECT_EQ(r.id_json, "9");
  EXPECT_EQ(r.request_json, R"({"SetValue":12,"signal_id":"150800310010"})");
}

// A device that takes requests by name for two entries, and one coded signal.
const RemoteAllowList kAllowedByName = {{0, {}, {"setpoint", "switch"}}, {320, {"140800280010"}}};

// name and request_json tell the two forms apart: a request by name leaves request_json empty, a
// coded one leaves name empty. value_text is the number written plainly: -2.5e-1 becomes -0.25,
// and 0.1 stays 0.1 instead of growing the digits of its binary value.
TEST(RemoteRequest, ByNameWhenTheAllowListNamesIt) {
  const struct {
    std::string text;
    const char* id_json;
    const char* name;
    const char* value_text;
  } cases[] = {
      {R"({"id": "n-1", "name": "setpoint", "value": 21.5})", R"("n-1")", "setpoint", "21.5"},
      {R"({"id": 2, "name": "switch", "value": 1})", "2", "switch", "1"},
      {R"({"value": 0.1, "name": "setpoint", "id": 3})", "3", "setpoint", "0.1"},
      {R"({"id": 4, "name": "setpoint", "value": -2.5e-1})", "4", "setpoint", "-0.25"},
  };
  for (const auto& c : cases) {
    // New for each row; otherwise fields filled by the row before could satisfy the checks.
    RemoteRequest r;
    std::string reason;
    ASSERT_TRUE(AcceptRemoteRequest(c.text.data(), c.text.size(), kAllowedByName, r, reason))
        << c.text << ": " << reason;
    EXPECT_EQ(r.id_json, c.id_json);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.value_text, c.value_text);
    EXPECT_TRUE(r.request_json.empty());
  }
  // The coded form beside the names keeps working.
  const std::string coded = R"({"id": 5, "code": 320, "request": {"signal_id": "140800280010"}})";
  RemoteRequest r;
  std::string reason;
  ASSERT_TRUE(AcceptRemoteRequest(coded.data(), coded.size(), kAllowedByName, r, reason)) << reason;
  EXPECT_EQ(r.code, 320);
  EXPECT_TRUE(r.name.empty());
}

// The two forms do not mix: beside "name" and "value", a code or a request is an unknown member. A
// value must be a JSON number, so neither "21.5" nor true passes. Each row brings its own
// allow-list, since the same setpoint request fails for different reasons against kAllowed and
// against an empty list.
TEST(RemoteRequest, ByNameRefusals) {
  const struct {
    std::string text;
    RemoteAllowList allowed;
    const char* reason;
  } cases[] = {
      {R"({"id": 1, "name": "trim", "value": 1})", kAllowedByName,
       "name trim is not allowed for this device"},
      {R"({"id": 1, "name": "setpoint", "value": 1})", kAllowed,
       "name setpoint is not allowed for this device"},
      {R"({"id": 1, "name": "setpoint", "value": 1})", {}, "remote control is off for this device"},
      {R"({"id": 1, "name": "setpoint", "value": "21.5"})", kAllowedByName,
       "\"value\" must be a number"},
      {R"({"id": 1, "name": "setpoint", "value": true})", kAllowedByName,
       "\"value\" must be a number"},
      {R"({"id": 1, "name": "setpoint"})", kAllowedByName, "\"value\" must be a number"},
      {R"({"id": 1, "value": 3})", kAllowedByName, "\"name\" must be a text of 1 to 64 bytes"},
      {R"({"id": 1, "name": "", "value": 3})", kAllowedByName, "\"name\" must be a text"},
      {R"({"id": 1, "name": 5, "value": 3})", kAllowedByName, "\"name\" must be a text"},
      {R"({"id": 1, "name": "setpoint", "value": 3, "code": 310})", kAllowedByName,
       "unknown member \"code\""},
      {R"({"id": 1, "name": "setpoint", "value": 3, "request": {}})", kAllowedByName,
       "unknown member \"request\""},
      {R"({"id": 1, "name": "a\u0007b", "value": 3})", kAllowedByName,
       "name a\\u0007b is not allowed"},
      // A names rule allows no coded request, whatever its code.
      {R"({"id": 1, "code": 0, "request": {"signal_id": "140800280010"}})", kAllowedByName,
       "code 0 is not allowed for this device"},
  };
  for (const auto& c : cases) {
    RemoteRequest r;
    std::string reason;
    EXPECT_FALSE(AcceptRemoteRequest(c.text.data(), c.text.size(), c.allowed, r, reason)) << c.text;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.text << "\n -> " << reason;
    // The id is readable in each of these rows, so it is filled in despite the refusal and an
    // answer can carry it.
    EXPECT_EQ(r.id_json, "1") << c.text;
  }
}

// id_json is the id to answer with: its JSON text where it could be read in spite of the fault,
// else null.
struct RefusalCase {
  const char* name;
  std::string text;
  const char* reason_part;
  const char* id_json;
};
// Prints the short name, as text can be thousands of characters long or hold bytes that are not
// printable.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RemoteRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refusal also leaves request_json empty, so there is no text that could be passed on to the
// device by mistake.
TEST_P(RemoteRefusal, NeverReachesTheDeviceAndSaysWhy) {
  const RefusalCase& c = GetParam();
  RemoteRequest r;
  std::string reason;
  EXPECT_FALSE(AcceptRemoteRequest(c.text.data(), c.text.size(), kAllowed, r, reason));
  EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
  EXPECT_EQ(r.id_json, c.id_json);
  EXPECT_TRUE(r.request_json.empty());
}

// Faults in the text as a whole or in the id itself give null; the others keep the id. 4294967616
// is 2^32 + 320: cut to 32 bits it would become the allowed code 320. A repeated "code" is refused
// outright, because the one checked might not be the one used. The "deep" row is 200 nested
// arrays, which must end as a parse error and not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteRefusal,
    ::testing::Values(
        RefusalCase{"code_not_listed",
                    R"({"id":1,"code":999,"request":{"signal_id":"140800280010"}})",
                    "code 999 is not allowed", "1"},
        RefusalCase{"signal_not_listed",
                    R"({"id":"x","code":320,"request":{"signal_id":"140800300010"}})",
                    "signal 140800300010 is not allowed", R"("x")"},
        RefusalCase{"not_json", "{\"id\":1,", "not valid JSON", "null"},
        RefusalCase{"trailing_text", R"({"id":1,"code":320,"request":{}} x)", "not valid JSON",
                    "null"},
        RefusalCase{"duplicate_member",
                    R"({"id":1,"code":320,"code":310,"request":{"signal_id":"140800280010"}})",
                    "not valid JSON", "null"},
        RefusalCase{"comment", R"({"id":1 /* c */,"code":320,"request":{}})", "not valid JSON",
                    "null"},
        RefusalCase{"array", R"([1,2])", "JSON object", "null"},
        RefusalCase{"deep", std::string(200, '[') + std::string(200, ']'), "not valid JSON",
                    "null"},
        RefusalCase{
            "too_long",
            R"({"id":1,"code":320,"request":{"signal_id":")" + std::string(5000, '1') + R"("}})",
            "longer than 4096", "null"},
        RefusalCase{"no_id", R"({"code":320,"request":{"signal_id":"140800280010"}})",
                    "\"id\" is missing", "null"},
        RefusalCase{"id_object", R"({"id":{},"code":320,"request":{}})", "\"id\"", "null"},
        RefusalCase{"id_fraction", R"({"id":1.5,"code":320,"request":{}})", "\"id\"", "null"},
        RefusalCase{"code_text", R"({"id":2,"code":"320","request":{"signal_id":"140800280010"}})",
                    "\"code\" must be a whole number", "2"},
        RefusalCase{"code_fraction",
                    R"({"id":2,"code":320.5,"request":{"signal_id":"140800280010"}})", "\"code\"",
                    "2"},
        RefusalCase{"extra_member",
                    R"({"id":2,"code":320,"request":{"signal_id":"140800280010"},"x":1})",
                    "unknown member \"x\"", "2"},
        RefusalCase{"request_text", R"({"id":2,"code":320,"request":"140800280010"})",
                    "\"request\" must be an object", "2"},
        RefusalCase{"signal_number", R"({"id":2,"code":320,"request":{"signal_id":1408}})",
                    "signal_id", "2"},
        RefusalCase{"request_extra",
                    R"({"id":2,"code":320,"request":{"signal_id":"140800280010","y":0}})",
                    "unknown member \"y\"", "2"},
        RefusalCase{"value_out_of_range",
                    R"({"id":2,"code":310,"request":{"signal_id":"150800310010","SetValue":256}})",
                    "SetValue", "2"},
        // Whole numbers are written without a fraction or an exponent.
        RefusalCase{"code_point_zero",
                    R"({"id":2,"code":320.0,"request":{"signal_id":"140800280010"}})",
                    "\"code\" must be a whole number", "2"},
        RefusalCase{"code_exponent",
                    R"({"id":2,"code":3.2e2,"request":{"signal_id":"140800280010"}})",
                    "\"code\" must be a whole number", "2"},
        RefusalCase{"code_beyond_int",
                    R"({"id":2,"code":4294967616,"request":{"signal_id":"140800280010"}})",
                    "\"code\" must be a whole number", "2"},
        RefusalCase{"id_point_zero",
                    R"({"id":7.0,"code":320,"request":{"signal_id":"140800280010"}})", "\"id\"",
                    "null"},
        RefusalCase{"value_point_zero",
                    R"({"id":2,"code":310,"request":{"signal_id":"150800310010","SetValue":12.0}})",
                    "SetValue", "2"},
        // The text is UTF-8, nothing before the object.
        RefusalCase{"byte_order_mark",
                    "\xef\xbb\xbf{\"id\":2,\"code\":320,\"request\":{\"signal_id\":"
                    "\"140800280010\"}}",
                    "byte-order mark", "null"},
        RefusalCase{"id_not_utf8",
                    "{\"id\":\"r\xff\",\"code\":320,\"request\":{\"signal_id\":"
                    "\"140800280010\"}}",
                    "not valid UTF-8", "null"},
        RefusalCase{"id_lone_surrogate",
                    R"({"id":"r\udc00","code":320,"request":{"signal_id":"140800280010"}})",
                    "\"id\" must be a text of 1 to 128 characters", "null"},
        RefusalCase{"id_129_characters",
                    R"({"id":")" + std::string(129, 'a') + R"(","code":320,"request":{}})",
                    "\"id\" must be a text of 1 to 128 characters", "null"},
        RefusalCase{"id_nul", R"({"id":"a\u0000b","code":320,"request":{}})", "\"id\"", "null"},
        RefusalCase{"raw_newline_in_text",
                    "{\"id\":\"a\nb\",\"code\":320,\"request\":{\"signal_id\":"
                    "\"140800280010\"}}",
                    "not valid JSON", "null"},
        // Outside text in a reason is escaped: one line, nothing raw.
        RefusalCase{"member_name_forges_a_line",
                    R"({"id":2,"code":320,"request":{"signal_id":"140800280010"},)"
                    R"("\n[boiler] control 320 {}: acknowledged by the device":1})",
                    "unknown member \"\\n[boiler] control 320", "2"},
        RefusalCase{"signal_with_nul",
                    R"({"id":2,"code":320,"request":{"signal_id":"1408\u0000x"}})",
                    "\"signal_id\" as a text", "2"},
        RefusalCase{"signal_forges_a_line",
                    R"({"id":2,"code":320,"request":{"signal_id":"1408\n[boiler] x\u001b"}})",
                    "signal 1408\\n[boiler] x\\u001b is not allowed with code 320", "2"}));

// Accepted texts and what goes to the device.
TEST(RemoteRequest, AcceptedTextsTable) {
  // The right side is the exact text for the device. White space around the object is allowed, and
  // members may come in another order. The last id is valid because its final two escapes form one
  // surrogate pair, while the refusal table has a lone half. SetValue -128 is accepted here, where
  // 256 is refused above.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"code":320,"request":{"signal_id":"140800280010"}})",
       R"({"signal_id":"140800280010"})"},
      {" \n\t{\"id\":-3,\"code\":320,\"request\":{\"signal_id\":\"140800280010\"}} \r\n",
       R"({"signal_id":"140800280010"})"},
      {R"({"request":{"SetValue":-128,"signal_id":"150800310010"},"code":310,"id":"x"})",
       R"({"SetValue":-128,"signal_id":"150800310010"})"},
      {R"({"id":"\u00e4-\ud83d\udd25","code":320,"request":{"signal_id":"140800280010"}})",
       R"({"signal_id":"140800280010"})"},
  };
  for (const auto& [text, to_device] : cases) {
    RemoteRequest r;
    std::string reason;
    EXPECT_TRUE(AcceptRemoteRequest(text.data(), text.size(), kAllowed, r, reason))
        << text << ": " << reason;
    EXPECT_EQ(r.request_json, to_device) << text;
  }
}

// 128 characters of two bytes each are 256 bytes: the bound counts characters.
TEST(RemoteRequest, IdBoundCountsCharactersNotBytes) {
  // This is the longest id that passes, one character short of the 129 refused in the table. A
  // bound of 128 bytes would refuse it.
  std::string id;
  for (int i = 0; i < 128; ++i) id += "\xc3\xa4";
  const std::string text =
      R"({"id":")" + id + R"(","code":320,"request":{"signal_id":"140800280010"}})";
  RemoteRequest r;
  std::string reason;
  ASSERT_TRUE(AcceptRemoteRequest(text.data(), text.size(), kAllowed, r, reason)) << reason;
  EXPECT_EQ(r.id_json, "\"" + id + "\"");
  const std::string result = ControlResultPayload(r.id_json, 1, "T", "");
  EXPECT_EQ(result, R"({"id":")" + id + R"(","result":1,"time":"T"})");
}

TEST(RemoteRequest, EmptyAllowListMeansRemoteControlIsOff) {
  RemoteRequest r;
  std::string reason;
  const std::string text = R"({"id":1,"code":320,"request":{"signal_id":"140800280010"}})";
  EXPECT_FALSE(AcceptRemoteRequest(text.data(), text.size(), {}, r, reason));
  // The request is well formed and kAllowed would accept it, so the empty list is the single cause
  // of the refusal.
  EXPECT_EQ(reason, "remote control is off for this device");
  // An empty message is refused even with a list that allows something; with a size of 0 the null
  // pointer must not be read.
  EXPECT_FALSE(AcceptRemoteRequest(nullptr, 0, kAllowed, r, reason));
}

}  // namespace
