/*
 * Reads a table of register-writing controls from JSON, checks it against a register map, and
 * turns an entry name with an engineering value into a control request. ParseControls fills the
 * table; the checks and lookups then join controls to map entries by area and address. Errors grow
 * on the way up: the inner readers name the member at fault and their callers add which control or
 * entry it belongs to. Output tables and requests are assigned only on success.
 */
#include "module_controls.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include "json_text.h"

namespace regmap {

namespace {

constexpr int kMaxArea = 255;
constexpr int kMaxAddress = 65535;
constexpr int kByteMin = -128;  // the module writes the low byte of -128..255
constexpr int kByteMax = 255;
constexpr std::size_t kMaxSignalId = 64;
constexpr std::size_t kMaxDescription = 200;
constexpr std::size_t kMaxShownValue = 40;
// How far (value - offset) / scale may miss a whole number and still mean it: a decimal
// value such as 21.3 with scale 0.1 gives 212.99999999999997.
constexpr double kWholeTolerance = 1e-6;

using detail::OnlyKnownMembers;

bool ParseStrict(const std::string& text, Json::Value& root, std::string& error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // A valid file goes no deeper than a value object inside a control inside the list, so 16 levels
  // leave ample room while runaway nesting is refused.
  builder["stackLimit"] = 16;
  return detail::ParseJsonText(text, builder, root, error);
}

// Goes by the stored JSON type, so 3.0 is refused although it is a whole number. The isInt test
// has to precede asInt, which throws for numbers beyond int. A missing member reads as null and
// gets the shorter message, "needs" and the key; an explicit null is treated the same way.
bool ReadInt(const Json::Value& object, const char* key, int low, int high, int& out,
             std::string& error) {
  const Json::Value& v = object[key];
  const bool whole = (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt() &&
                     v.asInt() >= low && v.asInt() <= high;
  if (!whole) {
    error = std::string(v.isNull() ? "needs \"" : "\"") + key + "\"" +
            (v.isNull() ? ""
                        : " must be a whole number from " + std::to_string(low) + " to " +
                              std::to_string(high));
    return false;
  }
  out = v.asInt();
  return true;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The cast is needed where char is signed:
// those bytes would be negative there and count as below 0x20.
bool Printable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\' || c == '"';
  });
}

bool ReadTextMember(const Json::Value& object, const char* key, std::size_t max_size,
                    std::string& out, std::string& error) {
  const Json::Value& v = object[key];
  // The size is counted in bytes, so letters that take several bytes in UTF-8 use up the limit
  // faster. A missing member is no string and fails here too.
  if (!v.isString() || v.asString().empty() || v.asString().size() > max_size ||
      !Printable(v.asString())) {
    error = std::string("\"") + key + "\" must be a text of 1 to " + std::to_string(max_size) +
            " characters without quotes, backslashes or control characters";
    return false;
  }
  out = v.asString();
  return true;
}

// Accepts two forms: a plain number is the one value the control writes, and an object with `min`
// and `max` means that the request carries the value.
bool ReadValue(const Json::Value& c, ModuleControl& control, std::string& error) {
  const Json::Value& v = c["value"];
  if (v.isObject()) {
    control.takes_value = true;
    if (!OnlyKnownMembers(v, {"min", "max"}, error) ||
        !ReadInt(v, "min", kByteMin, kByteMax, control.min, error) ||
        !ReadInt(v, "max", control.min, kByteMax, control.max, error)) {
      error = "\"value\" " + error;
      return false;
    }
    return true;
  }
  if (!ReadInt(c, "value", kByteMin, kByteMax, control.fixed_value, error)) {
    error += " (a fixed byte) or {\"min\": N, \"max\": N}";
    return false;
  }
  // A fixed control gets a range of one value, so `min` and `max` are set in both forms.
  control.min = control.max = control.fixed_value;
  return true;
}

// The chain stops at the first faulty member, so `error` describes that one. `control` may be
// partly filled by then, and the caller must discard it on false.
bool ReadControl(const Json::Value& c, ModuleControl& control, std::string& error) {
  if (!c.isObject()) {
    error = "must be an object";
    return false;
  }
  return OnlyKnownMembers(c, {"code", "signal_id", "area", "address", "value", "description"},
                          error) &&
         ReadInt(c, "code", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                 control.code, error) &&
         ReadTextMember(c, "signal_id", kMaxSignalId, control.signal_id, error) &&
         ReadInt(c, "area", 0, kMaxArea, control.area, error) &&
         ReadInt(c, "address", 0, kMaxAddress, control.address, error) &&
         ReadValue(c, control, error) &&
         ReadTextMember(c, "description", kMaxDescription, control.description, error);
}

std::string Register(int area, int address) {
  return "area " + std::to_string(area) + " address " + std::to_string(address);
}

// The one rule that ties a control to an entry. Bit positions play no part, so bit entries sharing
// a register match the same controls.
bool Writes(const ModuleControl& c, const RegisterEntry& e) {
  return c.area == e.area && c.address == e.address;
}

// "area 5 address 2, area 5 address 5, area 16 address 0": each register once.
std::string RegistersWritten(const ControlTable& table) {
  std::vector<std::pair<int, int>> seen;
  std::string list;
  for (const ModuleControl& c : table.controls) {
    if (std::find(seen.begin(), seen.end(), std::make_pair(c.area, c.address)) != seen.end()) {
      continue;
    }
    seen.emplace_back(c.area, c.address);
    list += (list.empty() ? "" : ", ") + Register(c.area, c.address);
  }
  return list;
}

std::string Number(double value) {
  char text[32];
  return std::string(text, FormatValue(value, false, text));
}

// The whole text has to be used up, so "12x", a leading blank and a leading plus sign are refused.
// from_chars also reads "inf" and "nan", which the last test turns away. The decimal sign is a
// point in any locale.
bool ReadNumber(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  const auto done = std::from_chars(text.data(), end, value);
  return done.ec == std::errc() && done.ptr == end && std::isfinite(value);
}

// The value as the messages show it: outside text, so cut short and without control
// characters.
std::string Shown(const std::string& text) {
  std::string shown = text.substr(0, kMaxShownValue);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown + (text.size() > kMaxShownValue ? "..." : "");
}

// The byte a value from -128 to 255 writes: a negative one as its two's complement.
int LowByte(int value) { return value < 0 ? value + 256 : value; }

// `byte` goes in as the signed value, so -5 is sent as -5 and not as 251. A fixed control sends
// its signal alone.
std::string RequestJson(const ModuleControl& c, int byte) {
  Json::Value request(Json::objectValue);
  request["signal_id"] = c.signal_id;
  if (c.takes_value) request["SetValue"] = byte;
  Json::StreamWriterBuilder writer;
  // Empty indentation keeps the request on one line.
  writer["indentation"] = "";
  return Json::writeString(writer, request);
}

const RegisterEntry* FindEntry(const RegisterMap& map, const std::string& name) {
  for (const RegisterEntry& e : map.Entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// "0 to 63.75": the raw bytes low..high in engineering units, the lower first.
std::string EngineeringRange(const RegisterEntry& e, int low, int high) {
  // With a negative scale the lower byte gives the higher value: scale -0.5 and offset 100 turn
  // bytes 0 to 200 into 100 and 0, shown as "0 to 100".
  double a = low * e.scale + e.offset, b = high * e.scale + e.offset;
  if (a > b) std::swap(a, b);
  return Number(a) + " to " + Number(b);
}

// The fixed values the controls of the entry's register write, as engineering values.
std::string FixedValues(const RegisterEntry& e, const ControlTable& table) {
  std::string list;
  for (const ModuleControl& c : table.controls) {
    if (Writes(c, e) && !c.takes_value) {
      list += (list.empty() ? "" : ", ") + Number(c.fixed_value * e.scale + e.offset);
    }
  }
  return list;
}

}  // namespace

// Gives the raw values that fit the entry, before scale and offset. A bit field of width 3 gets (1
// << 3) - 1 = 7 as its upper end. Types not named here get 0 to 255, the span of the single byte a
// control writes.
void EntryByteRange(const RegisterEntry& e, int& low, int& high) {
  switch (e.type) {
    case ValueType::kI8:
      low = -128;
      high = 127;
      return;
    case ValueType::kBit:
    case ValueType::kBits:
      low = 0;
      high = (1 << e.width) - 1;
      return;
    default:
      low = 0;
      high = 255;
      return;
  }
}

bool ParseControls(const std::string& text, ControlTable& table, std::string& error) {
  Json::Value root;
  if (!ParseStrict(text, root, error)) return false;
  if (!root.isObject() || !OnlyKnownMembers(root, {"controls"}, error)) {
    // For a root that is no object the member check above is skipped and has set no error, so the
    // text is supplied here.
    if (!root.isObject()) error = "must be a JSON object {\"controls\": [...]}";
    return false;
  }
  const Json::Value& list = root["controls"];
  if (!list.isArray() || list.empty() || list.size() > kMaxControls) {
    error = "needs a non-empty list \"controls\" of at most " + std::to_string(kMaxControls);
    return false;
  }
  // Controls are gathered in a local table, so `table` keeps its old content if a later one is
  // faulty.
  ControlTable read;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    ModuleControl control;
    if (!ReadControl(list[i], control, error)) {
      error = "control " + std::to_string(i + 1) + " " + error;
      return false;
    }
    // A request consists of a code and a signal, so this pair must pick out a single control. The
    // same code with another signal is allowed, and so are several controls on one register.
    for (std::size_t j = 0; j < read.controls.size(); ++j) {
      const ModuleControl& other = read.controls[j];
      if (other.code == control.code && other.signal_id == control.signal_id) {
        error = "control " + std::to_string(i + 1) + " has the code and signal of control " +
                std::to_string(j + 1);
        return false;
      }
    }
    read.controls.push_back(std::move(control));
  }
  table = std::move(read);
  return true;
}

// Tabs can separate the columns because ReadTextMember lets no tab or line end into the signals
// and descriptions.
std::string ControlListing(const ControlTable& table) {
  std::ostringstream out;
  out << "code\tsignal\tregister\tvalue\tdescription\n";
  for (const ModuleControl& c : table.controls) {
    out << c.code << '\t' << c.signal_id << '\t' << Register(c.area, c.address) << '\t';
    if (c.takes_value) {
      out << c.min << " to " << c.max;
    } else {
      out << c.fixed_value;
    }
    out << '\t' << c.description << '\n';
  }
  return out.str();
}

// Stops at the first writable entry that no control writes. Only the register is compared; whether
// a certain value can be written is decided in ResolveNamedControl.
bool CheckWritableEntries(const RegisterMap& map, const ControlTable& table, std::string& error) {
  for (std::size_t i = 0; i < map.Entries().size(); ++i) {
    const RegisterEntry& e = map.Entries()[i];
    if (!e.writable) continue;
    const bool written = std::any_of(table.controls.begin(), table.controls.end(),
                                     [&](const ModuleControl& c) { return Writes(c, e); });
    if (!written) {
      error = "entry " + std::to_string(i + 1) + " (\"" + e.name +
              "\") is marked writable, but no control of the module writes " +
              Register(e.area, e.address) + " (its controls write " + RegistersWritten(table) + ")";
      return false;
    }
  }
  return true;
}

bool ResolveNamedControl(const RegisterMap& map, const ControlTable& table, const std::string& name,
                         const std::string& value_text, ControlRequest& request,
                         std::string& error) {
  int byte = 0;
  return ResolveNamedControl(map, table, name, value_text, request, byte, error);
}

// Turns the value back into a raw one, (value - offset) / scale, then looks for a control that can
// write it. With scale 0.25 and offset 0, "12.5" gives 50 and is sent, while "12.6" gives 50.4 and
// is refused. `request` and `byte` are left alone on failure.
bool ResolveNamedControl(const RegisterMap& map, const ControlTable& table, const std::string& name,
                         const std::string& value_text, ControlRequest& request, int& byte,
                         std::string& error) {
  const RegisterEntry* e = FindEntry(map, name);
  if (e == nullptr) {
    error = Shown(name) + ": the register map has no entry of that name";
    return false;
  }
  const std::string where = Register(e->area, e->address);
  if (!e->writable) {
    error = name + ": the entry is not marked \"writable\" in the register map";
    return false;
  }
  const ModuleControl* taking = nullptr;
  bool any_fixed = false;
  for (const ModuleControl& c : table.controls) {
    if (!Writes(c, *e)) continue;
    // The first control in table order that takes a value wins; the fixed ones are consulted only
    // when there is none.
    if (c.takes_value && taking == nullptr) taking = &c;
    any_fixed = any_fixed || !c.takes_value;
  }
  if (taking == nullptr && !any_fixed) {
    error = name + ": no control of the module writes " + where;
    return false;
  }
  double value = 0;
  if (!ReadNumber(value_text, value)) {
    error = name + ": \"" + Shown(value_text) + "\" is not a number";
    return false;
  }
  const double raw = (value - e->offset) / e->scale;
  int type_low = 0, type_high = 0;
  EntryByteRange(*e, type_low, type_high);
  if (taking != nullptr) {
    // The value must suit both sides: a signed entry (-128 to 127) with a control taking 0 to 255
    // leaves 0 to 127. If the two do not overlap, `low` exceeds `high` and any value is refused.
    const int low = std::max(type_low, taking->min), high = std::min(type_high, taking->max);
    // The explicit isfinite is needed because a zero scale can give NaN, for which both
    // comparisons are false. The tolerance lets a raw value such as 255.0000000001 through, to be
    // rounded to 255 below.
    if (!std::isfinite(raw) || low > high || raw < low - kWholeTolerance ||
        raw > high + kWholeTolerance) {
      error = name + ": " + Shown(value_text) + " is out of range " +
              EngineeringRange(*e, low, high) + " (register " + where + ", byte " +
              std::to_string(low) + " to " + std::to_string(high) + ")";
      return false;
    }
  }
  const double whole = std::isfinite(raw) ? std::round(raw) : 0.0;
  // The 0.0 put in for a value that is not finite never gets further, as this test refuses it
  // again. It matters for fixed controls, which skip the range check above.
  if (!std::isfinite(raw) || std::fabs(raw - whole) > kWholeTolerance) {
    error = name + ": " + Shown(value_text) + " is not a whole step of " + Number(e->scale) +
            (e->offset != 0.0 ? " from " + Number(e->offset) : "") + " (register " + where +
            " takes whole bytes)";
    return false;
  }
  if (taking != nullptr) {
    // The range check has already put the rounded value between `low` and `high`, so it fits an
    // int.
    const int set_value = static_cast<int>(whole);
    request = ControlRequest{taking->code, RequestJson(*taking, set_value)};
    // The request carries the signed value while `byte` reports what the register will hold: -5 is
    // sent, 251 is reported.
    byte = LowByte(set_value);
    return true;
  }
  for (const ModuleControl& c : table.controls) {
    // Comparing a double with == is exact here, since both sides are whole numbers. A fixed value
    // outside the entry's own range is passed over: 200 does not match on a signed entry, which
    // ends at 127.
    if (Writes(c, *e) && whole == c.fixed_value && c.fixed_value >= type_low &&
        c.fixed_value <= type_high) {
      request = ControlRequest{c.code, RequestJson(c, c.fixed_value)};
      byte = LowByte(c.fixed_value);
      return true;
    }
  }
  // Reached only when the entry has fixed controls and none writes this value, so the message can
  // list the ones on offer in engineering units.
  error = name + ": " + Shown(value_text) + " is not one of the values " + where +
          " is written with: " + FixedValues(*e, table);
  return false;
}

}  // namespace regmap
