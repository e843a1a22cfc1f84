/*
 * Builds the JSON list of what a device lets a remote user set. The site's rules are flattened to
 * names, the register map is walked in its own order, and each writable entry whose name is
 * allowed is joined with the control table by area and address to find its limits.
 */
#include "control_listing.h"

#include <algorithm>
#include <cmath>

#include "web_json.h"

std::vector<std::string> AllowedNames(const RemoteAllowList& rules) {
  std::vector<std::string> names;
  for (const RemoteControlRule& rule : rules) {
    names.insert(names.end(), rule.names.begin(), rule.names.end());
  }
  return names;
}

namespace {

// A byte of the entry in engineering units.
double Engineering(const regmap::RegisterEntry& e, int raw) { return raw * e.scale + e.offset; }

// Several controls may share one register: those that take a value widen one common range, the
// others each add a fixed value. A single control that takes a value makes the entry ranged, and
// the fixed values are then left out.
std::string EntryJson(const regmap::RegisterEntry& e, const regmap::ControlTable& table) {
  bool ranged = false;
  int low = 0, high = 0;
  std::vector<int> fixed;
  for (const regmap::ModuleControl& c : table.controls) {
    if (c.area != e.area || c.address != e.address) continue;
    if (c.takes_value) {
      low = ranged ? std::min(low, c.min) : c.min;
      high = ranged ? std::max(high, c.max) : c.max;
      ranged = true;
    } else {
      fixed.push_back(c.fixed_value);
    }
  }
  // The entry's type bounds the byte too (an i8 takes -128..127, a u8 0..255).
  int type_low = 0, type_high = 0;
  regmap::EntryByteRange(e, type_low, type_high);
  // Controls of 0..255 on an i8 entry come out as 0..127. Without a ranged control both bounds go
  // unused.
  low = std::max(low, type_low);
  high = std::min(high, type_high);
  std::string out = "{\"name\":" + JsonString(e.name) + ",\"unit\":" + JsonString(e.unit) +
                    ",\"description\":" + JsonString(e.description);
  if (ranged) {
    // With scale -0.5 and offset 0, raw 0..100 gives 0 and -50, which must be swapped to keep min
    // below max.
    double a = Engineering(e, low), b = Engineering(e, high);
    if (a > b) std::swap(a, b);  // a negative scale
    out += ",\"min\":" + JsonNumber(a) + ",\"max\":" + JsonNumber(b) +
           ",\"step\":" + JsonNumber(std::fabs(e.scale)) + ",\"fixed_values\":null";
  } else {
    std::sort(fixed.begin(), fixed.end());
    std::string values;
    for (int v : fixed) values += (values.empty() ? "" : ",") + JsonNumber(Engineering(e, v));
    out += ",\"min\":null,\"max\":null,\"step\":null,\"fixed_values\":[" + values + "]";
  }
  return out + ",\"register\":{\"area\":" + std::to_string(e.area) +
         ",\"address\":" + std::to_string(e.address) + "}}";
}

}  // namespace

std::string ControlsJson(const regmap::RegisterMap& map, const regmap::ControlTable& table,
                         const std::vector<std::string>& allowed) {
  std::string out = "[";
  for (const regmap::RegisterEntry& e : map.Entries()) {
    if (!e.writable) continue;
    if (std::find(allowed.begin(), allowed.end(), e.name) == allowed.end()) continue;
    // A size above 1 means that an entry already follows the bracket.
    if (out.size() > 1) out += ",";
    out += EntryJson(e, table);
  }
  return out + "]";
}
