// From the site file and the command line to a ready uplink: settings completed,
// secrets read and checked, device names fit for topics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history_retention.h"
#include "json_schema.h"
#include "site.h"
#include "uplink.h"

/// What an uplink is made of, every check passed.
struct UplinkPlan {
  MqttSettings settings;
  std::string password;
  std::vector<Uplink::Device> devices;
  std::string history_path;
};

/// The uplink the site file's "mqtt" and `mqtt_url` (--mqtt) describe, checked as the
/// poll command checks it before it starts (`qrxhost check` runs the same): the
/// settings made whole, device names fit for topics, the password file read and the
/// key file's mode, and remote control only with a history. nullopt without findings
/// when no broker is configured; findings name the site file's paths.
std::optional<UplinkPlan> PlanUplink(const std::string& mqtt_url, const std::string& history_path,
                                     const SitePlan& site, std::vector<Finding>& findings);

/// The uplink of a checked plan; it is not started yet.
std::unique_ptr<Uplink> MakeUplink(UplinkPlan plan, Uplink::Reporter report);

/// The uplink's retention guard: rows up to the broker's cursor may go, newer ones stay
/// until the broker has them, unless the history has grown a quarter beyond
/// `keep_bytes`: then the size bound wins and the uplink counts the rows it lost.
Retention::Guard UplinkRetentionGuard(const Uplink& uplink,
                                      std::optional<std::uint64_t> keep_bytes);
