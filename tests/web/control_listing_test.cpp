// The controls a device's console lists, from a small layout, map and controls file.
#include "control_listing.h"

#include <gtest/gtest.h>

namespace {

// The record holds area 5, addresses 0 to 7, which covers every register of the map below.
constexpr char kLayout[] = R"({"record_id": 1, "size": 8, "blocks": [
  {"step": 1, "area": 5, "start": 0, "count": 8, "offset": 0}]})";
// Controls meet map entries by area and address, not by name: S2 at address 5 belongs to "trim".
// Code 330 appears twice at address 7, once for each value that may be written.
constexpr char kControls[] = R"({"controls": [
  {"code": 320, "signal_id": "S1", "area": 5, "address": 2, "value": {"min": 10, "max": 60},
   "description": "setpoint"},
  {"code": 321, "signal_id": "S2", "area": 5, "address": 5, "value": {"min": -20, "max": 20},
   "description": "offset"},
  {"code": 322, "signal_id": "S3", "area": 5, "address": 3, "value": {"min": -128, "max": 255},
   "description": "level"},
  {"code": 330, "signal_id": "ON", "area": 5, "address": 7, "value": 1, "description": "on"},
  {"code": 330, "signal_id": "OFF", "area": 5, "address": 7, "value": 0, "description": "off"}]})";
// "temp" is not writable and has no control, so it is never listed, even when a rule names it. The
// negative scale of "trim" turns its range round: raw -20 is 3 and raw 20 is -1, so the listing
// must swap the ends and give the step as 0.1.
constexpr char kMap[] = R"({"registers": [
  {"name": "temp", "area": 5, "address": 0, "type": "u8"},
  {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.5, "unit": "°C",
   "description": "wanted <temp>", "writable": true},
  {"name": "trim", "area": 5, "address": 5, "type": "i8", "scale": -0.1, "offset": 1,
   "writable": true},
  {"name": "level", "area": 5, "address": 3, "type": "u8", "scale": 0.5, "writable": true},
  {"name": "pump", "area": 5, "address": 7, "type": "u8", "writable": true}]})";

TEST(ControlListing, ListsAllowedWritableEntriesWithTheirRangeInUnits) {
  regmap::RecordLayout layout;
  regmap::ControlTable table;
  regmap::RegisterMap map;
  std::string error;
  ASSERT_TRUE(regmap::ParseLayout(kLayout, layout, error)) << error;
  ASSERT_TRUE(regmap::ParseControls(kControls, table, error)) << error;
  // The map is parsed against the layout, so the layout has to be read first.
  ASSERT_TRUE(regmap::RegisterMap::Parse(kMap, layout, map, error)) << error;
  const struct {
    const char* title;
    // A rule for a code and signal without names lists nothing. Raw 10..60 at scale 0.5 becomes
    // 5..30, and raw 0..255 becomes 0..127.5.
    RemoteAllowList rules;
    const char* json;
  } cases[] = {
      {"no names rule", {{320, {"S1"}, {}}}, "[]"},
      {"one name",
       {{0, {}, {"setpoint"}}},
       R"([{"name":"setpoint","unit":"°C","description":"wanted <temp>","min":5,"max":30,)"
       R"("step":0.5,"fixed_values":null,"register":{"area":5,"address":2}}])"},
      {"every name, over two rules; a name not in the map is passed over",
       {{0, {}, {"pump", "nothing"}}, {0, {}, {"trim", "setpoint", "temp"}}},
       R"([{"name":"setpoint","unit":"°C","description":"wanted <temp>","min":5,"max":30,)"
       R"("step":0.5,"fixed_values":null,"register":{"area":5,"address":2}},)"
       R"({"name":"trim","unit":"","description":"","min":-1,"max":3,"step":0.1,)"
       R"("fixed_values":null,"register":{"area":5,"address":5}},)"
       R"({"name":"pump","unit":"","description":"","min":null,"max":null,"step":null,)"
       R"("fixed_values":[0,1],"register":{"area":5,"address":7}}])"},
      {"a u8 whose control takes -128..255 is listed within its own 0..255",
       {{0, {}, {"level"}}},
       R"([{"name":"level","unit":"","description":"","min":0,"max":127.5,"step":0.5,)"
       R"("fixed_values":null,"register":{"area":5,"address":3}}])"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so order counts: entries follow the map, not the rules, and the
    // fixed values come as 0, 1 although the controls file gives 1 first.
    EXPECT_EQ(ControlsJson(map, table, AllowedNames(c.rules)), c.json) << c.title;
  }
}

}  // namespace
