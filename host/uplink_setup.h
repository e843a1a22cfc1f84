// From the site file and the command line to a ready uplink: settings completed,
// secrets read and checked, device names fit for topics.
#pragma once

#include <memory>
#include <string>

#include "host_options.h"
#include "site.h"
#include "uplink.h"

/// nullptr with `error` empty when no broker is configured; nullptr with `error` when
/// the configuration cannot be used. The uplink is not started yet.
std::unique_ptr<Uplink> MakeUplink(const HostOptions& options, const SitePlan& site,
                                   Uplink::Reporter report, std::string& error);
