// What the uplink says on MQTT: its topics and payloads, and the strict reading of
// remote control requests against a device's allow-list. Pure functions: no broker,
// no clock, no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control_request.h"

/// The topics under a prefix, one place for all of them (the README's table follows it).
namespace topics {
std::string HostStatus(const std::string& prefix);                               // <p>/status
std::string Record(const std::string& prefix, const std::string& device);        // <p>/<d>/record
std::string DeviceStatus(const std::string& prefix, const std::string& device);  // <p>/<d>/status
std::string ControlRequest(const std::string& prefix, const std::string& device);
std::string ControlResult(const std::string& prefix, const std::string& device);
/// The subscription that takes every device's control requests: <p>/+/control/request.
std::string ControlRequests(const std::string& prefix);
/// The device named by a control request topic; nullopt for any other topic.
std::optional<std::string> DeviceOfControlRequest(const std::string& prefix,
                                                  const std::string& topic);
}  // namespace topics

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

/// A record as the uplink sends it.
struct UplinkRecord {
  std::string history_id;  ///< the history database's identity: rows of a new one start at 1
  std::int64_t row = 0;    ///< the history row: `record_id` in the payload
  std::uint32_t data_id = 0;
  std::string time;  ///< RFC 3339 with its offset
  std::vector<unsigned char> bytes;
  bool replayed = false;
  std::string values_json;  ///< the register map's {"name":number,...}; empty: no "values"
};

/// {"data_id":..,"hex":"..","history_id":"..","record_id":..,"replayed":..,"time":"..",
/// "values":{..}}, the last member only when the device has a register map that applies
/// to the record.
std::string RecordPayload(const UplinkRecord& record);

/// A device's retained status.
struct DeviceStatus {
  bool answering = false;
  std::uint64_t rounds_completed = 0, rounds_abandoned = 0;
  std::string last_completed;             ///< RFC 3339; empty: none yet
  std::uint64_t unforwarded_deleted = 0;  ///< rows retention had to delete before they went out
};
std::string DeviceStatusPayload(const DeviceStatus& status);

/// A stored history time as RFC 3339 with its offset: a text that has one is kept;
/// "YYYY-MM-DDTHH:MM:SS" without one is taken as the controller's local time.
/// Empty when the text is neither.
std::string Rfc3339FromStored(const std::string& stored);

/// A remote request that passed every check: it may go to the device's line.
struct RemoteRequest {
  std::string id_json;  ///< the request's "id", as JSON (a text or a whole number)
  int code = 0;
  std::string request_json;  ///< the "request" object, compact, handed to the device
  /// A request by name ({"id", "name", "value"}): the entry and the value as text, to
  /// be resolved through the device's register map; code and request_json are unset.
  std::string name;
  std::string value_text;
};

/// The bound on a request message; anything longer is refused unread.
inline constexpr std::size_t kMaxControlMessage = 4096;

/// Reads a control request message strictly (size, JSON, members and their types) and
/// checks it against `allowed`: {"id", "code", "request"}, or {"id", "name", "value"} for
/// a name the allow-list lists. On refusal `reason` says why and `id_json` holds the
/// request's id when one could be read (else "null").
bool AcceptRemoteRequest(const char* payload, std::size_t len, const RemoteAllowList& allowed,
                         RemoteRequest& request, std::string& reason);

/// True when `allowed` lists `name` for requests by name; false and `reason` otherwise
/// (also when remote control is off for the device).
bool NameAllowed(const RemoteAllowList& allowed, const std::string& name, std::string& reason);

/// {"id":..,"reason":..,"result":..,"time":".."}; `reason` empty: no member.
std::string ControlResultPayload(const std::string& id_json, int result, const std::string& time,
                                 const std::string& reason);
