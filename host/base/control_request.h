// A control request as the host hands it to a device's line, and what a site lets
// remote clients send. Every way a request comes in (the command line, the site
// file, MQTT) ends in these.
#pragma once

#include <string>
#include <vector>

/// A control code and its request text, compact JSON.
struct ControlRequest {
  int code;
  std::string json;
};

/// What a site allows a device to be sent remotely: codes, each with its signals.
struct RemoteControlRule {
  int code = 0;
  std::vector<std::string> signal_ids;
};
using RemoteAllowList = std::vector<RemoteControlRule>;  ///< empty: remote control off
