// A control request as the host hands it to a device's line, what a site lets remote
// clients send, and the rule for a request on every path one comes by: the command line
// (--control CODE JSON), the site file's "controls" and MQTT. A request that breaks the
// rule is refused before anything reaches the device; the module keeps its own, more
// lenient reading of request texts for other callers.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

/// A control code and its request text, compact JSON.
struct ControlRequest {
  int code;
  std::string json;
};

/// What a site allows a device to be sent remotely: codes, each with its signals; or,
/// in a rule of its own, the names of writable register map entries a request may give.
struct RemoteControlRule {
  int code = 0;
  std::vector<std::string> signal_ids;
  std::vector<std::string> names{};  ///< not empty: a rule for requests by name only
};
using RemoteAllowList = std::vector<RemoteControlRule>;  ///< empty: remote control off

/// A control code: a whole number written without a fraction or exponent, in the range
/// of int. False and `reason` otherwise.
bool ReadControlCode(const Json::Value& code, int& value, std::string& reason);

/// A control request's JSON: an object whose "signal_id", when given, is a text that is
/// not empty, and whose "SetValue", when given, is a whole number from -128 to 255,
/// written without a fraction, an exponent or anything after it, either as a JSON number
/// or as a text (the module's own form, "25"). False and `reason` otherwise.
bool CheckControlRequest(const Json::Value& request, std::string& reason);

/// Parses `text` strictly (JSON, nothing after it) and checks it as CheckControlRequest
/// does.
bool CheckControlRequestText(const std::string& text, std::string& reason);

/// Parses `text` strictly (JSON, no duplicate members, nothing after it); false and `why`.
bool ParseStrictJson(const std::string& text, Json::Value& value, std::string& why);

/// A control by name's "name", a text of 1 to 64 bytes (a register map entry's name at
/// most), and its "value", a finite number in the entry's units; false and `reason`.
bool ReadNamedControl(const Json::Value& name, const Json::Value& value, std::string& name_text,
                      double& number, std::string& reason);
