// What qrxhost polls: one device from the command line, or the devices a site
// file lists, each with its module, port, data identifier and configuration.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_options.h"
#include "serial_port.h"

struct DevicePlan {
  std::string name;         ///< used in status lines
  std::string module_path;  ///< empty: the default module
  std::string port_path;
  std::uint32_t data_id = 1;
  Json::Value config{Json::objectValue};  ///< handed whole to the device
  std::vector<ControlRequest> controls;
  std::string map_path;  ///< a register map for its records' values; empty: none
};

/// Settings of one serial port beyond those its devices fix.
struct PortPlan {
  std::optional<Rs485Settings> rs485;  ///< empty: the port's mode is left as it is
  bool discard_echo = false;           ///< drop the echo of our own frames (2-wire adapters)
};

struct SitePlan {
  std::vector<DevicePlan> devices;
  std::map<std::string, PortPlan> ports;  ///< by port path; ports not named use the defaults
};

/// The one device the command line describes.
bool PlanFromOptions(const HostOptions& options, SitePlan& plan, std::string& error);

/// The devices of a site file:
///   {"devices": [{"name": "boiler", "port": "/dev/ttyUSB0", "data_id": 300,
///                 "module": "...", "config": {...} | "config_file": "...",
///                 "controls": [{"code": 320, "request": {...}}],
///                 "map": "boiler-map.json"}, ...]}
/// Relative paths in it are taken from the site file's folder.
bool PlanFromSiteFile(const std::string& path, SitePlan& site, std::string& error);
