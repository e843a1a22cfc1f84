// The Sparkplug B profile of the uplink on the outbox thread: the one session of the
// edge node (so seq follows the order its messages are made in), which device each
// history row is, and what each row becomes. The outbox thread's only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mqtt_config.h"
#include "sparkplug_session.h"
#include "uplink_device.h"

struct OutboxRow;

/// The node's ids from the settings.
sparkplug::NodeIdentity SparkplugNodeOf(const MqttSettings& settings);
/// The devices as the session and the DCMD reader both number them: those with a map,
/// in the site's order.
std::vector<sparkplug::DeviceDefinition> SparkplugDevices(const std::vector<UplinkDevice>& devices);
/// A payload's bytes as the client publishes them.
std::string EncodedPayload(const sparkplug::Payload& payload);
/// Seconds since the epoch as Sparkplug's milliseconds; a time before 1970 is 0, one too
/// far ahead to count in milliseconds the largest.
std::uint64_t SparkplugTime(std::int64_t unix_seconds);
/// Now, in milliseconds since the epoch.
std::uint64_t SparkplugNow();

class SparkplugNode {
 public:
  struct Out {
    std::string topic, payload;
  };
  enum class RowOutcome {
    kSent,        ///< `out` carries it
    kNothingDue,  ///< no metric moved beyond its deadband: nothing goes, it is done
    kHeld,        ///< a backlog row of a device with no birth yet: it goes after one
    kUnfit,       ///< no device of its data_id, or its record does not fit the map
  };

  SparkplugNode(const MqttSettings& settings, const std::vector<UplinkDevice>& devices);

  /// The broker took the connection of `bd_seq`: the NBIRTH and the DBIRTHs.
  std::vector<Out> Connected(std::uint64_t bd_seq, std::uint64_t backlog, std::uint64_t now_ms);
  void Disconnected();
  /// An NCMD asked for a rebirth; nothing while offline.
  std::vector<Out> Rebirth(std::uint64_t backlog, std::uint64_t now_ms);
  /// `device` stopped answering: its DDEATH when it has a birth.
  std::optional<Out> Silent(const std::string& device, std::uint64_t now_ms);
  /// A row committed since the connection: its DBIRTH or DDATA.
  RowOutcome Live(const OutboxRow& row, Out& out);
  /// A row from the backlog: a historical DDATA.
  RowOutcome Historical(const OutboxRow& row, Out& out);
  /// The lowest row held back for a device that has been born since it was held; the
  /// backlog reads again from there.
  std::optional<std::int64_t> TakeRewind();

 private:
  /// The row's device and its values decoded into that device's buffer; nullopt when unfit.
  std::optional<std::size_t> Decode(const OutboxRow& row);
  void NoteBorn(std::size_t device);
  void NoteBirths(const std::vector<sparkplug::Message>& messages);
  std::vector<Out> Encoded(const std::vector<sparkplug::Message>& messages);

  sparkplug::Session session_;
  std::string host_version_;
  std::map<std::uint32_t, std::size_t> device_of_data_id_;
  std::map<std::string, std::size_t> device_of_name_;
  std::vector<std::shared_ptr<const regmap::RegisterMap>> maps_;  ///< by device
  std::vector<std::vector<double>> values_;                       ///< a decoding buffer per device
  std::map<std::size_t, std::int64_t> held_;  ///< device -> its lowest held backlog row
  std::optional<std::int64_t> rewind_;
};
