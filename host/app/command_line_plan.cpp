/*
 * Builds a site plan holding the single device that command-line options describe.
 */
#include "command_line_plan.h"

#include "device_setup.h"

// "ttyUSB0" for /dev/ttyUSB0, which can stand as a topic level and a metric label.
std::string NameOfPort(const std::string& port_path) {
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is kept. A path
  // ending in a slash leaves nothing and becomes "device".
  const std::string base = port_path.substr(port_path.rfind('/') + 1);
  return base.empty() ? "device" : base;
}

bool PlanFromOptions(const HostOptions& o, SitePlan& site, std::string& error) {
  PortPlan port;
  if (o.rs485) port.rs485 = Rs485Settings{};
  port.discard_echo = o.discard_echo;
  if (!o.port_path.empty()) site.ports[o.port_path] = port;
  DevicePlan plan;
  plan.name = NameOfPort(o.port_path);
  plan.module_path = o.module_path;
  plan.port_path = o.port_path;
  plan.port_written = o.port_path;
  plan.data_id = o.data_id;
  plan.controls = o.controls;
  plan.map_path = o.map_path;
  plan.config_where = o.config_path.empty() ? "the configuration" : o.config_path;
  // A failed read returns before the device is added, though site.ports may already hold its port.
  if (!ReadConfigFile(o.config_path, plan.config, error)) return false;
  site.devices.push_back(std::move(plan));
  return true;
}
