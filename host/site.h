// What qrxhost polls: one device from the command line, or the devices a site
// file lists, each with its module, port, data identifier and configuration.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_options.h"

struct DevicePlan {
  std::string name;         ///< used in status lines
  std::string module_path;  ///< empty: the default module
  std::string port_path;
  std::uint32_t data_id = 1;
  Json::Value config{Json::objectValue};  ///< handed whole to the device
  std::vector<ControlRequest> controls;
};

/// The one device the command line describes.
bool PlanFromOptions(const HostOptions& options, std::vector<DevicePlan>& plans,
                     std::string& error);

/// The devices of a site file:
///   {"devices": [{"name": "boiler", "port": "/dev/ttyUSB0", "data_id": 300,
///                 "module": "...", "config": {...} | "config_file": "...",
///                 "controls": [{"code": 320, "request": {...}}]}, ...]}
/// Relative paths in it are taken from the site file's folder.
bool PlanFromSiteFile(const std::string& path, std::vector<DevicePlan>& plans, std::string& error);
