// The module's controls as data: the controls file the build writes, the controls files
// that are refused, writable map entries, and controls by name in engineering units.

#include "module_controls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "register_map.h"

namespace {

using regmap::ControlTable;
using regmap::RecordLayout;
using regmap::RegisterMap;

// Follows a control from its file to a request. The layout and controls files named by build
// macros are parsed once, a register map is parsed against that layout, and a name with a value is
// resolved through map and controls into a code and a JSON text. Layout(), Controls() and
// NamedMap() each build one shared constant object on first use; a parse failure there is recorded
// as a test failure and the tests go on with what was read. The refusal tables compare error
// texts, so a change of wording in the parsers or the resolver shows up here.
std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  // A file that cannot be opened gives no characters, so the caller passes an empty text on to the
  // parser instead of stopping here.
  text << file.rdbuf();
  return text.str();
}

const RecordLayout& Layout() {
  static const RecordLayout layout = [] {
    RecordLayout read;
    std::string error;
    // ADD_FAILURE and not ASSERT_TRUE: the fatal assertions return without a value, which does not
    // compile in a lambda that returns the layout.
    if (!regmap::ParseLayout(ReadText(QRX_LAYOUT_FILE), read, error)) ADD_FAILURE() << error;
    return read;
  }();
  return layout;
}

const ControlTable& Controls() {
  // Parsed on the first call and shared by the tests after that, so the table must stay const: a
  // change made by one test would leak into the next.
  static const ControlTable table = [] {
    ControlTable read;
    std::string error;
    if (!regmap::ParseControls(ReadText(QRX_CONTROLS_FILE), read, error)) {
      ADD_FAILURE() << QRX_CONTROLS_FILE << ": " << error;
    }
    return read;
  }();
  return table;
}

// ---- the controls file ----------------------------------------------------------------

TEST(ControlsFile, HoldsTheFourControlsOfTheModule) {
  struct Expected {
    int code;
    const char* signal;
    int area, address;
    bool takes_value;
    int fixed;
  };
  // The module's documented controls: two set-value writes, the switch on and off.
  const Expected expected[] = {
      {310, "150800310010", 5, 2, true, 0},
      {310, "150800340010", 5, 5, true, 0},
      {320, "140800280010", 16, 0, false, 1},
      {320, "140800300010", 16, 0, false, 0},
  };
  const auto& controls = Controls().controls;
  // Fatal, because the loop below runs over controls.size() and indexes expected with it: a fifth
  // control would read past the end of the array.
  ASSERT_EQ(controls.size(), std::size(expected));
  for (std::size_t i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE(expected[i].signal);
    EXPECT_EQ(controls[i].code, expected[i].code);
    EXPECT_EQ(controls[i].signal_id, expected[i].signal);
    EXPECT_EQ(controls[i].area, expected[i].area);
    EXPECT_EQ(controls[i].address, expected[i].address);
    EXPECT_EQ(controls[i].takes_value, expected[i].takes_value);
    // A control either takes a value within limits or writes a fixed one, so only the fields that
    // belong to its kind are compared. The limits -128 to 255 span a byte read as signed and as
    // unsigned; the type of the map entry narrows them later, as trim (i8) and falling (u8) show
    // for the same register.
    if (expected[i].takes_value) {
      EXPECT_EQ(controls[i].min, -128);
      EXPECT_EQ(controls[i].max, 255);
    } else {
      EXPECT_EQ(controls[i].fixed_value, expected[i].fixed);
    }
    EXPECT_FALSE(controls[i].description.empty());
  }
}

// Columns are separated by tabs. Each expected piece ends with the tab after the value, so a
// longer value that merely starts with the same digits does not match, and the description after
// it is left unchecked.
TEST(ControlsFile, ListingShowsEachControlWithItsRegisterAndValue) {
  const std::string listing = regmap::ControlListing(Controls());
  for (const char* line :
       {"310\t150800310010\tarea 5 address 2\t-128 to 255\t",
        "310\t150800340010\tarea 5 address 5\t-128 to 255\t",
        "320\t140800280010\tarea 16 address 0\t1\t", "320\t140800300010\tarea 16 address 0\t0\t"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
}

// Controls are counted from 1 in the messages. The lower limit of "max" is the "min" just read,
// hence "from 5 to 255" for a min of 5 and a max of 4. A duplicate is judged by code and signal
// alone: the last case is refused although its two values, 1 and 0, differ, while the module's own
// two controls with code 320 pass because their signals differ.
TEST(ControlsFile, RefusesFilesThatAreNotSound) {
  // Complete except for "value", so a case can append its own. Used with nothing appended it is
  // the case of the missing value.
  const std::string good =
      R"("code": 310, "signal_id": "1508", "area": 5, "address": 2, "description": "d")";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"[]", "must be a JSON object"},
      {R"({"controls": []})", "needs a non-empty list \"controls\""},
      {R"({"controls": [], "x": 1})", "unknown member \"x\""},
      {R"({"controls": [1]})", "control 1 must be an object"},
      {"{\"controls\": [{" + good + "}]}", "control 1 needs \"value\""},
      {"{\"controls\": [{" + good + R"(, "value": 256}]})", "control 1 \"value\" must be"},
      {"{\"controls\": [{" + good + R"(, "value": 1.5}]})", "control 1 \"value\" must be"},
      {"{\"controls\": [{" + good + R"(, "value": {"min": 5, "max": 4}}]})",
       "control 1 \"value\" \"max\" must be a whole number from 5 to 255"},
      {"{\"controls\": [{" + good + R"(, "value": {"min": -129, "max": 4}}]})",
       "control 1 \"value\" \"min\" must be a whole number from -128 to 255"},
      {"{\"controls\": [{" + good + R"(, "value": 1, "extra": 1}]})",
       "control 1 has an unknown member \"extra\""},
      {R"({"controls": [{"code": 310, "signal_id": "", "area": 5, "address": 2, "value": 1,
          "description": "d"}]})",
       "control 1 \"signal_id\" must be a text of 1 to 64"},
      {R"({"controls": [{"code": 310, "signal_id": "a\"b", "area": 5, "address": 2,
          "value": 1, "description": "d"}]})",
       "control 1 \"signal_id\" must be a text"},
      {R"({"controls": [{"code": 310, "signal_id": "1", "area": 256, "address": 2,
          "value": 1, "description": "d"}]})",
       "control 1 \"area\" must be a whole number from 0 to 255"},
      {"{\"controls\": [{" + good + R"(, "value": 1}, {)" + good + R"(, "value": 0}]})",
       "control 2 has the code and signal of control 1"},
  };
  for (const auto& c : cases) {
    // A fresh table and error for each case, so that a message left by an earlier case cannot
    // satisfy the search below.
    ControlTable table;
    std::string error;
    EXPECT_FALSE(regmap::ParseControls(c.text, table, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n -> " << error;
  }
}

// ---- writable entries ------------------------------------------------------------------

std::string Entry(const std::string& members) {
  // The map has a single entry named v, which is why the expected messages speak of entry 1 ("v").
  return R"({"registers": [{"name": "v", )" + members + "}]}";
}

// A writable entry has to fit the single byte a control writes and start at its bit 0: three bits
// from bit 0 pass, one bit at bit 3 does not. Area 5 address 3 has no control, yet it is accepted
// as long as the entry is not marked writable. Area 16 address 0 has two controls but appears once
// in the list of written registers.
TEST(WritableEntry, MustBeOneByteThatAControlWrites) {
  const struct {
    std::string members;
    const char* error;  // empty: the map and the check accept it
  } cases[] = {
      {R"("area": 5, "address": 2, "type": "u8", "writable": true)", ""},
      {R"("area": 5, "address": 5, "type": "i8", "writable": true)", ""},
      {R"("area": 16, "address": 0, "type": "bit", "bit": 0, "writable": true)", ""},
      {R"("area": 16, "address": 0, "type": "bits", "bit": 0, "width": 3, "writable": true)", ""},
      {R"("area": 5, "address": 3, "type": "u8", "writable": false)", ""},
      {R"("area": 5, "address": 3, "type": "u8")", ""},
      {R"("area": 5, "address": 2, "type": "u16", "order": "big", "writable": true)",
       "entry 1 (\"v\") is marked writable but is u16: a control writes one byte"},
      {R"("area": 16, "address": 0, "type": "bit", "bit": 3, "writable": true)",
       "entry 1 (\"v\") is marked writable but starts at bit 3"},
      {R"("area": 5, "address": 2, "type": "u8", "writable": 1)",
       "entry 1 (\"v\") \"writable\" must be true or false"},
      {R"("area": 5, "address": 3, "type": "u8", "writable": true)",
       "entry 1 (\"v\") is marked writable, but no control of the module writes area 5 address 3 "
       "(its controls write area 5 address 2, area 5 address 5, area 16 address 0)"},
  };
  for (const auto& c : cases) {
    RegisterMap map;
    std::string error;
    // The second check runs only on a map that parsed, so error holds the message of whichever
    // step refused first.
    const bool accepted = RegisterMap::Parse(Entry(c.members), Layout(), map, error) &&
                          regmap::CheckWritableEntries(map, Controls(), error);
    if (*c.error == '\0') {
      EXPECT_TRUE(accepted) << c.members << ": " << error;
    } else {
      EXPECT_FALSE(accepted) << c.members;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.members << "\n -> " << error;
    }
  }
}

// ---- controls by name ------------------------------------------------------------------

const RegisterMap& NamedMap() {
  // Entries share registers so that one control is tried with several conversions: setpoint and
  // tenths both use area 5 address 2 with different scales, trim and falling both use address 5,
  // one signed, the other with a negative scale and an offset. The entry level has no writable
  // mark and serves the refusals.
  static const RegisterMap map = [] {
    RegisterMap read;
    std::string error;
    const char* text = R"({"registers": [
      {"name": "setpoint", "area": 5, "address": 2, "type": "u8", "scale": 0.25,
       "unit": "C", "writable": true, "overlap": true},
      {"name": "tenths", "area": 5, "address": 2, "type": "u8", "scale": 0.1,
       "writable": true, "overlap": true},
      {"name": "trim", "area": 5, "address": 5, "type": "i8", "scale": 0.5, "writable": true,
       "overlap": true},
      {"name": "falling", "area": 5, "address": 5, "type": "u8", "scale": -0.5, "offset": 100,
       "writable": true, "overlap": true},
      {"name": "switch", "area": 16, "address": 0, "type": "bit", "bit": 0, "writable": true},
      {"name": "level", "area": 5, "address": 3, "type": "u8"}]})";
    if (!RegisterMap::Parse(text, Layout(), read, error)) ADD_FAILURE() << error;
    return read;
  }();
  return map;
}

// For setpoint, 21.5 / 0.25 gives 86. For falling, (-27.5 - 100) / -0.5 gives 255, so its lowest
// value is its highest byte. The tenths rows guard the rounding: 0.7 / 0.1 comes out just below 7
// in binary doubles, and cutting off the fraction would send 6.
TEST(NamedControl, TurnsEngineeringValuesIntoTheRequestOfTheControl) {
  // Expected bytes worked out by hand: raw = (value - offset) / scale.
  const struct {
    const char* name;
    const char* value;
    int code;
    // A control that takes a value carries it as SetValue. A fixed control sends only its signal,
    // so for switch the value selects the control: 1 picks the signal ending in 280010, 0 the one
    // ending in 300010.
    const char* json;
  } cases[] = {
      {"setpoint", "21.5", 310, R"({"SetValue":86,"signal_id":"150800310010"})"},
      {"setpoint", "0", 310, R"({"SetValue":0,"signal_id":"150800310010"})"},
      {"setpoint", "63.75", 310, R"({"SetValue":255,"signal_id":"150800310010"})"},
      {"setpoint", "2.5e1", 310, R"({"SetValue":100,"signal_id":"150800310010"})"},
      {"tenths", "21.3", 310, R"({"SetValue":213,"signal_id":"150800310010"})"},
      {"tenths", "0.7", 310, R"({"SetValue":7,"signal_id":"150800310010"})"},
      {"trim", "-5", 310, R"({"SetValue":-10,"signal_id":"150800340010"})"},
      {"trim", "-64", 310, R"({"SetValue":-128,"signal_id":"150800340010"})"},
      {"trim", "63.5", 310, R"({"SetValue":127,"signal_id":"150800340010"})"},
      {"falling", "100", 310, R"({"SetValue":0,"signal_id":"150800340010"})"},
      {"falling", "-27.5", 310, R"({"SetValue":255,"signal_id":"150800340010"})"},
      {"switch", "1", 320, R"({"signal_id":"140800280010"})"},
      {"switch", "0", 320, R"({"signal_id":"140800300010"})"},
  };
  for (const auto& c : cases) {
    ControlRequest request{0, ""};
    std::string error;
    // Fatal, since a request that was not resolved would only add misleading mismatches below.
    ASSERT_TRUE(
        regmap::ResolveNamedControl(NamedMap(), Controls(), c.name, c.value, request, error))
        << c.name << " " << c.value << ": " << error;
    EXPECT_EQ(request.code, c.code) << c.name << " " << c.value;
    EXPECT_EQ(request.json, c.json) << c.name << " " << c.value;
    std::string reason;
    // The resolved text must also pass the separate check on request texts, so the two cannot
    // drift apart unnoticed.
    EXPECT_TRUE(CheckControlRequestText(request.json, reason)) << request.json << ": " << reason;
  }
}

// The range in a message is the byte range turned back into engineering units. For setpoint, 255 *
// 0.25 gives 63.75. For trim, the i8 type cuts the control's -128 to 255 down to -128 to 127,
// hence -64 to 63.5. For falling, the negative scale swaps the ends: byte 255 is -27.5 and byte 0
// is 100. A value inside the range can still miss a step: 21.3 / 0.25 is 85.2.
TEST(NamedControl, RefusesNamingTheEntryTheValueAndTheRange) {
  const struct {
    const char* name;
    const char* value;
    // The whole message, compared for equality and not searched for a piece. The newline in the
    // last name must come back as a question mark, which keeps the message on one line.
    const char* error;
  } cases[] = {
      {"setpoint", "99.5",
       "setpoint: 99.5 is out of range 0 to 63.75 (register area 5 address 2, byte 0 to 255)"},
      {"setpoint", "-0.25",
       "setpoint: -0.25 is out of range 0 to 63.75 (register area 5 address 2, byte 0 to 255)"},
      {"setpoint", "1e308",
       "setpoint: 1e308 is out of range 0 to 63.75 (register area 5 address 2, byte 0 to 255)"},
      {"setpoint", "21.3",
       "setpoint: 21.3 is not a whole step of 0.25 (register area 5 address 2 takes whole "
       "bytes)"},
      {"trim", "64",
       "trim: 64 is out of range -64 to 63.5 (register area 5 address 5, byte -128 to 127)"},
      {"trim", "-64.5",
       "trim: -64.5 is out of range -64 to 63.5 (register area 5 address 5, byte -128 to 127)"},
      {"falling", "100.5",
       "falling: 100.5 is out of range -27.5 to 100 (register area 5 address 5, byte 0 to 255)"},
      {"switch", "2", "switch: 2 is not one of the values area 16 address 0 is written with: 1, 0"},
      {"switch", "0.5",
       "switch: 0.5 is not a whole step of 1 (register area 16 address 0 takes whole bytes)"},
      {"setpoint", "abc", "setpoint: \"abc\" is not a number"},
      {"setpoint", "", "setpoint: \"\" is not a number"},
      {"setpoint", "21.5x", "setpoint: \"21.5x\" is not a number"},
      {"setpoint", "nan", "setpoint: \"nan\" is not a number"},
      {"setpoint", "inf", "setpoint: \"inf\" is not a number"},
      {"level", "3", "level: the entry is not marked \"writable\" in the register map"},
      {"nosuch", "3", "nosuch: the register map has no entry of that name"},
      {"bad\nname", "3", "bad?name: the register map has no entry of that name"},
  };
  for (const auto& c : cases) {
    // Recognisable values, to prove that a refusal leaves the caller's request as it was.
    ControlRequest request{7, "untouched"};
    std::string error;
    EXPECT_FALSE(
        regmap::ResolveNamedControl(NamedMap(), Controls(), c.name, c.value, request, error))
        << c.name << " " << c.value;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(request.code, 7);
    EXPECT_EQ(request.json, "untouched");
  }
}

// RegisterMap::Parse is not given the controls, so it accepts a writable entry at a register none
// of them writes. CheckWritableEntries is left out here, and the resolver has to find the gap
// itself.
TEST(NamedControl, AnEntryNoControlWritesIsRefusedEvenWithoutTheMapCheck) {
  RegisterMap map;
  std::string error;
  ASSERT_TRUE(RegisterMap::Parse(
      Entry(R"("area": 5, "address": 3, "type": "u8", "writable": true)"), Layout(), map, error))
      << error;
  ControlRequest request{0, ""};
  EXPECT_FALSE(regmap::ResolveNamedControl(map, Controls(), "v", "1", request, error));
  EXPECT_EQ(error, "v: no control of the module writes area 5 address 3");
}

}  // namespace
