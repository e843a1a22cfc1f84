// The one device the command line describes (--port, --config, --data-id, ...), as a
// plan of the same kind a site file gives.
#pragma once

#include <string>

#include "host_options.h"
#include "site.h"

/// The name of the device the command line describes: its port's last component.
std::string NameOfPort(const std::string& port_path);

/// The one device the command line describes.
bool PlanFromOptions(const HostOptions& options, SitePlan& plan, std::string& error);
