/*
 * Turns the events of one edge node and its devices into topics and payloads, numbered by one
 * shared sequence counter. Begin sets the bdSeq and leaves the session offline; Online then gives
 * the node's birth and one for each answering device. Record keeps the newest values even offline
 * and chooses between a device birth and a data message, while Silent ends a birth. Commands run
 * the other way: the metrics from DecodePayload are matched to map entries by name or alias.
 */
#include "sparkplug_session.h"

#include <cmath>
#include <limits>
#include <utility>

namespace sparkplug {

namespace {

constexpr const char* kNamespace = "spBv1.0";
// These aliases stay below 65536, the lowest one DeviceAlias gives, so a node metric and a device
// metric cannot share one.
constexpr std::uint64_t kRebirthAlias = 1;
constexpr std::uint64_t kHostVersionAlias = 2;
constexpr std::uint64_t kBacklogAlias = 3;
constexpr unsigned kAliasDeviceShift = 16;

bool Identity(const regmap::RegisterEntry& e) { return e.scale == 1.0 && e.offset == 0.0; }

DataType OwnType(regmap::ValueType type) {
  using regmap::ValueType;
  switch (type) {
    case ValueType::kU8:
      return DataType::kUInt8;
    case ValueType::kI8:
      return DataType::kInt8;
    case ValueType::kU16:
      return DataType::kUInt16;
    case ValueType::kI16:
      return DataType::kInt16;
    case ValueType::kU32:
      return DataType::kUInt32;
    case ValueType::kI32:
      return DataType::kInt32;
    case ValueType::kF32:
      return DataType::kFloat;
    case ValueType::kBit:
      return DataType::kBoolean;
    case ValueType::kBits:
      return DataType::kUInt8;
  }
  return DataType::kDouble;
}

// Also guards the casts in ValueFor: converting a double outside the integer's range is undefined.
// NaN and infinity fail first, 3.0 passes, and 3.5 does not equal its truncation 3.
bool WithinRange(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high && value == std::trunc(value);
}

// Moved beyond the deadband since it last went out; a value that is not a number
// moved when the other is one.
bool Moved(double now, double sent, double deadband) {
  if (std::isnan(now) || std::isnan(sent)) return std::isnan(now) != std::isnan(sent);
  // Strictly beyond: with 10 sent and a deadband of 0.5, 10.5 stays back and 10.6 goes.
  return std::fabs(now - sent) > deadband;
}

Metric NodeMetric(const char* name, std::optional<std::uint64_t> alias, DataType type,
                  Value value) {
  Metric m;
  m.name = name;
  m.alias = alias;
  m.datatype = type;
  m.value = std::move(value);
  return m;
}

// Both NodeDeath and NodeBirth build their bdSeq here, so a host application can pair a death with
// the birth of the same MQTT session.
Metric BdSeqMetric(std::uint64_t bd_seq) {
  return NodeMetric(kBdSeqMetric, std::nullopt, DataType::kInt64, bd_seq);
}

// The text of an int_value as the metric's type reads it.
std::string IntText(DataType type, std::uint32_t bits) {
  // For 0xFFFFFFFE a signed type gives 4294967294 - 4294967296 = -2, an unsigned one 4294967294.
  switch (type) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32: {
      // Two's complement, written out so the conversion is defined for every pattern.
      const std::int64_t value =
          bits > 0x7FFFFFFFu ? static_cast<std::int64_t>(bits) - (std::int64_t{1} << 32) : bits;
      return std::to_string(value);
    }
    default:
      return std::to_string(bits);
  }
}

// The number a DCMD metric's value says, as text; false when it holds none.
bool ValueText(DataType type, const Value& value, std::string& text) {
  char number[32];
  if (const auto* v = std::get_if<std::uint32_t>(&value)) {
    text = IntText(type, *v);
  } else if (const auto* v64 = std::get_if<std::uint64_t>(&value)) {
    text = std::to_string(*v64);
  } else if (const auto* f = std::get_if<float>(&value)) {
    text.assign(number, regmap::FormatValue(*f, true, number));
  } else if (const auto* d = std::get_if<double>(&value)) {
    text.assign(number, regmap::FormatValue(*d, false, number));
  } else if (const auto* b = std::get_if<bool>(&value)) {
    text = *b ? "1" : "0";
  } else {
    return false;
  }
  // A float or double whose text comes out as "null" is refused like a string or a missing value.
  return text != "null";
}

}  // namespace

// Scaling can leave the raw type behind: a raw 253 with scale 0.1 is 25.3, which needs Double.
// Births, data and commands all take the type from here, so they agree.
DataType DataTypeOf(const regmap::RegisterEntry& entry) {
  return Identity(entry) ? OwnType(entry.type) : DataType::kDouble;
}

// Each monostate returned here becomes a null metric in the callers. Types outside the cases, such
// as 64-bit integers and strings, end that way too; DataTypeOf does not produce them.
Value ValueFor(DataType type, double value) {
  switch (type) {
    case DataType::kBoolean:
      if (value == 0.0) return false;
      if (value == 1.0) return true;
      return std::monostate{};
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
      if (!WithinRange(value, 0, std::numeric_limits<std::uint32_t>::max())) return {};
      return static_cast<std::uint32_t>(value);
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
      if (!WithinRange(value, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max())) {
        return {};
      }
      return SignedIntValue(static_cast<std::int32_t>(value));
    case DataType::kFloat:
      if (!std::isfinite(value)) return {};
      return static_cast<float>(value);
    case DataType::kDouble:
      if (!std::isfinite(value)) return {};
      return value;
    default:
      return std::monostate{};
  }
}

// Device 0, entry 5 gives (1 << 16) | 5 = 65541; device 1, entry 0 gives 131072. An entry index
// must stay below 65536, or it would run into the device's bits.
std::uint64_t DeviceAlias(std::size_t device, std::size_t entry) {
  return (static_cast<std::uint64_t>(device + 1) << kAliasDeviceShift) | entry;
}

Session::Session(NodeIdentity node, std::vector<DeviceDefinition> devices)
    : node_(std::move(node)) {
  devices_.reserve(devices.size());
  for (DeviceDefinition& d : devices) {
    DeviceState state;
    state.definition = std::move(d);
    devices_.push_back(std::move(state));
  }
}

std::string NodeTopic(const NodeIdentity& node, const char* type, const std::string* device_id) {
  std::string topic =
      std::string(kNamespace) + "/" + node.group_id + "/" + type + "/" + node.edge_node_id;
  if (device_id != nullptr) topic += "/" + *device_id;
  return topic;
}

Message NodeDeath(const NodeIdentity& node, std::uint64_t bd_seq, std::uint64_t now_ms) {
  Message will{NodeTopic(node, "NDEATH"), {}};
  will.payload.timestamp = now_ms;
  will.payload.metrics.push_back(BdSeqMetric(bd_seq));
  return will;
}

std::string Session::Topic(const char* type, const std::string* device_id) const {
  return NodeTopic(node_, type, device_id);
}

// Counts 0 to 255 and then 0 again. Taking a number commits the caller to send that message in its
// turn, since a host application reads a gap as a lost message.
std::uint64_t Session::NextSeq() {
  const std::uint64_t seq = seq_;
  seq_ = (seq_ + 1) % 256;
  return seq;
}

Message Session::Begin(std::uint64_t bd_seq, std::uint64_t now_ms) {
  bd_seq_ = bd_seq;
  online_ = false;
  return NodeDeath(node_, bd_seq, now_ms);
}

void Session::Offline() { online_ = false; }

Message Session::NodeBirth(const NodeFacts& facts, std::uint64_t now_ms) {
  // Reset before NextSeq, so the birth carries 0 and the next message 1.
  seq_ = 0;
  Message birth{Topic("NBIRTH"), {}};
  birth.payload.timestamp = now_ms;
  birth.payload.seq = NextSeq();
  auto& metrics = birth.payload.metrics;
  metrics.push_back(BdSeqMetric(bd_seq_));
  metrics.push_back(NodeMetric(kRebirthMetric, kRebirthAlias, DataType::kBoolean, false));
  metrics.push_back(
      NodeMetric(kHostVersionMetric, kHostVersionAlias, DataType::kString, facts.host_version));
  metrics.push_back(NodeMetric(kBacklogMetric, kBacklogAlias, DataType::kUInt64, facts.backlog));
  for (Metric& m : metrics) m.timestamp = now_ms;
  return birth;
}

Message Session::DeviceBirth(std::size_t device, std::uint64_t now_ms) {
  DeviceState& d = devices_[device];
  Message birth{Topic("DBIRTH", &d.definition.device_id), {}};
  birth.payload.timestamp = now_ms;
  birth.payload.seq = NextSeq();
  const auto& entries = d.definition.map->Entries();
  birth.payload.metrics.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const regmap::RegisterEntry& e = entries[i];
    Metric m;
    m.name = e.name;
    m.alias = DeviceAlias(device, i);
    // The time of the record behind the values, which may be well before now_ms when the device
    // was last read offline.
    m.timestamp = d.last_time;
    m.datatype = DataTypeOf(e);
    m.value = ValueFor(*m.datatype, d.last[i]);
    m.is_null = std::holds_alternative<std::monostate>(m.value);
    if (!e.unit.empty()) m.properties.push_back({kUnitProperty, DataType::kString, false, e.unit});
    if (!e.description.empty()) {
      m.properties.push_back({kDescriptionProperty, DataType::kString, false, e.description});
    }
    birth.payload.metrics.push_back(std::move(m));
  }
  d.born = true;
  d.send_all_next = true;
  // Gives `sent` one value per entry, which DeviceData indexes by entry and compares against once
  // send_all_next is spent.
  d.sent = d.last;
  return birth;
}

std::vector<Message> Session::Births(const NodeFacts& facts, std::uint64_t now_ms) {
  std::vector<Message> out;
  out.push_back(NodeBirth(facts, now_ms));
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // Cleared for silent devices too, so one that answers again later gets a fresh birth from
    // Record instead of data under an old one.
    devices_[i].born = false;
    if (devices_[i].answering) out.push_back(DeviceBirth(i, now_ms));
  }
  return out;
}

std::vector<Message> Session::Online(const NodeFacts& facts, std::uint64_t now_ms) {
  online_ = true;
  return Births(facts, now_ms);
}

std::vector<Message> Session::Rebirth(const NodeFacts& facts, std::uint64_t now_ms) {
  if (!online_) return {};
  return Births(facts, now_ms);
}

std::optional<Message> Session::DeviceData(std::size_t device, std::uint64_t time_ms,
                                           const double* values) {
  DeviceState& d = devices_[device];
  const auto& entries = d.definition.map->Entries();
  Message data{Topic("DDATA", &d.definition.device_id), {}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const regmap::RegisterEntry& e = entries[i];
    // An entry without a deadband goes out with each record. Since `sent` moves only when a metric
    // goes, slow drift adds up: from 10 with a deadband of 1, 10.6 is held and 11.2 goes.
    if (!d.send_all_next && e.deadband && !Moved(values[i], d.sent[i], *e.deadband)) continue;
    Metric m;
    m.alias = DeviceAlias(device, i);
    m.timestamp = time_ms;
    m.datatype = DataTypeOf(e);
    m.value = ValueFor(*m.datatype, values[i]);
    m.is_null = std::holds_alternative<std::monostate>(m.value);
    data.payload.metrics.push_back(std::move(m));
    d.sent[i] = values[i];
  }
  d.send_all_next = false;
  // Returns before NextSeq, because a number spent on a message that is not sent would leave a
  // gap.
  if (data.payload.metrics.empty()) return std::nullopt;
  data.payload.timestamp = time_ms;
  data.payload.seq = NextSeq();
  return data;
}

std::vector<Message> Session::Record(std::size_t device, std::uint64_t time_ms,
                                     const double* values) {
  if (device >= devices_.size()) return {};
  DeviceState& d = devices_[device];
  // Kept even when offline: the next Births needs `answering`, `last_time` and `last` to build
  // this device's birth. `values` must hold as many numbers as the map has entries.
  d.answering = true;
  d.last_time = time_ms;
  d.last.assign(values, values + d.definition.map->Size());
  if (!online_) return {};
  if (!d.born) return {DeviceBirth(device, time_ms)};
  std::optional<Message> data = DeviceData(device, time_ms, values);
  if (!data) return {};
  return {std::move(*data)};
}

HistoricalOutcome Session::Historical(std::size_t device, std::uint64_t time_ms,
                                      const double* values, Message& message) {
  // On kNotBorn `message` is left untouched and no sequence number is spent, so the caller can
  // offer the same record again.
  if (device >= devices_.size() || !online_ || !devices_[device].born) {
    return HistoricalOutcome::kNotBorn;
  }
  const DeviceState& d = devices_[device];
  const auto& entries = d.definition.map->Entries();
  message = Message{Topic("DDATA", &d.definition.device_id), {}};
  message.payload.timestamp = time_ms;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Metric m;
    m.alias = DeviceAlias(device, i);
    m.timestamp = time_ms;
    m.datatype = DataTypeOf(entries[i]);
    m.value = ValueFor(*m.datatype, values[i]);
    m.is_null = std::holds_alternative<std::monostate>(m.value);
    m.is_historical = true;
    message.payload.metrics.push_back(std::move(m));
  }
  message.payload.seq = NextSeq();
  return HistoricalOutcome::kSent;
}

std::optional<Message> Session::Silent(std::size_t device, std::uint64_t now_ms) {
  if (device >= devices_.size()) return std::nullopt;
  DeviceState& d = devices_[device];
  // Noted before the checks, so a device that falls silent offline is left out of the next births.
  d.answering = false;
  if (!online_ || !d.born) return std::nullopt;
  // A second call then gives nothing, and the next Record starts with a birth.
  d.born = false;
  Message death{Topic("DDEATH", &d.definition.device_id), {}};
  death.payload.timestamp = now_ms;
  death.payload.seq = NextSeq();
  return death;
}

bool Session::ReadRebirthRequest(const std::uint8_t* data, std::size_t size, bool& rebirth,
                                 std::string& error) {
  rebirth = false;
  Payload payload;
  if (!DecodePayload(data, size, payload, error)) return false;
  for (const Metric& m : payload.metrics) {
    // The alias counts only when the metric has no name; an absent alias equals no number.
    const bool named = m.name ? *m.name == kRebirthMetric : m.alias == kRebirthAlias;
    const bool* value = std::get_if<bool>(&m.value);
    if (named && value != nullptr && *value) rebirth = true;
  }
  return true;
}

bool Session::ReadDeviceCommand(const std::string& device_id, const std::uint8_t* data,
                                std::size_t size, std::vector<NamedWrite>& writes,
                                std::string& error) const {
  writes.clear();
  std::size_t device = devices_.size();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].definition.device_id == device_id) device = i;
  }
  if (device == devices_.size()) {
    error = "the node has no device of that id";
    return false;
  }
  Payload payload;
  if (!DecodePayload(data, size, payload, error)) return false;
  const auto& entries = devices_[device].definition.map->Entries();
  // Collected aside, so a bad metric late in the command leaves `writes` empty rather than half
  // filled.
  std::vector<NamedWrite> asked;
  for (std::size_t k = 0; k < payload.metrics.size(); ++k) {
    const Metric& m = payload.metrics[k];
    std::size_t index = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const bool match = m.name ? entries[i].name == *m.name : m.alias == DeviceAlias(device, i);
      if (match) {
        index = i;
        break;
      }
    }
    const std::string which = "metric " + std::to_string(k + 1);
    if (index == entries.size()) {
      error = which + (m.name    ? " names no entry of the device's map"
                       : m.alias ? " has an alias of no entry of the device's map"
                                 : " has neither a name nor an alias");
      return false;
    }
    const regmap::RegisterEntry& e = entries[index];
    NamedWrite write{device_id, e.name, {}};
    // The type comes from the map rather than the metric, so a command without a datatype is still
    // read with the right sign.
    if (m.is_null || !ValueText(DataTypeOf(e), m.value, write.value_text)) {
      error = which + " (\"" + e.name + "\") carries no number or boolean";
      return false;
    }
    asked.push_back(std::move(write));
  }
  writes = std::move(asked);
  return true;
}

}  // namespace sparkplug
