// The JSON texts of the web console's API, built from the board and what the app hands
// over. Pure: the time is an argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_board.h"
#include "register_map.h"

struct TurnaroundMs {
  double median = 0, p99 = 0;
};

struct HostJson {
  std::string version;
  double now = 0;            ///< seconds since 1970
  std::string uplink_json;   ///< JSON text ("null" when there is no uplink)
  std::string history_json;  ///< JSON text ("null" when there is no history)
};

/// A JSON string literal of `text`, quoted and escaped.
std::string JsonString(const std::string& text);
/// A time as RFC 3339 (local time with its offset), as a JSON string.
std::string JsonTime(double seconds);
/// A number as JSON (null when it is not finite).
std::string JsonNumber(double value);

/// DEVICE: the device's state and counters at `now`; `turnaround` null when none yet.
std::string DeviceObjectJson(const BoardEntry& e, double now, const TurnaroundMs* turnaround);
/// DEVICE in two parts around its one member that moves with the time alone, the last
/// round's age: they change only with the entry and the turnaround, and are kept between.
struct DeviceJsonParts {
  std::string head;  ///< up to and with "last_round_age_s":
  std::string tail;  ///< after the age
};
DeviceJsonParts DeviceObjectParts(const BoardEntry& e, const TurnaroundMs* turnaround);
/// DEVICE from its parts, with the age at `now`.
std::string DeviceObjectJson(const DeviceJsonParts& parts, const BoardEntry& e, double now);
/// {"host": ..., "devices": [...]} from the devices' DEVICE texts.
std::string DevicesListJson(const HostJson& host, const std::vector<std::string>& devices);
/// The members a device's own answer adds to DEVICE, without braces: "values" (each
/// entry of `map` with its value in `record`, null before a record the map reads; the
/// member null without a map), "record" (time, record_id, hex; null before the first)
/// and "registers" (the record's blocks as `layout` reads them; null without a layout or
/// for a record that is not the layout's).
std::string RecordMembersJson(const BoardRecord* record, const regmap::RecordLayout* layout,
                              const regmap::RegisterMap* map);
/// A device's own answer: DEVICE plus `members` (RecordMembersJson).
std::string DeviceDetailJson(const std::string& device_json, const std::string& members);
/// The host's "history" member: its database's path and size (null when unknown), and
/// how long and how much it keeps (null: no such limit).
std::string HistoryJson(const std::string& path, std::optional<std::uint64_t> bytes,
                        std::optional<int> keep_days, std::optional<std::uint64_t> keep_bytes);
/// The host's "uplink" member: whether it is connected and the rows not forwarded yet.
std::string UplinkJson(bool connected, std::uint64_t backlog);
std::string ErrorJson(const std::string& why);
/// GET /api/session: the session's user and token (null without a live session), whether
/// the console is served over TLS and whether the asking browser is on this machine.
std::string SessionJson(const std::string& user, const std::string& token, bool tls, bool loopback);
std::string RecordEventJson(const std::string& device, double time, const std::string& values);
