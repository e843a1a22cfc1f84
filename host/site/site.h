// What qrxhost polls: one device from the command line, or the devices a site
// file lists, each with its module, port, data identifier and configuration; and
// the checks a plan passes before any port is opened (`qrxhost check` and the
// poll command run the same ones).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control_request.h"
#include "json_schema.h"
#include "port_plan.h"

/// How often and how patiently a device is polled; each member empty when not given.
struct PollTiming {
  std::optional<double> interval_s;
  std::optional<double> timeout_s;
  std::optional<std::uint64_t> max_failures;
};

/// Where each member of a device's effective PollTiming comes from, for messages:
/// "--timeout", "devices[1].timeout", "timeout"; empty: the default.
struct TimingSources {
  std::string interval, timeout, max_failures;
};

struct DevicePlan {
  std::string name;          ///< used in status lines
  std::string module_path;   ///< empty: the default module
  std::string port_path;     ///< empty: no port (qrxhost check --config)
  std::string port_written;  ///< the port as the site file or command line spells it
  std::uint32_t data_id = 1;
  Json::Value config{Json::objectValue};  ///< handed whole to the device
  std::vector<ControlRequest> controls;
  std::string map_path;         ///< a register map for its records' values; empty: none
  std::string where;            ///< where it is described: "devices[1]"; empty on the command line
  std::string config_where;     ///< where its configuration comes from, for messages
  bool config_in_site = false;  ///< config_where is a path in the site file
  RemoteAllowList remote_control;  ///< what may be sent over MQTT; empty: remote control off
  PollTiming timing;               ///< its own members; after ApplyTiming, what it is polled with
  TimingSources timing_from;       ///< set by ApplyTiming
};

/// The history's settings of a site file ("history"); empty: not given there.
struct HistoryPlan {
  std::optional<double> commit_window_s;
  std::optional<int> keep_days;
  std::optional<std::uint64_t> keep_bytes;
};

/// The site file's "http": the web console (relative paths from the site file's folder).
struct HttpPlan {
  std::string listen;  ///< empty: not served
  std::string root, users_file, cert_file, key_file;
};

struct SitePlan {
  std::vector<DevicePlan> devices;
  std::map<std::string, PortPlan> ports;  ///< by port path; ports not named use the defaults
  Json::Value mqtt;    ///< the site file's "mqtt" object (the uplink reads it); null: none
  std::string folder;  ///< the site file's folder, for the relative paths in "mqtt"
  HistoryPlan history;
  HttpPlan http;
  PollTiming timing;  ///< the top level's, for every device
};

/// Reads a site file and checks it against the site schema (site_schema.cpp):
///   {"interval": 10, "timeout": 1.5, "max_failures": 20,
///    "devices": [{"name": "boiler", "port": "/dev/ttyUSB0", "data_id": 300,
///                 "module": "...", "config": {...} | "config_file": "...",
///                 "controls": [{"code": 320, "request": {...}},
///                              {"name": "setpoint", "value": 21.5}],
///                 "map": "boiler-map.json",
///                 "remote_control": [{"code": 320, "signal_ids": ["..."]},
///                                    {"names": ["setpoint"]}],
///                 "interval": 60}, ...],
///    "ports": {"/dev/ttyUSB0": {"rs485": {...}, "discard_echo": true}},
///    "mqtt": {"url": "mqtt://HOST:PORT", ...},
///    "history": {"commit_window": 0.25, "keep_days": 30, "keep_size": "500M"}}
/// Controls by name are resolved in their place among the others, through the device's
/// map and its module's controls (an unknown name or a value out of range is an error
/// at the control). Relative paths in it are taken from the site file's folder. False when the
/// findings hold an error; the paths in them are relative to the file. The plan
/// holds the entries without errors, so that their own checks can still run.
bool ReadSiteFile(const std::string& path, SitePlan& plan, std::vector<Finding>& findings);

/// Each member of `over` that is given, else the one of `under`.
PollTiming OverlayTiming(const PollTiming& over, const PollTiming& under);

/// Gives every device the timing it is polled with: a member given on the command line
/// (`command_line`) applies to every device, then the device's own, then the site file's
/// top level; a member none of them gives stays empty (the default). Records where each
/// comes from.
void ApplyTiming(const PollTiming& command_line, SitePlan& site);

/// `device "boiler": interval 10 s (interval), timeout 1 s (default), max_failures 20
/// (devices[0].max_failures)`: what the device is polled with after ApplyTiming, and
/// where each comes from.
std::string TimingSummary(const DevicePlan& device);

/// What a plan must pass before a port is touched: distinct names and data
/// identifiers, settings only for ports a device uses, RS-485 levels that turn the
/// transceiver around, each device's configuration through the module's own
/// configuration step (a member one letter from "address" is a warning), each
/// register map against the layout beside the device's module, each device's
/// timeout against what its line can answer in, and on each line one set of line
/// settings and one bus address per device.
void CheckPlan(const SitePlan& plan, std::vector<Finding>& findings);

/// ReadSiteFile, ApplyTiming with nothing from the command line, then CheckPlan; false
/// when there is an error.
bool CheckSiteFile(const std::string& path, SitePlan& plan, std::vector<Finding>& findings);

/// ReadSiteFile, with its first error as text: for callers that need no list.
bool PlanFromSiteFile(const std::string& path, SitePlan& plan, std::string& error);

/// A control by name for `plan`'s device: NAME VALUE (in engineering units) through its
/// register map and its module's controls, checked as every request is; false and `error`
/// (naming the device) when the device has no map, or the name or value is refused.
bool ResolveControlByName(const DevicePlan& plan, const std::string& name,
                          const std::string& value_text, ControlRequest& request,
                          std::string& error);
