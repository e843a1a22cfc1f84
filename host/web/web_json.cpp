#include "web_json.h"

#include <json/json.h>

#include <cmath>
#include <ctime>

#include "record_format.h"

std::string JsonString(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}

std::string JsonTime(double seconds) {
  const std::string text = LocalTimeText(static_cast<std::time_t>(std::floor(seconds)));
  return text.empty() ? "null" : JsonString(text);
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, Json::Value(value));
}

namespace {

template <typename T>
std::string Optional(const std::optional<T>& v, std::string (*format)(double)) {
  return v ? format(*v) : "null";
}

}  // namespace

std::string DeviceObjectJson(const BoardEntry& e, double now, const TurnaroundMs* turnaround) {
  const BoardDevice& d = e.device;
  std::string out =
      "{\"name\":" + JsonString(d.name) + ",\"port\":" + JsonString(d.port) +
      ",\"path\":" + JsonString(d.port) + ",\"line\":" + JsonString(d.line) +
      ",\"state\":" + JsonString(BoardStateName(e.state)) +
      ",\"since\":" + Optional(e.since, JsonTime) +
      ",\"why\":" + (e.why.empty() ? "null" : JsonString(e.why)) +
      ",\"last_round\":" + Optional(e.last_round, JsonTime) +
      ",\"last_round_age_s\":" + Optional(DeviceBoard::LastRoundAge(e, now), JsonNumber) +
      ",\"rounds_completed\":" + std::to_string(e.rounds_completed) +
      ",\"rounds_abandoned\":" + std::to_string(e.rounds_abandoned) + ",\"turnaround_ms\":";
  if (turnaround != nullptr) {
    out += "{\"median\":" + JsonNumber(turnaround->median) +
           ",\"p99\":" + JsonNumber(turnaround->p99) + "}";
  } else {
    out += "null";
  }
  out += ",\"timeout_s\":" + JsonNumber(d.timeout_s) +
         ",\"interval_s\":" + JsonNumber(d.interval_s) + "}";
  return out;
}

std::string DevicesListJson(const HostJson& host, const std::vector<std::string>& devices) {
  std::string out = "{\"host\":{\"version\":" + JsonString(host.version) +
                    ",\"time\":" + JsonTime(host.now) + ",\"uplink\":" + host.uplink_json +
                    ",\"history\":" + host.history_json + "},\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ",";
    out += devices[i];
  }
  return out + "]}";
}

std::string DeviceDetailJson(const std::string& device_json) {
  // DEVICE's closing brace gives way to the members of the device's own answer.
  return device_json.substr(0, device_json.size() - 1) +
         ",\"values\":null,\"record\":null,\"registers\":null}";
}

std::string ErrorJson(const std::string& why) { return "{\"error\":" + JsonString(why) + "}"; }

std::string SessionJson(bool tls, bool loopback) {
  return std::string("{\"user\":null,\"token\":null,\"tls\":") + (tls ? "true" : "false") +
         ",\"loopback\":" + (loopback ? "true" : "false") + "}";
}

std::string RecordEventJson(const std::string& device, double time, const std::string& values) {
  return "{\"device\":" + JsonString(device) + ",\"time\":" + JsonTime(time) +
         ",\"values\":" + (values.empty() ? "null" : values) + "}";
}
