/*
 * Turns outbox rows into encoded Sparkplug messages for one edge node, through a session that
 * decides what is due. Live and Historical both start with Decode, which finds the device by the
 * row's data_id and fills that device's buffer in values_. A historical row whose device is not
 * born yet is held back by its id; once a birth is seen, NoteBorn moves that id into rewind_,
 * where TakeRewind collects it. Connected begins the session and drops both kinds of id.
 */
#include "sparkplug_node.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "uplink_store.h"

namespace {

bool IsDeviceBirth(const sparkplug::Message& m, const sparkplug::Session& session,
                   const std::string& id) {
  return m.topic == session.Topic("DBIRTH", &id);
}

}  // namespace

sparkplug::NodeIdentity SparkplugNodeOf(const MqttSettings& settings) {
  return {settings.group_id, settings.edge_node_id};
}

std::vector<sparkplug::DeviceDefinition> SparkplugDevices(
    const std::vector<UplinkDevice>& devices) {
  std::vector<sparkplug::DeviceDefinition> out;
  for (const UplinkDevice& d : devices) {
    if (d.map) out.push_back({d.name, d.map});
  }
  return out;
}

std::string EncodedPayload(const sparkplug::Payload& payload) {
  const std::vector<std::uint8_t> bytes = sparkplug::EncodePayload(payload);
  return std::string(bytes.begin(), bytes.end());
}

std::uint64_t SparkplugTime(std::int64_t unix_seconds) {
  // Seconds above this bound would overflow a signed 64-bit count of milliseconds, so they are cut
  // to it; zero and negative times become 0, and 5 becomes 5000.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
  if (unix_seconds <= 0) return 0;
  return static_cast<std::uint64_t>(std::min(unix_seconds, kMost)) * 1000u;
}

std::uint64_t SparkplugNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

SparkplugNode::SparkplugNode(const MqttSettings& settings, const std::vector<UplinkDevice>& devices)
    : session_(SparkplugNodeOf(settings), SparkplugDevices(devices)),
      host_version_(settings.host_version) {
  std::size_t index = 0;
  for (const UplinkDevice& d : devices) {
    // Same filter and order as in SparkplugDevices, so an index means the same device in the
    // session, maps_ and values_: of A, B without a map, and C, C gets 1.
    if (!d.map) continue;
    device_of_data_id_[d.data_id] = index;  // the last of a data_id names its records
    device_of_name_[d.name] = index;
    maps_.push_back(d.map);
    values_.emplace_back(d.map->Size());
    ++index;
  }
}

std::vector<SparkplugNode::Out> SparkplugNode::Encoded(
    const std::vector<sparkplug::Message>& messages) {
  std::vector<Out> out;
  out.reserve(messages.size());
  for (const sparkplug::Message& m : messages) out.push_back({m.topic, EncodedPayload(m.payload)});
  return out;
}

void SparkplugNode::NoteBorn(std::size_t device) {
  const auto held = held_.find(device);
  if (held == held_.end()) return;
  // The lowest id wins, so one rewind covers several births: with 40 pending, a device held from
  // 25 brings it down to 25.
  rewind_ = rewind_ ? std::min(*rewind_, held->second) : held->second;
  held_.erase(held);
}

void SparkplugNode::NoteBirths(const std::vector<sparkplug::Message>& messages) {
  for (const auto& [name, index] : device_of_name_) {
    for (const sparkplug::Message& m : messages) {
      if (IsDeviceBirth(m, session_, name)) NoteBorn(index);
    }
  }
}

std::vector<SparkplugNode::Out> SparkplugNode::Connected(std::uint64_t bd_seq,
                                                         std::uint64_t backlog,
                                                         std::uint64_t now_ms) {
  session_.Begin(bd_seq, now_ms);
  held_.clear();  // the backlog is read again from the cursor
  rewind_.reset();
  return Encoded(session_.Online({host_version_, backlog}, now_ms));
}

void SparkplugNode::Disconnected() { session_.Offline(); }

std::vector<SparkplugNode::Out> SparkplugNode::Rebirth(std::uint64_t backlog,
                                                       std::uint64_t now_ms) {
  const std::vector<sparkplug::Message> births = session_.Rebirth({host_version_, backlog}, now_ms);
  NoteBirths(births);
  return Encoded(births);
}

std::optional<SparkplugNode::Out> SparkplugNode::Silent(const std::string& device,
                                                        std::uint64_t now_ms) {
  const auto found = device_of_name_.find(device);
  if (found == device_of_name_.end()) return std::nullopt;
  const std::optional<sparkplug::Message> death = session_.Silent(found->second, now_ms);
  if (!death) return std::nullopt;
  return Out{death->topic, EncodedPayload(death->payload)};
}

std::optional<std::size_t> SparkplugNode::Decode(const OutboxRow& row) {
  const auto found = device_of_data_id_.find(row.data_id);
  if (found == device_of_data_id_.end()) return std::nullopt;
  const std::size_t device = found->second;
  // The values stay in the device's buffer and the returned index tells the caller which one; the
  // next row of that device is decoded into the same buffer.
  if (!maps_[device]->Decode(row.record_id, row.bytes.data(), row.bytes.size(),
                             values_[device].data())) {
    return std::nullopt;
  }
  return device;
}

SparkplugNode::RowOutcome SparkplugNode::Live(const OutboxRow& row, Out& out) {
  const std::optional<std::size_t> device = Decode(row);
  if (!device) return RowOutcome::kUnfit;
  const std::vector<sparkplug::Message> messages =
      session_.Record(*device, SparkplugTime(row.unix_time), values_[*device].data());
  if (messages.empty()) return RowOutcome::kNothingDue;
  // The messages may carry the device's birth, which releases the id that Historical had held for
  // it.
  NoteBirths(messages);
  out = Out{messages.back().topic, EncodedPayload(messages.back().payload)};
  return RowOutcome::kSent;
}

SparkplugNode::RowOutcome SparkplugNode::Historical(const OutboxRow& row, Out& out) {
  const std::optional<std::size_t> device = Decode(row);
  if (!device) return RowOutcome::kUnfit;
  sparkplug::Message message;
  if (session_.Historical(*device, SparkplugTime(row.unix_time), values_[*device].data(),
                          message) == sparkplug::HistoricalOutcome::kNotBorn) {
    auto [held, added] = held_.emplace(*device, row.id);
    // Several rows may be held before the birth; the smallest id is kept, so 12 after 9 leaves 9,
    // which covers the later row too.
    if (!added) held->second = std::min(held->second, row.id);
    return RowOutcome::kHeld;
  }
  out = Out{message.topic, EncodedPayload(message.payload)};
  return RowOutcome::kSent;
}

std::optional<std::int64_t> SparkplugNode::TakeRewind() {
  // Copied and cleared in one call, so a rewind is handed out once and the next call gives nullopt
  // until another held device is born.
  const std::optional<std::int64_t> rewind = rewind_;
  rewind_.reset();
  return rewind;
}
