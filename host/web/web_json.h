// The JSON texts of the web console's API, built from the board and what the app hands
// over. Pure: the time is an argument.
#pragma once

#include <string>
#include <vector>

#include "device_board.h"

struct TurnaroundMs {
  double median = 0, p99 = 0;
};

struct HostJson {
  std::string version;
  double now = 0;            ///< seconds since 1970
  std::string uplink_json;   ///< JSON text ("null" when there is no uplink)
  std::string history_json;  ///< JSON text ("null" when there is no history)
};

/// A JSON string literal of `text`, quoted and escaped.
std::string JsonString(const std::string& text);
/// A time as RFC 3339 (local time with its offset), as a JSON string.
std::string JsonTime(double seconds);
/// A number as JSON (null when it is not finite).
std::string JsonNumber(double value);

/// DEVICE: the device's state and counters at `now`; `turnaround` null when none yet.
std::string DeviceObjectJson(const BoardEntry& e, double now, const TurnaroundMs* turnaround);
/// {"host": ..., "devices": [...]} from the devices' DEVICE texts.
std::string DevicesListJson(const HostJson& host, const std::vector<std::string>& devices);
/// A device's own answer: DEVICE plus what its records hold (none kept yet: null).
std::string DeviceDetailJson(const std::string& device_json);
std::string ErrorJson(const std::string& why);
std::string SessionJson(bool tls, bool loopback);
std::string RecordEventJson(const std::string& device, double time, const std::string& values);
