// From the site file and the command line to a ready uplink: settings completed,
// secrets read and checked, device names fit for topics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "history_retention.h"
#include "host_options.h"
#include "site.h"
#include "uplink.h"

/// nullptr with `error` empty when no broker is configured; nullptr with `error` when
/// the configuration cannot be used. The uplink is not started yet.
std::unique_ptr<Uplink> MakeUplink(const HostOptions& options, const SitePlan& site,
                                   Uplink::Reporter report, std::string& error);

/// The uplink's retention guard: rows up to the broker's cursor may go, newer ones stay
/// until the broker has them, unless the history has grown a quarter beyond
/// `keep_bytes`: then the size bound wins and the uplink counts the rows it lost.
Retention::Guard UplinkRetentionGuard(const Uplink& uplink,
                                      std::optional<std::uint64_t> keep_bytes);
