#include "web_json.h"

#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <sstream>

#include "record_format.h"

namespace {

// A writer is built from settings held in a Json::Value tree, which costs many times the
// writing of a short string or number; every answer and every event writes dozens, on the
// poll loop. So each thread builds its writers once (answers are also made off the loop).
std::unique_ptr<Json::StreamWriter> NewWriter() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string Written(Json::StreamWriter& writer, const Json::Value& value) {
  thread_local std::ostringstream out;
  out.str(std::string());
  out.clear();
  writer.write(value, &out);
  return out.str();
}

// Whether the writer would change a byte of `text`: quotes, backslashes and control
// characters are escaped; every other byte, UTF-8 included, is written as it is.
bool NeedsEscaping(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

namespace {

void AppendJsonString(std::string& out, const std::string& text) {
  // Most texts (names, paths, states, times) need no escaping: quoted as they are.
  if (!NeedsEscaping(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  thread_local const std::unique_ptr<Json::StreamWriter> writer = NewWriter();
  out += Written(*writer, Json::Value(text));
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

namespace {

void AppendJsonTime(std::string& out, double seconds) {
  // The same few seconds come again and again (every device's last round lies within the
  // last second or two, most started at the same time), and a local time costs its
  // formatting each time: the last few are kept, per thread.
  struct Formatted {
    std::time_t when = 0;
    std::string json;
  };
  thread_local Formatted recent[8];
  thread_local std::size_t next = 0;
  const auto when = static_cast<std::time_t>(std::floor(seconds));
  for (const Formatted& f : recent) {
    if (!f.json.empty() && f.when == when) {
      out += f.json;
      return;
    }
  }
  const std::string text = LocalTimeText(when);
  // Digits, "-", ":", "T" and "+": nothing to escape (a thinned week has 5000 of them).
  if (text.empty()) {
    out += "null";
    return;
  }
  Formatted& slot = recent[next];
  next = (next + 1) % (sizeof recent / sizeof recent[0]);
  slot.when = when;
  slot.json = "\"" + text + "\"";
  out += slot.json;
}

}  // namespace

std::string JsonTime(double seconds) {
  std::string out;
  AppendJsonTime(out, seconds);
  return out;
}

namespace {

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::to_chars_result written{};
  if (value == std::floor(value) && std::fabs(value) < 9.0e15) {
    // Whole numbers as integers ("5", not "5.0"), within the range a double holds exactly.
    written = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
  } else {
    // Six significant digits (milliseconds of an age, microseconds of a turnaround), as
    // printf's %.6g writes them but whatever the locale.
    written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  }
  out.append(text, written.ptr);
}

// An age in seconds to whole milliseconds ("2.5", "130", "0.001"), written from integers:
// every answer and every stream's start writes each device's age afresh, and a double's
// conversion costs ten times as much.
void AppendAgeJson(std::string& out, double seconds) {
  if (!(seconds >= 0 && seconds < 9.0e12)) {  // not a clock's age (NaN fails both)
    AppendJsonNumber(out, seconds);
    return;
  }
  const long long ms = std::llround(seconds * 1000);
  char text[32];
  const std::to_chars_result whole = std::to_chars(text, text + sizeof text, ms / 1000);
  out.append(text, whole.ptr);
  const int part = static_cast<int>(ms % 1000);
  if (part == 0) return;
  char fraction[4] = {'.', static_cast<char>('0' + part / 100),
                      static_cast<char>('0' + part / 10 % 10), static_cast<char>('0' + part % 10)};
  std::size_t n = sizeof fraction;
  while (fraction[n - 1] == '0') --n;
  out.append(fraction, n);
}

}  // namespace

std::string JsonNumber(double value) {
  std::string out;
  AppendJsonNumber(out, value);
  return out;
}

DeviceJsonParts DeviceObjectParts(const BoardEntry& e, const TurnaroundMs* turnaround) {
  const BoardDevice& d = e.device;
  DeviceJsonParts parts;
  std::string& out = parts.head;
  out.reserve(256 + d.name.size() + 2 * d.port.size() + d.line.size());
  const auto time = [&out](const std::optional<double>& t) {
    if (t) {
      AppendJsonTime(out, *t);
    } else {
      out += "null";
    }
  };
  out += "{\"name\":";
  AppendJsonString(out, d.name);
  out += ",\"port\":";
  AppendJsonString(out, d.port);
  out += ",\"path\":";
  AppendJsonString(out, d.port);
  out += ",\"line\":";
  AppendJsonString(out, d.line);
  out += ",\"state\":\"";
  out += BoardStateName(e.state);  // a word of our own: nothing to escape
  out += "\",\"since\":";
  time(e.since);
  out += ",\"why\":";
  if (e.why.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, e.why);
  }
  out += ",\"last_round\":";
  time(e.last_round);
  out += ",\"last_round_age_s\":";

  std::string& tail = parts.tail;
  tail.reserve(160);
  const auto count = [&tail](std::uint64_t n) {
    char text[24];
    tail.append(text, std::to_chars(text, text + sizeof text, n).ptr);
  };
  tail += ",\"rounds_completed\":";
  count(e.rounds_completed);
  tail += ",\"rounds_abandoned\":";
  count(e.rounds_abandoned);
  tail += ",\"turnaround_ms\":";
  if (turnaround != nullptr) {
    tail += "{\"median\":";
    AppendJsonNumber(tail, turnaround->median);
    tail += ",\"p99\":";
    AppendJsonNumber(tail, turnaround->p99);
    tail += '}';
  } else {
    tail += "null";
  }
  tail += ",\"timeout_s\":";
  AppendJsonNumber(tail, d.timeout_s);
  tail += ",\"interval_s\":";
  AppendJsonNumber(tail, d.interval_s);
  tail += '}';
  return parts;
}

std::string DeviceObjectJson(const DeviceJsonParts& parts, const BoardEntry& e, double now) {
  std::string out;
  out.reserve(parts.head.size() + 16 + parts.tail.size());
  out += parts.head;
  const std::optional<double> age = DeviceBoard::LastRoundAge(e, now);
  if (age) {
    AppendAgeJson(out, *age);
  } else {
    out += "null";
  }
  out += parts.tail;
  return out;
}

std::string DeviceObjectJson(const BoardEntry& e, double now, const TurnaroundMs* turnaround) {
  return DeviceObjectJson(DeviceObjectParts(e, turnaround), e, now);
}

std::string DevicesListJson(const HostJson& host, const std::vector<std::string>& devices) {
  std::string out = "{\"host\":{\"version\":" + JsonString(host.version) +
                    ",\"time\":" + JsonTime(host.now) + ",\"uplink\":" + host.uplink_json +
                    ",\"history\":" + host.history_json + "},\"devices\":[";
  std::size_t size = out.size() + 2;
  for (const std::string& d : devices) size += d.size() + 1;
  out.reserve(size);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ",";
    out += devices[i];
  }
  return out + "]}";
}

namespace {

std::string ValuesJson(const BoardRecord* record, const regmap::RegisterMap& map) {
  std::vector<double> values(map.Size());
  const bool decoded = record != nullptr && map.Decode(record->record_id, record->bytes.data(),
                                                       record->bytes.size(), values.data());
  std::string out = "[";
  char number[32];
  const auto& entries = map.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const regmap::RegisterEntry& e = entries[i];
    if (i > 0) out += ",";
    out += "{\"name\":" + JsonString(e.name) + ",\"value\":";
    if (decoded) {
      out.append(number, regmap::FormatValue(values[i], e.type == regmap::ValueType::kF32, number));
    } else {
      out += "null";
    }
    out +=
        ",\"unit\":" + JsonString(e.unit) + ",\"description\":" + JsonString(e.description) + "}";
  }
  return out + "]";
}

bool LayoutReads(const regmap::RecordLayout& layout, const BoardRecord& record) {
  return record.record_id == layout.record_id && record.bytes.size() == layout.size;
}

std::string RegistersJson(const regmap::RecordLayout& layout, const BoardRecord& record) {
  std::string out = "[";
  for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
    const regmap::LayoutBlock& b = layout.blocks[i];
    if (i > 0) out += ",";
    out += "{\"area\":" + std::to_string(b.area) + ",\"start\":" + std::to_string(b.start) +
           ",\"bytes\":[";
    // A sound layout keeps every block inside the record (ParseLayout).
    for (int k = 0; k < b.count && b.offset + k < record.bytes.size(); ++k) {
      if (k > 0) out += ",";
      out += std::to_string(record.bytes[b.offset + k]);
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace

std::string RecordMembersJson(const BoardRecord* record, const regmap::RecordLayout* layout,
                              const regmap::RegisterMap* map) {
  std::string out = "\"values\":" + (map != nullptr ? ValuesJson(record, *map) : "null");
  out += ",\"record\":";
  if (record != nullptr) {
    out += "{\"time\":" + JsonTime(record->time) +
           ",\"record_id\":" + std::to_string(record->record_id) +
           ",\"hex\":" + JsonString(HexLower(record->bytes.data(), record->bytes.size())) + "}";
  } else {
    out += "null";
  }
  out += ",\"registers\":";
  const bool readable = record != nullptr && layout != nullptr && LayoutReads(*layout, *record);
  out += readable ? RegistersJson(*layout, *record) : "null";
  return out;
}

std::string DeviceDetailJson(const std::string& device_json, const std::string& members) {
  // DEVICE's closing brace gives way to the members of the device's own answer.
  return device_json.substr(0, device_json.size() - 1) + "," + members + "}";
}

std::string HistoryJson(const std::string& path, std::optional<std::uint64_t> bytes,
                        std::optional<int> keep_days, std::optional<std::uint64_t> keep_bytes) {
  const auto count = [](auto v) { return v ? std::to_string(*v) : std::string("null"); };
  return "{\"path\":" + JsonString(path) + ",\"bytes\":" + count(bytes) +
         ",\"keep_days\":" + count(keep_days) + ",\"keep_bytes\":" + count(keep_bytes) + "}";
}

std::string UplinkJson(bool connected, std::uint64_t backlog) {
  return std::string("{\"connected\":") + (connected ? "true" : "false") +
         ",\"backlog\":" + std::to_string(backlog) + "}";
}

std::string ErrorJson(const std::string& why) { return "{\"error\":" + JsonString(why) + "}"; }

std::string SessionJson(const std::string& user, const std::string& token, bool tls,
                        bool loopback) {
  return "{\"user\":" + (user.empty() ? std::string("null") : JsonString(user)) +
         ",\"token\":" + (token.empty() ? std::string("null") : JsonString(token)) +
         ",\"tls\":" + (tls ? "true" : "false") + ",\"loopback\":" + (loopback ? "true" : "false") +
         "}";
}

std::string RecordEventJson(const std::string& device, double time, const std::string& values) {
  return "{\"device\":" + JsonString(device) + ",\"time\":" + JsonTime(time) +
         ",\"values\":" + (values.empty() ? "null" : values) + "}";
}
