// The Sparkplug B session of one edge node as a pure state machine: given what the node
// and its devices do (a new MQTT session, the broker taking it, records, a device falling
// silent, commands), it says which messages go out, in order, each a topic and a payload.
// No clock, no socket: times come in as milliseconds since the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "register_map.h"
#include "sparkplug_ids.h"
#include "sparkplug_payload.h"

namespace sparkplug {

/// The metric names of the node's own metrics.
inline constexpr const char* kBdSeqMetric = "bdSeq";
inline constexpr const char* kRebirthMetric = "Node Control/Rebirth";
inline constexpr const char* kHostVersionMetric = "Properties/Host Version";
inline constexpr const char* kBacklogMetric = "Uplink/Backlog";

/// The property keys of a device metric's unit and description in its birth.
inline constexpr const char* kUnitProperty = "engUnit";
inline constexpr const char* kDescriptionProperty = "description";

/// The Sparkplug data type of a map entry's values (raw * scale + offset): the entry
/// type's own when scale is 1 and offset 0, else Double.
DataType DataTypeOf(const regmap::RegisterEntry& entry);

/// The value field of `value` for `type`; std::monostate, sent as a null metric, when it
/// does not fit: not finite (as a map's value that is no number is null in its JSON), or
/// not a whole number within an integer type's range.
Value ValueFor(DataType type, double value);

/// A device metric's alias: the device's place in the node's list (from 1) in the bits
/// above 16, the entry's place in its map below; the node's own metrics are 1 to 3.
std::uint64_t DeviceAlias(std::size_t device, std::size_t entry);

struct NodeIdentity {
  std::string group_id;
  std::string edge_node_id;
};

struct DeviceDefinition {
  std::string device_id;
  std::shared_ptr<const regmap::RegisterMap> map;
};

/// What the node's birth tells of the host.
struct NodeFacts {
  std::string host_version;
  std::uint64_t backlog = 0;  ///< records waiting to go out
};

struct Message {
  std::string topic;
  Payload payload;
};

/// spBv1.0/<group>/<type>/<edge node>[/<device>]
std::string NodeTopic(const NodeIdentity& node, const char* type,
                      const std::string* device_id = nullptr);

/// The NDEATH of the MQTT session under `bd_seq`: the will Session::Begin leaves. Pure, so
/// the thread that connects can make the will without the session.
Message NodeDeath(const NodeIdentity& node, std::uint64_t bd_seq, std::uint64_t now_ms);

/// One write a DCMD asks for, for the control-by-name path: the device, the entry's name
/// and the value in its engineering units as a number's text.
struct NamedWrite {
  std::string device_id;
  std::string metric;
  std::string value_text;
};

/// What a historical record came to.
enum class HistoricalOutcome {
  kSent,     ///< `message` holds its DDATA
  kNotBorn,  ///< the device has no birth in this MQTT session: keep the record for later
};

class Session {
 public:
  /// The ids must pass IdProblem, and each device has a map.
  Session(NodeIdentity node, std::vector<DeviceDefinition> devices);

  const NodeIdentity& Node() const { return node_; }
  std::size_t DeviceCount() const { return devices_.size(); }

  /// A new MQTT session with `bd_seq` (TakeBdSeq): the NDEATH it leaves as its will. The
  /// session is offline until Online.
  Message Begin(std::uint64_t bd_seq, std::uint64_t now_ms);
  /// The broker took the connection: the NBIRTH (seq 0), then the DBIRTH of every device
  /// that is answering, with its last values (each metric at the time of its record).
  std::vector<Message> Online(const NodeFacts& facts, std::uint64_t now_ms);
  /// The connection was lost: nothing goes out until the next Begin and Online.
  void Offline();
  bool IsOnline() const { return online_; }

  /// A device's live record, one value per entry of its map. Online: its DBIRTH when the
  /// device has none in this session (the record's values are the birth's), else its
  /// DDATA (aliases only; entries with a deadband only when they moved beyond it), or
  /// nothing when no metric is due. Offline: only remembered, for the next birth. A
  /// device outside the list gives nothing (as do Historical and Silent).
  std::vector<Message> Record(std::size_t device, std::uint64_t time_ms, const double* values);
  /// A record from the backlog: a DDATA of every metric with is_historical and the
  /// record's time, which leaves the live values and the deadbands alone. kNotBorn when
  /// offline or the device has no birth in this session.
  HistoricalOutcome Historical(std::size_t device, std::uint64_t time_ms, const double* values,
                               Message& message);
  /// The device stopped answering: its DDEATH when it has a birth in this session.
  std::optional<Message> Silent(std::size_t device, std::uint64_t now_ms);

  /// Reads an NCMD: true when it asks for a rebirth ("Node Control/Rebirth" true, by name
  /// or alias). False and `error` when the payload cannot be read.
  static bool ReadRebirthRequest(const std::uint8_t* data, std::size_t size, bool& rebirth,
                                 std::string& error);
  /// A rebirth: what Online sends, with seq from 0 again.
  std::vector<Message> Rebirth(const NodeFacts& facts, std::uint64_t now_ms);

  /// Reads a DCMD for `device_id` into the writes it asks for, metrics by name or by the
  /// alias of its birth. False and `error` for an unknown device, alias or name, or a
  /// value that is not a number or boolean; nothing is handed over then.
  bool ReadDeviceCommand(const std::string& device_id, const std::uint8_t* data, std::size_t size,
                         std::vector<NamedWrite>& writes, std::string& error) const;

  /// spBv1.0/<group>/<type>/<edge node>[/<device>]
  std::string Topic(const char* type, const std::string* device_id = nullptr) const;

 private:
  struct DeviceState {
    DeviceDefinition definition;
    bool answering = false;       // its last poll was answered
    bool born = false;            // has a DBIRTH in this MQTT session
    bool send_all_next = false;   // the first DDATA after a birth carries every metric
    std::uint64_t last_time = 0;  // of `last`
    std::vector<double> last;     // the last live values
    std::vector<double> sent;     // the values each metric last went out with
  };

  std::uint64_t NextSeq();
  Message NodeBirth(const NodeFacts& facts, std::uint64_t now_ms);
  Message DeviceBirth(std::size_t device, std::uint64_t now_ms);
  std::optional<Message> DeviceData(std::size_t device, std::uint64_t time_ms,
                                    const double* values);
  std::vector<Message> Births(const NodeFacts& facts, std::uint64_t now_ms);

  NodeIdentity node_;
  std::vector<DeviceState> devices_;
  std::uint64_t bd_seq_ = 0;
  std::uint64_t seq_ = 0;  // of the next node message
  bool online_ = false;
};

}  // namespace sparkplug
