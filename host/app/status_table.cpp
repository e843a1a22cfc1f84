/*
 * Turns the devices' JSON into an aligned text table. ReadStatusTable first collects every row as
 * strings, the header as row 0, then measures the columns and only then writes, since a width is
 * known only after the last row. A value that is absent or of the wrong kind for an age or a count
 * becomes "-" and does not fail the table.
 */
#include "status_table.h"

#include <json/json.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "control_request.h"
#include "log.h"

namespace {

std::string Field(const Json::Value& v) {
  if (v.isString()) return EscapeText(v.asString());
  if (v.isNull()) return "-";
  return EscapeText(v.toStyledString());
}

// Fractions are cut off, not rounded: 150 gives "2 min", 7200 gives "2 h" and 400000 gives "4 d".
// The cap of 1e9 days keeps the cast within long long for a huge but finite number.
std::string Age(const Json::Value& v) {
  if (!v.isNumeric()) return "-";
  const double s = v.asDouble();
  if (!std::isfinite(s) || s < 0) return "-";
  if (s < 100) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
  }
  if (s < 6000) return std::to_string(static_cast<long long>(s / 60)) + " min";
  if (s < 360000) return std::to_string(static_cast<long long>(s / 3600)) + " h";
  return std::to_string(static_cast<long long>(std::min(s / 86400, 1e9))) + " d";
}

std::string Count(const Json::Value& v) {
  return v.isUInt64() ? std::to_string(v.asUInt64()) : "-";
}

}  // namespace

bool ReadStatusTable(const std::string& json, StatusTable& table, std::string& error) {
  Json::Value root;
  std::string why;
  if (!ParseStrictJson(json, root, why)) {
    error = "not JSON: " + why;
    return false;
  }
  if (!root.isObject() || !root["devices"].isArray()) {
    error = "no \"devices\" list in it";
    return false;
  }
  std::vector<std::vector<std::string>> rows = {
      {"DEVICE", "STATE", "SINCE", "LAST ROUND", "DONE", "ABANDONED", "LINE"}};
  // Stays true for an empty list; one device in any state but "answering" clears it.
  table.all_answering = true;
  for (const Json::Value& d : root["devices"]) {
    if (!d.isObject()) continue;
    std::string state = Field(d["state"]);
    if (d["why"].isString()) state += " (" + Field(d["why"]) + ")";
    if (d["state"].asString() != "answering") table.all_answering = false;
    const std::string age = Age(d["last_round_age_s"]);
    rows.push_back({Field(d["name"]), state, Field(d["since"]), age == "-" ? age : age + " ago",
                    Count(d["rounds_completed"]), Count(d["rounds_abandoned"]), Field(d["line"])});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::ostringstream out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces beyond the widest cell: "pump" under "DEVICE" gets 6 - 4 + 2 = 4. The last
      // column is not padded, so lines do not end in blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
  table.text = out.str();
  return true;
}
